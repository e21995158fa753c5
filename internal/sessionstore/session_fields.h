// The one table of a record's members: its JSON keys, in the order the
// record is written, with the rule for leaving a member out. The writers,
// the general readers and the direct reader of `meta.json` all walk these
// tables, so a new member is added here and nowhere else.
#ifndef TULM_INTERNAL_SESSIONSTORE_SESSION_FIELDS_H_
#define TULM_INTERNAL_SESSIONSTORE_SESSION_FIELDS_H_

#include <array>
#include <cstddef>
#include <cstring>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "internal/sessionstore/session.h"

namespace tulm::sessionstore::fields {

enum class Write : unsigned char {
  kAlways,      // written as it is
  kUnlessEmpty, // left out when empty: no text, no entries, no value
  kNullIfEmpty, // written as null when empty
};

// What a json::Json member holds: any value of another layer, or an object
// whose keys are sorted when read.
enum class Shape : unsigned char { kTyped, kAny, kObject };

template <typename R, typename M>
struct Field {
  using Record = R;
  using Member = M;
  std::string_view key;
  M R::*member;
  Write write;
  Shape shape;
};

template <typename R, typename M>
constexpr Field<R, M> Always(std::string_view key, M R::*member) {
  return {key, member, Write::kAlways, Shape::kTyped};
}
template <typename R, typename M>
constexpr Field<R, M> UnlessEmpty(std::string_view key, M R::*member) {
  return {key, member, Write::kUnlessEmpty, Shape::kTyped};
}
template <typename R, typename M>
constexpr Field<R, M> NullIfEmpty(std::string_view key, M R::*member) {
  return {key, member, Write::kNullIfEmpty, Shape::kTyped};
}
// Any value, left out when null.
template <typename R>
constexpr Field<R, json::Json> AnyValue(std::string_view key, json::Json R::*member) {
  return {key, member, Write::kUnlessEmpty, Shape::kAny};
}
// An object; a value that is no object or has no members counts as empty.
template <typename R>
constexpr Field<R, json::Json> Object(std::string_view key, json::Json R::*member, Write write) {
  return {key, member, write, Shape::kObject};
}

inline constexpr auto kSession = std::make_tuple(
    Always("id", &Session::ID),
    Always("agent", &Session::Agent),
    Always("type", &Session::Type),
    Always("title", &Session::Title),
    Always("instruction", &Session::Instruction),
    Always("systemPrompt", &Session::SystemPrompt),
    Always("provider", &Session::Provider),
    Always("providerId", &Session::ProviderID),
    Always("model", &Session::Model),
    UnlessEmpty("tools", &Session::Tools),
    UnlessEmpty("skills", &Session::Skills),
    UnlessEmpty("thinking", &Session::Thinking),
    Always("workdir", &Session::Workdir),
    Always("createTime", &Session::CreateTime),
    Always("updateTime", &Session::UpdateTime),
    Always("bookmark", &Session::Bookmark),
    Always("source", &Session::Source),
    UnlessEmpty("role", &Session::Role),
    UnlessEmpty("taskKind", &Session::TaskKind),
    AnyValue("scheduledTaskId", &Session::ScheduledTaskID),
    AnyValue("workspaceId", &Session::WorkspaceID),
    Always("permissionMode", &Session::PermissionMode),
    Object("addition", &Session::Addition, Write::kUnlessEmpty),
    UnlessEmpty("orchestration", &Session::Orchestration));

inline constexpr auto kCreateSession = std::make_tuple(
    Always("id", &CreateSession::ID),
    Always("agent", &CreateSession::Agent),
    Always("title", &CreateSession::Title),
    Always("instruction", &CreateSession::Instruction),
    Always("systemPrompt", &CreateSession::SystemPrompt),
    Always("provider", &CreateSession::Provider),
    Always("providerId", &CreateSession::ProviderID),
    Always("model", &CreateSession::Model),
    NullIfEmpty("tools", &CreateSession::Tools),
    NullIfEmpty("skills", &CreateSession::Skills),
    Always("workdir", &CreateSession::Workdir),
    Always("source", &CreateSession::Source),
    Always("role", &CreateSession::Role),
    Always("taskKind", &CreateSession::TaskKind),
    AnyValue("scheduledTaskId", &CreateSession::ScheduledTaskID),
    AnyValue("workspaceId", &CreateSession::WorkspaceID),
    UnlessEmpty("permissionMode", &CreateSession::PermissionMode),
    Object("addition", &CreateSession::Addition, Write::kNullIfEmpty));

template <typename Table>
inline constexpr size_t kCount = std::tuple_size_v<std::remove_cvref_t<Table>>;

// The keys of a table, in its order.
template <const auto& table>
inline constexpr auto kKeys = std::apply(
    [](const auto&... field) { return std::array<std::string_view, sizeof...(field)>{field.key...}; }, table);

// Field I of a table as a constant of its type, so that code walking the
// table sees each key, member and rule as the compiler sees a literal:
// `constexpr auto& field = decltype(entry)::kField;`.
template <const auto& table, size_t I>
struct Entry {
  static constexpr size_t kIndex = I;
  static constexpr const auto& kField = std::get<I>(table);
};

// Calls f(Entry<table, I>{}) for every field in order.
template <const auto& table, typename F>
void ForEach(F&& f) {
  [&]<size_t... I>(std::index_sequence<I...>) {
    (f(Entry<table, I>{}), ...);
  }(std::make_index_sequence<kCount<decltype(table)>>());
}

// Calls f(Entry<table, I>{}) for the field whose key is `key`; false when
// no field has it. Lengths are compared first: most keys differ in length.
template <const auto& table, typename F>
bool Find(std::string_view key, F&& f) {
  return [&]<size_t... I>(std::index_sequence<I...>) {
    auto at = [&]<size_t J>(Entry<table, J> entry) {
      constexpr std::string_view k = std::get<J>(table).key;
      if (k.size() != key.size() || std::memcmp(k.data(), key.data(), k.size()) != 0) return false;
      f(entry);
      return true;
    };
    return (at(Entry<table, I>{}) || ...);
  }(std::make_index_sequence<kCount<decltype(table)>>());
}

// Whether a member counts as empty for the Write rule of a field of shape S.
template <Shape S, typename M>
bool Empty(const M& v) {
  if constexpr (std::is_same_v<M, json::Json>) {
    if constexpr (S == Shape::kObject) return !v.is_object() || v.empty();
    return v.is_null();
  } else if constexpr (requires { v.has_value(); }) {
    return !v.has_value();
  } else if constexpr (requires { v.empty(); }) {
    return v.empty();
  } else {
    return false;
  }
}

}  // namespace tulm::sessionstore::fields

#endif  // TULM_INTERNAL_SESSIONSTORE_SESSION_FIELDS_H_
