#include "internal/sessionstore/session.h"

#include <array>

#include "internal/sessionstore/convert.h"
#include "internal/sessionstore/jsonread.h"

namespace tulm::sessionstore {

namespace {

using json::Json;
using json::OrderedJson;

// Appends a member known to be new, without the ordered kind's search.
template <typename V>
void Put(OrderedJson& object, std::string_view key, V&& value) {
  object.get_ptr<OrderedJson::object_t*>()->emplace_back(std::string(key), OrderedJson(std::forward<V>(value)));
}

OrderedJson Ordered(const Json& value) { return OrderedJson(value); }

OrderedJson ToolsJson(const std::vector<Tool>& tools) {
  OrderedJson out = OrderedJson::array();
  for (const Tool& t : tools) {
    OrderedJson item = OrderedJson::object();
    if (!t.Type.empty()) Put(item, "type", t.Type);
    if (!t.Name.empty()) Put(item, "name", t.Name);
    out.push_back(std::move(item));
  }
  return out;
}

template <json::Value J>
Status DecodeTools(const J& v, std::string_view field, std::vector<Tool>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return std::unexpected(json::FieldTypeError(v, field, "array"));
  static constexpr std::array<std::string_view, 2> kFields = {"type", "name"};
  std::vector<Tool> tools;
  tools.reserve(v.size());
  for (const J& item : v) {
    Tool t;
    if (!item.is_null()) {
      if (!item.is_object()) return std::unexpected(json::FieldTypeError(item, field, "object"));
      for (const auto& [name, member] : json::MatchMembers(item, kFields)) {
        Status s = json::DecodeField(*member, name, name == "type" ? t.Type : t.Name);
        if (!s) return s;
      }
    }
    tools.push_back(std::move(t));
  }
  out = std::move(tools);
  return {};
}

template <json::Value J>
Status DecodeObject(const J& v, std::string_view field, Json& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return std::unexpected(json::FieldTypeError(v, field, "object"));
  if constexpr (std::is_same_v<J, Json>) {
    out = v;
  } else {
    out = Sorted(v);
  }
  return {};
}

template <json::Value J>
Json AnyValue(const J& v) {
  if constexpr (std::is_same_v<J, Json>) {
    return v;
  } else {
    return Sorted(v);
  }
}

constexpr std::array<std::string_view, 24> kSessionFields = {
    "id",        "agent",      "type",       "title",           "instruction", "systemPrompt",
    "provider",  "providerId", "model",      "tools",           "skills",      "thinking",
    "workdir",   "createTime", "updateTime", "bookmark",        "source",      "role",
    "taskKind",  "scheduledTaskId", "workspaceId", "permissionMode", "addition", "orchestration"};

constexpr std::array<std::string_view, 18> kCreateFields = {
    "id",       "agent",  "title",  "instruction", "systemPrompt", "provider",
    "providerId", "model", "tools", "skills",      "workdir",      "source",
    "role",     "taskKind", "scheduledTaskId", "workspaceId", "permissionMode", "addition"};

template <json::Value J>
Status DecodeCreate(const J& value, CreateSession* out) {
  if (!value.is_object()) return std::unexpected(json::UnmarshalError(value, "session creation request"));
  CreateSession r;
  for (const auto& [name, member] : json::MatchMembers(value, kCreateFields)) {
    const J& v = *member;
    Status s;
    if (name == "id") s = json::DecodeField(v, name, r.ID);
    else if (name == "agent") s = json::DecodeField(v, name, r.Agent);
    else if (name == "title") s = json::DecodeField(v, name, r.Title);
    else if (name == "instruction") s = json::DecodeField(v, name, r.Instruction);
    else if (name == "systemPrompt") s = json::DecodeField(v, name, r.SystemPrompt);
    else if (name == "provider") s = json::DecodeField(v, name, r.Provider);
    else if (name == "providerId") s = json::DecodeField(v, name, r.ProviderID);
    else if (name == "model") s = json::DecodeField(v, name, r.Model);
    else if (name == "tools") s = DecodeTools(v, name, r.Tools);
    else if (name == "skills") s = DecodeTools(v, name, r.Skills);
    else if (name == "workdir") s = json::DecodeField(v, name, r.Workdir);
    else if (name == "source") s = json::DecodeField(v, name, r.Source);
    else if (name == "role") s = json::DecodeField(v, name, r.Role);
    else if (name == "taskKind") s = json::DecodeField(v, name, r.TaskKind);
    else if (name == "scheduledTaskId") r.ScheduledTaskID = AnyValue(v);
    else if (name == "workspaceId") r.WorkspaceID = AnyValue(v);
    else if (name == "permissionMode") s = json::DecodeField(v, name, r.PermissionMode);
    else if (name == "addition") s = DecodeObject(v, name, r.Addition);
    if (!s) return s;
  }
  *out = std::move(r);
  return {};
}

}  // namespace

Status DecodeToolList(const Json& v, std::string_view field, std::vector<Tool>& out) {
  return DecodeTools(v, field, out);
}

OrderedJson ToJson(const Session& s) {
  OrderedJson j = OrderedJson::object();
  j.get_ptr<OrderedJson::object_t*>()->reserve(kSessionFields.size());
  Put(j, "id", s.ID);
  Put(j, "agent", s.Agent);
  Put(j, "type", s.Type);
  Put(j, "title", s.Title);
  Put(j, "instruction", s.Instruction);
  Put(j, "systemPrompt", s.SystemPrompt);
  Put(j, "provider", s.Provider);
  Put(j, "providerId", s.ProviderID);
  Put(j, "model", s.Model);
  if (!s.Tools.empty()) Put(j, "tools", ToolsJson(s.Tools));
  if (!s.Skills.empty()) Put(j, "skills", ToolsJson(s.Skills));
  if (s.Thinking) {
    OrderedJson t = OrderedJson::object();
    if (!s.Thinking->Type.empty()) Put(t, "type", s.Thinking->Type);
    Put(j, "thinking", std::move(t));
  }
  Put(j, "workdir", s.Workdir);
  Put(j, "createTime", s.CreateTime);
  Put(j, "updateTime", s.UpdateTime);
  Put(j, "bookmark", s.Bookmark);
  Put(j, "source", s.Source);
  if (!s.Role.empty()) Put(j, "role", s.Role);
  if (!s.TaskKind.empty()) Put(j, "taskKind", s.TaskKind);
  if (!s.ScheduledTaskID.is_null()) Put(j, "scheduledTaskId", Ordered(s.ScheduledTaskID));
  if (!s.WorkspaceID.is_null()) Put(j, "workspaceId", Ordered(s.WorkspaceID));
  Put(j, "permissionMode", s.PermissionMode);
  if (s.Addition.is_object() && !s.Addition.empty()) Put(j, "addition", Ordered(s.Addition));
  if (s.Orchestration) Put(j, "orchestration", s.Orchestration->ToJson());
  return j;
}

namespace {

// Writes a record's members without building a JSON value first: start-up
// and the index encode every record, and that is most of their time.
class RecordWriter {
 public:
  RecordWriter(std::string& out, std::string_view prefix) : out_(out), inner_(std::string(prefix) + "  ") {
    out_ += '{';
  }
  void Key(std::string_view key) {
    out_ += first_ ? "\n" : ",\n";
    first_ = false;
    out_ += inner_;
    json::AppendString(out_, key);
    out_ += ": ";
  }
  void Text(std::string_view key, std::string_view v) {
    Key(key);
    json::AppendString(out_, v);
  }
  void Int(std::string_view key, int64_t v) {
    Key(key);
    out_ += std::to_string(v);
  }
  void Bool(std::string_view key, bool v) {
    Key(key);
    out_ += v ? "true" : "false";
  }
  template <typename J>
  void Value(std::string_view key, const J& v) {
    Key(key);
    std::string text = json::Encode(v, {.indent = 2});
    // Line feeds inside texts are escaped, so every raw one starts a line.
    size_t from = 0;
    for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
      out_.append(text, from, nl + 1 - from);
      out_ += inner_;
      from = nl + 1;
    }
    out_.append(text, from);
  }
  void End(std::string_view prefix) {
    if (!first_) {
      out_ += '\n';
      out_ += prefix;
    }
    out_ += '}';
  }

 private:
  std::string& out_;
  std::string inner_;
  bool first_ = true;
};

}  // namespace

void AppendSessionText(std::string& out, const Session& s, std::string_view prefix) {
  RecordWriter w(out, prefix);
  w.Text("id", s.ID);
  w.Text("agent", s.Agent);
  w.Text("type", s.Type);
  w.Text("title", s.Title);
  w.Text("instruction", s.Instruction);
  w.Text("systemPrompt", s.SystemPrompt);
  w.Text("provider", s.Provider);
  w.Int("providerId", s.ProviderID);
  w.Text("model", s.Model);
  if (!s.Tools.empty()) w.Value("tools", ToolsJson(s.Tools));
  if (!s.Skills.empty()) w.Value("skills", ToolsJson(s.Skills));
  if (s.Thinking) {
    OrderedJson t = OrderedJson::object();
    if (!s.Thinking->Type.empty()) Put(t, "type", s.Thinking->Type);
    w.Value("thinking", t);
  }
  w.Text("workdir", s.Workdir);
  w.Int("createTime", s.CreateTime);
  w.Int("updateTime", s.UpdateTime);
  w.Bool("bookmark", s.Bookmark);
  w.Text("source", s.Source);
  if (!s.Role.empty()) w.Text("role", s.Role);
  if (!s.TaskKind.empty()) w.Text("taskKind", s.TaskKind);
  if (!s.ScheduledTaskID.is_null()) w.Value("scheduledTaskId", s.ScheduledTaskID);
  if (!s.WorkspaceID.is_null()) w.Value("workspaceId", s.WorkspaceID);
  w.Text("permissionMode", s.PermissionMode);
  if (s.Addition.is_object() && !s.Addition.empty()) w.Value("addition", s.Addition);
  if (s.Orchestration) w.Value("orchestration", s.Orchestration->ToJson());
  w.End(prefix);
}

std::string EncodeSessionFile(const Session& session) {
  std::string out;
  out.reserve(2048);
  AppendSessionText(out, session, "");
  out += '\n';
  return out;
}

Status FromJson(const OrderedJson& value, Session* out) {
  if (!value.is_object()) return std::unexpected(json::UnmarshalError(value, "session record"));
  Session r;
  for (const auto& [name, member] : json::MatchMembers(value, kSessionFields)) {
    const OrderedJson& v = *member;
    Status s;
    if (name == "id") s = json::DecodeField(v, name, r.ID);
    else if (name == "agent") s = json::DecodeField(v, name, r.Agent);
    else if (name == "type") s = json::DecodeField(v, name, r.Type);
    else if (name == "title") s = json::DecodeField(v, name, r.Title);
    else if (name == "instruction") s = json::DecodeField(v, name, r.Instruction);
    else if (name == "systemPrompt") s = json::DecodeField(v, name, r.SystemPrompt);
    else if (name == "provider") s = json::DecodeField(v, name, r.Provider);
    else if (name == "providerId") s = json::DecodeField(v, name, r.ProviderID);
    else if (name == "model") s = json::DecodeField(v, name, r.Model);
    else if (name == "tools") s = DecodeTools(v, name, r.Tools);
    else if (name == "skills") s = DecodeTools(v, name, r.Skills);
    else if (name == "thinking") {
      if (v.is_null()) {
        r.Thinking.reset();
      } else if (!v.is_object()) {
        s = std::unexpected(json::FieldTypeError(v, name, "object"));
      } else {
        sessionstore::Thinking t;
        if (const OrderedJson* type = json::FindMember(v, "type")) s = json::DecodeField(*type, "type", t.Type);
        r.Thinking = std::move(t);
      }
    } else if (name == "workdir") s = json::DecodeField(v, name, r.Workdir);
    else if (name == "createTime") s = json::DecodeField(v, name, r.CreateTime);
    else if (name == "updateTime") s = json::DecodeField(v, name, r.UpdateTime);
    else if (name == "bookmark") s = json::DecodeField(v, name, r.Bookmark);
    else if (name == "source") s = json::DecodeField(v, name, r.Source);
    else if (name == "role") s = json::DecodeField(v, name, r.Role);
    else if (name == "taskKind") s = json::DecodeField(v, name, r.TaskKind);
    else if (name == "scheduledTaskId") r.ScheduledTaskID = Sorted(v);
    else if (name == "workspaceId") r.WorkspaceID = Sorted(v);
    else if (name == "permissionMode") s = json::DecodeField(v, name, r.PermissionMode);
    else if (name == "addition") s = DecodeObject(v, name, r.Addition);
    else if (name == "orchestration") {
      if (v.is_null()) {
        r.Orchestration.reset();
      } else {
        // A shape this build does not read is kept as it is, session and all.
        auto o = sessionstore::Orchestration::FromJson(v);
        r.Orchestration = o ? std::move(*o) : sessionstore::Orchestration::Unchecked(v);
      }
    }
    if (!s) return s;
  }
  *out = std::move(r);
  return {};
}

OrderedJson ToJson(const CreateSession& r) {
  OrderedJson j = OrderedJson::object();
  Put(j, "id", r.ID);
  Put(j, "agent", r.Agent);
  Put(j, "title", r.Title);
  Put(j, "instruction", r.Instruction);
  Put(j, "systemPrompt", r.SystemPrompt);
  Put(j, "provider", r.Provider);
  Put(j, "providerId", r.ProviderID);
  Put(j, "model", r.Model);
  Put(j, "tools", r.Tools.empty() ? OrderedJson(nullptr) : ToolsJson(r.Tools));
  Put(j, "skills", r.Skills.empty() ? OrderedJson(nullptr) : ToolsJson(r.Skills));
  Put(j, "workdir", r.Workdir);
  Put(j, "source", r.Source);
  Put(j, "role", r.Role);
  Put(j, "taskKind", r.TaskKind);
  if (!r.ScheduledTaskID.is_null()) Put(j, "scheduledTaskId", Ordered(r.ScheduledTaskID));
  if (!r.WorkspaceID.is_null()) Put(j, "workspaceId", Ordered(r.WorkspaceID));
  if (!r.PermissionMode.empty()) Put(j, "permissionMode", r.PermissionMode);
  Put(j, "addition", r.Addition.is_object() && !r.Addition.empty() ? Ordered(r.Addition) : OrderedJson(nullptr));
  return j;
}

Status FromJson(const Json& value, CreateSession* out) { return DecodeCreate(value, out); }
Status FromJson(const OrderedJson& value, CreateSession* out) { return DecodeCreate(value, out); }

}  // namespace tulm::sessionstore
