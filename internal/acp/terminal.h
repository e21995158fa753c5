// Terminals that tool calls run commands in: the reference a tool call lists,
// a terminal's state, and one piece of new output.
#ifndef TULM_INTERNAL_ACP_TERMINAL_H_
#define TULM_INTERNAL_ACP_TERMINAL_H_

#include <cstdint>
#include <optional>
#include <string>

#include "internal/acp/codec.h"

namespace tulm::acp {

struct Terminal {
  Json meta;
  std::string terminal_id;
  NullFields null_fields;
};

struct TerminalOutput {
  Json meta;
  std::string data;  // standard base64; not checked here
  NullFields null_fields;
};

struct TerminalExitStatus {
  Json meta;
  std::optional<int64_t> exit_code;
  std::optional<std::string> signal;
  NullFields null_fields;
};

// An absent key keeps what a reader remembers of the terminal; an explicit
// null clears it, which is why every optional field is null-tracked.
struct TerminalUpdate {
  Json meta;
  std::optional<std::string> command;
  std::optional<std::string> cwd;
  std::optional<TerminalExitStatus> exit_status;
  std::optional<TerminalOutput> output;
  std::string terminal_id;
  NullFields null_fields;
};

struct TerminalOutputChunk {
  Json meta;
  std::string data;  // standard base64
  std::string terminal_id;
  NullFields null_fields;
};

TULM_ACP_DECLARE_CODEC(Terminal);
TULM_ACP_DECLARE_NULLS(Terminal);
TULM_ACP_DECLARE_CODEC(TerminalOutput);
TULM_ACP_DECLARE_NULLS(TerminalOutput);
TULM_ACP_DECLARE_CODEC(TerminalExitStatus);
TULM_ACP_DECLARE_NULLS(TerminalExitStatus);
TULM_ACP_DECLARE_CODEC(TerminalUpdate);
TULM_ACP_DECLARE_NULLS(TerminalUpdate);
TULM_ACP_DECLARE_CODEC(TerminalOutputChunk);
TULM_ACP_DECLARE_NULLS(TerminalOutputChunk);

}  // namespace tulm::acp

#endif  // TULM_INTERNAL_ACP_TERMINAL_H_
