// What an agent plans to do, and the commands it offers.
#ifndef TULM_INTERNAL_ACP_PLAN_H_
#define TULM_INTERNAL_ACP_PLAN_H_

#include <optional>
#include <string>
#include <vector>

#include "internal/acp/codec.h"

namespace tulm::acp {

// Open text values.
using PlanEntryPriority = std::string;
using PlanEntryStatus = std::string;

// One step of a plan; priority and status are plain strings, so the type itself rules out no
// value.
struct PlanEntry {
  Json meta;
  std::string content;
  PlanEntryPriority priority;
  PlanEntryStatus status;
  NullFields null_fields;
};

struct PlanItems {
  Json meta;
  std::optional<std::vector<PlanEntry>> entries;  // required: null when absent
  std::string plan_id;
  NullFields null_fields;
};

using PlanUpdateContentVariantItems = Variant<TypeTag, "items", PlanItems>;

// A union whose typed alternative sits in an optional member, so test items before reading it.
struct PlanUpdateContent {
  std::optional<PlanUpdateContentVariantItems> items;
  Json other;
};

struct PlanUpdate {
  Json meta;
  PlanUpdateContent plan;
  NullFields null_fields;
};

struct TextCommandInput {
  Json meta;
  std::string hint;
  NullFields null_fields;
};

using AvailableCommandInputVariantText = Variant<TypeTag, "text", TextCommandInput>;

// Built like PlanUpdateContent, with "text" as the tag of its one typed alternative.
struct AvailableCommandInput {
  std::optional<AvailableCommandInputVariantText> text;
  Json other;
};

struct AvailableCommand {
  Json meta;
  std::string description;
  // There are two levels to test: the command may have no input, and an input may still have no
  // typed text.
  std::optional<AvailableCommandInput> input;
  std::string name;
  NullFields null_fields;
};

struct AvailableCommandsUpdate {
  Json meta;
  // An optional although the key is required, which keeps an absent list apart from an empty one.
  std::optional<std::vector<AvailableCommand>> available_commands;  // required
  NullFields null_fields;
};

// Structs with null_fields are declared with both CODEC and NULLS, the two unions with CODEC
// alone.
TULM_ACP_DECLARE_CODEC(PlanEntry);
TULM_ACP_DECLARE_NULLS(PlanEntry);
TULM_ACP_DECLARE_CODEC(PlanItems);
TULM_ACP_DECLARE_NULLS(PlanItems);
TULM_ACP_DECLARE_CODEC(PlanUpdateContent);
TULM_ACP_DECLARE_CODEC(PlanUpdate);
TULM_ACP_DECLARE_NULLS(PlanUpdate);
TULM_ACP_DECLARE_CODEC(TextCommandInput);
TULM_ACP_DECLARE_NULLS(TextCommandInput);
TULM_ACP_DECLARE_CODEC(AvailableCommandInput);
TULM_ACP_DECLARE_CODEC(AvailableCommand);
TULM_ACP_DECLARE_NULLS(AvailableCommand);
TULM_ACP_DECLARE_CODEC(AvailableCommandsUpdate);
TULM_ACP_DECLARE_NULLS(AvailableCommandsUpdate);

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_PLAN_H_
