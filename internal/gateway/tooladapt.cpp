/*
 * Rewrites Responses requests into function-tool form for chat fallback providers and turns the
 * matching function calls of the reply back into custom tool calls.
 * NormalizeResponsesForChatFallback builds a new request record, while NewCustomToolAdapter must
 * be given the record from before that rewrite, because afterwards custom tools look like function
 * tools. The reply passes through RestoreJSON, either whole or event by event under
 * ResponsesStreamRestorer. The adapter carries state between events: restoring an item records its
 * id, and later argument events are recognized by that id, so a stream must be fed in order.
 */
#include "internal/gateway/tooladapt.h"

#include "base/json.h"
#include "base/strings.h"
#include "internal/llm/chat_fallback.h"
#include "internal/llm/convert_util.h"

namespace tulm::gateway {

namespace {

using llm::StringMember;

constexpr std::string_view kCustomToolDescription = "Execute the custom tool with its raw input in the input field.";

// CustomInput reads replies by this shape and CustomHistoryForChat writes past calls in it, so the
// member name "input" has to stay the same in all three places.
Json CustomInputSchema() {
  return Json{{"type", "object"},
              {"properties", {{"input", {{"type", "string"}, {"description", "Raw input for the custom tool"}}}}},
              {"required", Json::array({"input"})},
              {"additionalProperties", false}};
}

// A tool without a text type gives "", which matches none of the named kinds: ConvertTools then
// copies it under kRequest and drops it under kCodex.
std::string Type(const Json& tool) {
  const std::string* type = StringMember(tool, "type");
  return type ? *type : "";
}

// A list decodes as tool records when every entry is an object whose
// text members hold texts.
bool IsToolList(const Json* tools) {
  if (!tools || !tools->is_array()) return false;
  for (const Json& tool : *tools) {
    if (!tool.is_object()) return false;
    for (const char* key : {"type", "name", "description"}) {
      auto it = tool.find(key);
      // Missing and null members pass, so a nameless tool does not spoil its list, but a number as
      // a name rejects the whole list.
      if (it != tool.end() && !it->is_null() && !it->is_string()) return false;
    }
  }
  return true;
}

// The pointer reaches into the holder and is good only while the holder's tools stay in place.
const Json* Tools(const Json& holder) {
  auto it = holder.is_object() ? holder.find("tools") : holder.end();
  return holder.is_object() && it != holder.end() ? &*it : nullptr;
}

// kCodex drops nameless functions and kinds it does not know, such as web_search; kRequest copies
// both through.
enum class ToolRule { kCodex, kRequest };

// Appends to out in document order and recurses into namespaces under the same rule. A namespace's
// own name and description are lost: functions a, ns[b, c], d come out as a, b, c, d.
void ConvertTools(const Json& tools, ToolRule rule, Json& out) {
  for (const Json& tool : tools) {
    std::string type = Type(tool);
    if (type == "function") {
      const std::string* name = StringMember(tool, "name");
      if (rule == ToolRule::kRequest || (name && !TrimSpace(*name).empty())) out.push_back(json::Copy(tool));
    } else if (type == "custom") {
      if (auto fn = CustomToolAsFunction(tool)) out.push_back(std::move(*fn));
    } else if (type == "namespace") {
      const Json* inner = Tools(tool);
      if (IsToolList(inner)) ConvertTools(*inner, rule, out);
    } else if (rule == ToolRule::kRequest) {
      out.push_back(json::Copy(tool));
    }
  }
}

// Descends into namespaces just as ConvertTools does, so a custom tool that gets flattened into
// the request is still known by name when its call comes back.
void CollectCustomNames(const Json& tools, std::set<std::string>& names) {
  for (const Json& tool : tools) {
    std::string type = Type(tool);
    if (type == "custom") {
      const std::string* name = StringMember(tool, "name");
      if (name && !name->empty()) names.insert(*name);
    } else if (type == "namespace") {
      const Json* inner = Tools(tool);
      if (IsToolList(inner)) CollectCustomNames(*inner, names);
    }
  }
}

// An item stays when the chat form of it has a message with a role. The
// item is lent to a list of one, not copied.
bool HasChatForm(Json& item) {
  Json list = Json::array();
  list.push_back(std::move(item));
  bool has = false;
  for (const Json& message : llm::ResponsesInputToChatMessages(list)) {
    const std::string* role = StringMember(message, "role");
    if (role && !role->empty()) has = true;
  }
  // The caller goes on to store the item, so it has to be moved back out of the list before
  // returning.
  item = std::move(list[0]);
  return has;
}

}  // namespace

bool IsChatFallbackProvider(const Config& config, const std::string& provider) {
  auto it = config.providers.find(provider);
  // An unknown provider is no fallback provider, so its requests are handed on untouched and get
  // no adapter.
  if (it == config.providers.end()) return false;
  const Provider& p = it->second;
  return (p.kind == "openai-compatible" && !p.native_responses) || p.kind == "anthropic";
}

std::optional<Json> CustomToolAsFunction(const Json& tool) {
  const std::string* name = StringMember(tool, "name");
  if (!name || TrimSpace(*name).empty()) return std::nullopt;
  const std::string* description = StringMember(tool, "description");
  return Json{{"type", "function"},
              {"name", *name},
              {"description", description && !description->empty() ? *description : kCustomToolDescription},
              {"parameters", CustomInputSchema()},
              {"strict", false}};
}

// Input that is no array gives an empty array, so callers can iterate over the result without a
// check.
Json CodexToolsForChatFallback(const Json& tools) {
  Json out = Json::array();
  if (tools.is_array()) ConvertTools(tools, ToolRule::kCodex, out);
  return out;
}

Json CustomToolsForChat(const Json& tools) {
  Json out = Json::array();
  if (tools.is_array()) ConvertTools(tools, ToolRule::kRequest, out);
  return out;
}

// An additional-tools item never reaches kept, even when its tool list is missing or malformed; it
// then just adds no tools.
HoistedTools HoistCodexAdditionalTools(const Json& items) {
  HoistedTools result{Json::array(), Json::array()};
  if (!items.is_array()) return result;
  for (const Json& item : items) {
    if (Type(item) != "additional_tools") {
      result.kept.push_back(json::Copy(item));
      continue;
    }
    const Json* tools = Tools(item);
    if (!IsToolList(tools)) continue;
    for (Json& tool : CodexToolsForChatFallback(*tools)) result.tools.push_back(std::move(tool));
  }
  return result;
}

// The input text is wrapped in an object and encoded as a string: "ab" becomes the arguments text
// {"input":"ab"}. Other members, such as call_id, are kept, so a call and its output still refer
// to each other. A call without a text input is returned as it was.
Json CustomHistoryForChat(const Json& item) {
  std::string type = Type(item);
  if (type == "custom_tool_call") {
    const std::string* input = StringMember(item, "input");
    if (!input) return json::Copy(item);
    Json out = json::Copy(item);
    out["type"] = "function_call";
    out["arguments"] = json::Encode(Json{{"input", *input}});
    out.erase("input");
    return out;
  }
  if (type == "custom_tool_call_output") {
    Json out = json::Copy(item);
    out["type"] = "function_call_output";
    return out;
  }
  return json::Copy(item);
}

ResponsesRequestPtr NormalizeResponsesForChatFallback(const Config& config, const ResponsesRequestPtr& request) {
  if (!IsChatFallbackProvider(config, request->provider)) return request;
  // This copies the record, but input and params still point to the caller's JSON. Both are
  // therefore built anew below and swapped in at the end, which leaves the original request
  // intact.
  auto next = std::make_shared<ResponsesRequest>(*request);

  HoistedTools hoisted = HoistCodexAdditionalTools(request->input ? *request->input : Json());
  auto input = std::make_shared<Json>(Json::array());
  for (const Json& item : hoisted.kept) {
    // The rewrite comes before the chat form check, so the check sees a custom call as the
    // function call that will be sent.
    Json rewritten = CustomHistoryForChat(item);
    if (HasChatForm(rewritten)) input->push_back(std::move(rewritten));
  }

  std::shared_ptr<Json> params;
  // Hoisted tools need a params object to live in, even if the request came without one. With
  // neither, params stays null.
  if (request->params || !hoisted.tools.empty()) {
    params = std::make_shared<Json>(request->params ? json::Copy(*request->params) : Json::object());
    const Json* own = Tools(*params);
    Json tools = own ? CustomToolsForChat(*own) : Json::array();
    // Hoisted tools go after the request's own, and names appearing in both lists are not merged.
    for (Json& tool : hoisted.tools) tools.push_back(std::move(tool));
    // A tools member that was present is written back even if its list is now empty; one that was
    // absent is not created for an empty list.
    if (own || !tools.empty()) (*params)["tools"] = std::move(tools);

    const std::string* instructions = StringMember(*params, "instructions");
    if (instructions && !instructions->empty()) {
      // The system item is built first and the input moved in behind it, which keeps the
      // instructions ahead of the whole conversation.
      Json system = llm::ChatMessageToResponsesInput(Json{{"role", "system"}, {"content", *instructions}});
      for (Json& item : *input) system.push_back(std::move(item));
      *input = std::move(system);
      // The text now lives in the input. The instructions pointer is dead after this erase.
      params->erase("instructions");
    }
  }
  next->input = std::move(input);
  if (params) next->params = std::move(params);
  return next;
}

std::unique_ptr<CustomToolAdapter> NewCustomToolAdapter(const Config& config, const ResponsesRequest* request) {
  if (!request || !IsChatFallbackProvider(config, request->provider)) return nullptr;
  std::set<std::string> names;
  if (request->params) {
    const Json* tools = Tools(*request->params);
    if (IsToolList(tools)) CollectCustomNames(*tools, names);
  }
  if (request->input && request->input->is_array()) {
    // Tools are looked up in each input item whatever its type, and the names join those of the
    // request's own tools in one set.
    for (const Json& item : *request->input) {
      const Json* tools = Tools(item);
      if (IsToolList(tools)) CollectCustomNames(*tools, names);
    }
  }
  if (names.empty()) return nullptr;
  return std::make_unique<CustomToolAdapter>(std::move(names));
}

// Arguments are JSON inside a JSON string, so two layers come off: the string {"input":"ab"} is
// parsed and yields ab. Extra members are ignored and an empty input is valid; a missing or null
// one is an error.
Result<std::string> CustomInput(const Json& arguments) {
  if (!arguments.is_string()) return std::unexpected(Error("custom tool arguments must be a JSON string"));
  auto decoded = json::Parse(arguments.get_ref<const std::string&>());
  if (!decoded) return std::unexpected(Wrapf(decoded.error(), "decode custom tool input"));
  if (decoded->is_null()) return std::unexpected(Error("custom tool arguments missing input"));
  if (!decoded->is_object()) {
    return std::unexpected(Errorf("decode custom tool input: cannot decode {} as an object", decoded->type_name()));
  }
  auto input = decoded->find("input");
  if (input == decoded->end() || input->is_null()) return std::unexpected(Error("custom tool arguments missing input"));
  if (!input->is_string()) {
    return std::unexpected(Errorf("decode custom tool input: input must be a string, not {}", input->type_name()));
  }
  return input->get<std::string>();
}

// A just added item has no complete arguments yet, so it gets an empty input and they are not
// decoded. Otherwise decoding comes before the first write to the item, which is what leaves it
// unchanged on error.
Status RestoreItem(CustomToolAdapter& adapter, Json& item, bool just_added) {
  if (Type(item) != "function_call") return {};
  const std::string* name = StringMember(item, "name");
  if (!adapter.names().contains(name ? *name : "")) return {};
  std::string input;
  if (!just_added) {
    auto it = item.find("arguments");
    auto decoded = CustomInput(it == item.end() ? Json() : *it);
    if (!decoded) return std::unexpected(decoded.error());
    input = std::move(*decoded);
  }
  // Remembering the id lets RestoreObject recognize the item's later argument events, which carry
  // an item_id but no tool name.
  if (const std::string* id = StringMember(item, "id")) adapter.AddRestoredItem(*id);
  item["type"] = "custom_tool_call";
  item["input"] = std::move(input);
  item.erase("arguments");
  return {};
}

namespace {

enum class Disposition { kKeep, kDrop, kSplit };

// Restores one object in place. kSplit leaves the input delta event that goes
// before the object in `delta`.
Result<Disposition> RestoreObject(CustomToolAdapter& adapter, Json& value, Json& delta) {
  if (auto output = value.find("output"); output != value.end() && output->is_array()) {
    for (Json& item : *output) {
      if (!item.is_object()) continue;
      if (auto s = RestoreItem(adapter, item, false); !s) return std::unexpected(s.error());
    }
  }
  // Events such as response.completed hold a whole reply, whose output list is restored by the
  // recursion. Only the change in place counts here; the nested disposition and delta are not
  // passed up.
  if (auto response = value.find("response"); response != value.end() && response->is_object()) {
    Json unused;
    if (auto r = RestoreObject(adapter, *response, unused); !r) return r;
  }
  if (auto item = value.find("item"); item != value.end() && item->is_object()) {
    bool just_added = Type(value) == "response.output_item.added";
    if (auto s = RestoreItem(adapter, *item, just_added); !s) return std::unexpected(s.error());
  }
  const std::string* item_id = StringMember(value, "item_id");
  if (!item_id || !adapter.IsRestoredItem(*item_id)) return Disposition::kKeep;
  std::string type = Type(value);
  // Fragments of the encoded arguments, such as {"inp, are not raw input text, so they are dropped
  // and the input is sent in one piece at the done event.
  if (type == "response.function_call_arguments.delta") return Disposition::kDrop;
  if (type != "response.function_call_arguments.done") return Disposition::kKeep;
  auto it = value.find("arguments");
  auto input = CustomInput(it == value.end() ? Json() : *it);
  if (!input) return std::unexpected(input.error());
  value.erase("arguments");
  value["type"] = "response.custom_tool_call_input.done";
  // The copy is taken after arguments is erased and before input is set, so the delta event
  // carries neither, only the shared members such as item_id.
  delta = value;
  delta["type"] = "response.custom_tool_call_input.delta";
  delta["delta"] = *input;
  value["input"] = std::move(*input);
  return Disposition::kSplit;
}

}  // namespace

// On error the value, perhaps partly restored, is discarded and only the error comes back.
Result<std::vector<Json>> RestoreJSON(CustomToolAdapter* adapter, Json value) {
  std::vector<Json> out;
  if (!adapter || !value.is_object()) {
    out.push_back(std::move(value));
    return out;
  }
  Json delta;
  auto disposition = RestoreObject(*adapter, value, delta);
  if (!disposition) return std::unexpected(disposition.error());
  // The delta goes out ahead of its done event, the order a stream reader expects.
  if (*disposition == Disposition::kSplit) out.push_back(std::move(delta));
  if (*disposition != Disposition::kDrop) out.push_back(std::move(value));
  return out;
}

// An event may give an empty list, when it was dropped, or two events, when a done event was
// split.
ResponsesStreamRestorer::Output ResponsesStreamRestorer::Next(Json event) {
  Output out;
  if (!adapter_) {
    out.events.push_back(std::move(event));
    return out;
  }
  auto restored = RestoreJSON(adapter_.get(), std::move(event));
  if (restored) {
    out.events = std::move(*restored);
  } else {
    out.events.push_back(
        Json{{"type", "error"}, {"code", "invalid_tool_call"}, {"message", restored.error().Message()}});
    // Next keeps no record of the failure, so ending the stream is up to the caller.
    out.stop = true;
  }
  for (Json& e : out.events) {
    // Numbers are given after dropping and splitting, replacing those of the incoming events, so
    // the written stream has no gaps. The error event takes the next number too.
    if (e.is_object()) e["sequence_number"] = sequence_++;
  }
  return out;
}

}  // namespace tulm::gateway
