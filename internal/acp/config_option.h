// The settings an agent offers for a session (a mode to choose, a switch).
#ifndef TULM_INTERNAL_ACP_CONFIG_OPTION_H_
#define TULM_INTERNAL_ACP_CONFIG_OPTION_H_

#include <optional>
#include <string>
#include <vector>

#include "internal/acp/codec.h"

namespace tulm::acp {

using SessionConfigOptionCategory = std::string;

struct SessionConfigOptionBase {
  Json meta;
  std::optional<SessionConfigOptionCategory> category;
  std::string config_id;
  std::optional<std::string> description;
  std::string name;
  NullFields null_fields;
};

// Plain record. The choices stay untyped: whatever JSON the sender put there.
// A host that builds an option puts the ToJson of SessionConfigSelectOption
// records in `options`.
struct SessionConfigSelect {
  std::string current_value;
  Json options;  // null when none
};

// Plain record.
struct SessionConfigBoolean {
  bool current_value = false;
};

struct SessionConfigSelectOption {
  Json meta;
  std::optional<std::string> description;
  std::string name;
  std::string value;
  NullFields null_fields;
};

using SessionConfigOptionVariantSelect =
    Variant2<TypeTag, "select", SessionConfigOptionBase, SessionConfigSelect>;
using SessionConfigOptionVariantBoolean =
    Variant2<TypeTag, "boolean", SessionConfigOptionBase, SessionConfigBoolean>;

struct SessionConfigOption {
  std::optional<SessionConfigOptionVariantSelect> select;
  std::optional<SessionConfigOptionVariantBoolean> boolean;
  Json other;
};

struct ConfigOptionUpdate {
  Json meta;
  std::optional<std::vector<SessionConfigOption>> config_options;  // required
  NullFields null_fields;
};

TULM_ACP_DECLARE_CODEC(SessionConfigOptionBase);
TULM_ACP_DECLARE_NULLS(SessionConfigOptionBase);
TULM_ACP_DECLARE_CODEC(SessionConfigSelect);
TULM_ACP_DECLARE_ORDERED(SessionConfigSelect);
TULM_ACP_DECLARE_CODEC(SessionConfigBoolean);
TULM_ACP_DECLARE_ORDERED(SessionConfigBoolean);
TULM_ACP_DECLARE_CODEC(SessionConfigSelectOption);
TULM_ACP_DECLARE_NULLS(SessionConfigSelectOption);
TULM_ACP_DECLARE_CODEC(SessionConfigOption);
TULM_ACP_DECLARE_CODEC(ConfigOptionUpdate);
TULM_ACP_DECLARE_NULLS(ConfigOptionUpdate);

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_CONFIG_OPTION_H_
