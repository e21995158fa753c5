// Provider sets for the gateway's request tests and the local API's endpoint
// tests.
#ifndef TULM_INTERNAL_GATEWAY_TESTING_H_
#define TULM_INTERNAL_GATEWAY_TESTING_H_

#include <string>

#include "internal/gateway/config.h"

namespace tulm::gateway::testing {

// "p1" (chat and Responses; models "m1" and "m2", the latter with an output
// limit of 4096; default "m1"; an extra header) and "mo", the same offering
// Anthropic messages only. "p1" is the default provider.
inline Config TwoProviders(const std::string& base_url) {
  Config c;
  Provider p1;
  p1.base_url = base_url;
  p1.kind = "openai-compatible";
  p1.capabilities = {.chat = true, .responses = true};
  p1.extra_headers = {{"X-Extra", "1"}};
  for (const char* id : {"m1", "m2"}) {
    Model m;
    m.id = id;
    m.name = id;
    m.modalities = {.input = {"text"}, .output = {"text"}};
    m.limit.output = m.id == "m2" ? 4096 : 0;
    p1.models.push_back(m);
  }
  p1.model = "m1";
  Provider messages_only = p1;
  messages_only.capabilities = {.messages = true};
  c.providers = {{"p1", p1}, {"mo", messages_only}};
  c.default_provider = "p1";
  return c;
}

}  // namespace tulm::gateway::testing

#endif  // TULM_INTERNAL_GATEWAY_TESTING_H_
