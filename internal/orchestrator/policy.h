// The policy every orchestration starts with, read once from the
// environment when the server starts.
#ifndef TULM_INTERNAL_ORCHESTRATOR_POLICY_H_
#define TULM_INTERNAL_ORCHESTRATOR_POLICY_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/orchestrator/service.h"

namespace tulm::orchestrator {

using EnvLookup = std::function<std::string(const std::string& name)>;

// A decimal integer of 0 or more (surrounding blanks ignored); unset or
// empty gives the default, anything else the default and one warning.
int64_t EnvOrchestratorInt(const EnvLookup& env, const std::string& name, int64_t fallback);
// A span such as 45m or 1h30m, or the bare 0; otherwise as above.
std::chrono::nanoseconds EnvOrchestratorDuration(const EnvLookup& env, const std::string& name,
                                                 std::chrono::nanoseconds fallback);

// TULM_ORCHESTRATOR_MAX_ACTOR_TURNS (20), TULM_ORCHESTRATOR_MAX_ACTIVE_RUNS
// (4) and TULM_ORCHESTRATOR_TURN_TIMEOUT (30 minutes).
PolicySnapshot DefaultPolicyFromEnv(const EnvLookup& env);

// The same snapshot for every policy id; never fails.
class DefaultPolicyResolver final : public PolicyResolver {
 public:
  explicit DefaultPolicyResolver(PolicySnapshot snapshot) : snapshot_(std::move(snapshot)) {}
  Result<PolicySnapshot> Resolve(const std::string&) override { return snapshot_; }

 private:
  const PolicySnapshot snapshot_;
};

}  // namespace tulm::orchestrator

#endif  // TULM_INTERNAL_ORCHESTRATOR_POLICY_H_
