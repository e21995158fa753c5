// Readers that answer what the session layer and the executors ask of any
// event, typed or untyped: its update kind, whether it is a streaming chunk,
// its `_meta`, the agent's sequence number and plain text. None of them fails:
// an input of an unexpected form gives the empty answer. Objects handed back
// point into the params they came from unless stated otherwise.
#ifndef TULM_INTERNAL_ACP_READERS_H_
#define TULM_INTERNAL_ACP_READERS_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "internal/acp/content.h"
#include "internal/acp/params.h"
#include "internal/acp/toolcall.h"

namespace tulm::acp {

// A text (or a number's decimal text) parsed as a base-10 int64; an integer
// as is; a double truncated toward zero; 0 for anything else or a failed parse.
int64_t ParseSeq(const Json& value);

// The update object of a "session/update" params and the sequence number the
// agent put at `_meta.tulm.seq` of the update (0 when absent).
class UpdateAndSeqResult {
 public:
  UpdateAndSeqResult() = default;
  UpdateAndSeqResult(const Json* borrowed, int64_t seq) : update_(borrowed), seq_(seq) {}
  UpdateAndSeqResult(Json owned, int64_t seq) : update_(std::move(owned)), seq_(seq) {}

  // The update object: inside untyped params, or a new object encoded from a
  // typed update. Null when none was found.
  const Json* update() const {
    if (auto* owned = std::get_if<Json>(&update_)) return owned;
    return std::get<const Json*>(update_);
  }
  int64_t seq() const { return seq_; }
  bool found() const { return update() != nullptr; }

 private:
  std::variant<const Json*, Json> update_ = static_cast<const Json*>(nullptr);
  int64_t seq_ = 0;
};

UpdateAndSeqResult UpdateAndSeq(const Json& params);
UpdateAndSeqResult UpdateAndSeq(const Params& params);

// The `update` object member of untyped params, or null.
const Json* UpdateOf(const Json& params);

// The update kind for "session/update", else the method itself.
std::string Kind(std::string_view method, const Json& params);
std::string Kind(std::string_view method, const Params& params);

// For "session/update" the update's `_meta`; for other methods the params'
// own `_meta`. Null when there is none or it is not an object.
const Json* MetaOf(std::string_view method, const Json& params);
const Json* MetaOf(std::string_view method, const Params& params);

// True for the streaming kinds, which are republished and never stored.
bool IsChunkMessage(std::string_view method, const Json& params);
bool IsChunkMessage(std::string_view method, const Params& params);

// One element of a mixed list for ContentText: texts add nothing.
using ContentValue = std::variant<std::string, Json, ContentBlock, const ContentBlock*>;

// A text itself; an object's `text` string; a block's TextValue; the texts of
// a list joined without separator.
std::string ContentText(const Json& value);
std::string ContentText(const ContentBlock& block);
std::string ContentText(const ContentBlock* block);
std::string ContentText(std::span<const ContentBlock> blocks);
std::string ContentText(std::span<const ContentValue> values);

// True for "completed", "failed" and "cancelled".
bool IsToolCallDone(std::string_view status);

// Tool call content for one changed file: operation "add", "delete", "move"
// or "copy" (exact texts), anything else a modification; old_path serves a
// move or copy; a non-empty patch is attached as a "git_patch".
ToolCallContent Diff(std::string path, std::string old_path, std::string_view operation,
                     std::optional<std::string_view> patch);

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_READERS_H_
