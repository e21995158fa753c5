/*
 * Turns session records and creation requests into JSON and back, driven by the field tables, so
 * that one table entry settles a member's key, its place in the order and when it is left out.
 * Writing has two paths: Members builds a JSON tree, while RecordWriter appends the text directly,
 * and both must give the same record. Reading goes through DecodeRecord, which hands each matched
 * member to DecodeMember and from there to a decoder chosen by the field's type at compile time. A
 * record is decoded into a fresh value and moved to the caller only once every member has been
 * read.
 */
#include "internal/sessionstore/session.h"

#include <array>

#include "internal/sessionstore/convert.h"
#include "internal/sessionstore/jsonread.h"
#include "internal/sessionstore/session_fields.h"

namespace tulm::sessionstore {

namespace {

using json::Json;
using json::OrderedJson;

// Appends a member known to be new, without the ordered kind's search.
template <typename V>
void Put(OrderedJson& object, std::string_view key, V&& value) {
  // Needs a value that is already an object, since get_ptr gives null for other kinds. Nothing
  // looks for an equal key, so one put twice would stand twice in the output.
  object.get_ptr<OrderedJson::object_t*>()->emplace_back(std::string(key), OrderedJson(std::forward<V>(value)));
}

OrderedJson Ordered(const Json& value) { return OrderedJson(value); }

// A tool with neither text still gives an empty object, so the array keeps its length and
// positions.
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

// A null list leaves `out` as it is, while a null entry becomes an empty Tool: [null, {"name":
// "a"}] gives two tools, and ToolsJson writes the first back as {}.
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
  // Assigned only after the last entry was read, so a bad entry leaves the old list in place.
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

OrderedJson ThinkingJson(const Thinking& thinking) {
  OrderedJson t = OrderedJson::object();
  if (!thinking.Type.empty()) Put(t, "type", thinking.Type);
  return t;
}

// A member as the ordered kind takes it; plain values go in as they are,
// without a JSON value in between.
const std::string& Encode(const std::string& v) { return v; }
int64_t Encode(int64_t v) { return v; }
bool Encode(bool v) { return v; }
OrderedJson Encode(const std::vector<Tool>& v) { return ToolsJson(v); }
// Dereferences without a check, as the Orchestration overload does. Members must have found the
// field non-empty first, so an optional field cannot be kAlways in its table.
OrderedJson Encode(const std::optional<Thinking>& v) { return ThinkingJson(*v); }
OrderedJson Encode(const Json& v) { return Ordered(v); }
OrderedJson Encode(const std::optional<Orchestration>& v) { return v->ToJson(); }

// The record's members in its table's order, each as its Write rule says.
template <const auto& table, typename R>
OrderedJson Members(const R& r) {
  OrderedJson j = OrderedJson::object();
  j.get_ptr<OrderedJson::object_t*>()->reserve(fields::kCount<decltype(table)>);
  fields::ForEach<table>([&](auto entry) {
    constexpr auto& field = decltype(entry)::kField;
    constexpr std::string_view key = field.key;
    const auto& v = r.*field.member;
    // For an empty value, kAlways writes the value itself, kNullIfEmpty writes null, and any other
    // rule leaves the key out.
    if constexpr (field.write == fields::Write::kAlways) {
      Put(j, key, Encode(v));
    } else if (!fields::Empty<field.shape>(v)) {
      Put(j, key, Encode(v));
    } else if constexpr (field.write == fields::Write::kNullIfEmpty) {
      Put(j, key, nullptr);
    }
  });
  return j;
}

// Only "type" is taken from the object; its other members are dropped and will not be written
// back.
template <json::Value J>
Status DecodeThinking(const J& v, std::string_view field, std::optional<Thinking>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  if (!v.is_object()) return std::unexpected(json::FieldTypeError(v, field, "object"));
  Thinking t;
  if (const J* type = json::FindMember(v, "type")) {
    if (Status s = json::DecodeField(*type, "type", t.Type); !s) return s;
  }
  out = std::move(t);
  return {};
}

// Succeeds on every path, so an orchestration value cannot make the whole record unreadable.
template <json::Value J>
Status DecodeOrchestration(const J& v, std::optional<Orchestration>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  auto o = Orchestration::FromJson(v);
  // A shape this build does not read is kept as it is, session and all.
  out = o ? std::move(*o) : Orchestration::Unchecked(OrderedJson(v));
  return {};
}

// One member into its field, as the field's type and shape say.
template <fields::Shape shape, json::Value J, typename M>
Status DecodeMember(const J& v, std::string_view key, M& out) {
  if constexpr (std::is_same_v<M, std::vector<Tool>>) {
    return DecodeTools(v, key, out);
  } else if constexpr (std::is_same_v<M, std::optional<Thinking>>) {
    return DecodeThinking(v, key, out);
  } else if constexpr (std::is_same_v<M, std::optional<Orchestration>>) {
    return DecodeOrchestration(v, out);
  } else if constexpr (std::is_same_v<M, Json>) {
    // A kObject field skips null and so keeps its default, and it refuses other kinds. A Json
    // field of another shape takes any value, null included.
    if constexpr (shape == fields::Shape::kObject) return DecodeObject(v, key, out);
    out = AnyValue(v);
    return {};
  } else {
    return json::DecodeField(v, key, out);
  }
}

// Keys are matched by json::MatchMembers; `out` is left alone on failure.
template <const auto& table, json::Value J, typename R>
Status DecodeRecord(const J& value, std::string_view what, R* out) {
  // A null in place of the whole record fails here, unlike a null member.
  if (!value.is_object()) return std::unexpected(json::UnmarshalError(value, what));
  R r;
  for (const auto& [name, member] : json::MatchMembers(value, fields::kKeys<table>)) {
    Status s;
    // Find turns the run-time name into its table entry, whose member pointer and shape must be
    // compile-time constants to pick the DecodeMember instance.
    fields::Find<table>(name, [&](auto entry) {
      constexpr auto& field = decltype(entry)::kField;
      s = DecodeMember<field.shape>(*member, field.key, r.*field.member);
    });
    if (!s) return s;
  }
  *out = std::move(r);
  return {};
}

}  // namespace

Status DecodeToolList(const Json& v, std::string_view field, std::vector<Tool>& out) {
  return DecodeTools(v, field, out);
}

OrderedJson ToJson(const Session& s) { return Members<fields::kSession>(s); }

namespace {

// Writes a record's members without building a JSON value first: start-up
// and the index encode every record, and that is most of their time.
class RecordWriter {
 public:
  // Opens the object at once, at the current end of `out`, so the caller must already have written
  // whatever precedes the record on its first line.
  RecordWriter(std::string& out, std::string_view prefix) : out_(out), inner_(std::string(prefix) + "  ") {
    out_ += '{';
  }
  // The separator goes before each key, not after each value, so the last member is left without a
  // comma.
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
  // These overloads mirror Encode above. A new field type needs one in both sets, with the same
  // result, and a branch in DecodeMember.
  void Member(std::string_view key, const std::string& v) { Text(key, v); }
  void Member(std::string_view key, int64_t v) { Int(key, v); }
  void Member(std::string_view key, bool v) { Bool(key, v); }
  void Member(std::string_view key, const std::vector<Tool>& v) { Value(key, ToolsJson(v)); }
  void Member(std::string_view key, const std::optional<Thinking>& v) { Value(key, ThinkingJson(*v)); }
  void Member(std::string_view key, const Json& v) { Value(key, v); }
  void Member(std::string_view key, const std::optional<Orchestration>& v) { Value(key, v->ToJson()); }

  // The value is encoded as if it began at column zero, then each later line is moved right by
  // inner_. With an empty prefix inner_ is two spaces, so a tool's brace inside an array goes from
  // two spaces to four and the closing bracket from none to two.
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
    // The rest after the last line feed, or the whole text when the value fits on one line.
    out_.append(text, from);
  }
  // `prefix` must be the one given to the constructor, so that the closing brace lines up. A
  // record without members stays {} on one line.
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
  fields::ForEach<fields::kSession>([&](auto entry) {
    constexpr auto& field = decltype(entry)::kField;
    constexpr std::string_view key = field.key;
    const auto& v = s.*field.member;
    // Every empty member that is not kAlways is skipped here. This agrees with Members only while
    // the session table has no kNullIfEmpty entry, for which Members would write null.
    if constexpr (field.write != fields::Write::kAlways) {
      if (fields::Empty<field.shape>(v)) return;
    }
    w.Member(key, v);
  });
  w.End(prefix);
}

std::string EncodeSessionFile(const Session& session) {
  std::string out;
  out.reserve(2048);
  AppendSessionText(out, session, "");
  out += '\n';
  return out;
}

// Replaces *out as a whole: a key missing from `value` ends up with its default, not with what
// *out held before.
Status FromJson(const OrderedJson& value, Session* out) {
  return DecodeRecord<fields::kSession>(value, "session record", out);
}

OrderedJson ToJson(const CreateSession& r) { return Members<fields::kCreateSession>(r); }

Status FromJson(const Json& value, CreateSession* out) {
  return DecodeRecord<fields::kCreateSession>(value, "session creation request", out);
}
Status FromJson(const OrderedJson& value, CreateSession* out) {
  return DecodeRecord<fields::kCreateSession>(value, "session creation request", out);
}

}  // namespace tulm::sessionstore
