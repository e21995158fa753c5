/*
 * Ties the tool call and diff types to their JSON form and builds text content for a call. The
 * Schema specializations pair JSON keys with member pointers for records, or list the alternatives
 * of a union; the macros below them then define the codec functions that the header declares. That
 * order matters, because a template has to be specialized before a use that would instantiate it.
 */
#include "internal/acp/toolcall.h"

#include "internal/acp/codec_impl.h"

namespace tulm::acp {

namespace codec {

template <>
struct Schema<DiffPatch> {
  static constexpr std::string_view kName = "DiffPatch";
  static constexpr auto kFields =
      std::make_tuple(Required("format", &DiffPatch::format), Required("text", &DiffPatch::text));
};

// Shared first payload of the five change variants; its keys lie in the same flat object as
// "operation" and the path keys.
template <>
struct Schema<DiffChangeBase> {
  static constexpr std::string_view kName = "DiffChangeBase";
  static constexpr auto kFields = std::make_tuple(MetaField(&DiffChangeBase::meta),
                                                  Optional("fileType", &DiffChangeBase::file_type),
                                                  Optional("mimeType", &DiffChangeBase::mime_type));
};

template <>
struct Schema<DiffPathChange> {
  static constexpr std::string_view kName = "DiffPathChange";
  static constexpr auto kFields = std::make_tuple(Required("path", &DiffPathChange::path));
};

template <>
struct Schema<DiffPathPairChange> {
  static constexpr std::string_view kName = "DiffPathPairChange";
  static constexpr auto kFields =
      std::make_tuple(Required("oldPath", &DiffPathPairChange::old_path),
                      Required("path", &DiffPathPairChange::path));
};

// The tag "operation" picks the member. `other` is not an alternative and so is not listed. kName
// appears in errors: missing discriminator "operation" in DiffChange.
template <>
struct Schema<DiffChange> {
  static constexpr std::string_view kName = "DiffChange";
  static constexpr auto kMembers =
      std::make_tuple(&DiffChange::add, &DiffChange::del, &DiffChange::modify, &DiffChange::move,
                      &DiffChange::copy);
};

// Required does not reject a missing key: {"patch":null} decodes, and is written as
// {"changes":null,"patch":null}.
template <>
struct Schema<DiffData> {
  static constexpr std::string_view kName = "DiffData";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&DiffData::meta), Required("changes", &DiffData::changes),
                      Optional("patch", &DiffData::patch));
};

template <>
struct Schema<ToolCallContent> {
  static constexpr std::string_view kName = "ToolCallContent";
  static constexpr auto kMembers = std::make_tuple(
      &ToolCallContent::content, &ToolCallContent::diff, &ToolCallContent::terminal);
};

template <>
struct Schema<ToolCallLocation> {
  static constexpr std::string_view kName = "ToolCallLocation";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&ToolCallLocation::meta), Optional("line", &ToolCallLocation::line),
                      Required("path", &ToolCallLocation::path));
};

// Only the id is required, so an update may report just some members; an explicit null stays
// distinct from a missing key.
template <>
struct Schema<ToolCallUpdate> {
  static constexpr std::string_view kName = "ToolCallUpdate";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&ToolCallUpdate::meta), Optional("content", &ToolCallUpdate::content),
      Optional("kind", &ToolCallUpdate::kind), Optional("locations", &ToolCallUpdate::locations),
      Optional("rawInput", &ToolCallUpdate::raw_input),
      Optional("rawOutput", &ToolCallUpdate::raw_output),
      Optional("status", &ToolCallUpdate::status), Optional("title", &ToolCallUpdate::title),
      Required("toolCallId", &ToolCallUpdate::tool_call_id));
};

template <>
struct Schema<ToolCallContentChunk> {
  static constexpr std::string_view kName = "ToolCallContentChunk";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&ToolCallContentChunk::meta), Required("content", &ToolCallContentChunk::content),
      Required("toolCallId", &ToolCallContentChunk::tool_call_id));
};

}  // namespace codec

// The macro follows the shape of the type: RECORD for structs with null_fields, PLAIN for structs
// without, UNION for those with alternatives and `other`.
TULM_ACP_DEFINE_PLAIN(DiffPatch)
TULM_ACP_DEFINE_RECORD(DiffChangeBase)
TULM_ACP_DEFINE_PLAIN(DiffPathChange)
TULM_ACP_DEFINE_PLAIN(DiffPathPairChange)
TULM_ACP_DEFINE_UNION(DiffChange)
TULM_ACP_DEFINE_RECORD(DiffData)
TULM_ACP_DEFINE_UNION(ToolCallContent)
TULM_ACP_DEFINE_RECORD(ToolCallLocation)
TULM_ACP_DEFINE_RECORD(ToolCallUpdate)
TULM_ACP_DEFINE_RECORD(ToolCallContentChunk)

ToolCallContent TextContent(std::string text) {
  ToolCallContent content;
  // The optional must be engaged before the writes through -> below. It is the only alternative
  // set, as a union encodes just one.
  content.content.emplace();
  content.content->type = std::string(ToolCallContentVariantContent::kFixed);
  // The block is nested one level down: "x" gives
  // {"content":{"text":"x","type":"text"},"type":"content"}.
  content.content->payload.content = Text(std::move(text));
  return content;
}

}  // namespace tulm::acp
