/*
 * Ties each JSON key of the cost, usage and session-info records to the struct member that holds
 * it, one Schema per record, with a record macro for each type after them.
 */
#include "internal/acp/usage.h"

#include "internal/acp/codec_impl.h"

namespace tulm::acp {

namespace codec {

template <>
struct Schema<Cost> {
  static constexpr std::string_view kName = "Cost";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&Cost::meta), Required("amount", &Cost::amount),
                      Required("currency", &Cost::currency));
};

template <>
struct Schema<UsageUpdate> {
  static constexpr std::string_view kName = "UsageUpdate";
  // Only cost is Optional, matching its std::optional member. size and used are plain integers
  // that start at 0, so the struct alone could not tell a missing one from 0.
  static constexpr auto kFields =
      std::make_tuple(MetaField(&UsageUpdate::meta), Optional("cost", &UsageUpdate::cost),
                      Required("size", &UsageUpdate::size), Required("used", &UsageUpdate::used));
};

template <>
struct Schema<SessionInfoUpdate> {
  static constexpr std::string_view kName = "SessionInfoUpdate";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&SessionInfoUpdate::meta), Optional("title", &SessionInfoUpdate::title),
      Optional("updatedAt", &SessionInfoUpdate::updated_at));
};

}  // namespace codec

TULM_ACP_DEFINE_RECORD(Cost)
TULM_ACP_DEFINE_RECORD(UsageUpdate)
TULM_ACP_DEFINE_RECORD(SessionInfoUpdate)

}  // namespace tulm::acp
