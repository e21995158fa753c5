// The orchestration record as a session record carries it. The session layer
// reads a few members; every member, named or not, is kept as read, so a
// record written back unchanged keeps its bytes.
#ifndef TULM_INTERNAL_SESSIONSTORE_ORCHESTRATION_H_
#define TULM_INTERNAL_SESSIONSTORE_ORCHESTRATION_H_

#include <cstdint>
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
  // Every member in the order read.
  const json::OrderedJson& ToJson() const { return value_; }

  int64_t SchemaVersion() const;
  std::string ID() const;
  std::string Status() const;
  uint64_t Revision() const;
  std::string Goal() const;
  OrchestrationActor Planner() const;
  std::vector<OrchestrationRun> Runs() const;
  int64_t CreatedAt() const;
  int64_t UpdatedAt() const;

  bool operator==(const Orchestration&) const = default;

 private:
  json::OrderedJson value_ = json::OrderedJson::object();
};

}  // namespace tulm::sessionstore

#endif  // TULM_INTERNAL_SESSIONSTORE_ORCHESTRATION_H_
