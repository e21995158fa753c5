/*
 * Holds an orchestration record as one ordered JSON value and reads its members on demand. The
 * Check functions report a member of the wrong kind as an error, and FromJson runs them before it
 * stores the value. The getters work on their own: they go through lenient readers that give an
 * empty text, zero or an empty actor instead of failing, so they also work on a value stored by
 * Unchecked. Setters write straight into the value and check nothing.
 */
#include "internal/sessionstore/orchestration.h"

namespace tulm::sessionstore {

namespace {

using json::OrderedJson;

// A member holding null comes back as a pointer to that null, so callers test for null separately
// from absence.
const OrderedJson* Member(const OrderedJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  return json::FindMember(object, key);
}

std::string Text(const OrderedJson& object, std::string_view key) {
  const OrderedJson* v = Member(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

int64_t Int(const OrderedJson& object, std::string_view key) {
  const OrderedJson* v = Member(object, key);
  if (v == nullptr || !v->is_number_integer()) return 0;
  // is_number_integer is also true for unsigned values, so they are split off here. One above
  // INT64_MAX, such as 9223372036854775808, reads as 0 instead of wrapping to a negative number.
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u <= static_cast<uint64_t>(INT64_MAX) ? static_cast<int64_t>(u) : 0;
  }
  return v->get<int64_t>();
}

Status CheckText(const OrderedJson& object, std::string_view key) {
  const OrderedJson* v = Member(object, key);
  if (v == nullptr || v->is_null() || v->is_string()) return {};
  return std::unexpected(json::FieldTypeError(*v, key, "string"));
}

Status CheckInt(const OrderedJson& object, std::string_view key) {
  const OrderedJson* v = Member(object, key);
  if (v == nullptr) return {};
  // Only the status of the decoding matters; the number is dropped.
  int64_t ignored = 0;
  return json::DecodeField(*v, key, ignored);
}

Status CheckUint(const OrderedJson& object, std::string_view key) {
  const OrderedJson* v = Member(object, key);
  if (v == nullptr || v->is_null() || v->is_number_unsigned()) return {};
  // A number set from a signed type is stored as signed even when it is not negative, so 3 passes
  // in either form, while -1 and 3.0 are refused.
  if (v->is_number_integer() && v->get<int64_t>() >= 0) return {};
  return std::unexpected(json::FieldTypeError(*v, key, "uint64"));
}

// null counts as absent, as a decoder into a record would take it.
Result<const OrderedJson*> CheckObject(const OrderedJson& object, std::string_view key) {
  const OrderedJson* v = Member(object, key);
  if (v == nullptr || v->is_null()) return nullptr;
  if (!v->is_object()) return std::unexpected(json::FieldTypeError(*v, key, "object"));
  return v;
}

Status CheckActor(const OrderedJson& object, std::string_view key) {
  auto actor = CheckObject(object, key);
  if (!actor) return std::unexpected(actor.error());
  // Success with a null pointer means there is no actor to check, so this test must come before
  // the double dereference.
  if (*actor == nullptr) return {};
  return CheckText(**actor, "runtimeSessionId");
}

Status CheckRuns(const OrderedJson& object) {
  const OrderedJson* runs = Member(object, "runs");
  if (runs == nullptr || runs->is_null()) return {};
  if (!runs->is_array()) return std::unexpected(json::FieldTypeError(*runs, "runs", "array"));
  for (const OrderedJson& run : *runs) {
    // A null run is accepted here, and Runs gives it an empty entry.
    if (run.is_null()) continue;
    if (!run.is_object()) return std::unexpected(json::FieldTypeError(run, "runs", "object"));
    for (std::string_view key : {"id", "objective", "status"}) {
      if (auto s = CheckText(run, key); !s) return s;
    }
    if (auto s = CheckActor(run, "actor"); !s) return s;
  }
  return {};
}

// An absent actor and one without readable texts look the same to the caller: four empty strings.
OrchestrationActor ActorOf(const OrderedJson& object, std::string_view key) {
  const OrderedJson* v = Member(object, key);
  if (v == nullptr || !v->is_object()) return {};
  return OrchestrationActor{Text(*v, "id"), Text(*v, "agentId"), Text(*v, "model"),
                            Text(*v, "runtimeSessionId")};
}

}  // namespace

const Error& ErrRevisionConflict() {
  static const Error err("orchestration revision conflict");
  return err;
}

Status Orchestration::CheckShape(const OrderedJson& value) {
  // Must come first: Member finds nothing in a value that is not an object, so an array would
  // otherwise pass every later check as if its members were absent.
  if (!value.is_object()) return std::unexpected(json::FieldTypeError(value, "orchestration", "object"));
  for (std::string_view key : {"id", "status", "goal"}) {
    if (auto s = CheckText(value, key); !s) return s;
  }
  for (std::string_view key : {"schemaVersion", "createdAt", "updatedAt"}) {
    if (auto s = CheckInt(value, key); !s) return s;
  }
  if (auto s = CheckUint(value, "revision"); !s) return s;
  if (auto s = CheckActor(value, "planner"); !s) return s;
  return CheckRuns(value);
}

Result<Orchestration> Orchestration::FromJson(OrderedJson value) {
  // Checked before the move, so a refused value never reaches a record.
  if (auto s = CheckShape(value); !s) return std::unexpected(s.error());
  Orchestration out;
  out.value_ = std::move(value);
  return out;
}

Orchestration Orchestration::Unchecked(OrderedJson value) {
  Orchestration out;
  out.value_ = std::move(value);
  return out;
}

int64_t Orchestration::SchemaVersion() const { return Int(value_, "schemaVersion"); }
std::string Orchestration::ID() const { return Text(value_, "id"); }
std::string Orchestration::Status() const { return Text(value_, "status"); }
std::string Orchestration::Goal() const { return Text(value_, "goal"); }
int64_t Orchestration::CreatedAt() const { return Int(value_, "createdAt"); }
int64_t Orchestration::UpdatedAt() const { return Int(value_, "updatedAt"); }

// Does not use Int, which would turn a revision above INT64_MAX into 0; here the whole unsigned
// range is returned, and a negative number reads as 0.
uint64_t Orchestration::Revision() const {
  const OrderedJson* v = Member(value_, "revision");
  if (v == nullptr || !v->is_number_integer()) return 0;
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  int64_t i = v->get<int64_t>();
  return i < 0 ? 0 : static_cast<uint64_t>(i);
}

// The setters need an object or null in the value: indexing by name turns null into an object, but
// the JSON library throws on other kinds.
void Orchestration::SetSchemaVersion(int64_t version) { value_["schemaVersion"] = version; }
void Orchestration::SetID(std::string id) { value_["id"] = std::move(id); }
void Orchestration::SetRevision(uint64_t revision) { value_["revision"] = revision; }
void Orchestration::SetCreatedAt(int64_t ms) { value_["createdAt"] = ms; }
void Orchestration::SetUpdatedAt(int64_t ms) { value_["updatedAt"] = ms; }

OrchestrationActor Orchestration::Planner() const { return ActorOf(value_, "planner"); }

std::vector<OrchestrationRun> Orchestration::Runs() const {
  std::vector<OrchestrationRun> out;
  const OrderedJson* runs = Member(value_, "runs");
  if (runs == nullptr || !runs->is_array()) return out;
  for (const OrderedJson& run : *runs) {
    if (!run.is_object()) {
      // Keeps positions equal to those of the stored array: [null, {"id":"a"}] gives two runs,
      // with "a" at index 1.
      out.emplace_back();
      continue;
    }
    out.push_back(OrchestrationRun{Text(run, "id"), Text(run, "objective"), Text(run, "status"),
                                   ActorOf(run, "actor")});
  }
  return out;
}

}  // namespace tulm::sessionstore
