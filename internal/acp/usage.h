// How much of the context window a session fills and what it cost, and the
// session's title as the agent sees it.
#ifndef TULM_INTERNAL_ACP_USAGE_H_
#define TULM_INTERNAL_ACP_USAGE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "internal/acp/codec.h"

namespace tulm::acp {

struct Cost {
  Json meta;
  double amount = 0;
  std::string currency;
  NullFields null_fields;
};

struct UsageUpdate {
  Json meta;
  std::optional<Cost> cost;
  int64_t size = 0;  // the context window, in tokens
  int64_t used = 0;  // tokens of it in use
  NullFields null_fields;
};

struct SessionInfoUpdate {
  Json meta;
  std::optional<std::string> title;
  std::optional<std::string> updated_at;  // passed on unparsed
  NullFields null_fields;
};

TULM_ACP_DECLARE_CODEC(Cost);
TULM_ACP_DECLARE_NULLS(Cost);
TULM_ACP_DECLARE_CODEC(UsageUpdate);
TULM_ACP_DECLARE_NULLS(UsageUpdate);
TULM_ACP_DECLARE_CODEC(SessionInfoUpdate);
TULM_ACP_DECLARE_NULLS(SessionInfoUpdate);

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_USAGE_H_
