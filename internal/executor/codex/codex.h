// The executor of kind "codex": runs the sessions of an agent on the Codex
// command-line agent, one long-lived `codex app-server` child per instance,
// spoken to in line JSON-RPC without a "jsonrpc" member. A host session is a
// Codex thread; each Prompt runs one Codex turn on it. The child's only
// model provider is the host's gateway, its models those of a catalog file
// written from the gateway's model list.
//
// Lock order: start_mu_, then mu_. mu_ is never held while writing to the
// child, while waiting, or while calling back.
#ifndef TULM_INTERNAL_EXECUTOR_CODEX_CODEX_H_
#define TULM_INTERNAL_EXECUTOR_CODEX_CODEX_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/thread_set.h"
#include "internal/executor/codex/translate.h"
#include "internal/executor/codex_rpc.h"
#include "internal/executor/executor.h"
#include "internal/executor/request_tasks.h"

namespace tulm::executor::codex {

// The child's environment variable that carries the gateway token; Codex
// reads it for its provider and never shows it to the commands it runs.
inline constexpr std::string_view kCodexTokenEnv = "TULM_CODEX_GATEWAY_TOKEN";
// Close and restarts: how long the child has to end after its standard
// input closes before its process group is killed.
inline constexpr std::chrono::seconds kCodexStopGrace{2};
// The longest a cancel waits for the answer to "turn/interrupt".
inline constexpr std::chrono::seconds kCodexInterruptWait{5};
// The handshake of a child that never answers fails after this.
inline constexpr std::chrono::seconds kCodexInitTimeout{30};
inline constexpr std::chrono::seconds kCodexToolCallTimeout{600};
inline constexpr size_t kCodexStderrKeep = 32768;
// Child requests answered on tasks of their own at one time; beyond it the
// dispatcher answers them itself, holding the child back.
inline constexpr int kCodexRequestTasks = 64;
// Completions of turns not (yet) registered that are kept; older ones go.
inline constexpr size_t kCodexEarlyDoneMax = 256;

struct CodexApproval {
  std::string session_id;
  std::string request_id;  // the request id's JSON text
  std::string method;
  Json params;
};
using CodexEventFunc = std::function<void(CodexEvent)>;
using CodexApproveFunc = std::function<Result<std::string>(const ContextPtr&, const CodexApproval&)>;

struct CodexConfig {
  std::string command;  // configured; empty: found (runtime dir, then PATH)
  std::vector<std::string> args;
  std::string home_dir;     // CODEX_HOME of every child
  std::string runtime_dir;  // holds node_modules/.bin/codex
  CodexEventFunc on_event;
  CodexApproveFunc approve;
  ListToolsFunc list_tools;
  CallDynamicToolFunc call_dynamic_tool;
  bool skip_version_check = false;
};

// TOML basic string: quotes, and backslash escapes for backslash, quote and
// control characters.
std::string QuoteCodexConfig(std::string_view value);

// Everything after the program on the app-server command line: the
// configured arguments, the overrides, "app-server". The token itself never
// appears: only the name of the variable that holds it.
std::vector<std::string> CodexAppServerArgs(const std::vector<std::string>& configured,
                                            const std::string& gateway_url, bool with_token,
                                            const std::string& catalog_path);

// The child's environment from `base` (the host's less its secrets): PATH
// gains the managed Node.js when no node is on it; CODEX_HOME when
// `home_dir` is not empty; the token variable when `token` is not empty.
std::vector<std::string> CodexProcessEnv(std::vector<std::string> base, const std::string& home_dir,
                                         const std::string& token);

class Codex : public Executor {
 public:
  explicit Codex(CodexConfig config);
  ~Codex() override;
  Codex(const Codex&) = delete;
  Codex& operator=(const Codex&) = delete;

  Status NewSession(const ContextPtr& ctx, const NewSessionRequest& request) override;
  Status ResumeSession(const ContextPtr& ctx, const ResumeSessionRequest& request) override;
  Status Prompt(const ContextPtr& ctx, const PromptRequest& request, PromptResult* result) override;
  Status Cancel(const ContextPtr& ctx, const std::string& session_id) override;
  Status CloseSession(const ContextPtr& ctx, const std::string& session_id) override;
  // Final: stops the child and ends every open turn ("cancelled").
  Status Close() override;

  // For tests: the running child's process id (0 when none).
  int ChildPid() const;

 private:
  struct Child;
  struct TurnOutcome {
    std::string status;
    std::string stop_reason;
    std::optional<Error> err;
  };
  class OutcomeBox;
  struct TurnState {
    std::string session_id;
    std::string thread_id;
    std::string turn_id;
    std::shared_ptr<Child> child;
    std::shared_ptr<OutcomeBox> done;
  };
  struct TurnRef {
    std::string thread_id;
    std::string turn_id;
  };
  struct StartRequest {
    std::string session_id;
    std::string gateway_url;
    std::string token;
    const std::vector<CodexCatalogModel>* models = nullptr;
  };
  struct TurnRequest {
    std::string session_id;
    std::string thread_id;  // stored; empty: a new thread
    std::string permission_mode;
    std::string cwd;
    std::string provider;
    std::string model;
    std::string text;
    std::string gateway_url;
    std::string token;
    std::string system_prompt;
    const std::vector<CodexCatalogModel>* models = nullptr;
  };
  struct TurnResult {
    std::string stop_reason;
    std::string thread_id;
    std::string turn_id;
  };

  Result<std::shared_ptr<Child>> EnsureStarted(const ContextPtr& ctx, const StartRequest& request);
  Result<std::shared_ptr<Child>> StartProcess(const ContextPtr& ctx, const StartRequest& request);
  // The first usable candidate: the configured command, the runtime's
  // node_modules/.bin/codex, "codex" on PATH (install.cpp).
  Result<std::string> ResolveCommand(const ContextPtr& ctx) const;
  // Resolves, installing or upgrading Codex once when that finds nothing
  // usable; start_mu_ is held.
  Result<std::string> ObtainCommand(const ContextPtr& ctx, const std::string& session_id);
  // npm install of the pinned Codex, shown as the "codex-auto-install" tool
  // call in the session whose prompt needed it; the installed program.
  Result<std::string> InstallCodex(const ContextPtr& ctx, const std::string& session_id, bool upgrade);
  static Result<std::string> ResolveManagedNpm();
  Result<std::string> RunNpmInstall(const ContextPtr& ctx, const std::string& session_id, const std::string& npm);
  void EmitInstall(const std::string& session_id, Json update);
  void ReleaseChild(const std::shared_ptr<Child>& child);
  // Closes stdin, waits kCodexStopGrace, kills the group; the kill's error.
  Status StopChild(const std::shared_ptr<Child>& child);

  Status RunTurn(const ContextPtr& ctx, const TurnRequest& request, TurnResult* out);
  Result<std::string> StartOrResumeThread(const ContextPtr& ctx, const std::shared_ptr<Child>& child,
                                          const TurnRequest& request);
  // The host's tools in the thread/start shape; tools whose schema Codex
  // would refuse are left out, each with one warning.
  Result<Json> DynamicToolsParam(const ContextPtr& ctx, const std::string& session_id);
  struct PendingRollout {
    std::string path;
    std::string id;
  };
  Result<PendingRollout> WriteRollout(const ContextPtr& ctx, const std::string& session_id,
                                      const std::vector<acp::SessionEvent>& events, const std::string& cwd);
  // "turn/interrupt" as a request, its answer awaited at most
  // kCodexInterruptWait (and while ctx lasts); the write's error.
  Status Interrupt(const ContextPtr& ctx, const std::shared_ptr<CodexRPC>& rpc, const std::string& thread_id,
                   const std::string& turn_id);
  void UnregisterTurn(const std::shared_ptr<TurnState>& state);
  // Ends the approvals still pending for a turn of this child (an empty
  // turn key: for the request `request_key` alone).
  void EndPendingApprovals(const Child* child, const std::string& turn_key, const std::string& request_key = {});

  void Dispatch(std::shared_ptr<Child> child);
  void HandleNotification(const std::shared_ptr<Child>& child, CodexRPCEnvelope& env);
  void ChildExited(const std::shared_ptr<Child>& child);
  void HandleServerRequest(const std::shared_ptr<Child>& child, const CodexRPCEnvelope& env);
  void HandleDynamicToolCall(const std::shared_ptr<Child>& child, const std::string& id,
                             const std::string& session_id, const std::string& thread_id,
                             const std::string& turn_id, const Json& params);
  void Emit(CodexEvent event);

  const CodexConfig config_;
  const std::string configured_command_;

  std::mutex start_mu_;
  // Ends with Close, so that a start or install in progress (which holds
  // start_mu_ for up to its 300 s) gives way at once.
  ContextPtr closing_ctx_;
  CancelFunc closing_cancel_;
  std::string command_;              // guarded by start_mu_
  bool upgrade_ineffective_ = false;  // guarded by start_mu_

  mutable std::mutex mu_;
  std::shared_ptr<Child> child_;
  bool closing_ = false;
  std::string gateway_;
  std::string token_;
  std::string catalog_hash_;
  std::map<const Child*, int> child_refs_;
  std::map<std::string, std::string> session_by_thread_;
  std::map<std::string, TurnRef> active_by_session_;
  std::map<std::string, std::shared_ptr<TurnState>> turns_;
  std::map<std::string, TurnOutcome> early_done_;
  std::deque<std::string> early_done_order_;
  // Approvals waiting for the user, by child and request id (its JSON
  // text): each ends with its turn, or when Codex says it was resolved.
  struct PendingApproval {
    std::string turn_key;
    CancelFunc cancel;
  };
  std::map<std::pair<const Child*, std::string>, PendingApproval> pending_approvals_;
  // Per session, until its next thread start: the rollout to resume from,
  // and the stored history of a session that has a thread id, kept so that
  // a thread Codex no longer knows can be handed over anew.
  std::map<std::string, PendingRollout> pending_rollouts_;
  struct StoredHistory {
    std::vector<acp::SessionEvent> events;
    std::string cwd;
  };
  std::map<std::string, std::shared_ptr<const StoredHistory>> stored_history_;
  std::set<std::string> refused_tools_;  // warned about once each

  RequestTasks request_tasks_{kCodexRequestTasks};
  // Readable once the instance goes: readers of pipes that an escaped
  // grandchild still holds open stop then.
  int stop_fds_[2] = {-1, -1};
  ThreadSet threads_;
};

}  // namespace tulm::executor::codex

#endif  // TULM_INTERNAL_EXECUTOR_CODEX_CODEX_H_
