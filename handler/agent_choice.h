// Which provider and model an agent's session or turn runs on.
#ifndef TULM_HANDLER_AGENT_CHOICE_H_
#define TULM_HANDLER_AGENT_CHOICE_H_

#include <string_view>

#include "base/error.h"
#include "internal/agent/profile.h"
#include "internal/gateway/config.h"
#include "internal/gateway/route.h"

namespace tulm::handler {

// The requested model, else the session's, else the profile's (each
// trimmed; empty and exactly "auto" pass to the next), routed with the
// profile's provider.
Result<gateway::Route> ResolveProfileModel(const gateway::Config& config, std::string_view session_model,
                                           std::string_view requested_model, const agent::Profile& profile);

}  // namespace tulm::handler

#endif  // TULM_HANDLER_AGENT_CHOICE_H_
