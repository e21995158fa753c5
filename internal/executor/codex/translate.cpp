/*
 * Maps one Codex notification to at most one session event. CodexRegistryEvent is the outer entry:
 * it adds metadata when a thread or turn starts and calls CodexSessionEvent, which runs a
 * Translator and passes the result through BoundStored for its size. The Translator chooses by
 * method name, and for items again by item type; what it has no mapping for becomes a custom event
 * with the raw data. Event ids come from Codex's item ids where there are any, so the start, the
 * deltas and the end of one item can be related.
 */
#include "internal/executor/codex/translate.h"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/timeutil.h"
#include "base/uuid.h"
#include "internal/acp/readers.h"
#include "internal/acp/update.h"

namespace tulm::executor::codex {

namespace {

// Static, because the Translator keeps a reference to it; a temporary would be gone after the
// constructor.
const Json& EmptyObject() {
  static const Json empty = Json::object();
  return empty;
}

// A member only when it has the stated JSON type; any other counts as
// missing.
const Json* ObjectMember(const Json& v, std::string_view key) {
  const Json* m = json::Member(v, key);
  return m != nullptr && m->is_object() ? m : nullptr;
}
const Json* ArrayMember(const Json& v, std::string_view key) {
  const Json* m = json::Member(v, key);
  return m != nullptr && m->is_array() ? m : nullptr;
}
// null counts as missing here, so `"exitCode": null` is not reported as a result.
bool PresentMember(const Json& v, std::string_view key) {
  const Json* m = json::Member(v, key);
  return m != nullptr && !m->is_null();
}
// Whole numbers as they stand, fractions cut off, 0 for anything else.
int64_t IntegerOf(const Json* v) {
  if (v == nullptr) return 0;
  if (v->is_number_integer()) return v->get<int64_t>();
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(u);
  }
  if (v->is_number_float()) {
    // trunc cuts toward zero: 12.9 gives 12 and -12.9 gives -12. NaN and the infinities fail the
    // next test and give 0.
    double d = std::trunc(v->get<double>());
    if (!std::isfinite(d)) return 0;
    // Converting a double outside the range of int64_t is undefined, so values near the ends are
    // clamped first. The bound lies a little below 2^63, about 9.223e18: 9.21e18 already gives the
    // maximum.
    if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  return 0;
}

// The texts among the elements of each list, in order, joined with "\n".
std::string JoinCodexValues(std::initializer_list<const Json*> lists) {
  std::string out;
  // Spans all the lists, so two lists are joined by the same single newline as two elements. Empty
  // texts leave no blank line: ["a", "", "b"] gives "a\nb".
  bool first = true;
  for (const Json* list : lists) {
    if (list == nullptr || !list->is_array()) continue;
    for (const Json& v : *list) {
      if (!v.is_string() || v.get_ref<const std::string&>().empty()) continue;
      if (!first) out += '\n';
      out += v.get_ref<const std::string&>();
      first = false;
    }
  }
  return out;
}

// A known status in the item outranks the kind of notification; `completed` decides only when the
// status is missing or unknown. "declined" is shown as "failed".
std::string CodexToolStatus(const Json& item, bool completed) {
  std::string status = json::TextMember(item, "status");
  if (status == "failed" || status == "declined") return "failed";
  if (status == "completed") return "completed";
  if (status == "inProgress") return "in_progress";
  return completed ? "completed" : "in_progress";
}

// Codex writes the target of a move as `move_path`; `movePath` is taken too.
const Json* MovePath(const Json& kind) {
  // A null `move_path` does not end the search, so `movePath` still gets its turn.
  if (const Json* m = json::Member(kind, "move_path"); m != nullptr && !m->is_null()) return m;
  if (const Json* m = json::Member(kind, "movePath"); m != nullptr && !m->is_null()) return m;
  return nullptr;
}

std::string CodexFileChangeToolKind(const Json* changes) {
  // The first change decides the kind of the whole call: a delete followed by an add is shown as
  // "delete". The test for an empty list has to come before the access to element 0.
  if (changes == nullptr || changes->empty()) return "edit";
  const Json* kind = ObjectMember((*changes)[0], "kind");
  if (kind == nullptr) return "edit";
  std::string type = json::TextMember(*kind, "type");
  if (type == "delete") return "delete";
  if (type == "update" && MovePath(*kind) != nullptr) return "move";
  return "edit";
}

std::vector<acp::PlanEntry> CodexPlanEntries(const Json& params) {
  std::vector<acp::PlanEntry> out;
  const Json* plan = ArrayMember(params, "plan");
  if (plan == nullptr) return out;
  for (const Json& step : *plan) {
    acp::PlanEntry entry;
    entry.content = json::TextMember(step, "step");
    // No priority is read from the step, so each entry gets the same one.
    entry.priority = "medium";
    std::string status = json::TextMember(step, "status");
    // Missing and unknown statuses count as not yet begun.
    entry.status = status == "completed" ? "completed" : status == "inProgress" ? "in_progress" : "pending";
    out.push_back(std::move(entry));
  }
  return out;
}

// Translates a single event and lives only for that call: it holds references to the event and its
// params, so it must not outlive them.
class Translator {
 public:
  // Params that are not an object are read as an empty one, so the lookups below need no check of
  // their own. A `time_ms` of 0 means that no time is set, and the current time is taken.
  explicit Translator(const CodexEvent& ev)
      : ev_(ev),
        params_(ev.params.is_object() ? ev.params : EmptyObject()),
        time_(ev.time_ms != 0 ? ev.time_ms : NowUnixMilli()) {}

  std::optional<acp::SessionEvent> Run() {
    const std::string& m = ev_.method;
    if (m == "item/started" || m == "item/completed") return Item(m == "item/completed");
    if (m == "item/agentMessage/delta") {
      // The item's id serves as event id and message id, the same id that ItemEvent gives the full
      // message. The deltas and the final text thus belong together.
      return Chunk<acp::SessionUpdateVariantAgentMessageChunk>(IdOr("itemId", ":assistant"));
    }
    if (m == "item/reasoning/textDelta" || m == "item/reasoning/summaryTextDelta") {
      return Chunk<acp::SessionUpdateVariantAgentThoughtChunk>(IdOr("itemId", ":reasoning"));
    }
    if (m == "item/commandExecution/outputDelta") return OutputDelta();
    if (m == "turn/plan/updated") return Plan();
    if (m == "thread/status/changed") return ThreadStatus();
    if (m == "thread/tokenUsage/updated") return TokenUsage();
    if (m == "session/update") return Passthrough();
    // Any other method keeps its name and its params in a custom event, so a notification unknown
    // here is not lost.
    return Custom(NewUUIDv7(), m, "", "", params_, Json::object());
  }

 private:
  // `_meta` of a translated update; `extra` keys win.
  Json Meta(const Json& extra) const {
    Json meta = BaseMeta();
    Json protocol = Json::object();
    protocol["method"] = ev_.method;
    // Large params are replaced by their size, because the update already holds their content and
    // a full copy would make the event much larger.
    if (ev_.params_bytes > kCodexProtocolKeepBytes) {
      protocol["params"] = Json{{"truncated", true}, {"bytes", ev_.params_bytes}};
    } else {
      protocol["params"] = params_;
    }
    if (!ev_.request_id.empty()) {
      // The request id is JSON text: 7 becomes a number and "a" in quotes becomes a string. Text
      // that does not parse is kept as a plain string.
      auto id = json::Parse(ev_.request_id);
      protocol["id"] = id ? std::move(*id) : Json(ev_.request_id);
    }
    meta["protocol"] = std::move(protocol);
    for (auto it = extra.begin(); it != extra.end(); ++it) meta[it.key()] = *it;
    return meta;
  }

  Json BaseMeta() const {
    Json meta = Json::object();
    meta["agent"] = "codex";
    // Empty ids are left out, so a reader finds either a real id or no key.
    if (!ev_.thread_id.empty()) meta["threadId"] = ev_.thread_id;
    if (!ev_.turn_id.empty()) meta["turnId"] = ev_.turn_id;
    return meta;
  }

  acp::SessionEvent Event(std::string id, std::string method, acp::Params params) const {
    acp::SessionEvent e;
    e.id = std::move(id);
    e.method = std::move(method);
    e.params = std::move(params);
    e.time = time_;
    return e;
  }

  template <typename Variant, typename Payload>
  acp::SessionEvent Update(std::string id, Payload payload) const {
    // The variant type supplies its own fixed string, so a caller chooses the kind of update by
    // the template argument alone.
    auto typed = std::make_shared<Variant>(std::string(Variant::kFixed), std::move(payload));
    auto [method, params] = acp::Notify(ev_.session_id, std::move(typed));
    return Event(std::move(id), std::move(method), acp::Params(std::move(params)));
  }

  acp::SessionEvent Custom(std::string id, std::string_view name, std::string tool_call_id,
                           std::string status, Json data, const Json& extra_meta) const {
    acp::CustomParams p;
    p.session_id = ev_.session_id;
    p.tool_call_id = std::move(tool_call_id);
    p.status = std::move(status);
    p.data = std::move(data);
    // BaseMeta and not Meta: `data` already carries the content of the notification, and a copy
    // under `protocol` would double it.
    Json meta = BaseMeta();
    for (auto it = extra_meta.begin(); it != extra_meta.end(); ++it) meta[it.key()] = *it;
    p.meta = std::move(meta);
    auto [method, params] = acp::Custom("codex", name, std::move(p));
    return Event(std::move(id), std::move(method), acp::Params(std::move(params)));
  }

  // The fallback is one id per turn: turn "t7" with ":reasoning" gives "t7:reasoning", so deltas
  // without an item id still join into one message within their turn.
  std::string IdOr(std::string_view key, std::string_view turn_suffix) const {
    std::string id = json::TextMember(params_, key);
    return id.empty() ? ev_.turn_id + std::string(turn_suffix) : id;
  }

  template <typename Variant>
  acp::SessionEvent Chunk(std::string id) const {
    acp::ContentChunk c;
    c.content = acp::Text(json::TextMember(params_, "delta"));
    // A copy, because the return statement moves `id` away.
    c.message_id = id;
    c.meta = Meta(Json::object());
    return Update<Variant>(std::move(id), std::move(c));
  }

  acp::SessionEvent OutputDelta() const {
    std::string item_id = json::TextMember(params_, "itemId");
    // Without an item id there is no tool call to attach the output to, so the raw notification is
    // kept.
    if (item_id.empty()) return Custom(NewUUIDv7(), ev_.method, "", "", params_, Json::object());
    acp::ToolCallContentChunk c;
    c.tool_call_id = item_id;
    c.content = acp::TextContent(json::TextMember(params_, "delta"));
    c.meta = Meta(Json::object());
    // The suffix keeps the output apart from the call's own events: the call "c1" has its output
    // under "c1:output".
    return Update<acp::SessionUpdateVariantToolCallContentChunk>(item_id + ":output", std::move(c));
  }

  acp::SessionEvent Plan() const {
    // One id per turn, used for the event and the plan, so later updates in the turn name the same
    // plan. Each update carries the full list of entries.
    std::string id = "codex-plan:" + ev_.turn_id;
    acp::PlanItems items;
    items.plan_id = id;
    items.entries = CodexPlanEntries(params_);
    acp::PlanUpdate p;
    p.plan.items.emplace();
    p.plan.items->payload = std::move(items);
    Json extra = Json::object();
    // The explanation travels in `_meta`, and an empty one is left out.
    if (std::string explanation = json::TextMember(params_, "explanation"); !explanation.empty()) {
      extra["explanation"] = explanation;
    }
    p.meta = Meta(extra);
    return Update<acp::SessionUpdateVariantPlanUpdate>(std::move(id), std::move(p));
  }

  acp::SessionEvent ThreadStatus() const {
    const Json* status = ObjectMember(params_, "status");
    std::string type = status ? json::TextMember(*status, "type") : "";
    // Only these two types map to a session state. Any other, or a missing status, goes on as a
    // custom event and leaves the state alone.
    if (type != "active" && type != "idle") {
      return Custom(NewUUIDv7(), ev_.method, "", "", params_, Json::object());
    }
    auto [method, notification] = acp::StateNotifyWithMeta(
        ev_.session_id, type == "active" ? acp::kStateRunning : acp::kStateIdle, "", Meta(Json::object()));
    return Event(NewUUIDv7(), std::move(method), acp::Params(std::move(notification)));
  }

  acp::SessionEvent TokenUsage() const {
    const Json* usage = ObjectMember(params_, "tokenUsage");
    acp::UsageUpdate u;
    if (usage != nullptr) {
      // A missing or null window gives 0 through IntegerOf.
      u.size = IntegerOf(json::Member(*usage, "modelContextWindow"));
      if (const Json* total = ObjectMember(*usage, "total")) u.used = IntegerOf(json::Member(*total, "totalTokens"));
    }
    Json extra = Json::object();
    // `size` and `used` hold only two of the numbers, so the whole usage object goes along in
    // `_meta`.
    if (usage != nullptr) extra["tokenUsage"] = *usage;
    u.meta = Meta(extra);
    return Update<acp::SessionUpdateVariantUsageUpdate>(NewUUIDv7(), std::move(u));
  }

  // The install progress comes already shaped as an update.
  acp::SessionEvent Passthrough() const {
    const Json* update = ObjectMember(params_, "update");
    const Json* kind = update ? json::Member(*update, "sessionUpdate") : nullptr;
    // Without a string in `sessionUpdate` the params are not a usable update, and they are wrapped
    // as a custom event.
    if (kind == nullptr || !kind->is_string()) {
      return Custom(NewUUIDv7(), ev_.method, "", "", params_, Json::object());
    }
    const std::string& k = kind->get_ref<const std::string&>();
    std::string tool = json::TextMember(*update, "toolCallId");
    std::string id;
    // Follows the id scheme of the translated items: tool "i1" has the id "i1" while it runs,
    // "i1:update" once it has ended and "i1:output" for its output. Without a tool id a new UUID
    // takes its place.
    if (k == "tool_call_update") {
      std::string status = json::TextMember(*update, "status");
      bool done = status == "failed" || status == "cancelled" || status == "completed";
      id = tool.empty() ? NewUUIDv7() : tool;
      if (done) id += ":update";
    } else if (k == "tool_call_content_chunk") {
      id = (tool.empty() ? NewUUIDv7() : tool) + ":output";
    } else {
      id = NewUUIDv7();
    }
    // The params go on as they came, with no `_meta` added.
    return Event(std::move(id), ev_.method, acp::Params(params_));
  }

  std::optional<acp::SessionEvent> Item(bool completed) const {
    const Json* item = ObjectMember(params_, "item");
    // Neither the start nor the end of a user message item gives an event.
    if (item != nullptr && json::TextMember(*item, "type") == "userMessage") return std::nullopt;
    std::string id = item ? json::TextMember(*item, "id") : "";
    std::string type = item ? json::TextMember(*item, "type") : "";
    if (id.empty() || type.empty()) return Custom(NewUUIDv7(), ev_.method, "", "", params_, Json::object());
    // The end of a tool call gets its own event id, "c1:update" after "c1", so both are kept
    // apart, while the tool call id inside stays "c1". Other items use one id for both.
    std::string event_id = completed && IsCodexToolItem(type) ? id + ":update" : id;
    return ItemEvent(std::move(event_id), id, type, *item, completed);
  }

  std::optional<acp::SessionEvent> ItemEvent(std::string event_id, const std::string& id,
                                             const std::string& type, const Json& item,
                                             bool completed) const {
    if (type == "agentMessage") {
      std::string text = json::TextMember(item, "text");
      if (!completed) {
        // A message often starts empty, and the deltas bring its text. Text that is already there
        // at the start goes out as a chunk.
        if (text.empty()) return std::nullopt;
        acp::ContentChunk c;
        c.content = acp::Text(std::move(text));
        c.message_id = id;
        c.meta = Meta(Json::object());
        return Update<acp::SessionUpdateVariantAgentMessageChunk>(std::move(event_id), std::move(c));
      }
      // The end gives the full text as one message, even when it is empty, under the same message
      // id as the chunks.
      acp::AgentMessage msg;
      msg.content.emplace().push_back(acp::Text(std::move(text)));
      msg.message_id = id;
      msg.meta = Meta(Json::object());
      return Update<acp::SessionUpdateVariantAgentMessage>(std::move(event_id), std::move(msg));
    }
    if (type == "reasoning") {
      std::string text = JoinCodexValues({json::Member(item, "summary"), json::Member(item, "content")});
      // Unlike an agent message, reasoning without any text gives no event even at its end.
      if (text.empty()) return std::nullopt;
      if (!completed) {
        acp::ContentChunk c;
        c.content = acp::Text(std::move(text));
        c.message_id = id;
        c.meta = Meta(Json::object());
        return Update<acp::SessionUpdateVariantAgentThoughtChunk>(std::move(event_id), std::move(c));
      }
      acp::AgentThought msg;
      msg.content.emplace().push_back(acp::Text(std::move(text)));
      msg.message_id = id;
      msg.meta = Meta(Json::object());
      return Update<acp::SessionUpdateVariantAgentThought>(std::move(event_id), std::move(msg));
    }
    if (type == "plan") {
      // The item has one text and no steps, so the plan has a single entry whose status follows
      // the item. The "codex-item-plan:" prefix keeps its id apart from the turn's plan,
      // "codex-plan:".
      acp::PlanEntry entry;
      entry.content = json::TextMember(item, "text");
      entry.priority = "medium";
      entry.status = completed ? "completed" : "in_progress";
      acp::PlanItems items;
      items.plan_id = "codex-item-plan:" + id;
      items.entries.emplace().push_back(std::move(entry));
      acp::PlanUpdate p;
      p.plan.items.emplace();
      p.plan.items->payload = std::move(items);
      p.meta = Meta(Json::object());
      return Update<acp::SessionUpdateVariantPlanUpdate>(std::move(event_id), std::move(p));
    }
    if (type == "commandExecution") return CommandExecution(std::move(event_id), id, item, completed);
    if (type == "fileChange") return FileChange(std::move(event_id), id, item, completed);
    if (type == "mcpToolCall" || type == "dynamicToolCall") {
      return ToolCall(std::move(event_id), id, type, item, completed);
    }
    if (type == "webSearch") {
      acp::ToolCallUpdate u = ToolBase(id, item, completed, "fetch");
      std::string query = json::TextMember(item, "query");
      // An empty query leaves the title unset, while the input below still records it.
      if (!query.empty()) u.title = query;
      u.raw_input = Json{{"query", query}};
      u.meta = Meta(Json::object());
      return Update<acp::SessionUpdateVariantToolCallUpdate>(std::move(event_id), std::move(u));
    }
    if (type == "enteredReviewMode" || type == "exitedReviewMode") {
      // Review mode is shown as the session option "mode". Entering selects "review" and leaving
      // selects "code", and each update repeats both choices, so it can be read without an earlier
      // one.
      acp::SessionConfigOptionVariantSelect select;
      select.payload.config_id = "mode";
      select.payload.name = "Mode";
      select.second.current_value = type == "enteredReviewMode" ? "review" : "code";
      select.second.options = Json::array({Json{{"value", "code"}, {"name", "Code"}},
                                           Json{{"value", "review"}, {"name", "Review"}}});
      acp::SessionConfigOption option;
      option.select = std::move(select);
      acp::ConfigOptionUpdate u;
      u.config_options.emplace().push_back(std::move(option));
      u.meta = Meta(Json::object());
      return Update<acp::SessionUpdateVariantConfigOptionUpdate>(std::move(event_id), std::move(u));
    }
    if (type == "contextCompaction") {
      // Named after the item type and not the method, so the start and the end of a compaction
      // appear under the same name.
      return Custom(std::move(event_id), "contextCompaction", "", "", item, Json{{"contextDeleted", true}});
    }
    // For other item types the status stays in Codex's own spelling; CodexToolStatus is not
    // applied, and only a missing status is filled in.
    std::string status = json::TextMember(item, "status");
    if (status.empty()) status = completed ? "completed" : "in_progress";
    return Custom(std::move(event_id), ev_.method, id, std::move(status), item, Json::object());
  }

  acp::ToolCallUpdate ToolBase(const std::string& id, const Json& item, bool completed,
                               std::string kind) const {
    // The title is left unset here; each caller sets it only when it has a text for it.
    acp::ToolCallUpdate u;
    u.tool_call_id = id;
    u.kind = std::move(kind);
    u.status = CodexToolStatus(item, completed);
    return u;
  }

  acp::SessionEvent CommandExecution(std::string event_id, const std::string& id, const Json& item,
                                     bool completed) const {
    acp::ToolCallUpdate u = ToolBase(id, item, completed, "execute");
    std::string command = json::TextMember(item, "command");
    std::string cwd = json::TextMember(item, "cwd");
    if (!command.empty()) u.title = command;
    // Added even when there is no output yet, as an empty text.
    u.content.emplace().push_back(acp::TextContent(json::TextMember(item, "aggregatedOutput")));
    u.raw_input = Json{{"command", command}, {"cwd", cwd}};
    Json extra = Json{{"cwd", cwd}};
    // An exit code of 0 is a value and is reported; only a missing or null one is not, as for a
    // command that is still running.
    if (PresentMember(item, "exitCode")) {
      // `item` is const, and reading a key through [] on a const object requires that it exists.
      // PresentMember has just established that.
      const Json& code = item["exitCode"];
      u.raw_output = Json{{"exitCode", code}};
      extra["exitCode"] = code;
    }
    u.meta = Meta(extra);
    return Update<acp::SessionUpdateVariantToolCallUpdate>(std::move(event_id), std::move(u));
  }

  acp::SessionEvent FileChange(std::string event_id, const std::string& id, const Json& item,
                               bool completed) const {
    const Json* changes = ArrayMember(item, "changes");
    acp::ToolCallUpdate u = ToolBase(id, item, completed, CodexFileChangeToolKind(changes));
    // Both lists are created before the changes are read, so a call without changes carries empty
    // lists and not absent ones.
    auto& content = u.content.emplace();
    auto& locations = u.locations.emplace();
    if (changes != nullptr) {
      for (const Json& change : *changes) {
        std::string path = json::TextMember(change, "path");
        std::string diff = json::TextMember(change, "diff");
        const Json* kind = ObjectMember(change, "kind");
        const Json* move = kind ? MovePath(*kind) : nullptr;
        std::string target = path;
        std::string old_path;
        std::string_view op;
        // A move reports the new path as the target: path "a.txt" with `move_path` "b.txt" gives
        // the operation "move", target "b.txt" and old path "a.txt". In the other cases the old
        // path stays empty.
        if (move != nullptr && move->is_string() && !move->get_ref<const std::string&>().empty()) {
          op = "move";
          target = move->get<std::string>();
          old_path = path;
        } else {
          std::string type = kind ? json::TextMember(*kind, "type") : "";
          // "update", a missing kind and an unknown type all count as "modify".
          op = type == "add" ? "add" : type == "delete" ? "delete" : "modify";
        }
        content.push_back(acp::Diff(target, old_path, op, std::string_view(diff)));
        acp::ToolCallLocation location;
        location.path = target;
        locations.push_back(std::move(location));
      }
    }
    // The first target stands for the whole call in the title; an empty path leaves the title
    // unset.
    if (!locations.empty() && !locations.front().path.empty()) u.title = locations.front().path;
    u.meta = Meta(Json::object());
    return Update<acp::SessionUpdateVariantToolCallUpdate>(std::move(event_id), std::move(u));
  }

  acp::SessionEvent ToolCall(std::string event_id, const std::string& id, const std::string& type,
                             const Json& item, bool completed) const {
    acp::ToolCallUpdate u = ToolBase(id, item, completed, "other");
    std::string tool = json::TextMember(item, "tool");
    Json extra = Json::object();
    Json output = Json::object();
    if (type == "mcpToolCall") {
      std::string server = json::TextMember(item, "server");
      std::string title = server + "." + tool;
      // Removes the dot that an empty part leaves: "fs" and "read" give "fs.read", an empty server
      // gives ".read" and then "read". If both are empty only "." remains, find_first_not_of finds
      // nothing, and the title stays unset.
      size_t b = title.find_first_not_of('.');
      size_t e = title.find_last_not_of('.');
      title = b == std::string::npos ? "" : title.substr(b, e - b + 1);
      if (!title.empty()) u.title = title;
      // Null members are skipped, so a success that carries `"error": null` shows only its result.
      for (const char* key : {"result", "error"}) {
        if (PresentMember(item, key)) output[key] = item[key];
      }
      extra = Json{{"server", server}, {"tool", tool}};
    } else {
      if (!tool.empty()) u.title = tool;
      for (const char* key : {"contentItems", "success"}) {
        if (PresentMember(item, key)) output[key] = item[key];
      }
      extra = Json{{"namespace", json::TextMember(item, "namespace")}, {"tool", tool}};
    }
    // Without `arguments` the input stays unset and is not reported as an empty object.
    if (const Json* args = json::Member(item, "arguments")) u.raw_input = *args;
    // An output without members stays unset, so a call that is still running does not seem to have
    // returned an empty result.
    if (!output.empty()) u.raw_output = std::move(output);
    u.meta = Meta(extra);
    return Update<acp::SessionUpdateVariantToolCallUpdate>(std::move(event_id), std::move(u));
  }

  const CodexEvent& ev_;
  const Json& params_;
  const int64_t time_;
};

// Keeps an event within what the store reads back: a child's line can hold
// 8 MiB that the encoder writes several times over (escapes).
acp::SessionEvent BoundStored(acp::SessionEvent event, const CodexEvent& ev) {
  // Encoding serves only to measure the event, so small params are spared the work.
  if (ev.params_bytes <= kCodexProtocolKeepBytes / 4) return event;
  if (acp::IsChunkMessage(event.method, event.params)) return event;
  auto text = acp::Marshal(event);
  size_t size = text ? text->size() : 0;
  // An event that fails to encode also ends as a marker: the limit is tested only when there is a
  // text, and the size is then reported as 0.
  if (text && size <= kCodexStoredEventLimit) return event;
  log::Warn("codex event too large to store; keeping a marker",
            {{"sessionId", ev.session_id}, {"method", ev.method}, {"bytes", static_cast<int64_t>(size)}});
  acp::CustomParams p;
  p.session_id = ev.session_id;
  p.data = Json{{"truncated", true}, {"method", ev.method}, {"bytes", size}};
  // Has the keys of the Translator's BaseMeta, so the marker can still be matched to its thread
  // and turn.
  Json meta = Json{{"agent", "codex"}};
  if (!ev.thread_id.empty()) meta["threadId"] = ev.thread_id;
  if (!ev.turn_id.empty()) meta["turnId"] = ev.turn_id;
  p.meta = std::move(meta);
  auto [method, params] = acp::Custom("codex", ev.method, std::move(p));
  acp::SessionEvent marker;
  // The marker takes over the id and the time of the event it replaces, and with them its place in
  // the session.
  marker.id = std::move(event.id);
  marker.method = std::move(method);
  marker.params = acp::Params(std::move(params));
  marker.time = event.time;
  return marker;
}

}  // namespace

// Item uses this to give the end of a tool call its ":update" id. A new tool type in ItemEvent has
// to be added here as well, or its end would carry the same event id as its start.
bool IsCodexToolItem(std::string_view type) {
  return type == "commandExecution" || type == "fileChange" || type == "mcpToolCall" ||
         type == "dynamicToolCall" || type == "webSearch";
}

std::optional<acp::SessionEvent> CodexSessionEvent(const CodexEvent& event) {
  auto out = Translator(event).Run();
  // No event means nothing to measure, and the empty result goes straight back to the caller.
  if (!out) return out;
  return BoundStored(std::move(*out), event);
}

RegistryEvent CodexRegistryEvent(const CodexEvent& event) {
  RegistryEvent out;
  if (event.method == "thread/started" || event.method == "turn/started") {
    // Tells the registry which Codex thread and turn belong to the session; ids that are still
    // empty are left out.
    Json metadata = Json::object();
    metadata["sessionId"] = event.session_id;
    if (!event.thread_id.empty()) metadata["codexThreadId"] = event.thread_id;
    if (!event.turn_id.empty()) metadata["codexTurnId"] = event.turn_id;
    out.metadata = std::move(metadata);
    // A synthetic start returns the metadata alone. `out.session_id` is not set yet at this point,
    // so the `sessionId` inside the metadata names the session.
    if (event.synthetic) return out;
  }
  out.session_id = event.session_id;
  // The two start methods have no case of their own in Run, so a real start yields a custom event
  // next to its metadata. For other methods the metadata stays as it was default-constructed.
  out.event = CodexSessionEvent(event);
  return out;
}

}  // namespace tulm::executor::codex
