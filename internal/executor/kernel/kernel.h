// The executor of kind "tulm": runs the agent kernel as a child process and
// drives it over ACP (JSON-RPC 2.0, one message per line). One instance
// serves every session of one agent through at most one kernel process at a
// time; processes are numbered by generation, and a session is restored into
// a newer process at the start of its next turn.
//
// Lock order: start_mu_, then mu_, then a session's mu, then the session's
// inner locks (turn_mu, tools_mu). mu_ is never held across a call to the
// kernel or a callback.
#ifndef TULM_INTERNAL_EXECUTOR_KERNEL_KERNEL_H_
#define TULM_INTERNAL_EXECUTOR_KERNEL_KERNEL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "base/thread_set.h"
#include "internal/executor/codex_rpc.h"
#include "internal/executor/executor.h"
#include "internal/executor/kernel/child.h"
#include "internal/executor/kernel/params.h"
#include "internal/executor/kernel/stream.h"
#include "internal/executor/mailbox.h"
#include "internal/executor/request_tasks.h"

namespace tulm::executor::kernel {

inline constexpr std::chrono::seconds kTulmKernelBarrierTimeout{2};
inline constexpr std::chrono::seconds kTulmKernelCancelGrace{2};
// How long Close lets the kernel end by itself after its input ended.
inline constexpr std::chrono::seconds kTulmKernelCloseGrace{2};
inline constexpr std::chrono::seconds kTulmKernelInitTimeout{30};
inline constexpr std::chrono::seconds kTulmKernelSweepInterval{300};
inline constexpr std::chrono::minutes kTulmKernelIdleUnbind{30};
inline constexpr std::chrono::hours kTulmKernelIdleForget{24};
// Kernel requests answered on tasks of their own at one time; beyond it the
// message loop answers them itself, holding the kernel back.
inline constexpr int kTulmKernelRequestTasks = 64;

// What the executor reports: one session event (no metadata).
struct TulmKernelEvent {
  std::string session_id;
  std::shared_ptr<acp::SessionEvent> session_event;
  Json metadata;
};
using TulmKernelEventFunc = std::function<void(TulmKernelEvent)>;

// What a test can replace: the clock of the idle sweep and the way a kernel
// starts.
struct TulmKernelHooks {
  std::function<Clock::time_point()> now;  // empty: Clock::now
  KernelLauncher launcher;                 // empty: a real child process
};

class TulmKernel : public Executor {
 public:
  TulmKernel(std::string command, std::vector<std::string> args, std::string runtime_dir,
             TulmKernelEventFunc on_event, ApproveFunc approve, TulmKernelHooks hooks = {});
  ~TulmKernel() override;
  TulmKernel(const TulmKernel&) = delete;
  TulmKernel& operator=(const TulmKernel&) = delete;

  Status NewSession(const ContextPtr& ctx, const NewSessionRequest& request) override;
  Status ResumeSession(const ContextPtr& ctx, const ResumeSessionRequest& request) override;
  Status Prompt(const ContextPtr& ctx, const PromptRequest& request, PromptResult* result) override;
  Status Cancel(const ContextPtr& ctx, const std::string& session_id) override;
  Status CloseSession(const ContextPtr& ctx, const std::string& session_id) override;
  // Final: closes the kernel's input, gives it kTulmKernelCloseGrace to end
  // (and end what it started), then kills its group; ends every waiting
  // turn and stops the sweeper.
  Status Close() override;

  // For tests only: single steps of the executor's own work, so that tests
  // can drive and observe them one at a time. Nothing outside the executor
  // and its tests calls them.

  // The running kernel, started and initialised first when none runs.
  struct Started {
    std::shared_ptr<CodexRPC> rpc;
    uint64_t generation = 0;
    int protocol = 0;
  };
  Result<Started> EnsureStarted(const ContextPtr& ctx);
  // A JSON-RPC 2.0 request of the executor's own, and its answer.
  Status CallRPC(const ContextPtr& ctx, const std::shared_ptr<CodexRPC>& peer,
                 std::string_view method, Json params, Json* result);
  // The update barrier: every message the kernel sent before it has been
  // handled by the message loop, or "flush updates barrier timed out".
  Status FlushUpdates(const std::shared_ptr<CodexRPC>& peer);
  // Ends generation `generation` (0: whatever runs) of peer `peer` (null:
  // any); a stale call does nothing and returns false.
  bool KillGeneration(const std::shared_ptr<CodexRPC>& peer, uint64_t generation, Error cause);
  void SweepIdleSessionsOnce();
  std::shared_ptr<TulmKernelSession> GetOrCreateSession(const std::string& session_id);
  std::shared_ptr<TulmKernelSession> FindSession(const std::string& session_id) const;
  // Takes in the params of one "session/update" notification.
  void HandleSessionUpdate(Json params);
  uint64_t Generation() const;
  // The running kernel's process id, 0 when none runs.
  int KernelPid() const;

 private:
  // The JSON-RPC 2.0 forms of the executor's other messages.
  Status NotifyRPC(const std::shared_ptr<CodexRPC>& peer, std::string_view method, Json params);
  // {"id", "jsonrpc": "2.0", "method", "params"}.
  static Json RequestMessage(uint64_t id, std::string_view method, Json params);
  Status RespondRPC(const std::shared_ptr<CodexRPC>& peer, std::string_view id, Json result);
  Status RespondRPCError(const std::shared_ptr<CodexRPC>& peer, std::string_view id, int64_t code,
                         std::string_view message);

  Clock::time_point Now() const { return hooks_.now ? hooks_.now() : Clock::now(); }
  Result<std::string> KernelProgram();
  // KillGeneration; `graceful` first closes the kernel's input and waits
  // for it to end before the kill.
  bool EndGeneration(const std::shared_ptr<CodexRPC>& peer, uint64_t generation, Error cause,
                     bool graceful);
  Result<int> Initialize(const ContextPtr& ctx, const std::shared_ptr<CodexRPC>& peer);
  void Dispatch(std::shared_ptr<KernelProcess> process, std::shared_ptr<CodexRPC> peer,
                uint64_t generation, ContextPtr generation_ctx);
  void MessageLoop(const std::shared_ptr<CodexRPC>& peer, uint64_t generation,
                   const ContextPtr& generation_ctx);
  // A notification of the kernel, on the message loop or inline on the
  // peer's reading thread; never throws.
  void HandleNotification(CodexRPCEnvelope& env);
  void SweepLoop();

  Status RestoreSessionRPC(const ContextPtr& ctx, const Started& started,
                           const std::vector<Json>& history_seed,
                           const TulmKernelSessionParams& params);
  Status BindSession(const ContextPtr& ctx, const Started& started, TulmKernelSession& session,
                     const PromptRequest& request);
  void Bind(TulmKernelSession& session, uint64_t generation, const std::string& mcp_url);
  Status PromptV1(const ContextPtr& ctx, const Started& started, const std::string& session_id,
                  const std::shared_ptr<TulmKernelSession>& session, Json params,
                  PromptResult* result);
  Status PromptV2(const ContextPtr& ctx, const Started& started, const std::string& session_id,
                  const std::shared_ptr<TulmKernelSession>& session, Json params,
                  PromptResult* result);
  // The barrier at the end of a turn; when it fails the generation ends.
  Status EndTurnBarrier(const Started& started, TulmKernelSession& session);
  void Emit(const std::string& session_id, acp::SessionEvent event);

  std::optional<acp::SessionEvent> SessionEvent(const std::string& session_id, Json update);
  void MaterializeTurnState(const std::string& session_id, TulmKernelSession& session);
  // A compaction notice; `params_bytes` is the length of its params' text.
  void HandleHistoryEvent(const std::string& method, const Json& params, size_t params_bytes);
  // Asks Approve on a task of its own on behalf of the kernel;
  // `generation_ctx` ends with the kernel process, and with it the question.
  void StartPermissionRequest(const std::shared_ptr<CodexRPC>& peer,
                              const ContextPtr& generation_ctx, const std::string& id,
                              const std::string& method, const Json& params);
  void HandleElicitationCreate(const std::shared_ptr<CodexRPC>& peer, const std::string& id,
                               const std::string& method, const Json& params);

  const std::string command_;
  const std::string runtime_dir_;
  const std::vector<std::string> args_;
  const TulmKernelEventFunc on_event_;
  const ApproveFunc approve_;
  const TulmKernelHooks hooks_;

  std::mutex start_mu_;
  mutable std::mutex mu_;
  std::shared_ptr<KernelProcess> cmd_;
  std::shared_ptr<CodexRPC> rpc_;
  CancelFunc generation_cancel_;  // ends the running generation's questions
  uint64_t generation_ = 0;
  bool closing_ = false;
  int protocol_version_ = 0;
  std::map<std::string, std::shared_ptr<TulmKernelSession>> sessions_;

  // A kernel request's handler runs on a task of its own, or on the calling
  // message loop once kTulmKernelRequestTasks of them are running.
  RequestTasks request_tasks_{kTulmKernelRequestTasks};
  std::mutex sweep_mu_;
  std::condition_variable sweep_cv_;
  bool stop_sweep_ = false;

  // Readable once the instance goes: readers of pipes that an escaped
  // grandchild still holds open stop then.
  int stop_fds_[2] = {-1, -1};
  ThreadSet threads_;
};

}  // namespace tulm::executor::kernel

#endif  // TULM_INTERNAL_EXECUTOR_KERNEL_KERNEL_H_
