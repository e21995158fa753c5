/*
 * Describes plans and available commands to the codec, one Schema per struct. Records list their
 * JSON keys with the members that hold them, while the two unions list only their typed
 * alternatives. Types nest, as AvailableCommandsUpdate does down to TextCommandInput, and the
 * schema of an inner type comes before that of the type around it.
 */
#include "internal/acp/plan.h"

#include "internal/acp/codec_impl.h"

namespace tulm::acp {

namespace codec {

template <>
struct Schema<PlanEntry> {
  static constexpr std::string_view kName = "PlanEntry";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&PlanEntry::meta), Required("content", &PlanEntry::content),
      Required("priority", &PlanEntry::priority), Required("status", &PlanEntry::status));
};

template <>
struct Schema<PlanItems> {
  static constexpr std::string_view kName = "PlanItems";
  // The string is the name in the JSON and the pointer is the C++ member, so renaming plan_id must
  // leave "planId" alone.
  static constexpr auto kFields =
      std::make_tuple(MetaField(&PlanItems::meta), Required("entries", &PlanItems::entries),
                      Required("planId", &PlanItems::plan_id));
};

template <>
struct Schema<PlanUpdateContent> {
  static constexpr std::string_view kName = "PlanUpdateContent";
  // A further kind of plan content needs its own optional member in the struct and an entry in
  // this tuple.
  static constexpr auto kMembers = std::make_tuple(&PlanUpdateContent::items);
};

template <>
struct Schema<PlanUpdate> {
  static constexpr std::string_view kName = "PlanUpdate";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&PlanUpdate::meta), Required("plan", &PlanUpdate::plan));
};

template <>
struct Schema<TextCommandInput> {
  static constexpr std::string_view kName = "TextCommandInput";
  static constexpr auto kFields = std::make_tuple(MetaField(&TextCommandInput::meta),
                                                  Required("hint", &TextCommandInput::hint));
};

template <>
struct Schema<AvailableCommandInput> {
  static constexpr std::string_view kName = "AvailableCommandInput";
  static constexpr auto kMembers = std::make_tuple(&AvailableCommandInput::text);
};

template <>
struct Schema<AvailableCommand> {
  static constexpr std::string_view kName = "AvailableCommand";
  // Only the input may be left out; description and name are marked as required.
  static constexpr auto kFields = std::make_tuple(
      MetaField(&AvailableCommand::meta), Required("description", &AvailableCommand::description),
      Optional("input", &AvailableCommand::input), Required("name", &AvailableCommand::name));
};

template <>
struct Schema<AvailableCommandsUpdate> {
  static constexpr std::string_view kName = "AvailableCommandsUpdate";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&AvailableCommandsUpdate::meta),
                      Required("availableCommands", &AvailableCommandsUpdate::available_commands));
};

}  // namespace codec

// RECORD goes with a schema that has kFields, UNION with one that has kMembers.
TULM_ACP_DEFINE_RECORD(PlanEntry)
TULM_ACP_DEFINE_RECORD(PlanItems)
TULM_ACP_DEFINE_UNION(PlanUpdateContent)
TULM_ACP_DEFINE_RECORD(PlanUpdate)
TULM_ACP_DEFINE_RECORD(TextCommandInput)
TULM_ACP_DEFINE_UNION(AvailableCommandInput)
TULM_ACP_DEFINE_RECORD(AvailableCommand)
TULM_ACP_DEFINE_RECORD(AvailableCommandsUpdate)

}  // namespace tulm::acp
