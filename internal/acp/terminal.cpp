/*
 * Ties the terminal records to their JSON keys, so that the macros at the end can define the
 * codecs terminal.h declares. TerminalUpdate nests TerminalExitStatus and TerminalOutput, which
 * are thus encoded through their own schemas, while TerminalOutputChunk stands alone.
 */
#include "internal/acp/terminal.h"

#include "internal/acp/codec_impl.h"

namespace tulm::acp {

namespace codec {

template <>
struct Schema<Terminal> {
  static constexpr std::string_view kName = "Terminal";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&Terminal::meta), Required("terminalId", &Terminal::terminal_id));
};

template <>
struct Schema<TerminalOutput> {
  static constexpr std::string_view kName = "TerminalOutput";
  static constexpr auto kFields =
      std::make_tuple(MetaField(&TerminalOutput::meta), Required("data", &TerminalOutput::data));
};

// Both keys are optional, so an exit status with neither a code nor a signal is still valid.
template <>
struct Schema<TerminalExitStatus> {
  static constexpr std::string_view kName = "TerminalExitStatus";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&TerminalExitStatus::meta), Optional("exitCode", &TerminalExitStatus::exit_code),
      Optional("signal", &TerminalExitStatus::signal));
};

// Only the terminal's id is required; an update may carry just the keys that changed.
template <>
struct Schema<TerminalUpdate> {
  static constexpr std::string_view kName = "TerminalUpdate";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&TerminalUpdate::meta), Optional("command", &TerminalUpdate::command),
      Optional("cwd", &TerminalUpdate::cwd), Optional("exitStatus", &TerminalUpdate::exit_status),
      Optional("output", &TerminalUpdate::output),
      Required("terminalId", &TerminalUpdate::terminal_id));
};

// Here `data` sits directly beside `terminalId`, whereas TerminalUpdate has it one level down,
// inside `output`.
template <>
struct Schema<TerminalOutputChunk> {
  static constexpr std::string_view kName = "TerminalOutputChunk";
  static constexpr auto kFields = std::make_tuple(
      MetaField(&TerminalOutputChunk::meta), Required("data", &TerminalOutputChunk::data),
      Required("terminalId", &TerminalOutputChunk::terminal_id));
};

}  // namespace codec

TULM_ACP_DEFINE_RECORD(Terminal)
TULM_ACP_DEFINE_RECORD(TerminalOutput)
TULM_ACP_DEFINE_RECORD(TerminalExitStatus)
TULM_ACP_DEFINE_RECORD(TerminalUpdate)
TULM_ACP_DEFINE_RECORD(TerminalOutputChunk)

}  // namespace tulm::acp
