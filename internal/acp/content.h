// Content blocks: the unit of everything a user or an agent says, and the
// carriers that other messages embed (a content item, a streamed chunk, a
// whole message or thought).
#ifndef TULM_INTERNAL_ACP_CONTENT_H_
#define TULM_INTERNAL_ACP_CONTENT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/acp/codec.h"

namespace tulm::acp {

// Open text values: any text is kept and written back.
using Role = std::string;
using IconTheme = std::string;

struct Annotations {
  Json meta;
  std::optional<std::vector<Role>> audience;
  std::optional<std::string> last_modified;
  std::optional<double> priority;
  NullFields null_fields;
};

// The one record without `_meta`: a `_meta` member on an icon is dropped.
struct Icon {
  std::optional<std::string> mime_type;
  std::optional<std::vector<std::string>> sizes;
  std::string src;
  std::optional<IconTheme> theme;
  NullFields null_fields;
};

struct TextContentData {
  Json meta;
  std::optional<Annotations> annotations;
  std::string text;
  NullFields null_fields;
};

struct ImageContent {
  Json meta;
  std::optional<Annotations> annotations;
  std::string data;  // as the agent sent it (base64), passed on unchanged
  std::string mime_type;
  std::optional<std::string> uri;
  NullFields null_fields;
};

struct AudioContent {
  Json meta;
  std::optional<Annotations> annotations;
  std::string data;
  std::string mime_type;
  NullFields null_fields;
};

struct ResourceLink {
  Json meta;
  std::optional<Annotations> annotations;
  std::optional<std::string> description;
  std::optional<std::vector<Icon>> icons;
  std::optional<std::string> mime_type;
  std::string name;
  std::optional<int64_t> size;
  std::optional<std::string> title;
  std::string uri;
  NullFields null_fields;
};

struct EmbeddedResource {
  Json meta;
  std::optional<Annotations> annotations;
  Json resource;  // the contents as read; written as null when absent
  NullFields null_fields;
};

using ContentBlockVariantText = Variant<TypeTag, "text", TextContentData>;
using ContentBlockVariantImage = Variant<TypeTag, "image", ImageContent>;
using ContentBlockVariantAudio = Variant<TypeTag, "audio", AudioContent>;
using ContentBlockVariantResourceLink = Variant<TypeTag, "resource_link", ResourceLink>;
using ContentBlockVariantResource = Variant<TypeTag, "resource", EmbeddedResource>;

struct ContentBlock {
  std::optional<ContentBlockVariantText> text;
  std::optional<ContentBlockVariantImage> image;
  std::optional<ContentBlockVariantAudio> audio;
  std::optional<ContentBlockVariantResourceLink> resource_link;
  std::optional<ContentBlockVariantResource> resource;
  Json other;  // null, or the whole object of another kind

  // The text of a text block, else the `text` string of an `other` object,
  // else empty.
  std::string TextValue() const;
};

// One block as an item of tool call content.
struct Content {
  Json meta;
  ContentBlock content;
  NullFields null_fields;
};

// One streamed piece of a message or thought.
struct ContentChunk {
  Json meta;
  ContentBlock content;
  std::string message_id;
  NullFields null_fields;
};

// A whole message or thought.
struct AgentMessage {
  Json meta;
  std::optional<std::vector<ContentBlock>> content;
  std::string message_id;
  NullFields null_fields;
};
using AgentThought = AgentMessage;

TULM_ACP_DECLARE_CODEC(Annotations);
TULM_ACP_DECLARE_NULLS(Annotations);
TULM_ACP_DECLARE_CODEC(Icon);
TULM_ACP_DECLARE_NULLS(Icon);
TULM_ACP_DECLARE_CODEC(TextContentData);
TULM_ACP_DECLARE_NULLS(TextContentData);
TULM_ACP_DECLARE_CODEC(ImageContent);
TULM_ACP_DECLARE_NULLS(ImageContent);
TULM_ACP_DECLARE_CODEC(AudioContent);
TULM_ACP_DECLARE_NULLS(AudioContent);
TULM_ACP_DECLARE_CODEC(ResourceLink);
TULM_ACP_DECLARE_NULLS(ResourceLink);
TULM_ACP_DECLARE_CODEC(EmbeddedResource);
TULM_ACP_DECLARE_NULLS(EmbeddedResource);
TULM_ACP_DECLARE_CODEC(ContentBlock);
TULM_ACP_DECLARE_CODEC(Content);
TULM_ACP_DECLARE_NULLS(Content);
TULM_ACP_DECLARE_CODEC(ContentChunk);
TULM_ACP_DECLARE_NULLS(ContentChunk);
TULM_ACP_DECLARE_CODEC(AgentMessage);
TULM_ACP_DECLARE_NULLS(AgentMessage);

// A text block holding text and nothing else.
ContentBlock Text(std::string text);

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_CONTENT_H_
