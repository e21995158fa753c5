// The orchestration record as a session record carries it. The session layer
// reads a few members; every member, named or not, is kept as read, so a
// record written back unchanged keeps its bytes.
#ifndef TULM_INTERNAL_SESSIONSTORE_ORCHESTRATION_H_
#define TULM_INTERNAL_SESSIONSTORE_ORCHESTRATION_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace tulm::sessionstore {

// A planner or worker. Only `runtimeSessionId` is checked when read; the
// other texts read as empty when they are not texts.
struct OrchestrationActor {
  std::string ID;
  std::string AgentID;
  std::string Model;
  std::string RuntimeSessionID;
};

struct OrchestrationRun {
  std::string ID;
  std::string Objective;
  std::string Status;
  OrchestrationActor Actor;
};

class Orchestration {
 public:
  // An empty record ({}).
  Orchestration() = default;

  // Keeps the object as it is after checking the types of the members this
  // layer reads: schemaVersion, id, status, revision, goal, planner, runs
  // (id, objective, status, actor) with the actors' runtimeSessionId,
  // createdAt, updatedAt.
  static Result<Orchestration> FromJson(json::OrderedJson value);
  // Keeps any value as read, even one FromJson refuses: a record this
  // build cannot read must not cost the session that holds it. Its
  // readers see empty members where the kinds do not fit.
  static Orchestration Unchecked(json::OrderedJson value);
  // Every member in the order read.
  const json::OrderedJson& ToJson() const { return value_; }
  // Whether FromJson would accept the value.
  static ::tulm::Status CheckShape(const json::OrderedJson& value);
  // The members themselves, for a change of the record; whoever stores the
  // record checks its shape again afterwards.
  json::OrderedJson& MutableJson() { return value_; }

  int64_t SchemaVersion() const;
  std::string ID() const;
  std::string Status() const;
  uint64_t Revision() const;
  std::string Goal() const;
  OrchestrationActor Planner() const;
  std::vector<OrchestrationRun> Runs() const;
  int64_t CreatedAt() const;
  int64_t UpdatedAt() const;

  // The members the store stamps; each replaces the member in its place, or
  // is added at the end.
  void SetSchemaVersion(int64_t version);
  void SetID(std::string id);
  void SetRevision(uint64_t revision);
  void SetCreatedAt(int64_t ms);
  void SetUpdatedAt(int64_t ms);

  bool operator==(const Orchestration&) const = default;

 private:
  json::OrderedJson value_ = json::OrderedJson::object();
};

// "orchestration revision conflict": a change made against a revision that
// is no longer the stored one. The orchestrator tests for it.
const Error& ErrRevisionConflict();

// Fills or changes a record in place; its error refuses the change.
using OrchestrationChange = std::function<Status(Orchestration&)>;

// The orchestrator's rules, which every stored record must keep. An unset
// function accepts everything.
struct OrchestrationValidators {
  // The record on its own.
  std::function<Status(const Orchestration&)> ValidateState;
  // One step from the stored record to the next.
  std::function<Status(const Orchestration& previous, const Orchestration& next)> ValidateTransition;
  // A new record: its own rules, then the step from an empty record to it.
  std::function<Status(const Orchestration&)> ValidateNewState;
};

}  // namespace tulm::sessionstore

#endif  // TULM_INTERNAL_SESSIONSTORE_ORCHESTRATION_H_
