/*
 * Converts MCP JSON-RPC messages and their records between Json and typed values. DecodeMessage
 * sorts incoming Json into request, notification or response, or gives back a kInvalidRequest
 * RpcError for a bad shape; Message::ToJson goes the other way. Errors fall into two families that
 * callers tell apart with Is: error answers, which carry their RpcError as a payload, and
 * transport failures. Tool, Content and CallToolResult read known members into fields and put the
 * others into `extra`; their ToJson starts from `extra`, so unknown members survive a round trip.
 */
#include <array>
#include <limits>

#include "base/json.h"
#include "internal/mcp/mcp.h"

namespace tulm::mcp {

namespace {

// The first entry is not the fallback: an unsupported request is answered with
// kDefaultProtocolVersion, whatever the order here. The order still shows through
// SupportedProtocolVersions, and a test pins the front.
constexpr std::array<std::string_view, 4> kVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

std::unexpected<RpcError> InvalidMessage(std::string text) {
  return std::unexpected(RpcError{kInvalidRequest, std::move(text), std::nullopt});
}

// Carries the whole RpcError inside a general Error, so AsRpcError can give back code, message and
// data instead of parsing the text.
struct RpcErrorPayload : ErrorPayload {
  explicit RpcErrorPayload(RpcError e) : error(std::move(e)) {}
  RpcError error;
};

// Reads an optional text member: absent or null leave `out` unset.
Status ReadOptionalText(const Json& value, std::string_view what, std::optional<std::string>& out) {
  if (value.is_null()) return {};
  if (!value.is_string()) return std::unexpected(Errorf("{} must be a string", what));
  out = value.get<std::string>();
  return {};
}

// Stricter than ReadOptionalText: absent, null and non-string members are all refused. The error
// names item type and member, as in: image content item: "mimeType" must be a string.
Status ReadText(const Json& object, std::string_view type, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) {
    return std::unexpected(Errorf("{} content item: \"{}\" must be a string", type, key));
  }
  out = it->get<std::string>();
  return {};
}

}  // namespace

std::span<const std::string_view> SupportedProtocolVersions() { return kVersions; }

bool IsSupportedProtocolVersion(std::string_view version) {
  for (std::string_view v : kVersions) {
    if (v == version) return true;
  }
  return false;
}

// Echoes the requested version on an exact match. Nothing is trimmed, so a supported version with
// a trailing space gets the default.
std::string NegotiateProtocolVersion(std::string_view requested) {
  return std::string(IsSupportedProtocolVersion(requested) ? requested : kDefaultProtocolVersion);
}

// ---- messages ---------------------------------------------------------------

Json RpcError::ToJson() const {
  Json out = {{"code", code}, {"message", message}};
  // Tests presence, not content: data holding JSON null is still written as "data": null.
  if (data) out["data"] = *data;
  return out;
}

Message Message::Request(Json id, std::string method, std::optional<Json> params) {
  Message m;
  m.kind = MessageKind::kRequest;
  m.id = std::move(id);
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

// Leaves `id` unset; ToJson goes by the kind and writes no id for a notification.
Message Message::Notification(std::string method, std::optional<Json> params) {
  Message m;
  m.kind = MessageKind::kNotification;
  m.method = std::move(method);
  m.params = std::move(params);
  return m;
}

Message Message::Response(Json id, Json result) {
  Message m;
  m.kind = MessageKind::kResponse;
  m.id = std::move(id);
  m.result = std::move(result);
  return m;
}

Message Message::ErrorResponse(Json id, RpcError error) {
  Message m;
  m.kind = MessageKind::kResponse;
  m.id = std::move(id);
  m.error = std::move(error);
  return m;
}

// Works on a copy, so the message stays usable; the rvalue overload below empties it.
Json Message::ToJson() const& { return Message(*this).ToJson(); }

Json Message::ToJson() && {
  Json out = Json::object();
  out["jsonrpc"] = "2.0";
  // A null id is written too. Leaving it out would make a request read back as a notification.
  if (kind != MessageKind::kNotification) out["id"] = std::move(id);
  if (kind == MessageKind::kResponse) {
    if (error) {
      out["error"] = error->ToJson();
    } else {
      // A response with neither error nor result is written with an empty object, since
      // DecodeMessage refuses a response that has neither key.
      out["result"] = result ? std::move(*result) : Json::object();
    }
    return out;
  }
  out["method"] = std::move(method);
  if (params) out["params"] = std::move(*params);
  return out;
}

// Takes the value by copy or move and moves parts out of it. A caller that wants IdForError after
// a refusal must keep its own value and not move it in here.
std::expected<Message, RpcError> DecodeMessage(Json value) {
  if (!value.is_object()) return InvalidMessage("a message must be a JSON object");
  auto version = value.find("jsonrpc");
  if (version == value.end() || !version->is_string() || version->get_ref<const std::string&>() != "2.0") {
    return InvalidMessage("jsonrpc must be \"2.0\"");
  }
  Message msg;
  auto id = value.find("id");
  // Presence of the key decides, not its value: "id": null with a method is still a request, and
  // its null id is echoed.
  bool has_id = id != value.end();
  auto method = value.find("method");
  // A method takes precedence: when there is one, result and error are not looked at.
  if (method != value.end()) {
    if (!method->is_string()) return InvalidMessage("method must be a string");
    auto params = value.find("params");
    if (params != value.end() && !params->is_null()) {
      if (!params->is_object() && !params->is_array()) return InvalidMessage("params must be an object or an array");
      // Moving a member's value out leaves its key in place, so the `id` and `method` iterators
      // remain usable below.
      msg.params = std::move(*params);
    }
    msg.kind = has_id ? MessageKind::kRequest : MessageKind::kNotification;
    msg.method = method->get<std::string>();
    if (has_id) msg.id = std::move(*id);
    return msg;
  }
  if (!has_id) return InvalidMessage("a message needs a method or an id");
  auto result = value.find("result");
  auto error = value.find("error");
  bool has_result = result != value.end();
  // The two flags are equal when both keys are present or both are missing; either case is
  // refused. A null result counts as present.
  if (has_result == (error != value.end())) return InvalidMessage("a response needs either a result or an error");
  msg.kind = MessageKind::kResponse;
  if (has_result) {
    msg.result = std::move(*result);
  } else {
    auto code = error->is_object() ? error->find("code") : error->end();
    auto text = error->is_object() ? error->find("message") : error->end();
    // The is_object test must come first, because the later ones rely on `code` and `text` being
    // found members. The unsigned bound refuses codes that int64_t can't hold: 9223372036854775807
    // passes, 9223372036854775808 doesn't, where get<int64_t> would turn it negative.
    if (!error->is_object() || code == error->end() || !code->is_number_integer() ||
        (code->is_number_unsigned() && code->get<uint64_t>() > uint64_t(std::numeric_limits<int64_t>::max())) ||
        text == error->end() || !text->is_string()) {
      return InvalidMessage("error must be an object with an integer code and a text message");
    }
    RpcError e{code->get<int64_t>(), text->get<std::string>(), std::nullopt};
    if (auto data = error->find("data"); data != error->end()) e.data = std::move(*data);
    msg.error = std::move(e);
  }
  msg.id = std::move(*id);
  return msg;
}

// Picks the id for an error answer to a value DecodeMessage refused. The id is taken as it stands,
// of whatever JSON type; without one the answer carries null.
Json IdForError(const Json& value) {
  if (!value.is_object()) return nullptr;
  auto it = value.find("id");
  return it == value.end() ? Json(nullptr) : *it;
}

// ---- errors -----------------------------------------------------------------

const Error& ErrRpc() {
  // One shared instance, built on first use. It serves as the mark that Is looks for, not as an
  // error to report by itself.
  static const Error err("MCP error answer");
  return err;
}

Error NewRpcError(RpcError error) {
  // Must be formatted before the next line moves `error` into the payload.
  std::string text = fmt::format("MCP error {}: {}", error.code, error.message);
  return Error::WithPayload(std::move(text), std::make_shared<RpcErrorPayload>(std::move(error)), {ErrRpc()});
}

Error NewRpcError(int64_t code, std::string message) {
  return NewRpcError(RpcError{code, std::move(message), std::nullopt});
}

// Finds the payload through added context as well, such as a Wrapf around the error. The result
// points into the payload and is no copy, so don't keep it longer than the error; null means this
// is no RPC error answer.
const RpcError* AsRpcError(const Error& err) {
  const auto* p = err.As<RpcErrorPayload>();
  return p ? &p->error : nullptr;
}

const Error& ErrTransport() {
  static const Error err("MCP transport failure");
  return err;
}

const Error& ErrSessionExpired() {
  // Wraps the transport error, so an expired session also matches ErrTransport, while a plain
  // transport failure doesn't match ErrSessionExpired. Code that treats the two differently has to
  // test for expiry first.
  static const Error err = Error::Wrap("MCP session expired", ErrTransport());
  return err;
}

Error TransportError(std::string text) { return Error::Wrap(std::move(text), ErrTransport()); }

// ---- records ----------------------------------------------------------------

Json Implementation::ToJson() const {
  Json out = {{"name", name}, {"version", version}};
  if (!title.empty()) out["title"] = title;
  return out;
}

// Lenient, with no failure path: a name of the wrong type, such as 1, reads as empty text.
Implementation Implementation::FromJson(const Json& value) {
  Implementation out;
  out.name = json::TextMember(value, "name");
  out.title = json::TextMember(value, "title");
  out.version = json::TextMember(value, "version");
  return out;
}

Json Tool::ToJson() const {
  // Starting from `extra` lets the fields written afterwards win if a key is in both.
  Json out = extra.is_object() ? extra : Json::object();
  out["name"] = name;
  if (title) out["title"] = *title;
  if (description) out["description"] = *description;
  if (input_schema) out["inputSchema"] = *input_schema;
  if (output_schema) out["outputSchema"] = *output_schema;
  return out;
}

// Checks types only. A missing name or schema is accepted here and is left for CheckServableTool
// to refuse.
Result<Tool> Tool::FromJson(const Json& value) {
  if (!value.is_object()) return std::unexpected(Error("a tool must be a JSON object"));
  Tool tool;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    // Starts as success, so the branches that don't call ReadOptionalText pass the check at the
    // end of the loop.
    Status st;
    if (key == "name") {
      if (!it->is_string()) return std::unexpected(Error("a tool's name must be a string"));
      tool.name = it->get<std::string>();
    } else if (key == "title") {
      st = ReadOptionalText(*it, "a tool's title", tool.title);
    } else if (key == "description") {
      st = ReadOptionalText(*it, "a tool's description", tool.description);
    } else if (key == "inputSchema") {
      // Kept even when null or not an object, so it is written back as it came.
      tool.input_schema = *it;
    } else if (key == "outputSchema") {
      tool.output_schema = *it;
    } else {
      tool.extra[key] = *it;
    }
    if (!st) return std::unexpected(st.error());
  }
  return tool;
}

Status CheckServableTool(const Tool& tool) {
  auto object_schema = [](const std::optional<Json>& s) {
    // `contains` has to come before the lookup, since reading a missing key of a const object is
    // not allowed. An array such as ["object"] as the type fails the comparison.
    return s && s->is_object() && s->contains("type") && (*s)["type"] == "object";
  };
  if (tool.name.empty()) return std::unexpected(Error("MCP tool has no name"));
  if (!object_schema(tool.input_schema)) {
    return std::unexpected(Errorf("MCP tool {}: the input schema must be an object schema", json::EncodeString(tool.name)));
  }
  // The output schema may be absent, unlike the input schema, but one that is present must pass
  // the same test.
  if (tool.output_schema && !object_schema(tool.output_schema)) {
    return std::unexpected(Errorf("MCP tool {}: the output schema must be an object schema", json::EncodeString(tool.name)));
  }
  return {};
}

Content Content::Text(std::string text) {
  Content c;
  c.type = "text";
  c.text = std::move(text);
  return c;
}

Content Content::Image(std::string data, std::string mime_type) {
  Content c;
  c.type = "image";
  c.data = std::move(data);
  c.mime_type = std::move(mime_type);
  return c;
}

Content Content::Audio(std::string data, std::string mime_type) {
  Content c = Image(std::move(data), std::move(mime_type));
  c.type = "audio";
  return c;
}

Content Content::ResourceLink(std::string uri, std::string name) {
  Content c;
  c.type = "resource_link";
  c.uri = std::move(uri);
  c.name = std::move(name);
  return c;
}

Content Content::Resource(Json resource) {
  Content c;
  c.type = "resource";
  c.resource = std::move(resource);
  return c;
}

// For a type not handled below, only `type` and `extra` are written; that is where FromJson left
// its other members.
Json Content::ToJson() const {
  Json out = extra.is_object() ? extra : Json::object();
  out["type"] = type;
  if (type == "text") {
    out["text"] = text;
  } else if (type == "image" || type == "audio") {
    out["data"] = data;
    out["mimeType"] = mime_type;
  } else if (type == "resource_link") {
    out["uri"] = uri;
    out["name"] = name;
  } else if (type == "resource") {
    out["resource"] = resource;
  }
  return out;
}

Result<Content> Content::FromJson(const Json& value) {
  if (!value.is_object()) return std::unexpected(Error("a content item must be a JSON object"));
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::unexpected(Error("a content item needs a text type"));
  Content c;
  c.type = type->get<std::string>();
  // Names the members that go into fields. The loop at the end copies the rest into `extra`, so a
  // member read into a field but not listed here would be stored twice.
  std::vector<const char*> own;
  Status st;
  if (c.type == "text") {
    own = {"text"};
    st = ReadText(value, c.type, "text", c.text);
  } else if (c.type == "image" || c.type == "audio") {
    own = {"data", "mimeType"};
    st = ReadText(value, c.type, "data", c.data);
    if (st) st = ReadText(value, c.type, "mimeType", c.mime_type);
  } else if (c.type == "resource_link") {
    // mimeType isn't listed, so a link's mimeType goes to `extra` and not to `mime_type`.
    own = {"uri", "name"};
    st = ReadText(value, c.type, "uri", c.uri);
    if (st) st = ReadText(value, c.type, "name", c.name);
  } else if (c.type == "resource") {
    own = {"resource"};
    auto r = value.find("resource");
    if (r == value.end() || !r->is_object()) {
      return std::unexpected(Error("resource content item: \"resource\" must be an object"));
    }
    c.resource = *r;
  }
  if (!st) return std::unexpected(st.error());
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.key() == "type") continue;
    bool named = false;
    for (const char* k : own) named = named || it.key() == k;
    if (!named) c.extra[it.key()] = *it;
  }
  return c;
}

Json CallToolResult::ToJson() const& { return CallToolResult(*this).ToJson(); }

Json CallToolResult::ToJson() && {
  Json out = extra.is_object() ? std::move(extra) : Json::object();
  Json items = Json::array();
  for (Content& c : content) {
    // A text item, the common one, gives its text up instead of a copy.
    std::string text = std::move(c.text);
    Json item = c.ToJson();
    // Replaces what ToJson wrote from the moved-from text. Only text items are touched, so an
    // unknown type with a "text" member in `extra` keeps it.
    if (c.type == "text") item["text"] = std::move(text);
    items.push_back(std::move(item));
  }
  // Written even when there are no items, so the result has a content array at all times.
  out["content"] = std::move(items);
  if (structured_content) out["structuredContent"] = std::move(*structured_content);
  // False is left out, so an explicit "isError": false is not reproduced after a round trip.
  if (is_error) out["isError"] = true;
  return out;
}

Result<CallToolResult> CallToolResult::FromJson(const Json& value) {
  if (!value.is_object()) return std::unexpected(Error("a tool result must be a JSON object"));
  CallToolResult r;
  for (auto it = value.begin(); it != value.end(); ++it) {
    const std::string& key = it.key();
    if (key == "content") {
      if (it->is_null()) continue;
      if (!it->is_array()) return std::unexpected(Error("a tool result's content must be an array"));
      for (size_t i = 0; i < it->size(); ++i) {
        auto c = Content::FromJson((*it)[i]);
        // Adds the item's position: a bad second item is reported as content[1].
        if (!c) return std::unexpected(Wrapf(c.error(), "content[{}]", i));
        r.content.push_back(std::move(*c));
      }
    } else if (key == "structuredContent") {
      // Null counts as absent here, whereas a null schema in a Tool is kept.
      if (!it->is_null()) r.structured_content = *it;
    } else if (key == "isError") {
      if (it->is_null()) continue;
      if (!it->is_boolean()) return std::unexpected(Error("a tool result's isError must be a boolean"));
      r.is_error = it->get<bool>();
    } else {
      r.extra[key] = *it;
    }
  }
  return r;
}

}  // namespace tulm::mcp
