// The host's one MCP tool registry: top-level tools, which the protocol
// server lists and calls, and named tool groups, found through
// "list_group_tools" and called through "call_group_tool". A group may be
// lazy: its loader supplies the tools on first access.
//
// Typed tools are declared by one field list per record (McpFieldsOf) that
// gives the published JSON Schema, the decoding of the arguments and the
// encoding of the result alike.
#ifndef TULM_HANDLER_MCP_REGISTRY_H_
#define TULM_HANDLER_MCP_REGISTRY_H_

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/strings.h"
#include "internal/mcp/mcp.h"

namespace tulm::handler {

using MCPToolHandler = std::function<Result<mcp::CallToolResult>(const ContextPtr&, const mcp::CallToolRequest&)>;

// One tool and the operation that answers its calls. A tool failure is a
// result with is_error; an Error is a protocol error.
struct MCPToolRegistration {
  std::optional<mcp::Tool> Tool;
  MCPToolHandler Handler;

  // The tool's name; empty without a tool.
  std::string name() const { return Tool ? Tool->name : std::string(); }
};

// Supplies a lazy group's tools. The registry installs them only when the
// group was not replaced or removed while the loader ran, so a slow loader
// never brings back tools that a later change took away.
using MCPGroupLoader = std::function<Result<std::vector<MCPToolRegistration>>(const ContextPtr&)>;

struct MCPToolGroup {
  std::string Name = {};
  std::string Description = {};  // "description", left out when empty
  std::string Source = {};       // "external", "extension"; empty for the host's own
  MCPGroupLoader Loader = {};    // not serialised
};

class MCPServer final : public mcp::ToolProvider {
 public:
  MCPServer();
  ~MCPServer() override;
  MCPServer(const MCPServer&) = delete;
  MCPServer& operator=(const MCPServer&) = delete;

  // The protocol server over this registry: "tulm", "Tulm Task Runtime",
  // version "1", tools with list-changed announcements.
  mcp::Server& SDKServer() { return *server_; }

  // Adds a top-level tool; a name that exists is refused.
  Status Register(MCPToolRegistration registration);
  // Adds or replaces a top-level tool.
  Status UpsertTool(MCPToolRegistration registration);
  Status RegisterGroup(MCPToolGroup group, std::vector<MCPToolRegistration> tools);
  // Replaces the group's tools (creating the group when missing); a
  // non-empty description or source and a loader replace the old ones.
  Status ReplaceGroup(MCPToolGroup group, std::vector<MCPToolRegistration> tools);
  Status UpdateGroupMetadata(MCPToolGroup group);
  void RemoveGroup(std::string_view name);
  // Sorted by name, without loaders.
  std::vector<MCPToolGroup> Groups() const;

  struct GroupTools {
    MCPToolGroup group;  // without its loader
    std::vector<mcp::Tool> tools;  // copies, sorted by name
  };
  // Both load a lazy group first; nothing of the registry is held while the
  // loader or the tool's handler runs.
  Result<GroupTools> ListGroupTools(const ContextPtr& ctx, std::string_view name);
  Result<mcp::CallToolResult> CallGroupTool(const ContextPtr& ctx, std::string_view group, std::string_view tool,
                                            const mcp::CallToolRequest& request);

  // mcp::ToolProvider: the top-level tools, sorted by name.
  std::vector<mcp::Tool> ListTools() override;
  Result<mcp::CallToolResult> CallTool(const ContextPtr& ctx, const mcp::CallToolRequest& request) override;

  // Ends every protocol session; their calls are cancelled.
  void Close();

 private:
  struct GroupEntry;
  using ToolMap = std::map<std::string, std::shared_ptr<const MCPToolRegistration>, std::less<>>;

  static Result<ToolMap> CheckRegistrations(std::vector<MCPToolRegistration> tools);
  Status PutTool(MCPToolRegistration registration, bool replace);
  Result<std::shared_ptr<GroupEntry>> EnsureGroupLoaded(const ContextPtr& ctx, std::string_view name);

  mutable std::mutex mu_;
  ToolMap tools_;
  std::map<std::string, std::shared_ptr<GroupEntry>, std::less<>> groups_;
  // Last: sessions end before the maps they read go.
  std::unique_ptr<mcp::Server> server_;
};

// ---- typed tools -----------------------------------------------------------

// One member of a record as its JSON key, with the description published in
// the schema; a member that is not omit_empty is required.
template <class R, class M>
struct McpField {
  std::string_view key;
  M R::*member;
  std::string_view description = {};
  bool omit_empty = false;
};

template <class R, class M>
constexpr McpField<R, M> McpFieldDef(std::string_view key, M R::*member, std::string_view description = {},
                                     bool omit_empty = false) {
  return McpField<R, M>{key, member, description, omit_empty};
}

// A record declares `constexpr auto McpFieldsOf(const R*)` in its own
// namespace, returning a tuple of McpField.
template <class R>
concept McpRecord = requires { McpFieldsOf(static_cast<const R*>(nullptr)); };

// "name", "description" and "source"; the loader is not serialised.
constexpr auto McpFieldsOf(const MCPToolGroup*) {
  return std::make_tuple(McpFieldDef("name", &MCPToolGroup::Name),
                         McpFieldDef("description", &MCPToolGroup::Description, "", true),
                         McpFieldDef("source", &MCPToolGroup::Source, "", true));
}

// The member type of an optional JSON object ("params").
using McpObject = std::optional<Json>;

// The result of a tool whose value is decided at run time: present unless
// null; published without an output schema.
using McpOpenValue = json::OrderedJson;

namespace mcp_typed {

inline Json ObjectSchema(Json properties, Json required, bool closed) {
  Json s = {{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = std::move(required);
  if (closed) s["additionalProperties"] = false;
  return s;
}

// The protocol's tool form: open to members of later protocol versions.
Json ToolSchema();

template <class M>
struct Codec;

template <>
struct Codec<std::string> {
  static Json Schema() { return {{"type", "string"}}; }
  static Status Decode(const Json& v, std::string_view key, std::string& out) { return json::DecodeField(v, key, out); }
  static Json Encode(const std::string& v) { return v; }
  static bool Empty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<McpObject> {
  static Json Schema() { return {{"type", "object"}}; }
  static Status Decode(const Json& v, std::string_view key, McpObject& out) {
    if (v.is_null()) return {};
    if (!v.is_object()) return std::unexpected(json::FieldTypeError(v, key, "object"));
    out = v;
    return {};
  }
  static Json Encode(const McpObject& v) { return v ? *v : Json(nullptr); }
  static bool Empty(const McpObject& v) { return !v.has_value(); }
};

template <>
struct Codec<mcp::Tool> {
  static Json Schema() { return ToolSchema(); }
  static Status Decode(const Json& v, std::string_view key, mcp::Tool& out) {
    auto tool = mcp::Tool::FromJson(v);
    if (!tool) return std::unexpected(Wrapf(tool.error(), "field {}", Quote(key)));
    out = std::move(*tool);
    return {};
  }
  static Json Encode(const mcp::Tool& v) { return v.ToJson(); }
  static bool Empty(const mcp::Tool&) { return false; }
};

template <class T>
struct Codec<std::vector<T>> {
  static Json Schema() { return {{"type", "array"}, {"items", Codec<T>::Schema()}}; }
  static Status Decode(const Json& v, std::string_view key, std::vector<T>& out) {
    if (v.is_null()) return {};
    if (!v.is_array()) return std::unexpected(json::FieldTypeError(v, key, "array"));
    std::vector<T> items(v.size());
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto st = Codec<T>::Decode(v[i], key, items[i]); !st) return st;
    }
    out = std::move(items);
    return {};
  }
  // Never null: an empty list is [].
  static Json Encode(const std::vector<T>& v) {
    Json out = Json::array();
    for (const T& item : v) out.push_back(Codec<T>::Encode(item));
    return out;
  }
  static bool Empty(const std::vector<T>& v) { return v.empty(); }
};

template <McpRecord R>
struct Codec<R> {
  static Json Schema() {
    Json properties = Json::object();
    Json required = Json::array();
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                Json p = Codec<std::remove_cvref_t<decltype(std::declval<R>().*(field.member))>>::Schema();
                if (!field.description.empty()) p["description"] = std::string(field.description);
                properties[std::string(field.key)] = std::move(p);
                if (!field.omit_empty) required.push_back(std::string(field.key));
              }(),
              ...);
        },
        McpFieldsOf(static_cast<const R*>(nullptr)));
    return ObjectSchema(std::move(properties), std::move(required), true);
  }

  // As a JSON decoder into a record: keys matched exactly, else without
  // regard to case; unknown keys ignored; a null leaves the member alone.
  static Status Decode(const Json& v, std::string_view key, R& out) {
    if (v.is_null()) return {};
    if (!v.is_object()) {
      return std::unexpected(key.empty() ? json::UnmarshalError(v, "object") : json::FieldTypeError(v, key, "object"));
    }
    constexpr auto fields = McpFieldsOf(static_cast<const R*>(nullptr));
    std::array<std::string_view, std::tuple_size_v<decltype(fields)>> keys;
    std::apply([&](const auto&... f) { keys = {f.key...}; }, fields);
    Status st;
    for (const auto& [name, value] : json::MatchMembers(v, keys)) {
      std::apply(
          [&](const auto&... f) {
            (
                [&] {
                  if (st && f.key == name) {
                    using M = std::remove_cvref_t<decltype(out.*(f.member))>;
                    st = Codec<M>::Decode(*value, f.key, out.*(f.member));
                  }
                }(),
                ...);
          },
          fields);
      if (!st) return st;
    }
    return {};
  }

  static Json Encode(const R& v) {
    Json out = Json::object();
    std::apply(
        [&](const auto&... field) {
          (
              [&] {
                using M = std::remove_cvref_t<decltype(v.*(field.member))>;
                const M& member = v.*(field.member);
                if (field.omit_empty && Codec<M>::Empty(member)) return;
                out[std::string(field.key)] = Codec<M>::Encode(member);
              }(),
              ...);
        },
        McpFieldsOf(static_cast<const R*>(nullptr)));
    return out;
  }
  static bool Empty(const R&) { return false; }
};

// A tool result holding one text item, marked as an error.
mcp::CallToolResult ErrorResult(std::string text);
// The value as structured content (objects only: the protocol allows no
// other) and, when the result has no content yet, as one text item of its
// compact JSON.
void SetResultValue(mcp::CallToolResult& result, Json value, std::string text);

}  // namespace mcp_typed

// The schema of a record's field list: an object, one property per key,
// every key that is not omit_empty required, no other properties.
template <McpRecord R>
Json McpSchemaOf() {
  return mcp_typed::Codec<R>::Schema();
}
template <McpRecord R>
Status McpDecode(const Json& value, R& out) {
  return mcp_typed::Codec<R>::Decode(value, "", out);
}
template <McpRecord R>
Json McpEncode(const R& value) {
  return mcp_typed::Codec<R>::Encode(value);
}

// The handler of a typed tool: the decoded arguments in, a result value or
// an error (which becomes an error result with its text) out. With Out =
// mcp::CallToolResult the handler's result is the tool's result as it is.
template <class In, class Out>
using McpTypedHandler = std::function<Result<Out>(const ContextPtr&, const mcp::CallToolRequest&, const In&)>;

// Fills in the input schema from In and, for a record result, the output
// schema from Out, unless the definition has them; open results and passed
// through results publish none. Arguments are decoded, not validated.
template <McpRecord In, class Out>
MCPToolRegistration NewMCPToolRegistration(mcp::Tool tool, McpTypedHandler<In, Out> handler) {
  if (!tool.input_schema) tool.input_schema = McpSchemaOf<In>();
  if constexpr (McpRecord<Out>) {
    if (!tool.output_schema) tool.output_schema = McpSchemaOf<Out>();
  }
  MCPToolRegistration reg;
  reg.Tool = std::move(tool);
  reg.Handler = [handler = std::move(handler)](const ContextPtr& ctx,
                                               const mcp::CallToolRequest& request) -> Result<mcp::CallToolResult> {
    In input{};
    if (request.arguments) {
      if (auto st = McpDecode(*request.arguments, input); !st) return mcp_typed::ErrorResult(st.error().Message());
    }
    Result<Out> out = handler(ctx, request, input);
    if (!out) return mcp_typed::ErrorResult(out.error().Message());
    if constexpr (std::is_same_v<Out, mcp::CallToolResult>) {
      return std::move(*out);
    } else if constexpr (std::is_same_v<Out, McpOpenValue>) {
      mcp::CallToolResult result;
      if (out->is_null()) return result;
      std::string text = json::Encode(*out);
      mcp_typed::SetResultValue(result, Json(*out), std::move(text));
      return result;
    } else {
      static_assert(McpRecord<Out>, "a typed tool returns a record, an open value or a call result");
      mcp::CallToolResult result;
      Json value = McpEncode(*out);
      std::string text = json::Encode(value);
      mcp_typed::SetResultValue(result, std::move(value), std::move(text));
      return result;
    }
  };
  return reg;
}

}  // namespace tulm::handler

#endif  // TULM_HANDLER_MCP_REGISTRY_H_
