/*
 * Builds the starting policy from environment settings reached through the lookup passed in. Each
 * reader trims the text, takes blank as unset, and answers malformed or negative text with the
 * default and a warning, so a bad setting does not stop the caller.
 */
#include "internal/orchestrator/policy.h"

#include "base/log.h"
#include "base/strings.h"
#include "base/timeutil.h"

namespace tulm::orchestrator {

namespace {

void WarnInvalid(const std::string& name, std::string_view value, std::string fallback) {
  log::Warn("invalid orchestrator policy env value, using default",
            {{"name", name}, {"value", std::string(value)}, {"default", std::move(fallback)}});
}

}  // namespace

int64_t EnvOrchestratorInt(const EnvLookup& env, const std::string& name, int64_t fallback) {
  // Kept in a named string because the trimmed view points into it; a view of the temporary would
  // dangle.
  const std::string raw = env(name);
  std::string_view value = TrimSpace(raw);
  if (value.empty()) return fallback;
  // Digits after an optional sign; nothing else.
  std::string_view digits = value;
  // The value is not empty here, so front() is valid. A lone "+" leaves no digits and is refused,
  // while "-5" passes the digit check and is refused for being negative.
  if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
  bool decimal = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  std::optional<int64_t> parsed = decimal ? ParseInt64(value) : std::nullopt;
  if (!parsed || *parsed < 0) {
    WarnInvalid(name, value, std::to_string(fallback));
    return fallback;
  }
  return *parsed;
}

std::chrono::nanoseconds EnvOrchestratorDuration(const EnvLookup& env, const std::string& name,
                                                 std::chrono::nanoseconds fallback) {
  const std::string raw = env(name);
  std::string_view value = TrimSpace(raw);
  if (value.empty()) return fallback;
  auto parsed = ParseDuration(value);
  if (!parsed || parsed->count() < 0) {
    WarnInvalid(name, value, FormatDuration(fallback));
    return fallback;
  }
  return *parsed;
}

PolicySnapshot DefaultPolicyFromEnv(const EnvLookup& env) {
  PolicySnapshot p;
  // Zero is accepted as a real setting and means no limit for both counts.
  p.MaxActorTurns = EnvOrchestratorInt(env, "TULM_ORCHESTRATOR_MAX_ACTOR_TURNS", 20);
  p.MaxActiveRuns = EnvOrchestratorInt(env, "TULM_ORCHESTRATOR_MAX_ACTIVE_RUNS", 4);
  p.Timeout = EnvOrchestratorDuration(env, "TULM_ORCHESTRATOR_TURN_TIMEOUT", std::chrono::minutes(30)).count();
  return p;
}

}  // namespace tulm::orchestrator
