// Lenient readers of what the kernel sends as content and as update
// payloads: the three content decoders never fail (what they cannot type is
// kept raw, reduced to an empty text or left out), and DecodeACPBody reads a
// whole update as one typed payload record.
#ifndef TULM_INTERNAL_EXECUTOR_KERNEL_CONTENT_H_
#define TULM_INTERNAL_EXECUTOR_KERNEL_CONTENT_H_

#include <optional>
#include <vector>

#include "base/error.h"
#include "internal/acp/content.h"
#include "internal/acp/toolcall.h"
#include "internal/acp/update.h"

namespace tulm::executor::kernel {


// A text, or an object read as a block (an unknown `type` kept raw, a bad
// text block reduced to its `text`); nothing for any other value. `value`
// may be null: no value.
std::optional<acp::ContentBlock> TulmKernelContentBlock(const Json* value);
// A list element by element (elements that give no block are skipped); one
// block for a single value; none for null or no value.
std::vector<acp::ContentBlock> TulmKernelContent(const Json* value);
// The same blocks, with the texts of text blocks taken out of `value`
// rather than copied (they are left empty there): for content of megabytes
// that the caller needs no more.
std::vector<acp::ContentBlock> TakeKernelContent(Json* value);
// Always one item: an object read as tool call content, a text as a text
// item, anything else as an empty text item.
acp::ToolCallContent TulmKernelToolCallContent(const Json* value);

// The update object read as the payload record T: members T does not know
// (such as `sessionUpdate`) are ignored, explicit nulls recorded.
template <typename T>
Result<T> DecodeACPBody(const Json& update) {
  T record{};
  if (Status st = acp::FromJson(update, record); !st) return std::unexpected(st.error());
  return record;
}

}  // namespace tulm::executor::kernel

#endif  // TULM_INTERNAL_EXECUTOR_KERNEL_CONTENT_H_
