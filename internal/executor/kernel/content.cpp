/*
 * Turns loosely shaped JSON into content blocks and tool call content by trying acp::FromJson
 * first and falling back to weaker readings only when it refuses the value. The list readers run a
 * single-block reader on each element and drop those that give nothing. The taking variant lifts
 * the `text` string out, runs the ordinary block reader on what is left, and then puts the string
 * into the result or back into the JSON, so a large text is moved, not copied.
 */
#include "internal/executor/kernel/content.h"

#include <string>

namespace tulm::executor::kernel {

using json::Member;

namespace {

// A missing `type` and one that is not a string both give "", which the block reader then treats
// like "text".
std::string TypeOf(const Json& object) {
  auto it = object.find("type");
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

std::optional<acp::ContentBlock> TulmKernelContentBlock(const Json* value) {
  if (value == nullptr) return std::nullopt;
  if (value->is_string()) return acp::Text(value->get<std::string>());
  if (!value->is_object()) return std::nullopt;
  acp::ContentBlock block;
  if (acp::FromJson(*value, block)) return block;
  std::string type = TypeOf(*value);
  // The object was refused as a block, so only a string `text` is saved from it: {"type": "text",
  // "text": 5} gives an empty text block.
  if (type.empty() || type == "text") {
    const Json* text = Member(*value, "text");
    return acp::Text(text != nullptr && text->is_string() ? text->get<std::string>() : "");
  }
  // A fresh block, so nothing the failed read may have filled in travels with the raw value.
  acp::ContentBlock raw;
  raw.other = *value;
  return raw;
}

std::vector<acp::ContentBlock> TulmKernelContent(const Json* value) {
  std::vector<acp::ContentBlock> out;
  if (value == nullptr || value->is_null()) return out;
  if (value->is_array()) {
    out.reserve(value->size());
    for (const Json& item : *value) {
      if (auto block = TulmKernelContentBlock(&item)) out.push_back(std::move(*block));
    }
    return out;
  }
  if (auto block = TulmKernelContentBlock(value)) out.push_back(std::move(*block));
  return out;
}

namespace {

std::optional<acp::ContentBlock> TakeKernelContentBlock(Json& value) {
  if (value.is_string()) return acp::Text(std::move(value.get_ref<std::string&>()));
  // A non-object gets end(), so the next test sends it, and an object without a string `text`, to
  // the copying reader.
  auto text = value.is_object() ? value.find("text") : value.end();
  if (text == value.end() || !text->is_string()) return TulmKernelContentBlock(&value);
  // The member is then set to "" rather than left moved-from: the reader must still find a string
  // there.
  std::string taken = std::move(text->get_ref<std::string&>());
  *text = "";
  std::optional<acp::ContentBlock> block = TulmKernelContentBlock(&value);
  if (block && block->text) {
    // A text block's text is the member taken, whichever way it was read.
    block->text->payload.text = std::move(taken);
    return block;
  }
  // Any other block may hold the member itself: read again with it.
  *text = std::move(taken);
  return TulmKernelContentBlock(&value);
}

}  // namespace

std::vector<acp::ContentBlock> TakeKernelContent(Json* value) {
  std::vector<acp::ContentBlock> out;
  if (value == nullptr || value->is_null()) return out;
  if (value->is_array()) {
    out.reserve(value->size());
    for (Json& item : *value) {
      if (auto block = TakeKernelContentBlock(item)) out.push_back(std::move(*block));
    }
    return out;
  }
  if (auto block = TakeKernelContentBlock(*value)) out.push_back(std::move(*block));
  return out;
}

acp::ToolCallContent TulmKernelToolCallContent(const Json* value) {
  if (value != nullptr && value->is_object()) {
    acp::ToolCallContent content;
    if (acp::FromJson(*value, content)) return content;
    if (TypeOf(*value) == "content") {
      const Json* inner = Member(*value, "content");
      std::optional<acp::ContentBlock> block;
      if (inner != nullptr && inner->is_object()) block = TulmKernelContentBlock(inner);
      // Starts from a complete item with an empty text and swaps in the inner block only when one
      // was read, so `content` is filled either way.
      acp::ToolCallContent out = acp::TextContent("");
      if (block) out.content->payload.content = std::move(*block);
      return out;
    }
    acp::ToolCallContent raw;
    raw.other = *value;
    return raw;
  }
  if (value != nullptr && value->is_string()) return acp::TextContent(value->get<std::string>());
  return acp::TextContent("");
}

}  // namespace tulm::executor::kernel
