/*
 * Converts between the Responses and chat completion JSON forms in both directions. A request goes
 * through ResponsesRequestToChat, which turns its input into messages and renames or reshapes the
 * settings. The reply comes back whole through ChatCompletionToResponse or chunk by chunk through
 * ChatStreamToResponses; both build on ResponseSkeleton and the same item builders, so streamed
 * and unstreamed replies share one shape. The stream converter keeps its items in output_, where
 * an item's position is its output_index. It must get the chunks in order and then one Finish or
 * Fail, after which it yields no more events.
 */
#include "internal/llm/chat_fallback.h"

#include "base/json.h"
#include "base/log.h"
#include "internal/llm/convert_util.h"

namespace tulm::llm {

namespace {

// The text of a Responses content (or tool output) value.
std::string ResponsesText(const Json& content) {
  // Lists the text types of both directions, because assistant history (output_text) and tool
  // output lists (input_text) both come through here.
  return ContentText(content, {"input_text", "output_text", "text"});
}

// One Responses content part as a chat content part; nothing when chat has
// no form for it (an image known only by file id, a file known only by URL).
std::optional<Json> PartToChat(const Json& part) {
  // A part without a type matches no branch below and ends at the last nullopt, so the caller
  // leaves it out of the message.
  std::string type = StringOr(part, "type");
  if (type == "input_text" || type == "output_text" || type == "text") {
    return Json{{"type", "text"}, {"text", StringOr(part, "text")}};
  }
  if (type == "input_image") {
    // Responses holds the URL as a plain string next to detail, while chat nests both in an
    // image_url object. {"image_url":"u","detail":"low"} becomes
    // {"image_url":{"url":"u","detail":"low"}}; without a detail the key is left out.
    const std::string* url = StringMember(part, "image_url");
    if (!url) return std::nullopt;
    Json image{{"url", *url}};
    if (const std::string* detail = StringMember(part, "detail")) image["detail"] = *detail;
    return Json{{"type", "image_url"}, {"image_url", std::move(image)}};
  }
  if (type == "input_audio") {
    if (!IsObjectMember(part, "input_audio")) return std::nullopt;
    return Json{{"type", "input_audio"}, {"input_audio", part["input_audio"]}};
  }
  if (type == "input_file") {
    // Collects just the members chat knows. If none of them is a string, the object stays empty
    // and the part is dropped.
    Json file = Json::object();
    for (const char* key : {"file_data", "file_id", "filename"}) {
      if (const std::string* v = StringMember(part, key)) file[key] = *v;
    }
    if (file.empty()) return std::nullopt;
    return Json{{"type", "file"}, {"file", std::move(file)}};
  }
  return std::nullopt;
}

// Picks one of three content forms: flat text for assistant messages, a string kept as a string,
// or a list converted part by part. The role is passed on as given apart from the developer
// mapping.
Json MessageItemToChat(const Json& item) {
  std::string role = StringOr(item, "role");
  if (role == "developer") role = "system";
  Json msg{{"role", role}};
  const Json* content = Member(item, "content");
  if (role == "assistant") {
    // Assistant history is plain text on the chat side; tool calls join it.
    msg["content"] = content ? ResponsesText(*content) : "";
  } else if (content && content->is_string()) {
    msg["content"] = json::Copy(*content);
  } else if (content && content->is_array()) {
    // Parts without a chat form are skipped and the rest keep their order, so a list of text,
    // image URL and image file id yields two parts. If every part is skipped, the content is an
    // empty list.
    Json parts = Json::array();
    for (const Json& part : *content) {
      if (auto p = PartToChat(part)) parts.push_back(std::move(*p));
    }
    msg["content"] = std::move(parts);
  } else {
    // Missing content, or content that is neither a string nor a list, becomes an empty string, so
    // the message still has a content member.
    msg["content"] = "";
  }
  return msg;
}

// The Responses call_id becomes the chat id, which the later "tool" message repeats as
// tool_call_id; the two must stay equal for the output to find its call. Arguments stay an
// unparsed string, and anything but a string becomes empty.
Json FunctionCallToChat(const Json& item) {
  const Json* args = Member(item, "arguments");
  std::string arguments = args && args->is_string() ? args->get<std::string>() : "";
  return Json{{"id", StringOr(item, "call_id")},
              {"type", "function"},
              {"function", {{"name", StringOr(item, "name")}, {"arguments", arguments}}}};
}

// Reverse of PartToChat. The assistant flag matters for text parts alone, whose type differs
// between input and output.
Json ChatPartToResponses(const Json& part, bool assistant) {
  std::string type = StringOr(part, "type");
  if (type == "text") {
    return Json{{"type", assistant ? "output_text" : "input_text"}, {"text", StringOr(part, "text")}};
  }
  if (type == "image_url") {
    const Json* image = Member(part, "image_url");
    Json out{{"type", "input_image"}};
    // Takes the image either as a bare string or as an object with url and detail, and flattens
    // both to the Responses form.
    if (image && image->is_string()) {
      out["image_url"] = json::Copy(*image);
    } else if (image) {
      if (const std::string* url = StringMember(*image, "url")) out["image_url"] = *url;
      if (const std::string* detail = StringMember(*image, "detail")) out["detail"] = *detail;
    }
    // An image without a detail gets "auto" written out, so converting it back to chat gives a
    // part with an explicit "auto" that the original did not have.
    if (!out.contains("detail")) out["detail"] = "auto";
    return out;
  }
  if (type == "file") {
    Json out{{"type", "input_file"}};
    if (const Json* file = Member(part, "file")) {
      for (const char* key : {"file_data", "file_id", "filename"}) {
        if (const std::string* v = StringMember(*file, key)) out[key] = *v;
      }
    }
    return out;
  }
  // Unknown part types also pass through here unchanged, whereas PartToChat drops what it does not
  // know.
  return json::Copy(part);  // input_audio has the same shape in both formats
}

// Moves the flat Responses tool fields into a nested function object. Null counts as absent:
// {"name":"g","parameters":null} becomes {"name":"g"}, so no explicit null reaches the upstream.
Json FunctionTool(const Json& tool) {
  Json fn{{"name", StringOr(tool, "name")}};
  for (const char* key : {"description", "parameters", "strict"}) {
    const Json* v = Member(tool, key);
    if (v && !v->is_null()) fn[key] = json::Copy(*v);
  }
  return Json{{"type", "function"}, {"function", std::move(fn)}};
}

// String choices such as "auto" or "required" are the same in both forms and pass as they are. An
// object naming a tool is nested one level deeper. For anything else the result is empty and the
// caller sets no tool_choice.
std::optional<Json> ToolChoiceToChat(const Json& choice) {
  if (choice.is_string()) return choice;
  std::string type = StringOr(choice, "type");
  const std::string* name = StringMember(choice, "name");
  // Custom tools reach the chat side as function tools of the same name.
  if ((type == "function" || type == "custom") && name) {
    return Json{{"type", "function"}, {"function", {{"name", *name}}}};
  }
  return std::nullopt;
}

// The plain types need only their type name. A json_schema format has its flat fields moved under
// a json_schema member, with "response" as the name if there is none. An unknown type gives
// nothing, so the chat request then carries no response_format.
std::optional<Json> FormatToChat(const Json& format) {
  std::string type = StringOr(format, "type");
  if (type == "text" || type == "json_object") return Json{{"type", type}};
  if (type != "json_schema") return std::nullopt;
  Json schema{{"name", StringOr(format, "name", "response")}};
  for (const char* key : {"schema", "strict", "description"}) {
    const Json* v = Member(format, key);
    if (v && !v->is_null()) schema[key] = json::Copy(*v);
  }
  return Json{{"type", "json_schema"}, {"json_schema", std::move(schema)}};
}

// Missing counts are taken as 0, and a missing total is the sum of input and output: 10 prompt and
// 5 completion tokens give 15. A value that is not an object gives null, meaning usage unknown,
// which differs from a usage of zeros.
Json UsageToResponses(const Json& usage) {
  if (!usage.is_object()) return nullptr;
  int64_t input = IntMember(usage, "prompt_tokens").value_or(0);
  int64_t output = IntMember(usage, "completion_tokens").value_or(0);
  int64_t cached = 0;
  if (const Json* d = Member(usage, "prompt_tokens_details")) cached = IntMember(*d, "cached_tokens").value_or(0);
  int64_t reasoning = 0;
  if (const Json* d = Member(usage, "completion_tokens_details")) {
    reasoning = IntMember(*d, "reasoning_tokens").value_or(0);
  }
  return Json{{"input_tokens", input},
              {"input_tokens_details", {{"cached_tokens", cached}}},
              {"output_tokens", output},
              {"output_tokens_details", {{"reasoning_tokens", reasoning}}},
              {"total_tokens", IntMember(usage, "total_tokens").value_or(input + output)}};
}

// An explicit null in the request counts as absent, so the default replaces it.
Json Echo(const Json& request, std::string_view key, Json def) {
  const Json* v = Member(request, key);
  return v && !v->is_null() ? json::Copy(*v) : def;
}

// Fills in the full set of response fields, so that the callers only overwrite what they know:
// output, usage, error and the final status. Settings are echoed from the Responses request and
// not from the converted chat request, so the client sees what it sent, including tools that were
// not passed upstream. The fields store and truncation are fixed whatever the request says.
Json ResponseSkeleton(const Json& request, const std::string& id, int64_t created_at,
                      const std::string& model, std::string_view status) {
  return Json{
      {"id", id},
      {"object", "response"},
      {"created_at", created_at},
      {"status", status},
      {"error", nullptr},
      {"incomplete_details", nullptr},
      {"instructions", Echo(request, "instructions", nullptr)},
      {"max_output_tokens", Echo(request, "max_output_tokens", nullptr)},
      {"metadata", Echo(request, "metadata", Json::object())},
      {"model", model},
      {"output", Json::array()},
      {"parallel_tool_calls", Echo(request, "parallel_tool_calls", true)},
      // The fallback keeps no state, so nothing links to an earlier response.
      {"previous_response_id", nullptr},
      {"reasoning", Echo(request, "reasoning", Json{{"effort", nullptr}, {"summary", nullptr}})},
      {"store", false},
      {"temperature", Echo(request, "temperature", nullptr)},
      {"text", Echo(request, "text", Json{{"format", {{"type", "text"}}}})},
      {"tool_choice", Echo(request, "tool_choice", "auto")},
      {"tools", Echo(request, "tools", Json::array())},
      {"top_p", Echo(request, "top_p", nullptr)},
      {"truncation", "disabled"},
      {"usage", nullptr},
  };
}

// Sets the status that a chat finish reason means for the response.
void ApplyFinishReason(Json& response, std::string_view finish_reason) {
  // Stays empty for "stop", "tool_calls", an unknown reason or none at all, and each of these
  // means completed. Only the two reasons below cut an answer short. The view points at string
  // literals, so it does not depend on the argument's lifetime.
  std::string_view reason;
  if (finish_reason == "length") reason = "max_output_tokens";
  if (finish_reason == "content_filter") reason = "content_filter";
  if (reason.empty()) {
    response["status"] = "completed";
    return;
  }
  response["status"] = "incomplete";
  response["incomplete_details"] = {{"reason", reason}};
}

Json OutputText(std::string_view text) {
  return Json{{"type", "output_text"}, {"text", text}, {"annotations", Json::array()}, {"logprobs", Json::array()}};
}

// With final false the text is ignored and the content list is empty, because in a stream the text
// follows in later events. Passing final true is what puts the text into the item.
Json MessageItem(const std::string& id, std::string_view text, bool final) {
  Json content = final ? Json::array({OutputText(text)}) : Json::array();
  return Json{{"id", id},
              {"type", "message"},
              {"status", final ? "completed" : "in_progress"},
              {"role", "assistant"},
              {"content", std::move(content)}};
}

// The two ids have different jobs: id names this output item and links its stream events, while
// call_id is what the client quotes when it sends back the function's output.
Json FunctionCallItem(const std::string& id, const std::string& call_id, const std::string& name,
                      std::string_view arguments, bool final) {
  return Json{{"id", id},
              {"type", "function_call"},
              {"status", final ? "completed" : "in_progress"},
              {"call_id", call_id},
              {"name", name},
              {"arguments", arguments}};
}

}  // namespace

// Walks the items in order and decides whether to join a call by looking only at the last message
// built so far. Skipped items add no message, so a reasoning item between two calls does not split
// them.
Json ResponsesInputToChatMessages(const Json& items) {
  Json messages = Json::array();
  if (!items.is_array()) return messages;
  for (const Json& item : items) {
    const std::string* type = StringMember(item, "type");
    // An item without a type still counts as a message if it has a role, which is the short form
    // {"role":"user","content":"hi"}.
    if ((type && *type == "message") || (!type && Member(item, "role"))) {
      messages.push_back(MessageItemToChat(item));
    } else if (type && *type == "function_call") {
      // Parallel calls travel as one assistant message, together with the
      // assistant text right before them.
      bool join = !messages.empty() && StringOr(messages.back(), "role") == "assistant";
      // A call that follows a tool output or a user message starts a new assistant message with
      // null content. For call c1, call c2, output c1, output c2, call c3, the first two share one
      // message and c3 gets its own after the two tool messages.
      if (!join) messages.push_back(Json{{"role", "assistant"}, {"content", nullptr}});
      // The reference is taken after the possible push_back above, which could otherwise move the
      // elements and leave it dangling.
      Json& msg = messages.back();
      if (!IsArrayMember(msg, "tool_calls")) msg["tool_calls"] = Json::array();
      msg["tool_calls"].push_back(FunctionCallToChat(item));
    } else if (type && *type == "function_call_output") {
      const Json* output = Member(item, "output");
      messages.push_back(Json{{"role", "tool"},
                              {"tool_call_id", StringOr(item, "call_id")},
                              {"content", output ? ResponsesText(*output) : ""}});
    }
  }
  return messages;
}

// One message can give zero, one or several items. The reverse, ResponsesInputToChatMessages,
// joins an assistant's text and calls again, which works because the text item is put before the
// call items here.
Json ChatMessageToResponsesInput(const Json& message) {
  Json items = Json::array();
  std::string role = StringOr(message, "role");
  const Json* content = Member(message, "content");
  if (role == "tool") {
    items.push_back(Json{{"type", "function_call_output"},
                         {"call_id", StringOr(message, "tool_call_id")},
                         {"output", content ? ContentText(*content, {"text"}) : ""}});
    return items;
  }
  if (role == "assistant") {
    std::string text = content ? ContentText(*content, {"text", "output_text"}) : "";
    // Null or empty assistant content adds no message item. A message with only tool calls
    // therefore turns into call items alone, and converting them back restores the null content.
    if (!text.empty()) {
      items.push_back(Json{{"type", "message"},
                           {"role", "assistant"},
                           {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}});
    }
    if (const Json* calls = Member(message, "tool_calls"); calls && calls->is_array()) {
      for (const Json& call : *calls) {
        const Json* fn = Member(call, "function");
        const Json* args = fn ? Member(*fn, "arguments") : nullptr;
        // Arguments that are missing or not a string become "{}", so the item still holds a
        // parsable JSON object.
        items.push_back(Json{{"type", "function_call"},
                             {"call_id", StringOr(call, "id")},
                             {"name", fn ? StringOr(*fn, "name") : ""},
                             {"arguments", args && args->is_string() ? args->get<std::string>() : "{}"}});
      }
    }
    return items;
  }
  // Reached for roles other than tool and assistant, such as user and system. The role is kept,
  // and string content stays a string instead of being wrapped in a part.
  Json item{{"type", "message"}, {"role", role}};
  if (content && content->is_array()) {
    Json parts = Json::array();
    for (const Json& part : *content) parts.push_back(ChatPartToResponses(part, false));
    item["content"] = std::move(parts);
  } else {
    item["content"] = content && content->is_string() ? *content : Json("");
  }
  items.push_back(std::move(item));
  return items;
}

Result<Json> ResponsesRequestToChat(const Json& request) {
  Json chat = Json::object();
  if (const Json* model = Member(request, "model")) chat["model"] = *model;

  Json messages = Json::array();
  std::string instructions = StringOr(request, "instructions");
  // Must come before the input is added, since the instructions have to lead the conversation.
  // Empty instructions add no message.
  if (!instructions.empty()) messages.push_back(Json{{"role", "system"}, {"content", instructions}});
  const Json* input = Member(request, "input");
  if (input && input->is_string()) {
    messages.push_back(Json{{"role", "user"}, {"content", *input}});
  } else if (input && input->is_array()) {
    // The messages are appended to the list and do not replace it, so the system message from the
    // instructions stays in front.
    for (Json& m : ResponsesInputToChatMessages(*input)) messages.push_back(std::move(m));
  } else if (input && !input->is_null()) {
    // The only failure of this function. An absent or null input passes and leaves just the
    // instructions, if there are any.
    return std::unexpected(Error("input must be a text or a list of items"));
  }
  chat["messages"] = std::move(messages);

  Json tools = Json::array();
  if (const Json* list = Member(request, "tools"); list && list->is_array()) {
    for (const Json& tool : *list) {
      // Hosted tools such as web_search and functions without a name are left out. The check below
      // looks at this filtered list, so a request with hosted tools alone also loses tool_choice
      // and parallel_tool_calls.
      if (StringOr(tool, "type") == "function" && !StringOr(tool, "name").empty()) {
        tools.push_back(FunctionTool(tool));
      }
    }
  }
  // Chat upstreams refuse tool settings without tools.
  if (!tools.empty()) {
    chat["tools"] = std::move(tools);
    if (const Json* choice = Member(request, "tool_choice")) {
      if (auto c = ToolChoiceToChat(*choice)) chat["tool_choice"] = std::move(*c);
    }
    if (const Json* parallel = Member(request, "parallel_tool_calls"); parallel && parallel->is_boolean()) {
      chat["parallel_tool_calls"] = *parallel;
    }
  }

  if (const Json* text = Member(request, "text")) {
    if (const Json* format = Member(*text, "format")) {
      if (auto f = FormatToChat(*format)) chat["response_format"] = std::move(*f);
    }
  }
  if (const Json* reasoning = Member(request, "reasoning")) {
    if (const std::string* effort = StringMember(*reasoning, "effort")) chat["reasoning_effort"] = *effort;
  }
  if (auto max = IntMember(request, "max_output_tokens")) chat["max_tokens"] = *max;
  for (const char* key : {"temperature", "top_p"}) {
    const Json* v = Member(request, key);
    // The type check skips an explicit null, which Responses clients may send for "not set".
    if (v && v->is_number()) chat[key] = *v;
  }
  if (const Json* stream = Member(request, "stream"); stream && stream->is_boolean() && stream->get<bool>()) {
    chat["stream"] = true;
    // Chat streams report token usage only when asked. It then arrives in a late chunk with an
    // empty choices list, which ChatStreamToResponses::Feed reads for the final event.
    chat["stream_options"] = {{"include_usage", true}};
  }

  for (const char* key : {"previous_response_id", "store"}) {
    const Json* v = Member(request, key);
    if (v && !v->is_null()) {
      log::Debug("chat fallback ignores a Responses setting", {{"setting", key}});
    }
  }
  return chat;
}

// Reads the first choice only. The text, if any, becomes output item 0 and the tool calls follow
// in their order; empty text adds no item, so a reply with calls alone starts with a
// function_call. Model and creation time come from the reply, with the request's model and the
// current time to fall back on.
Json ChatCompletionToResponse(const Json& completion, const Json& request) {
  std::string model = StringOr(completion, "model", StringOr(request, "model"));
  int64_t created = IntMember(completion, "created").value_or(NowUnixSeconds());
  Json response = ResponseSkeleton(request, NewItemID("resp_"), created, model, "completed");

  const Json* choices = Member(completion, "choices");
  const Json* choice = choices && choices->is_array() && !choices->empty() ? &(*choices)[0] : nullptr;
  const Json* message = choice ? Member(*choice, "message") : nullptr;
  if (message) {
    const Json* content = Member(*message, "content");
    std::string text = content ? ContentText(*content, {"text"}) : "";
    if (!text.empty()) response["output"].push_back(MessageItem(NewItemID("msg_"), text, true));
    if (const Json* calls = Member(*message, "tool_calls"); calls && calls->is_array()) {
      for (const Json& call : *calls) {
        const Json* fn = Member(call, "function");
        // Without a function object there is no name or arguments to report, so the call is
        // skipped.
        if (!fn) continue;
        response["output"].push_back(FunctionCallItem(NewItemID("fc_"), StringOr(call, "id"),
                                                      StringOr(*fn, "name"), StringOr(*fn, "arguments"), true));
      }
    }
  }
  // Overwrites the "completed" given to the skeleton when the reply was cut short. A finish reason
  // of "length" gives "incomplete" with the reason max_output_tokens.
  ApplyFinishReason(response, choice ? StringOr(*choice, "finish_reason") : "");
  if (const Json* usage = Member(completion, "usage")) response["usage"] = UsageToResponses(*usage);
  return response;
}

// Id and creation time are fixed once here, so each event that carries the response shows the same
// values. model_ reads request_ after the parameter was moved into it, which relies on request_
// being declared before model_ in the class.
ChatStreamToResponses::ChatStreamToResponses(Json request)
    : request_(std::move(request)),
      response_id_(NewItemID("resp_")),
      created_at_(NowUnixSeconds()),
      model_(StringOr(request_, "model")),
      usage_(nullptr) {}

// Takes the next sequence number at the moment the event is built. Events must therefore be
// appended in the order they are built, and none may be built and thrown away, or the client would
// see numbers out of order or a gap.
Json ChatStreamToResponses::Event(std::string_view type) {
  return Json{{"type", type}, {"sequence_number", sequence_++}};
}

// Called first by Feed, Finish and Fail, so even a stream that breaks before its first chunk opens
// with these two events, numbered 0 and 1. In Feed it runs before the chunk's model is read, so
// both events still name the request's model.
void ChatStreamToResponses::Start(std::vector<Json>& out) {
  if (started_) return;
  started_ = true;
  for (const char* type : {"response.created", "response.in_progress"}) {
    Json e = Event(type);
    e["response"] = ResponseJson("in_progress");
    out.push_back(std::move(e));
  }
}

void ChatStreamToResponses::OpenMessage(std::vector<Json>& out) {
  if (open_message_) return;
  Item item;
  item.message = true;
  item.id = NewItemID("msg_");
  // The size before the push is the new item's position and serves as its output_index. Items are
  // never removed or reordered, so the index holds until the final response.
  size_t index = output_.size();
  output_.push_back(item);
  open_message_ = index;

  Json added = Event("response.output_item.added");
  added["output_index"] = index;
  added["item"] = ItemJson(item, false);
  out.push_back(std::move(added));
  Json part = Event("response.content_part.added");
  part["item_id"] = item.id;
  part["output_index"] = index;
  // A message has a single text part, so the content index is 0 in all of its events.
  part["content_index"] = 0;
  part["part"] = {{"type", "output_text"}, {"text", ""}, {"annotations", Json::array()}};
  out.push_back(std::move(part));
}

void ChatStreamToResponses::CloseMessage(std::vector<Json>& out) {
  if (!open_message_) return;
  size_t index = *open_message_;
  // After this, further text opens a new message item. Text, a tool call and more text thus give
  // three output items, in that order.
  open_message_.reset();
  Item& item = output_[index];
  item.closed = true;

  // The three closing events go from the inside out: text, then part, then item. The first two
  // repeat the full text gathered from the deltas, and the item must be marked closed for the
  // final response to include it.
  Json text_done = Event("response.output_text.done");
  text_done["item_id"] = item.id;
  text_done["output_index"] = index;
  text_done["content_index"] = 0;
  text_done["text"] = item.text;
  text_done["logprobs"] = Json::array();
  out.push_back(std::move(text_done));
  Json part_done = Event("response.content_part.done");
  part_done["item_id"] = item.id;
  part_done["output_index"] = index;
  part_done["content_index"] = 0;
  part_done["part"] = {{"type", "output_text"}, {"text", item.text}, {"annotations", Json::array()}};
  out.push_back(std::move(part_done));
  Json item_done = Event("response.output_item.done");
  item_done["output_index"] = index;
  item_done["item"] = ItemJson(item, true);
  out.push_back(std::move(item_done));
}

// Runs only from Finish and not when the next call begins, because chunks address calls by index
// and may still add arguments to an earlier one.
void ChatStreamToResponses::CloseCall(size_t index, std::vector<Json>& out) {
  Item& item = output_[index];
  item.closed = true;
  Json args_done = Event("response.function_call_arguments.done");
  args_done["item_id"] = item.id;
  args_done["output_index"] = index;
  args_done["arguments"] = item.arguments;
  out.push_back(std::move(args_done));
  Json item_done = Event("response.output_item.done");
  item_done["output_index"] = index;
  item_done["item"] = ItemJson(item, true);
  out.push_back(std::move(item_done));
}

void ChatStreamToResponses::ToolCallDelta(const Json& delta, std::vector<Json>& out) {
  // The first piece with a given index creates the entry; a piece without an index belongs to call
  // 0. The first non-empty id and name are kept and later ones ignored.
  PendingCall& call = calls_[IntMember(delta, "index").value_or(0)];
  if (const std::string* id = StringMember(delta, "id"); id && !id->empty() && call.call_id.empty()) {
    call.call_id = *id;
  }
  std::string arguments;
  if (const Json* fn = Member(delta, "function")) {
    if (const std::string* name = StringMember(*fn, "name"); name && !name->empty() && call.name.empty()) {
      call.name = *name;
    }
    arguments = StringOr(*fn, "arguments");
  }
  if (!call.output_index) {
    // Before the announcement the pieces gather in the pending call. This piece is added first, so
    // it is not lost if the name is still missing.
    call.arguments += arguments;
    if (call.name.empty()) return;  // announced only with its name
    // Ends an open message first, so its done events come before the new item's added event.
    CloseMessage(out);
    Item item;
    item.id = NewItemID("fc_");
    // An upstream that sent no id by now gets a made-up one, since the client needs a call_id to
    // return the output. The item keeps the value chosen here.
    item.call_id = call.call_id.empty() ? NewItemID("call_") : call.call_id;
    item.name = call.name;
    size_t index = output_.size();
    output_.push_back(item);
    call.output_index = index;
    Json added = Event("response.output_item.added");
    added["output_index"] = index;
    added["item"] = ItemJson(item, false);
    out.push_back(std::move(added));
    // Replaces the current piece with everything gathered, which already includes it, so nothing
    // is sent twice. With {"a" held back and :1} arriving along with the name, one delta carries
    // {"a":1}.
    arguments = std::move(call.arguments);
  }
  if (arguments.empty()) return;
  size_t index = *call.output_index;
  // The full text is also kept in the item, because the done events and the final response repeat
  // it.
  output_[index].arguments += arguments;
  Json e = Event("response.function_call_arguments.delta");
  e["item_id"] = output_[index].id;
  e["output_index"] = index;
  e["delta"] = arguments;
  out.push_back(std::move(e));
}

Json ChatStreamToResponses::ItemJson(const Item& item, bool final) const {
  if (item.message) return MessageItem(item.id, item.text, final);
  // An open call shows empty arguments, as the client receives them through the delta events.
  return FunctionCallItem(item.id, item.call_id, item.name, final ? item.arguments : "", final);
}

// A snapshot of the response at this moment. Closed items appear with their full content; items
// still open appear as in_progress without it. Usage is null until the upstream has reported it.
Json ChatStreamToResponses::ResponseJson(std::string_view status) const {
  Json r = ResponseSkeleton(request_, response_id_, created_at_, model_, status);
  for (const Item& item : output_) r["output"].push_back(ItemJson(item, item.closed));
  r["usage"] = usage_;
  return r;
}

std::vector<Json> ChatStreamToResponses::Feed(const Json& chunk) {
  std::vector<Json> out;
  if (done_) return out;
  Start(out);
  if (const Json* error = Member(chunk, "error"); error && !error->is_null()) {
    // Takes the most specific code there is: code, then type, then a general one. An error with
    // only the type "server_error" is reported under that code.
    std::string code = StringOr(*error, "code", StringOr(*error, "type", "upstream_error"));
    std::string message = error->is_string() ? error->get<std::string>() : StringOr(*error, "message");
    // Start has already run, so Fail adds just the failed event and the numbering goes on without
    // a gap.
    for (Json& e : Fail(code, message)) out.push_back(std::move(e));
    return out;
  }
  if (const std::string* model = StringMember(chunk, "model"); model && !model->empty()) model_ = *model;
  // Read before the choices, because the usage chunk may have an empty choices list or none, and
  // the latter returns just below.
  if (IsObjectMember(chunk, "usage")) usage_ = UsageToResponses(chunk["usage"]);
  const Json* choices = Member(chunk, "choices");
  if (!choices || !choices->is_array()) return out;
  for (const Json& choice : *choices) {
    if (IntMember(choice, "index").value_or(0) != 0) continue;  // one answer only
    if (const Json* delta = Member(choice, "delta")) {
      // The usual opening chunk carries the role and an empty content. Skipping it avoids an empty
      // message item in front of a reply made of tool calls only.
      if (const std::string* text = StringMember(*delta, "content"); text && !text->empty()) {
        OpenMessage(out);
        // Looked up only after OpenMessage, which may grow output_ and move its elements.
        Item& item = output_[*open_message_];
        item.text += *text;
        Json e = Event("response.output_text.delta");
        e["item_id"] = item.id;
        e["output_index"] = *open_message_;
        e["content_index"] = 0;
        e["delta"] = *text;
        e["logprobs"] = Json::array();
        out.push_back(std::move(e));
      }
      if (const Json* calls = Member(*delta, "tool_calls"); calls && calls->is_array()) {
        for (const Json& call : *calls) ToolCallDelta(call, out);
      }
    }
    // Only remembered here. The response is completed in Finish, since the usage chunk can still
    // follow the finish reason.
    if (const std::string* reason = StringMember(choice, "finish_reason")) finish_reason_ = *reason;
  }
  return out;
}

std::vector<Json> ChatStreamToResponses::Finish() {
  std::vector<Json> out;
  if (done_) return out;
  Start(out);
  // At most one message is open at a time, so after this call the items still open are function
  // calls, which is why the loop can use CloseCall for them. Closing must come before the
  // snapshot, or their content would be missing from it.
  CloseMessage(out);
  for (size_t i = 0; i < output_.size(); ++i) {
    if (!output_[i].closed) CloseCall(i, out);
  }
  // Calls whose name never arrived cannot be answered by the client; they are
  // left out of the response.
  Json response = ResponseJson("completed");
  ApplyFinishReason(response, finish_reason_);
  // Copied out before the response is moved into the event, which needs the status for its type.
  std::string status = response["status"];
  Json e = Event(status == "completed" ? "response.completed" : "response.incomplete");
  e["response"] = std::move(response);
  out.push_back(std::move(e));
  done_ = true;
  return out;
}

std::vector<Json> ChatStreamToResponses::Fail(std::string_view code, std::string_view message) {
  std::vector<Json> out;
  if (done_) return out;
  Start(out);
  // Open items are not closed here, so they get no done events and show as in_progress in the
  // failed response.
  Json response = ResponseJson("failed");
  response["error"] = {{"code", code}, {"message", message}};
  Json e = Event("response.failed");
  e["response"] = std::move(response);
  out.push_back(std::move(e));
  done_ = true;
  return out;
}

}  // namespace tulm::llm
