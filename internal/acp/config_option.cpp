/*
 * Ties the JSON keys of a session's settings to the struct members that hold them. Each Schema
 * lists its keys as Required or Optional with a pointer to the member, and the macros at the end
 * turn these tables into codecs, so a table has to stand before its macro. An option is one JSON
 * object in memory split into a shared base and a select or boolean payload, told apart by "type".
 */
#include "internal/acp/config_option.h"

#include "internal/acp/codec_impl.h"

namespace tulm::acp {

namespace codec {

// Entries follow key order with `_meta` first, the same order in which members are written.
template <>
struct Schema<SessionConfigOptionBase> {
  static constexpr std::string_view kName = "SessionConfigOptionBase";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&SessionConfigOptionBase::meta),
                      Optional("category", &SessionConfigOptionBase::category),
                      Required("configId", &SessionConfigOptionBase::config_id),
                      Optional("description", &SessionConfigOptionBase::description),
                      Required("name", &SessionConfigOptionBase::name));
};

// The payload has no `_meta` and no null marks of its own; the base it is merged with carries
// both.
template <>
struct Schema<SessionConfigSelect> {
  static constexpr std::string_view kName = "SessionConfigSelect";
  static constexpr auto kFields =
      std::make_tuple(Required("currentValue", &SessionConfigSelect::current_value),
                      Required("options", &SessionConfigSelect::options));
};

template <>
struct Schema<SessionConfigBoolean> {
  static constexpr std::string_view kName = "SessionConfigBoolean";
  static constexpr auto kFields =
      std::make_tuple(Required("currentValue", &SessionConfigBoolean::current_value));
};

template <>
struct Schema<SessionConfigSelectOption> {
  static constexpr std::string_view kName = "SessionConfigSelectOption";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&SessionConfigSelectOption::meta),
                      Optional("description", &SessionConfigSelectOption::description),
                      Required("name", &SessionConfigSelectOption::name),
                      Required("value", &SessionConfigSelectOption::value));
};

// A union lists variants instead of keys. `other` is left out because it holds raw JSON, not a
// variant.
template <>
struct Schema<SessionConfigOption> {
  static constexpr std::string_view kName = "SessionConfigOption";
  static constexpr auto kMembers =
      std::make_tuple(&SessionConfigOption::select, &SessionConfigOption::boolean);
};

template <>
struct Schema<ConfigOptionUpdate> {
  static constexpr std::string_view kName = "ConfigOptionUpdate";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&ConfigOptionUpdate::meta),
                      Required("configOptions", &ConfigOptionUpdate::config_options));
};

}  // namespace codec

// RECORD goes with structs that have `null_fields`, PLAIN with the two payloads that lack it.
TULM_ACP_DEFINE_RECORD(SessionConfigOptionBase)
TULM_ACP_DEFINE_PLAIN(SessionConfigSelect)
TULM_ACP_DEFINE_PLAIN(SessionConfigBoolean)
TULM_ACP_DEFINE_RECORD(SessionConfigSelectOption)
TULM_ACP_DEFINE_UNION(SessionConfigOption)
TULM_ACP_DEFINE_RECORD(ConfigOptionUpdate)

}  // namespace tulm::acp
