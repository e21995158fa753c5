// Tool calls: one report per call keyed by its id, what a call produces (a
// content block, a file diff or a terminal reference) and the diffs.
#ifndef TULM_INTERNAL_ACP_TOOLCALL_H_
#define TULM_INTERNAL_ACP_TOOLCALL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/acp/codec.h"
#include "internal/acp/content.h"
#include "internal/acp/terminal.h"

namespace tulm::acp {

// Open text values; see IsToolCallDone for the statuses that end a call.
using ToolKind = std::string;
using ToolCallStatus = std::string;
using DiffPatchFormat = std::string;  // the host writes "git_patch"
using DiffFileType = std::string;

// Plain record.
struct DiffPatch {
  DiffPatchFormat format;
  std::string text;
};

struct DiffChangeBase {
  Json meta;
  std::optional<DiffFileType> file_type;
  std::optional<std::string> mime_type;
  NullFields null_fields;
};

// Plain record: the path of an added, deleted or modified file.
struct DiffPathChange {
  std::string path;
};

// Plain record: source and target of a move or copy.
struct DiffPathPairChange {
  std::string old_path;
  std::string path;
};

using DiffChangeVariantAdd = Variant2<OperationTag, "add", DiffChangeBase, DiffPathChange>;
using DiffChangeVariantDelete = Variant2<OperationTag, "delete", DiffChangeBase, DiffPathChange>;
using DiffChangeVariantModify = Variant2<OperationTag, "modify", DiffChangeBase, DiffPathChange>;
using DiffChangeVariantMove = Variant2<OperationTag, "move", DiffChangeBase, DiffPathPairChange>;
using DiffChangeVariantCopy = Variant2<OperationTag, "copy", DiffChangeBase, DiffPathPairChange>;

struct DiffChange {
  std::optional<DiffChangeVariantAdd> add;
  std::optional<DiffChangeVariantDelete> del;  // "delete"
  std::optional<DiffChangeVariantModify> modify;
  std::optional<DiffChangeVariantMove> move;
  std::optional<DiffChangeVariantCopy> copy;
  Json other;
};

struct DiffData {
  Json meta;
  std::optional<std::vector<DiffChange>> changes;  // required: written as null when absent
  std::optional<DiffPatch> patch;
  NullFields null_fields;
};

using ToolCallContentVariantContent = Variant<TypeTag, "content", Content>;
using ToolCallContentVariantDiff = Variant<TypeTag, "diff", DiffData>;
using ToolCallContentVariantTerminal = Variant<TypeTag, "terminal", Terminal>;

struct ToolCallContent {
  std::optional<ToolCallContentVariantContent> content;
  std::optional<ToolCallContentVariantDiff> diff;
  std::optional<ToolCallContentVariantTerminal> terminal;
  Json other;
};

struct ToolCallLocation {
  Json meta;
  std::optional<int64_t> line;
  std::string path;
  NullFields null_fields;
};

struct ToolCallUpdate {
  Json meta;
  std::optional<std::vector<ToolCallContent>> content;
  std::optional<ToolKind> kind;
  std::optional<std::vector<ToolCallLocation>> locations;
  Json raw_input;   // null: absent
  Json raw_output;  // null: absent
  std::optional<ToolCallStatus> status;
  std::optional<std::string> title;
  std::string tool_call_id;
  NullFields null_fields;
};

struct ToolCallContentChunk {
  Json meta;
  ToolCallContent content;
  std::string tool_call_id;
  NullFields null_fields;
};

TULM_ACP_DECLARE_CODEC(DiffPatch);
TULM_ACP_DECLARE_ORDERED(DiffPatch);
TULM_ACP_DECLARE_CODEC(DiffChangeBase);
TULM_ACP_DECLARE_NULLS(DiffChangeBase);
TULM_ACP_DECLARE_CODEC(DiffPathChange);
TULM_ACP_DECLARE_ORDERED(DiffPathChange);
TULM_ACP_DECLARE_CODEC(DiffPathPairChange);
TULM_ACP_DECLARE_ORDERED(DiffPathPairChange);
TULM_ACP_DECLARE_CODEC(DiffChange);
TULM_ACP_DECLARE_CODEC(DiffData);
TULM_ACP_DECLARE_NULLS(DiffData);
TULM_ACP_DECLARE_CODEC(ToolCallContent);
TULM_ACP_DECLARE_CODEC(ToolCallLocation);
TULM_ACP_DECLARE_NULLS(ToolCallLocation);
TULM_ACP_DECLARE_CODEC(ToolCallUpdate);
TULM_ACP_DECLARE_NULLS(ToolCallUpdate);
TULM_ACP_DECLARE_CODEC(ToolCallContentChunk);
TULM_ACP_DECLARE_NULLS(ToolCallContentChunk);

// Tool call content holding one text block.
ToolCallContent TextContent(std::string text);

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_TOOLCALL_H_
