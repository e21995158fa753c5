/*
 * Checks a request against the abilities of its configured model and rewrites what that model
 * cannot honour. Both entry points run the same chain: find the model, collect the input kinds the
 * content parts need, refuse at the first unsupported one, drop reasoning settings, then settle
 * the structured output format. Each rewriting step returns either the pointer it was given or a
 * changed copy, so the steps can be nested and a change shows as a different pointer. Raw body
 * text is edited beside the parsed params, and a failed text edit does not hold back the change to
 * the params.
 */
#include "internal/gateway/capability.h"

#include <algorithm>

#include "base/json.h"
#include "base/jsonedit.h"
#include "base/strings.h"
#include "base/url.h"
#include "internal/llm/convert_util.h"

namespace tulm::gateway {

namespace {

using llm::StringMember;

// Kept in lower case, because ClassifyFilenameModality lowers the name before comparing.
constexpr std::string_view kVideoEndings[] = {".mp4", ".mov", ".avi", ".webm", ".mkv", ".m4v"};
// ApplyChatReasoningCapability erases these from the params and names the same four again as raw
// body paths; the two lists must stay in step.
constexpr const char* kChatReasoningMembers[] = {"reasoning", "reasoning_effort", "reasoning_max_tokens",
                                                 "reasoning_display"};
// Written into the raw body as text and parsed for the params, so both carry the same format.
constexpr std::string_view kJSONModeFormat = R"({"type":"json_object"})";

// "attachment" is a flag of its own on the model; other kinds are looked up in its input list. A
// model with an empty list therefore refuses every kind except, if the flag is set, attachments.
bool Supports(const Model& model, std::string_view modality) {
  if (modality == "attachment") return model.attachment;
  const auto& input = model.modalities.input;
  return std::find(input.begin(), input.end(), modality) != input.end();
}

// Keeps the order of first appearance, which decides the kind a refusal names when several are
// missing.
void AddOnce(std::vector<std::string>& list, std::string_view modality) {
  if (std::find(list.begin(), list.end(), modality) == list.end()) list.emplace_back(modality);
}

// The first of file_type, filename, file_url and file_data that names a
// modality decides.
std::optional<std::string> ClassifyFileDetails(const Json& details) {
  // A member that is present but names no modality does not end the search: file_type "image/png"
  // with filename "a.pdf" gives "pdf", while "VIDEO/MP4" with the same filename gives "video".
  if (const std::string* s = StringMember(details, "file_type")) {
    if (auto m = ClassifyMIMEModality(*s)) return m;
  }
  if (const std::string* s = StringMember(details, "filename")) {
    if (auto m = ClassifyFilenameModality(*s)) return m;
  }
  if (const std::string* s = StringMember(details, "file_url")) {
    if (auto m = ClassifyURLModality(*s)) return m;
  }
  // Only a data URI can tell its kind here; bare base64 text lacks the "data:" prefix and gives
  // nothing.
  if (const std::string* s = StringMember(details, "file_data")) {
    if (auto m = ClassifyDataURIModality(*s)) return m;
  }
  return std::nullopt;
}

// Leading blanks stay, and a carriage return stops the trimming: "a\r\n" becomes "a\r". Text made
// of blanks alone becomes empty.
std::string TrimTrailingBlanks(std::string_view s) {
  size_t end = s.find_last_not_of(" \t\n");  // blanks (space, tab) and line feeds
  return std::string(end == std::string_view::npos ? std::string_view() : s.substr(0, end + 1));
}

// Puts the instruction on a line of its own whatever the text ended with: "Be brief.  \n" becomes
// "Be brief.\nReturn valid JSON.".
std::string WithInstruction(std::string_view text) {
  return TrimTrailingBlanks(text) + "\n" + std::string(kJSONInstruction);
}

// Deletes members from a raw body one by one; a delete that fails leaves the
// body as it was.
std::string DeleteRawFields(std::string body, std::initializer_list<jsonedit::Path> paths) {
  if (body.empty()) return body;
  for (const jsonedit::Path& path : paths) {
    if (auto edited = jsonedit::Delete(body, path)) body = std::move(*edited);
  }
  return body;
}

// Looks for the exact instruction anywhere in the text, case included. In an array only parts of
// type "text" count, and a null pointer or any other kind of content counts as not holding it.
bool ChatContentContainsInstruction(const Json* content) {
  if (!content) return false;
  if (content->is_string()) return content->get_ref<const std::string&>().find(kJSONInstruction) != std::string::npos;
  if (!content->is_array()) return false;
  for (const Json& part : *content) {
    const std::string* type = StringMember(part, "type");
    const std::string* text = StringMember(part, "text");
    if (type && *type == "text" && text && text->find(kJSONInstruction) != std::string::npos) return true;
  }
  return false;
}

// Keeps the shape of the content: a string grows by a line and an array by one more text part.
// Missing content, or content of another kind, is replaced by the bare instruction.
Json AppendChatInstruction(const Json* content) {
  if (content && content->is_string()) return WithInstruction(content->get_ref<const std::string&>());
  if (content && content->is_array()) {
    Json parts = json::Copy(*content);
    parts.push_back(Json{{"type", "text"}, {"text", kJSONInstruction}});
    return parts;
  }
  return Json(kJSONInstruction);
}

// The message list with the JSON instruction in its first system message
// (or in a new leading one); the same list when it already holds it.
std::shared_ptr<const Json> InjectChatJSONInstruction(const std::shared_ptr<const Json>& messages) {
  // Stands in for a missing or non-array message list. The loop then finds nothing and the result
  // is a list with just the new system message; being static, it outlives the reference bound to
  // it.
  static const Json kNone = Json::array();
  const Json& list = messages && messages->is_array() ? *messages : kNone;
  for (size_t i = 0; i < list.size(); ++i) {
    // The first system message settles the result, since each path after the role check returns. A
    // later system message is not looked at, even if it holds the instruction.
    const std::string* role = StringMember(list[i], "role");
    if (!role || *role != "system") continue;
    auto it = list[i].find("content");
    const Json* content = it == list[i].end() || it->is_null() ? nullptr : &*it;
    // Handing back the same pointer tells ApplyChatFormatCapability that the messages in the raw
    // body need no rewriting.
    if (ChatContentContainsInstruction(content)) return messages;
    auto copy = std::make_shared<Json>(json::Copy(list));
    (*copy)[i]["content"] = AppendChatInstruction(content);
    return copy;
  }
  auto copy = std::make_shared<Json>(Json::array());
  copy->push_back(Json{{"role", "system"}, {"content", kJSONInstruction}});
  for (const Json& m : list) copy->push_back(json::Copy(m));
  return copy;
}

// The instructions with the JSON instruction; nothing when they already
// hold it.
std::optional<std::string> InjectResponsesJSONInstruction(const Json& params) {
  const std::string* current = StringMember(params, "instructions");
  if (current && current->find(kJSONInstruction) != std::string::npos) return std::nullopt;
  // Absent or blank instructions are replaced outright; going through WithInstruction would leave
  // an empty first line.
  if (!current || TrimSpace(*current).empty()) return std::string(kJSONInstruction);
  return WithInstruction(*current);
}

std::string SyncChatRawRequestBody(const std::string& body, const std::shared_ptr<const Json>& messages,
                                   bool messages_changed) {
  if (body.empty()) return body;
  auto with_format = jsonedit::SetRaw(body, {"response_format"}, kJSONModeFormat);
  if (!with_format) return body;
  // The instruction was already in the messages, so their original text, spacing and key order are
  // kept.
  if (!messages_changed) return *with_format;
  // The dereference relies on messages_changed: it is true only when InjectChatJSONInstruction
  // built a new list, which is never null.
  auto with_messages = jsonedit::Set(*with_format, {"messages"}, *messages);
  // Returning with_format here would leave a body that asks for JSON mode but lacks the
  // instruction.
  if (!with_messages) return body;  // all or nothing
  return *with_messages;
}

std::string SyncResponsesRawRequestBody(const std::string& body, const std::optional<std::string>& instructions) {
  if (body.empty()) return body;
  auto with_format = jsonedit::SetRaw(body, {"text", "format"}, kJSONModeFormat);
  if (!with_format) return body;
  // No value means the instructions already hold the sentence, so only the format is written.
  if (!instructions) return *with_format;
  auto with_instructions = jsonedit::Set(*with_format, {"instructions"}, Json(*instructions));
  if (!with_instructions) return body;  // all or nothing
  return *with_instructions;
}

// The type of a structured format: "json_object", "json_schema" or other.
std::string FormatType(const Json* format) {
  // The empty result for a missing or non-object format matches no case in DecideFormat, so such a
  // format is left alone.
  if (!format || !format->is_object()) return "";
  const std::string* type = StringMember(*format, "type");
  return type ? *type : "";
}

// The outcome for a format: leave it, drop the member, or replace it by plain JSON mode and add
// the instruction to the prompt.
enum class FormatChange { kNone, kRemove, kJSONMode };

// structured_output covers both structured types, json_object_output only the plain one. With just
// the latter, "json_schema" steps down to JSON mode; with neither, both types are removed. Other
// types, such as "text", pass unchanged.
FormatChange DecideFormat(std::string_view type, const Model& model) {
  if (type == "json_object") {
    return model.structured_output || model.json_object_output ? FormatChange::kNone : FormatChange::kRemove;
  }
  if (type == "json_schema") {
    if (model.structured_output) return FormatChange::kNone;
    return model.json_object_output ? FormatChange::kJSONMode : FormatChange::kRemove;
  }
  return FormatChange::kNone;
}

ChatRequestPtr ApplyChatReasoningCapability(const ChatRequestPtr& request, const Model& model) {
  if (model.reasoning || !request->params) return request;
  const Json& params = *request->params;
  // A null member counts as not set, so a lone "reasoning_effort":null returns the same request.
  // Once one member has a value, all four are erased, null ones included.
  bool present = std::any_of(std::begin(kChatReasoningMembers), std::end(kChatReasoningMembers),
                             [&](const char* key) {
                               auto it = params.find(key);
                               return it != params.end() && !it->is_null();
                             });
  if (!present) return request;
  // Copies the record but not the message list, which stays shared with the original. The params
  // get a copy of their own before anything is erased, as other holders may still read the old
  // ones.
  auto next = std::make_shared<ChatRequest>(*request);
  auto new_params = std::make_shared<Json>(json::Copy(params));
  for (const char* key : kChatReasoningMembers) new_params->erase(key);
  next->params = std::move(new_params);
  next->raw_body = DeleteRawFields(std::move(next->raw_body), {{"reasoning"},
                                                                {"reasoning_effort"},
                                                                {"reasoning_max_tokens"},
                                                                {"reasoning_display"}});
  return next;
}

ChatRequestPtr ApplyChatFormatCapability(const ChatRequestPtr& request, const Model& model) {
  if (!request->params) return request;
  auto it = request->params->find("response_format");
  const Json* format = it == request->params->end() ? nullptr : &*it;
  FormatChange change = DecideFormat(FormatType(format), model);
  if (change == FormatChange::kNone) return request;

  auto next = std::make_shared<ChatRequest>(*request);
  auto params = std::make_shared<Json>(json::Copy(*request->params));
  if (change == FormatChange::kRemove) {
    params->erase("response_format");
    next->raw_body = DeleteRawFields(std::move(next->raw_body), {{"response_format"}});
  } else {
    (*params)["response_format"] = Json::parse(kJSONModeFormat);
    // The list has to be settled before the raw body is synchronised, which needs both the new
    // messages and, by comparing pointers, whether they changed.
    next->messages = InjectChatJSONInstruction(request->messages);
    next->raw_body = SyncChatRawRequestBody(request->raw_body, next->messages, next->messages != request->messages);
  }
  next->params = std::move(params);
  return next;
}

ResponsesRequestPtr ApplyResponsesReasoningCapability(const ResponsesRequestPtr& request, const Model& model) {
  if (model.reasoning || !request->params) return request;
  auto it = request->params->find("reasoning");
  if (it == request->params->end() || it->is_null()) return request;
  auto next = std::make_shared<ResponsesRequest>(*request);
  auto params = std::make_shared<Json>(json::Copy(*request->params));
  params->erase("reasoning");
  next->params = std::move(params);
  next->raw_body = DeleteRawFields(std::move(next->raw_body), {{"reasoning"}});
  return next;
}

ResponsesRequestPtr ApplyResponsesFormatCapability(const ResponsesRequestPtr& request, const Model& model) {
  if (!request->params) return request;
  auto text = request->params->find("text");
  if (text == request->params->end() || !text->is_object()) return request;
  auto format = text->find("format");
  // Without a format there is nothing to settle. When one is removed later, only that member goes:
  // siblings such as "verbosity" stay, and a "text" left empty stays as an empty object.
  if (format == text->end()) return request;
  FormatChange change = DecideFormat(FormatType(&*format), model);
  if (change == FormatChange::kNone) return request;

  auto next = std::make_shared<ResponsesRequest>(*request);
  auto params = std::make_shared<Json>(json::Copy(*request->params));
  if (change == FormatChange::kRemove) {
    (*params)["text"].erase("format");
    next->raw_body = DeleteRawFields(std::move(next->raw_body), {{"text", "format"}});
  } else {
    (*params)["text"]["format"] = Json::parse(kJSONModeFormat);
    // One result serves both the params and the raw body, so the two receive the same instructions
    // or are both left alone.
    std::optional<std::string> instructions = InjectResponsesJSONInstruction(*request->params);
    if (instructions) (*params)["instructions"] = *instructions;
    next->raw_body = SyncResponsesRawRequestBody(request->raw_body, instructions);
  }
  next->params = std::move(params);
  return next;
}

}  // namespace

Error NewUnsupportedCapabilityError(std::string provider, std::string model, std::string modality) {
  // The message is built first, because the strings are moved into the payload right after.
  std::string text =
      fmt::format("provider {} model {} does not support {} input", Quote(provider), Quote(model), modality);
  auto payload = std::make_shared<UnsupportedCapabilityError>();
  payload->provider = std::move(provider);
  payload->model = std::move(model);
  payload->modality = std::move(modality);
  return Error::WithPayload(std::move(text), std::move(payload));
}

// Searches for a substring, so "application/x-pdf" is a PDF as well; "pdf" is tried before "video"
// and wins if both occur.
std::optional<std::string> ClassifyMIMEModality(std::string_view mime) {
  std::string lower = AsciiLower(mime);
  if (lower.find("pdf") != std::string::npos) return "pdf";
  if (lower.find("video") != std::string::npos) return "video";
  return std::nullopt;
}

std::optional<std::string> ClassifyFilenameModality(std::string_view name) {
  std::string lower = AsciiLower(name);
  if (lower.ends_with(".pdf")) return "pdf";
  for (std::string_view ending : kVideoEndings) {
    if (lower.ends_with(ending)) return "video";
  }
  return std::nullopt;
}

std::optional<std::string> ClassifyURLModality(std::string_view text) {
  auto parsed = url::Parse(text);
  if (parsed && !parsed->path.empty()) return ClassifyFilenameModality(parsed->path);
  return ClassifyFilenameModality(text);
}

std::optional<std::string> ClassifyDataURIModality(std::string_view uri) {
  if (!uri.starts_with("data:")) return std::nullopt;
  std::string_view rest = uri.substr(5);
  size_t comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, comma);
  // Drops parameters after the type: "application/pdf;base64" is cut to "application/pdf". Without
  // a ";" find gives npos and the whole header is used.
  return ClassifyMIMEModality(header.substr(0, header.find(';')));
}

std::vector<std::string> RequiredChatModalities(const Json& messages) {
  std::vector<std::string> out;
  if (!messages.is_array()) return out;
  for (const Json& message : messages) {
    auto content = message.is_object() ? message.find("content") : message.end();
    // The object test comes first, so the iterator is compared and dereferenced only for a real
    // object. String content has no parts and adds nothing.
    if (!message.is_object() || content == message.end() || !content->is_array()) continue;
    for (const Json& part : *content) {
      const std::string* type = StringMember(part, "type");
      if (!type) continue;
      if (*type == "image_url") {
        AddOnce(out, "image");
      } else if (*type == "input_audio") {
        AddOnce(out, "audio");
      } else if (*type == "file") {
        // A file part needs "attachment" even when it holds only an id or no file object. It is
        // added before the finer kind, so a model lacking both is refused for "attachment".
        AddOnce(out, "attachment");
        auto file = part.find("file");
        if (file != part.end() && file->is_object()) {
          if (auto m = ClassifyFileDetails(*file)) AddOnce(out, *m);
        }
      }
    }
  }
  return out;
}

std::vector<std::string> RequiredResponsesModalities(const Json& input) {
  std::vector<std::string> out;
  if (!input.is_array()) return out;
  for (const Json& item : input) {
    auto content = item.is_object() ? item.find("content") : item.end();
    if (!item.is_object() || content == item.end() || !content->is_array()) continue;
    for (const Json& part : *content) {
      const std::string* type = StringMember(part, "type");
      if (!type) continue;
      if (*type == "input_image") {
        AddOnce(out, "image");
      } else if (*type == "input_audio") {
        AddOnce(out, "audio");
      } else if (*type == "input_file") {
        // A part known only by file id says nothing about its kind.
        bool has_details = false;
        // The same four members ClassifyFileDetails reads, here directly on the part and not in a
        // nested object. One of them is enough for "attachment", even if it names no finer kind.
        for (const char* key : {"file_data", "file_url", "filename", "file_type"}) {
          if (StringMember(part, key)) has_details = true;
        }
        if (!has_details) continue;
        AddOnce(out, "attachment");
        if (auto m = ClassifyFileDetails(part)) AddOnce(out, *m);
      }
    }
  }
  return out;
}

Result<ChatRequestPtr> NormalizeChatForCapabilities(const Config& config, const ChatRequestPtr& request) {
  const Model* model = FindModel(config, request->provider, request->model);
  if (!model) return request;
  // Missing messages are passed as a null value, which needs no modality. The returned list owns
  // its strings, so it does not depend on that temporary.
  for (const std::string& modality : RequiredChatModalities(request->messages ? *request->messages : Json())) {
    if (!Supports(*model, modality)) {
      return std::unexpected(NewUnsupportedCapabilityError(request->provider, request->model, modality));
    }
  }
  // The format step works on the result of the reasoning step, so the raw body edits of both add
  // up.
  return ApplyChatFormatCapability(ApplyChatReasoningCapability(request, *model), *model);
}

Result<ResponsesRequestPtr> NormalizeResponsesForCapabilities(const Config& config,
                                                              const ResponsesRequestPtr& request) {
  const Model* model = FindModel(config, request->provider, request->model);
  if (!model) return request;
  // An input that is not an array, such as a plain string, gives an empty list and cannot be
  // refused here.
  for (const std::string& modality : RequiredResponsesModalities(request->input ? *request->input : Json())) {
    if (!Supports(*model, modality)) {
      return std::unexpected(NewUnsupportedCapabilityError(request->provider, request->model, modality));
    }
  }
  return ApplyResponsesFormatCapability(ApplyResponsesReasoningCapability(request, *model), *model);
}

}  // namespace tulm::gateway
