// One host session as the kernel executor knows it, with what the running
// turn has streamed so far: the chunks of each message and thought, the last
// known fields of each tool call and terminal, and the turn's updates.
//
// Five locks, and no operation holds two of them: `mu` (binding, activity,
// history seed), `stream_mu`, `turn_mu`, `terminals_mu`, `tools_mu`. Only the
// executor takes an inner lock while holding `mu`; nothing takes `mu` while
// holding one of the others.
#ifndef TULM_INTERNAL_EXECUTOR_KERNEL_STREAM_H_
#define TULM_INTERNAL_EXECUTOR_KERNEL_STREAM_H_

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "internal/acp/content.h"
#include "internal/acp/session_event.h"
#include "internal/acp/terminal.h"
#include "internal/acp/toolcall.h"
#include "base/mutex.h"
#include "internal/executor/mailbox.h"
#include "internal/executor/permission_tasks.h"

namespace tulm::executor::kernel {


// How a protocol-2 turn ended, or why it was ended.
struct TulmKernelTurnResult {
  std::string stop_reason;
  std::string summary;
  std::optional<Error> err;
};

// A message and a thought may share an id and still stand apart.
struct StreamedMessageKey {
  std::string kind;  // "agent_message" or "agent_thought"
  std::string id;
  auto operator<=>(const StreamedMessageKey&) const = default;
};

struct TulmKernelMessageEntry {
  std::string kind;
  std::string id;
  std::string owner_message_id;  // a thought's message; set once
  std::vector<acp::ContentBlock> content;
  Json meta;  // the `_meta` its events carry; null until there is one
  bool has_full_update = false;  // a whole message or thought came this turn
};

// One remembered terminal field: seen at all, last seen as null, its value.
template <typename T>
struct TerminalPatchField {
  bool present = false;
  bool null = false;
  T value{};
};

struct TulmKernelTerminalState {
  std::string terminal_id;
  TerminalPatchField<std::string> command;
  TerminalPatchField<std::string> cwd;
  TerminalPatchField<std::string> output;  // raw bytes
  TerminalPatchField<acp::TerminalExitStatus> exit_status;
  TerminalPatchField<Json> meta;
};

// The last known fields of one tool call.
struct RememberedTool {
  Json fields = Json::object();  // the seven tool fields and `_meta`
  // `content` holds the items of content chunks (encoded), not an update's.
  bool chunk_content = false;
};

// What patching a whole message or thought gives the event.
struct PatchedMessage {
  std::string owner_message_id;
  std::vector<acp::ContentBlock> content;
  Json meta;
  // The thought's owner was written into `meta.tulm` just now.
  bool owner_added = false;
};

struct TulmKernelSession {
  Mutex mu;
  uint64_t bound_gen GUARDED_BY(mu) = 0;  // the generation holding the session; 0: none
  std::string bound_mcp_url GUARDED_BY(mu);
  Clock::time_point last_active GUARDED_BY(mu);
  std::vector<Json> history_seed GUARDED_BY(mu);

  std::shared_ptr<TurnSlot> slot = TurnSlot::New();
  // Approval calls under way for the session's permission requests.
  PermissionTasks permissions;

  Mutex stream_mu ACQUIRED_AFTER(mu);
  std::vector<StreamedMessageKey> stream_order GUARDED_BY(stream_mu);  // by first sight
  std::map<StreamedMessageKey, TulmKernelMessageEntry> stream_entries GUARDED_BY(stream_mu);
  std::string last_thought_id GUARDED_BY(stream_mu);

  Mutex turn_mu ACQUIRED_AFTER(mu);
  std::vector<Json> turn_updates GUARDED_BY(turn_mu);  // the running turn's updates

  Mutex terminals_mu ACQUIRED_AFTER(mu);
  std::map<std::string, TulmKernelTerminalState> terminals GUARDED_BY(terminals_mu);

  Mutex tools_mu ACQUIRED_AFTER(mu);
  std::map<std::string, RememberedTool> tools GUARDED_BY(tools_mu);
  std::shared_ptr<Mailbox<TulmKernelTurnResult>> turn_done;  // only while a protocol-2 turn waits

  void RecordTurnUpdate(Json update);
  // A chunk as the end of the turn reads it: its kind and, when it is a
  // text, its message id. A chunk just like the update before it adds
  // nothing there, so a run of them keeps one entry instead of one per
  // chunk of a long answer.
  void RecordTurnChunk(std::string_view kind, const Json* message_id);
  void ResetTurnStreamState();
  // The idle unbinding: stream state and remembered tools go.
  void ResetStreamAndTools();

  void RememberMessageChunk(const std::string& message_id, const acp::ContentBlock& block,
                            const Json& meta);
  void RememberThoughtChunk(const std::string& message_id, const acp::ContentBlock& block,
                            const Json& meta);
  // A whole message or thought; `update` is the update as translated and
  // `protocol` its copy for `_meta.protocol` (BoundedProtocolOf).
  PatchedMessage PatchStreamMessage(const std::string& kind, const std::string& message_id,
                                    std::vector<acp::ContentBlock> content, bool has_content,
                                    const Json& update, Json protocol);
  void BindLastThoughtOwner(const std::string& message_id);

  void RememberToolContentChunk(const std::string& tool_call_id,
                                const acp::ToolCallContent& item);
  void RememberTool(const Json& update);
  Json MergeRememberedTool(const Json& update);
  void ForgetTool(const std::string& tool_call_id);

  void RememberTerminalChunk(const std::string& terminal_id, std::string_view base64_data);
  Json MergeRememberedTerminal(const Json& update);

  // Hands the result to a waiting protocol-2 turn; dropped when no turn
  // waits or one result is already there.
  void FinishTurn(std::string stop_reason, std::string summary, std::optional<Error> err);

 private:
  // Forgets the streamed messages and thoughts (takes stream_mu).
  void ClearStream() EXCLUDES(stream_mu);
  void RememberChunkLocked(const std::string& kind, const std::string& message_id,
                           const acp::ContentBlock& block, const Json& meta) REQUIRES(stream_mu);
  void BindLastThoughtOwnerLocked(const std::string& message_id) REQUIRES(stream_mu);
};

// The turn's messages once it has completed: each message or thought that
// came only as chunks, as a whole event for the store, and the history items
// of the turn's updates appended to the seed.
using TurnEventSink = std::function<void(acp::SessionEvent)>;
void MaterializeTurnState(const std::string& session_id, TulmKernelSession* session,
                          const TurnEventSink& emit);

}  // namespace tulm::executor::kernel

#endif  // TULM_INTERNAL_EXECUTOR_KERNEL_STREAM_H_
