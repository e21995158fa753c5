/*
 * Translates between chat completion JSON and messages API JSON in both directions. For a request,
 * each chat message becomes a list of content blocks through a helper for its role, and the blocks
 * are gathered into alternating turns; max_tokens is settled first because the thinking budget is
 * later cut against it. A whole reply is converted in one pass, while the stream converter works
 * event by event and so keeps the id, model, token counts and tool indexes between calls. Both
 * reply paths share the same mapping of stop reasons and usage, so they report alike. Only the
 * request side can return an error.
 */
#include "internal/llm/anthropic.h"

#include <optional>

#include "base/json.h"
#include "base/strings.h"
#include "internal/llm/convert_util.h"

namespace tulm::llm {

namespace {

// The thinking budget for a reasoning effort when no token count is given.
std::optional<int64_t> EffortBudget(std::string_view effort) {
  // An empty or unknown effort gives no budget, which leaves thinking off and lets the sampling
  // settings through.
  if (effort == "minimal") return 1024;
  if (effort == "low") return 2048;
  if (effort == "medium") return 8192;
  if (effort == "high") return 16384;
  return std::nullopt;
}
// A budget below this is dropped, not raised: 500 leaves thinking off.
constexpr int64_t kMinThinkingBudget = 1024;

// Holds copies, so it does not depend on the URI it was cut from. The data stays base64 text; it
// is neither decoded nor checked.
struct DataURI {
  std::string media_type;
  std::string data;
};

// "data:<type>;base64,<data>"; other URIs are not inline data.
std::optional<DataURI> ParseBase64DataURI(std::string_view uri) {
  if (!uri.starts_with("data:")) return std::nullopt;
  size_t comma = uri.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  // The 5 skips "data:". In "data:image/png;base64,AAA" the comma is at 21, so the header is the
  // 16 characters "image/png;base64".
  std::string_view header = uri.substr(5, comma - 5);
  if (!header.ends_with(";base64")) return std::nullopt;
  // Cutting at the first semicolon drops parameters: "text/plain;charset=utf-8;base64" gives
  // "text/plain".
  return DataURI{std::string(header.substr(0, header.find(';'))), std::string(uri.substr(comma + 1))};
}

Json TextBlock(std::string_view text) { return Json{{"type", "text"}, {"text", text}}; }

// Missing, null or empty content gives an empty array, not an error; the caller then skips the
// message, so no empty text block goes out.
Result<Json> UserBlocks(const Json* content) {
  Json blocks = Json::array();
  if (!content || content->is_null()) return blocks;
  if (content->is_string()) {
    if (!content->get_ref<const std::string&>().empty()) blocks.push_back(TextBlock(content->get<std::string>()));
    return blocks;
  }
  if (!content->is_array()) return std::unexpected(Error("message content must be a text or a list of parts"));
  for (const Json& part : *content) {
    std::string type = StringOr(part, "type");
    if (type == "text") {
      std::string text = StringOr(part, "text");
      if (!text.empty()) blocks.push_back(TextBlock(text));
    } else if (type == "image_url") {
      const Json* image = Member(part, "image_url");
      // The image may be given as a bare string or as an object with a "url" member.
      std::string url = image && image->is_string() ? image->get<std::string>() : (image ? StringOr(*image, "url") : "");
      Json source;
      if (auto data = ParseBase64DataURI(url)) {
        source = {{"type", "base64"}, {"media_type", data->media_type}, {"data", data->data}};
      } else {
        // What does not parse as inline base64 is passed on as a URL, whereas a file part in the
        // same position is refused.
        source = {{"type", "url"}, {"url", url}};
      }
      blocks.push_back(Json{{"type", "image"}, {"source", std::move(source)}});
    } else if (type == "file") {
      const Json* file = Member(part, "file");
      auto data = file ? ParseBase64DataURI(StringOr(*file, "file_data")) : std::nullopt;
      // A part that names its file only by id has no file_data and ends here.
      if (!data) return std::unexpected(Error("file parts need inline base64 file_data for the messages API"));
      blocks.push_back(Json{{"type", "document"},
                            {"source", {{"type", "base64"}, {"media_type", data->media_type}, {"data", data->data}}}});
    } else {
      // One unsupported part fails the whole request, so content is not silently lost.
      return std::unexpected(Errorf("content part type {} is not supported by the messages API", Quote(type)));
    }
  }
  return blocks;
}

// Text comes first and the tool_use blocks follow in call order. A message that holds only calls
// yields only tool_use blocks.
Result<Json> AssistantBlocks(const Json& message) {
  Json blocks = Json::array();
  if (const Json* content = Member(message, "content")) {
    std::string text = ContentText(*content, {"text"});
    if (!text.empty()) blocks.push_back(TextBlock(text));
  }
  const Json* calls = Member(message, "tool_calls");
  if (!calls || !calls->is_array()) return blocks;
  for (const Json& call : *calls) {
    const Json* fn = Member(call, "function");
    std::string id = StringOr(call, "id");
    std::string arguments = fn ? StringOr(*fn, "arguments") : "";
    Json input = Json::object();
    // Chat carries arguments as JSON text, the messages API as an object: the text {"a":1} becomes
    // the object itself. Blank arguments mean a call without any and become {}, since parsing them
    // would fail; a list such as [1] is refused.
    if (!TrimSpace(arguments).empty()) {
      auto parsed = json::Parse(arguments);
      if (!parsed || !parsed->is_object()) {
        return std::unexpected(Errorf("tool call {}: arguments are not a JSON object", Quote(id)));
      }
      input = std::move(*parsed);
    }
    blocks.push_back(Json{{"type", "tool_use"},
                          {"id", id},
                          {"name", fn ? StringOr(*fn, "name") : ""},
                          {"input", std::move(input)}});
  }
  return blocks;
}

// Empty output leaves out "content" but still gives a block, so the tool call with this id keeps
// its result.
Json ToolResultBlock(const Json& message) {
  Json block{{"type", "tool_result"}, {"tool_use_id", StringOr(message, "tool_call_id")}};
  const Json* content = Member(message, "content");
  std::string text = content ? ContentText(*content, {"text"}) : "";
  if (!text.empty()) block["content"] = text;
  return block;
}

// nullopt stands for a form not known here; the caller then sends no tool_choice of its own
// instead of failing.
std::optional<Json> ToolChoice(const Json& choice) {
  if (choice.is_string()) {
    std::string c = choice.get<std::string>();
    if (c == "auto") return Json{{"type", "auto"}};
    if (c == "required") return Json{{"type", "any"}};
    if (c == "none") return Json{{"type", "none"}};
    return std::nullopt;
  }
  const Json* fn = Member(choice, "function");
  if (StringOr(choice, "type") == "function" && fn && StringMember(*fn, "name")) {
    return Json{{"type", "tool"}, {"name", StringOr(*fn, "name")}};
  }
  return std::nullopt;
}

// Everything not named here, including "end_turn", "stop_sequence" and a missing or null reason,
// becomes "stop".
std::string FinishReason(const Json* stop_reason) {
  std::string reason = stop_reason && stop_reason->is_string() ? stop_reason->get<std::string>() : "";
  if (reason == "max_tokens") return "length";
  if (reason == "tool_use") return "tool_calls";
  if (reason == "refusal") return "content_filter";
  return "stop";
}

// With 10 input, 5 cache read, 1 cache write and 7 output tokens, the prompt is 16 and the total
// 23. Cache writes count in the prompt, but only reads are shown as cached_tokens.
Json ChatUsage(int64_t input, int64_t cache_read, int64_t cache_write, int64_t output) {
  // The messages API counts cached input apart; chat counts it within.
  int64_t prompt = input + cache_read + cache_write;
  return Json{{"prompt_tokens", prompt},
              {"completion_tokens", output},
              {"total_tokens", prompt + output},
              {"prompt_tokens_details", {{"cached_tokens", cache_read}}}};
}

}  // namespace

Result<Json> ChatRequestToMessages(const Json& chat, int64_t output_limit) {
  Json out = Json::object();
  if (const Json* model = Member(chat, "model")) out["model"] = *model;
  int64_t max_tokens = output_limit > 0 ? output_limit : kAnthropicDefaultMaxTokens;
  // Zero or a negative number counts as not given and falls through to the next source. The
  // request's own number replaces the limit and is not capped by it.
  if (auto m = IntMember(chat, "max_completion_tokens"); m && *m > 0) {
    max_tokens = *m;
  } else if (auto m2 = IntMember(chat, "max_tokens"); m2 && *m2 > 0) {
    max_tokens = *m2;
  }
  out["max_tokens"] = max_tokens;

  const Json* messages = Member(chat, "messages");
  if (!messages || !messages->is_array()) return std::unexpected(Error("messages must be a list"));
  // System texts are collected apart because they leave the list of turns, wherever in the
  // conversation they stood.
  std::vector<std::string> system;
  Json turns = Json::array();
  for (const Json& msg : *messages) {
    std::string role = StringOr(msg, "role");
    const Json* content = Member(msg, "content");
    Json blocks;
    std::string turn_role = role;
    if (role == "system" || role == "developer") {
      std::string text = content ? ContentText(*content, {"text"}) : "";
      if (!text.empty()) system.push_back(std::move(text));
      // Skipping the turn code means a system message between two user messages does not split
      // them; they still merge.
      continue;
    } else if (role == "user") {
      auto b = UserBlocks(content);
      if (!b) return std::unexpected(b.error());
      blocks = std::move(*b);
    } else if (role == "assistant") {
      auto b = AssistantBlocks(msg);
      if (!b) return std::unexpected(b.error());
      blocks = std::move(*b);
    } else if (role == "tool") {
      // The messages API takes tool results inside a user turn. Under that role, several tool
      // messages and a user message after them end up in one turn.
      blocks = Json::array({ToolResultBlock(msg)});
      turn_role = "user";
    } else {
      return std::unexpected(Errorf("message role {} is not supported by the messages API", Quote(role)));
    }
    // This must come before the merge check: an empty assistant message between two user messages
    // then vanishes and the two are joined, with no empty turn sent.
    if (blocks.empty()) continue;
    // The upstream wants user and assistant turns to alternate strictly.
    if (!turns.empty() && turns.back()["role"] == turn_role) {
      for (Json& b : blocks) turns.back()["content"].push_back(std::move(b));
    } else {
      turns.push_back(Json{{"role", turn_role}, {"content", std::move(blocks)}});
    }
  }
  out["messages"] = std::move(turns);
  // A single system text goes out as a plain string, several as one text block each, so their
  // borders are kept. With none, "system" is left out.
  if (system.size() == 1) {
    out["system"] = system.front();
  } else if (!system.empty()) {
    Json blocks = Json::array();
    for (const std::string& s : system) blocks.push_back(TextBlock(s));
    out["system"] = std::move(blocks);
  }

  Json tools = Json::array();
  if (const Json* list = Member(chat, "tools"); list && list->is_array()) {
    for (const Json& tool : *list) {
      const Json* fn = Member(tool, "function");
      // Tools of other types are left out without an error.
      if (StringOr(tool, "type") != "function" || !fn) continue;
      Json t{{"name", StringOr(*fn, "name")}};
      if (std::string d = StringOr(*fn, "description"); !d.empty()) t["description"] = d;
      // A function without parameters still gets a schema, that of an object with no properties.
      t["input_schema"] = IsObjectMember(*fn, "parameters") ? json::Copy((*fn)["parameters"])
                                                            : Json{{"type", "object"}, {"properties", Json::object()}};
      tools.push_back(std::move(t));
    }
  }
  // The tool choice is looked at only when at least one tool was kept, as a choice without tools
  // would refer to nothing.
  if (!tools.empty()) {
    out["tools"] = std::move(tools);
    std::optional<Json> choice;
    if (const Json* c = Member(chat, "tool_choice")) choice = ToolChoice(*c);
    const Json* parallel = Member(chat, "parallel_tool_calls");
    if (parallel && parallel->is_boolean() && !parallel->get<bool>()) {
      // The flag lives inside tool_choice, so one has to exist to carry it; "auto" is put in when
      // the request gave none that was understood. With "none" no tool is called and the flag is
      // left off.
      if (!choice) choice = Json{{"type", "auto"}};
      if ((*choice)["type"] != "none") (*choice)["disable_parallel_tool_use"] = true;
    }
    if (choice) out["tool_choice"] = std::move(*choice);
  }

  if (const Json* stop = Member(chat, "stop")) {
    // A single stop text is wrapped in a list; an empty list is left out.
    if (stop->is_string()) out["stop_sequences"] = Json::array({*stop});
    if (stop->is_array() && !stop->empty()) out["stop_sequences"] = json::Copy(*stop);
  }
  if (const std::string* user = StringMember(chat, "user"); user && !user->empty()) {
    out["metadata"] = {{"user_id", *user}};
  }
  // Only true is passed on. The chat stream_options are not, since the usage chunk is made by
  // MessagesStreamToChat.
  if (const Json* stream = Member(chat, "stream"); stream && stream->is_boolean() && stream->get<bool>()) {
    out["stream"] = true;
  }

  const Json* reasoning = Member(chat, "reasoning");
  // A token count wins over an effort, and a top-level member over the one inside "reasoning":
  // 3000 tokens given with effort "low" yields 3000.
  std::optional<int64_t> budget = IntMember(chat, "reasoning_max_tokens");
  if (!budget && reasoning) budget = IntMember(*reasoning, "max_tokens");
  if (!budget) {
    std::string effort = StringOr(chat, "reasoning_effort", reasoning ? StringOr(*reasoning, "effort") : "");
    budget = EffortBudget(effort);
  }
  // The budget counts within max_tokens; leave room for the answer.
  if (budget && *budget >= max_tokens) budget = max_tokens / 2;
  // Tested after the halving, which can itself turn thinking off. Effort "high" asks for 16384:
  // with max_tokens 4096 it is cut to 2048 and stays on, with 2000 it is cut to 1000 and thinking
  // is dropped.
  bool thinking = budget && *budget >= kMinThinkingBudget;
  if (thinking) out["thinking"] = {{"type", "enabled"}, {"budget_tokens", *budget}};
  // With thinking on, the upstream refuses sampling settings.
  if (!thinking) {
    for (const char* key : {"temperature", "top_p"}) {
      const Json* v = Member(chat, key);
      if (v && v->is_number()) out[key] = *v;
    }
  }
  return out;
}

// Text blocks are joined without a separator, and so are thinking blocks, because a chat message
// has one string for each. Blocks of other types, and the signature of a thinking block, are not
// carried over.
Json MessagesToChatCompletion(const Json& message) {
  std::string text;
  std::string thinking;
  Json calls = Json::array();
  if (const Json* content = Member(message, "content"); content && content->is_array()) {
    for (const Json& block : *content) {
      std::string type = StringOr(block, "type");
      if (type == "text") text += StringOr(block, "text");
      if (type == "thinking") thinking += StringOr(block, "thinking");
      if (type == "tool_use") {
        const Json* input = Member(block, "input");
        // The reverse of the request side: the input object is encoded back into text, and a
        // missing one becomes "{}".
        calls.push_back(Json{{"id", StringOr(block, "id")},
                             {"type", "function"},
                             {"function",
                              {{"name", StringOr(block, "name")},
                               {"arguments", json::Encode(input && input->is_object() ? *input : Json::object())}}}});
      }
    }
  }
  // Content is null only when there are tool calls and no text; a reply with neither has an empty
  // string.
  Json msg{{"role", "assistant"}, {"content", text.empty() && !calls.empty() ? Json(nullptr) : Json(text)}};
  if (!thinking.empty()) msg["reasoning_content"] = thinking;
  if (!calls.empty()) msg["tool_calls"] = std::move(calls);

  const Json* usage = Member(message, "usage");
  // A count that is missing is taken as 0, but a reply without any usage object gives null, not
  // zeros.
  Json u = usage ? ChatUsage(IntMember(*usage, "input_tokens").value_or(0),
                             IntMember(*usage, "cache_read_input_tokens").value_or(0),
                             IntMember(*usage, "cache_creation_input_tokens").value_or(0),
                             IntMember(*usage, "output_tokens").value_or(0))
                 : Json(nullptr);
  // "created" is the time of this conversion; it is not read from the reply.
  return Json{{"id", StringOr(message, "id")},
              {"object", "chat.completion"},
              {"created", NowUnixSeconds()},
              {"model", StringOr(message, "model")},
              {"choices",
               Json::array({{{"index", 0},
                             {"message", std::move(msg)},
                             {"finish_reason", FinishReason(Member(message, "stop_reason"))},
                             {"logprobs", nullptr}}})},
              {"usage", std::move(u)}};
}

// The time is taken once here so that the chunks of one stream share the same "created".
MessagesStreamToChat::MessagesStreamToChat(bool include_usage)
    : include_usage_(include_usage), created_(NowUnixSeconds()) {}

// Uses id_ and model_ as they stand, so they are empty until message_start has been fed.
Json MessagesStreamToChat::Chunk(Json delta, Json finish_reason) const {
  return Json{{"id", id_},
              {"object", "chat.completion.chunk"},
              {"created", created_},
              {"model", model_},
              {"choices", Json::array({{{"index", 0},
                                        {"delta", std::move(delta)},
                                        {"finish_reason", std::move(finish_reason)},
                                        {"logprobs", nullptr}}})}};
}

Json MessagesStreamToChat::Usage() const {
  return ChatUsage(input_tokens_, cache_read_tokens_, cache_write_tokens_, output_tokens_);
}

// An event with no chat counterpart, such as ping, content_block_stop or a signature_delta,
// returns an empty list.
std::vector<Json> MessagesStreamToChat::Feed(const Json& event) {
  std::vector<Json> out;
  // Whatever follows the end is ignored, so a message_stop after an error adds no usage chunk.
  if (done_) return out;
  std::string type = StringOr(event, "type");
  // Counts replace the stored ones and are not added up, and an absent count keeps its earlier
  // value. Input 12 and output 1 at the start, then output 9 in message_delta, end as 12 and 9.
  auto take_usage = [this](const Json* usage) {
    if (!usage) return;
    if (auto v = IntMember(*usage, "input_tokens")) input_tokens_ = *v;
    if (auto v = IntMember(*usage, "cache_read_input_tokens")) cache_read_tokens_ = *v;
    if (auto v = IntMember(*usage, "cache_creation_input_tokens")) cache_write_tokens_ = *v;
    if (auto v = IntMember(*usage, "output_tokens")) output_tokens_ = *v;
  };

  if (type == "message_start") {
    const Json* message = Member(event, "message");
    if (message) {
      // Kept for the later chunks, whose events are not searched for an id or model.
      id_ = StringOr(*message, "id");
      model_ = StringOr(*message, "model");
      take_usage(Member(*message, "usage"));
    }
    out.push_back(Chunk({{"role", "assistant"}, {"content", ""}}));
  } else if (type == "content_block_start") {
    const Json* block = Member(event, "content_block");
    std::string block_type = block ? StringOr(*block, "type") : "";
    // A block that opens with empty text gives no chunk; its text comes in the deltas.
    if (block_type == "text" && !StringOr(*block, "text").empty()) {
      out.push_back(Chunk({{"content", StringOr(*block, "text")}}));
    } else if (block_type == "thinking" && !StringOr(*block, "thinking").empty()) {
      out.push_back(Chunk({{"reasoning_content", StringOr(*block, "thinking")}}));
    } else if (block_type == "tool_use") {
      // Block indexes count blocks of all types, tool call indexes only the calls. The size before
      // the insertion is the next free number, so a first tool at block 2, after thinking and
      // text, becomes call 0.
      int64_t index = static_cast<int64_t>(tool_index_.size());
      tool_index_[IntMember(event, "index").value_or(0)] = index;
      // Id and name go out once, with empty arguments; the pieces that follow carry only the index
      // and more argument text.
      Json call{{"index", index},
                {"id", StringOr(*block, "id")},
                {"type", "function"},
                {"function", {{"name", StringOr(*block, "name")}, {"arguments", ""}}}};
      out.push_back(Chunk({{"tool_calls", Json::array({std::move(call)})}}));
    }
  } else if (type == "content_block_delta") {
    const Json* delta = Member(event, "delta");
    std::string delta_type = delta ? StringOr(*delta, "type") : "";
    if (delta_type == "text_delta") {
      out.push_back(Chunk({{"content", StringOr(*delta, "text")}}));
    } else if (delta_type == "thinking_delta") {
      out.push_back(Chunk({{"reasoning_content", StringOr(*delta, "thinking")}}));
    } else if (delta_type == "input_json_delta") {
      // A piece for a block that did not start as tool_use is dropped. Pieces are passed on as
      // text and not parsed, because one alone, such as {"input":, is not valid JSON.
      auto it = tool_index_.find(IntMember(event, "index").value_or(0));
      std::string partial = StringOr(*delta, "partial_json");
      if (it != tool_index_.end() && !partial.empty()) {
        Json call{{"index", it->second}, {"function", {{"arguments", partial}}}};
        out.push_back(Chunk({{"tool_calls", Json::array({std::move(call)})}}));
      }
    }
  } else if (type == "message_delta") {
    // Usage is stored even when no stop reason comes with it and no chunk is made, since
    // message_stop reports it later.
    take_usage(Member(event, "usage"));
    const Json* delta = Member(event, "delta");
    const Json* stop = delta ? Member(*delta, "stop_reason") : nullptr;
    if (stop && stop->is_string()) out.push_back(Chunk(Json::object(), FinishReason(stop)));
  } else if (type == "message_stop") {
    done_ = true;
    if (include_usage_) {
      // Built through Chunk to get the same id, model and time, then stripped of its choice.
      Json chunk = Chunk(Json::object());
      chunk["choices"] = Json::array();
      chunk["usage"] = Usage();
      out.push_back(std::move(chunk));
    }
  } else if (type == "error") {
    done_ = true;
    const Json* error = Member(event, "error");
    // Not built through Chunk, so it has neither id nor choices, and the stream ends without a
    // usage chunk.
    out.push_back(Json{{"error",
                        {{"type", error ? StringOr(*error, "type", "upstream_error") : "upstream_error"},
                         {"message", error ? StringOr(*error, "message") : ""}}}});
  }
  return out;
}

}  // namespace tulm::llm
