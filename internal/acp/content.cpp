/*
 * Ties the JSON keys of content blocks and of the messages that carry them to struct members, and
 * adds two helpers for plain text. The records for text, image, audio and resources become
 * variants of ContentBlock, which in turn is embedded in a content item, a streamed chunk or a
 * whole message. The Schema tables drive both decoding and encoding, so a key changed here changes
 * both directions.
 */
#include "internal/acp/content.h"

#include "internal/acp/codec_impl.h"

namespace tulm::acp {

namespace codec {

template <>
struct Schema<Annotations> {
  static constexpr std::string_view kName = "Annotations";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&Annotations::meta), Optional("audience", &Annotations::audience),
                      Optional("lastModified", &Annotations::last_modified),
                      Optional("priority", &Annotations::priority));
};

// There is no MetaField entry here, which is why `_meta` on an icon is treated like any unknown
// member and lost.
template <>
struct Schema<Icon> {
  static constexpr std::string_view kName = "Icon";
  static constexpr auto kFields =
      std::make_tuple(Optional("mimeType", &Icon::mime_type), Optional("sizes", &Icon::sizes),
                      Required("src", &Icon::src), Optional("theme", &Icon::theme));
};

template <>
struct Schema<TextContentData> {
  static constexpr std::string_view kName = "TextContentData";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&TextContentData::meta), Optional("annotations", &TextContentData::annotations),
      Required("text", &TextContentData::text));
};

template <>
struct Schema<ImageContent> {
  static constexpr std::string_view kName = "ImageContent";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&ImageContent::meta), Optional("annotations", &ImageContent::annotations),
      Required("data", &ImageContent::data), Required("mimeType", &ImageContent::mime_type),
      Optional("uri", &ImageContent::uri));
};

template <>
struct Schema<AudioContent> {
  static constexpr std::string_view kName = "AudioContent";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&AudioContent::meta), Optional("annotations", &AudioContent::annotations),
      Required("data", &AudioContent::data), Required("mimeType", &AudioContent::mime_type));
};

template <>
struct Schema<ResourceLink> {
  static constexpr std::string_view kName = "ResourceLink";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&ResourceLink::meta), Optional("annotations", &ResourceLink::annotations),
      Optional("description", &ResourceLink::description), Optional("icons", &ResourceLink::icons),
      Optional("mimeType", &ResourceLink::mime_type), Required("name", &ResourceLink::name),
      Optional("size", &ResourceLink::size), Optional("title", &ResourceLink::title),
      Required("uri", &ResourceLink::uri));
};

// `resource` is raw JSON, so its contents are not checked against a record.
template <>
struct Schema<EmbeddedResource> {
  static constexpr std::string_view kName = "EmbeddedResource";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&EmbeddedResource::meta), Optional("annotations", &EmbeddedResource::annotations),
      Required("resource", &EmbeddedResource::resource));
};

// Only the typed kinds are listed. A block of any other kind, such as "video", is kept whole in
// `other`.
template <>
struct Schema<ContentBlock> {
  static constexpr std::string_view kName = "ContentBlock";
  static constexpr auto kMembers =
      std::make_tuple(&ContentBlock::text, &ContentBlock::image, &ContentBlock::audio,
                      &ContentBlock::resource_link, &ContentBlock::resource);
};

template <>
struct Schema<Content> {
  static constexpr std::string_view kName = "Content";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&Content::meta), Required("content", &Content::content));
};

// The union is required, but a chunk without "content" still decodes and leaves it empty. The
// error comes only when that chunk is encoded.
template <>
struct Schema<ContentChunk> {
  static constexpr std::string_view kName = "ContentChunk";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&ContentChunk::meta), Required("content", &ContentChunk::content),
                      Required("messageId", &ContentChunk::message_id));
};

// Unlike in a chunk, `content` is an optional list here, so absent, null and empty stay distinct.
template <>
struct Schema<AgentMessage> {
  static constexpr std::string_view kName = "AgentMessage";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&AgentMessage::meta), Optional("content", &AgentMessage::content),
                      Required("messageId", &AgentMessage::message_id));
};

}  // namespace codec

TULM_ACP_DEFINE_RECORD(Annotations)
TULM_ACP_DEFINE_RECORD(Icon)
TULM_ACP_DEFINE_RECORD(TextContentData)
TULM_ACP_DEFINE_RECORD(ImageContent)
TULM_ACP_DEFINE_RECORD(AudioContent)
TULM_ACP_DEFINE_RECORD(ResourceLink)
TULM_ACP_DEFINE_RECORD(EmbeddedResource)
TULM_ACP_DEFINE_UNION(ContentBlock)
TULM_ACP_DEFINE_RECORD(Content)
TULM_ACP_DEFINE_RECORD(ContentChunk)
TULM_ACP_DEFINE_RECORD(AgentMessage)

std::string ContentBlock::TextValue() const {
  // The typed variant comes first. The fallback covers kinds that are not modelled:
  // {"type":"Text","text":"a"} lands in `other` and still yields "a".
  if (text) return text->payload.text;
  if (other.is_object()) {
    auto it = other.find("text");
    // A "text" member that is not a string is passed over, since get<std::string>() would throw on
    // it.
    if (it != other.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

ContentBlock Text(std::string text) {
  ContentBlock block;
  block.text.emplace();
  // The encoder would fill in an empty discriminator by itself; storing it lets code that reads
  // `type` in memory see "text" as well.
  block.text->type = std::string(ContentBlockVariantText::kFixed);
  block.text->payload.text = std::move(text);
  return block;
}

}  // namespace tulm::acp
