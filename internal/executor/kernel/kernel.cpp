// The kernel process and the calls over it: start and initialise, the two
// readers of its output, the message loop, the update barrier, the JSON-RPC
// 2.0 forms, the end of a generation, Close and the idle sweep.
#include "internal/executor/kernel/kernel.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "base/env.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "common/version.h"
#include "internal/acp/readers.h"
#include "internal/processenv/processenv.h"
#include "tulmkernel/installer.h"

namespace tulm::executor::kernel {

namespace {

Error ErrExecutorClosed() { return Error("tulm kernel executor is closed"); }

// TULM_KERNEL_INIT_TIMEOUT, read at each start.
std::chrono::nanoseconds InitTimeout() {
  std::string raw = Getenv("TULM_KERNEL_INIT_TIMEOUT");
  if (TrimSpace(raw).empty()) return kTulmKernelInitTimeout;
  auto parsed = ParseDuration(TrimSpace(raw));
  if (!parsed || parsed->count() <= 0) {
    log::Warn("invalid TULM_KERNEL_INIT_TIMEOUT; using 30s", {{"value", raw}});
    return kTulmKernelInitTimeout;
  }
  return *parsed;
}

Json HistoryFlags() {
  return {{"historyEvents", true},
          {"historySchema", 3},
          {"historyStream", true},
          {"historyCompaction", true}};
}

}  // namespace

TulmKernel::TulmKernel(std::string command, std::vector<std::string> args, std::string runtime_dir,
                       TulmKernelEventFunc on_event, ApproveFunc approve, TulmKernelHooks hooks)
    : command_(TrimSpace(command)),
      runtime_dir_(std::move(runtime_dir)),
      args_(std::move(args)),
      on_event_(std::move(on_event)),
      approve_(std::move(approve)),
      hooks_(std::move(hooks)) {
  if (::pipe2(stop_fds_, O_CLOEXEC) != 0) {
    stop_fds_[0] = stop_fds_[1] = -1;
    log::Warn("tulm kernel executor: no stop pipe", {{"error", fileio::ErrnoText(errno)}});
  }
  threads_.Start([this] { SweepLoop(); });
}

TulmKernel::~TulmKernel() {
  (void)Close();
  // Readers of pipes that something outside the kernel's group still holds
  // open stop here rather than keep the join below waiting.
  if (stop_fds_[1] >= 0) {
    char b = 1;
    (void)!::write(stop_fds_[1], &b, 1);
  }
  threads_.JoinAll();
  for (int fd : stop_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

uint64_t TulmKernel::Generation() const {
  std::lock_guard lock(mu_);
  return generation_;
}

int TulmKernel::KernelPid() const {
  std::lock_guard lock(mu_);
  return cmd_ ? cmd_->Pid() : 0;
}

Result<std::string> TulmKernel::KernelProgram() {
  if (!command_.empty()) return command_;
  // Every "tulm" agent (and every host process) installs into the same
  // runtime directory; the installer's lease keeps those installs apart.
  return tulmkernel::EnsureInstalled(runtime_dir_);
}

Result<TulmKernel::Started> TulmKernel::EnsureStarted(const ContextPtr& ctx) {
  std::lock_guard start(start_mu_);
  {
    std::unique_lock lock(mu_);
    if (rpc_ && !rpc_->Done()) return Started{rpc_, generation_, protocol_version_};
    if (closing_) return std::unexpected(ErrExecutorClosed());
    if (rpc_) {
      // A kernel whose output has ended can answer nothing more: its
      // generation is over even before its watcher sees it exit.
      auto peer = rpc_;
      uint64_t generation = generation_;
      lock.unlock();
      (void)KillGeneration(peer, generation, peer->ReadErr().value_or(ErrUnexpectedEOF()));
    }
  }

  auto program = KernelProgram();
  if (!program) return std::unexpected(Wrapf(program.error(), "ensure tulm-kernel installed"));
  std::vector<std::string> args = args_.empty() ? std::vector<std::string>{"acp"} : args_;
  std::string home = path::Join({runtime_dir_, "home"});
  if (auto st = fileio::MkdirAll(home, 0755); !st) {
    return std::unexpected(Wrapf(st.error(), "create tulm-kernel home dir"));
  }
  processenv::Environ env = processenv::Sanitized();
  env = processenv::Override(env, "TULM_HOME", home);
  env = processenv::Override(env, "PYTHONIOENCODING", "UTF-8");
  env = processenv::Override(env, "PYTHONUNBUFFERED", "1");

  KernelLaunchSpec spec{*program, std::move(args), std::move(env)};
  auto launched = hooks_.launcher ? hooks_.launcher(spec)
                                  : LaunchKernelChild(spec, threads_, stop_fds_[0]);
  if (!launched) {
    return std::unexpected(Wrapf(launched.error(), "start tulm-kernel ({})", *program));
  }
  std::shared_ptr<KernelProcess> process = launched->process;
  auto peer = CodexRPC::New(std::move(launched->stdin_writer), launched->stdout_lines);
  // Streamed chunks, the bulk of a turn, are translated and broadcast on the
  // reading thread while the message loop has nothing queued: one thread
  // wake-up less per chunk. They touch no store; everything else keeps to
  // the loop, so a slow store write never holds up the kernel's answers.
  peer->SetNotificationHandler(
      [](const CodexRPCEnvelope& message) {
        return message.params.has_value() && acp::IsChunkMessage(message.method, *message.params);
      },
      [this](CodexRPCEnvelope& message) { HandleNotification(message); });
  threads_.Start([peer] { peer->Read(); });

  uint64_t generation = 0;
  ContextPtr generation_ctx;
  {
    std::unique_lock lock(mu_);
    if (closing_) {
      // Close came while this kernel started: nothing may outlive it.
      lock.unlock();
      process->Kill();
      peer->Close();
      threads_.Start([process] { (void)process->Wait(); });
      return std::unexpected(ErrExecutorClosed());
    }
    cmd_ = process;
    rpc_ = peer;
    generation = ++generation_;
    auto [ctx_gen, cancel_gen] = WithCancel(Context::Background());
    generation_ctx = std::move(ctx_gen);
    generation_cancel_ = std::move(cancel_gen);
  }
  threads_.Start([this, process, peer, generation, generation_ctx] {
    Dispatch(process, peer, generation, generation_ctx);
  });

  auto version = Initialize(ctx, peer);
  if (!version || (*version != 1 && *version != 2)) {
    {
      std::lock_guard lock(mu_);
      if (rpc_ == peer) {
        cmd_.reset();
        rpc_.reset();
        generation_cancel_();
      }
    }
    // Killed before its stdin closes: a hung kernel blocks writers.
    process->Kill();
    peer->Close();
    if (!version) return std::unexpected(version.error());
    return std::unexpected(Errorf("unsupported ACP protocol version: {}", *version));
  }
  {
    std::lock_guard lock(mu_);
    protocol_version_ = *version;
  }
  return Started{peer, generation, *version};
}

Result<int> TulmKernel::Initialize(const ContextPtr& ctx, const std::shared_ptr<CodexRPC>& peer) {
  Json params = {
      {"protocolVersion", 2},
      {"capabilities", {{"_meta", {{"tulm", HistoryFlags()}}}}},
      {"info", {{"name", "tulm-cli"}, {"version", common::VersionText()}}},
      {"_meta", {{"tulm", HistoryFlags()}}},
  };
  auto timeout = InitTimeout();
  auto [init_ctx, cancel] = WithTimeout(ctx, timeout);
  Json answer;
  Status st = CallRPC(init_ctx, peer, "initialize", std::move(params), &answer);
  cancel();
  if (!st) {
    Error err = st.error();
    // The caller's context still runs: the kernel took too long.
    if (err.Is(ErrDeadlineExceeded()) && !ctx->IsDone()) {
      err = Errorf("kernel did not answer within {}", FormatDuration(timeout));
    }
    return std::unexpected(Wrapf(err, "initialize tulm-kernel"));
  }
  int64_t version = 0;
  if (!answer.is_null()) {
    if (!answer.is_object()) {
      return std::unexpected(Wrapf(json::UnmarshalError(answer, "initialize result"),
                                   "initialize tulm-kernel"));
    }
    if (auto it = answer.find("protocolVersion"); it != answer.end()) {
      if (auto dec = json::DecodeField(*it, "protocolVersion", version); !dec) {
        return std::unexpected(Wrapf(dec.error(), "initialize tulm-kernel"));
      }
    }
  }
  if (version < INT32_MIN || version > INT32_MAX) version = 0;
  return static_cast<int>(version);
}

void TulmKernel::Dispatch(std::shared_ptr<KernelProcess> process, std::shared_ptr<CodexRPC> peer,
                          uint64_t generation, ContextPtr generation_ctx) {
  threads_.Start([this, peer, generation, generation_ctx] {
    MessageLoop(peer, generation, generation_ctx);
  });
  Error end = process->Wait();
  (void)KillGeneration(peer, generation, Wrapf(end, "kernel process exited"));
}

void TulmKernel::MessageLoop(const std::shared_ptr<CodexRPC>& peer, uint64_t generation,
                             const ContextPtr& generation_ctx) {
  while (auto env = peer->NextIncoming()) {
    try {
      if (env->local) {
        (void)peer->DeliverLocal(*env);
        continue;
      }
      if (env->id.empty()) {
        HandleNotification(*env);
        continue;
      }
      const std::string& method = env->method;
      Json params = env->params ? std::move(*env->params) : Json();
      if (method == "session/request_permission") {
        StartPermissionRequest(peer, generation_ctx, env->id, method, params);
      } else if (method == "elicitation/create") {
        request_tasks_.Start(threads_, [this, peer, id = env->id, method, params = std::move(params)] {
          HandleElicitationCreate(peer, id, method, params);
        });
      } else {
        (void)RespondRPCError(peer, env->id, -32601, fmt::format("method {} not found", Quote(method)));
      }
    } catch (const std::exception& e) {
      log::Warn("tulm-kernel message failed", {{"method", env->method}, {"error", e.what()}});
    }
  }
  // An over-long line or a failed read leaves a kernel that can no longer be
  // heard: its generation ends with that cause.
  if (auto err = peer->ReadErr()) (void)KillGeneration(peer, generation, *err);
}

void TulmKernel::HandleNotification(CodexRPCEnvelope& env) {
  try {
    Json params = env.params ? std::move(*env.params) : Json();
    if (env.method == "session/update") {
      HandleSessionUpdate(std::move(params));
    } else if (env.method == "_tulm/history/compacted") {
      HandleHistoryEvent(env.method, params, env.params_bytes);
    }
  } catch (const std::exception& e) {
    log::Warn("tulm-kernel message failed", {{"method", env.method}, {"error", e.what()}});
  }
}

Json TulmKernel::RequestMessage(uint64_t id, std::string_view method, Json params) {
  Json message = Json::object();
  message["id"] = id;
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  return message;
}

Status TulmKernel::CallRPC(const ContextPtr& ctx, const std::shared_ptr<CodexRPC>& peer,
                           std::string_view method, Json params, Json* result) {
  if (!peer) return std::unexpected(ErrUnexpectedEOF());
  uint64_t id = peer->NextID();
  return peer->Exchange(ctx, id, RequestMessage(id, method, std::move(params)), result);
}

Status TulmKernel::NotifyRPC(const std::shared_ptr<CodexRPC>& peer, std::string_view method,
                             Json params) {
  if (!peer) return std::unexpected(ErrUnexpectedEOF());
  Json message = Json::object();
  message["jsonrpc"] = "2.0";
  message["method"] = method;
  message["params"] = std::move(params);
  return peer->Write(message);
}

Status TulmKernel::RespondRPC(const std::shared_ptr<CodexRPC>& peer, std::string_view id,
                              Json result) {
  auto decoded = CodexRPC::DecodeID(id);
  if (!decoded) return std::unexpected(decoded.error());
  Json message = Json::object();
  message["id"] = std::move(*decoded);
  message["jsonrpc"] = "2.0";
  message["result"] = std::move(result);
  return peer->Write(message);
}

Status TulmKernel::RespondRPCError(const std::shared_ptr<CodexRPC>& peer, std::string_view id,
                                   int64_t code, std::string_view message_text) {
  auto decoded = CodexRPC::DecodeID(id);
  if (!decoded) return std::unexpected(decoded.error());
  Json message = Json::object();
  message["error"] = {{"code", code}, {"message", message_text}};
  message["id"] = std::move(*decoded);
  message["jsonrpc"] = "2.0";
  return peer->Write(message);
}

Status TulmKernel::FlushUpdates(const std::shared_ptr<CodexRPC>& peer) {
  if (!peer) return {};
  static const Error timed_out("flush updates barrier timed out");
  uint64_t id = peer->NextID();
  // The barrier waits as long as the message loop gets on: it gives up once
  // no message was handled for the whole limit, so a backlog of large
  // updates that takes long in all is still waited for, and a stuck loop
  // is not. One rule for the wait for room and for the round trip.
  const Clock::time_point begin = Clock::now();
  auto stalled_at = [&] { return std::max(begin, peer->LastHandled()) + kTulmKernelBarrierTimeout; };
  for (;;) {
    Clock::time_point deadline = stalled_at();
    auto pushed = peer->QueueLocal(id, "_barrier", deadline);
    if (pushed == IncomingQueue::PushResult::kClosed) return {};
    if (pushed == IncomingQueue::PushResult::kQueued) break;
    if (Clock::now() >= stalled_at()) return std::unexpected(timed_out);
  }
  struct Forget {
    CodexRPC& peer;
    uint64_t id;
    ~Forget() { peer.Forget(id); }
  } forget{*peer, id};
  for (;;) {
    if (peer->AwaitLocal(id, stalled_at())) return {};
    if (Clock::now() >= stalled_at()) return std::unexpected(timed_out);
  }
}

bool TulmKernel::KillGeneration(const std::shared_ptr<CodexRPC>& peer, uint64_t generation,
                                Error cause) {
  return EndGeneration(peer, generation, std::move(cause), false);
}

bool TulmKernel::EndGeneration(const std::shared_ptr<CodexRPC>& peer, uint64_t generation,
                               Error cause, bool graceful) {
  std::shared_ptr<KernelProcess> process;
  std::shared_ptr<CodexRPC> rpc;
  std::vector<std::shared_ptr<TulmKernelSession>> noted;
  {
    std::lock_guard lock(mu_);
    if ((peer && peer != rpc_) || (generation != 0 && generation != generation_)) return false;
    process = std::move(cmd_);
    rpc = std::move(rpc_);
    cmd_.reset();
    rpc_.reset();
    // The broker answers every open question of this kernel "cancel".
    generation_cancel_();
    noted.reserve(sessions_.size());
    for (const auto& [id, session] : sessions_) noted.push_back(session);
  }
  if (graceful && process && rpc) {
    // The end of its input is the kernel's cue to end the commands it runs,
    // each in a process group of its own that killing the kernel's group
    // would not reach, and to remove its sockets. The peer owns the stream:
    // it closes it once no write is under way (a write that blocks on a
    // kernel that stopped reading keeps it open, and the kill ends that).
    rpc->Close();
    (void)process->WaitFor(kTulmKernelCloseGrace);
    process->Kill();
  } else {
    // Kill first: a kernel that stopped reading blocks writers, and closing
    // its stdin must not wait for them.
    if (process) process->Kill();
    if (rpc) rpc->Close();
  }
  for (const auto& session : noted) {
    MutexLock lock(&session->mu);
    if (generation != 0 && session->bound_gen != generation) continue;
    {
      MutexLock tools(&session->tools_mu);
      if (session->turn_done) {
        (void)session->turn_done->TryPut(
            TulmKernelTurnResult{std::string(acp::kStopCancelled), "", cause});
      }
    }
    session->ResetTurnStreamState();
    session->bound_gen = 0;
    session->bound_mcp_url.clear();
  }
  return true;
}

Status TulmKernel::Close() {
  {
    std::lock_guard lock(mu_);
    if (closing_) return {};
    closing_ = true;
  }
  {
    std::lock_guard lock(sweep_mu_);
    stop_sweep_ = true;
  }
  sweep_cv_.notify_all();
  (void)EndGeneration(nullptr, 0, Error("kernel closed"), true);
  return {};
}

void TulmKernel::SweepLoop() {
  std::unique_lock lock(sweep_mu_);
  while (!sweep_cv_.wait_for(lock, kTulmKernelSweepInterval, [&] { return stop_sweep_; })) {
    lock.unlock();
    SweepIdleSessionsOnce();
    lock.lock();
  }
}

void TulmKernel::SweepIdleSessionsOnce() {
  std::shared_ptr<CodexRPC> peer;
  std::vector<std::string> to_close;
  {
    std::lock_guard lock(mu_);
    peer = rpc_;
    Clock::time_point now = Now();
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      TulmKernelSession& session = *it->second;
      // A turn in progress (perhaps waiting long for an approval) is not idle.
      if (session.slot->Held()) {
        ++it;
        continue;
      }
      MutexLock session_lock(&session.mu);
      auto idle = now - session.last_active;
      if (idle > kTulmKernelIdleForget) {
        if (session.bound_gen != 0) to_close.push_back(it->first);
        it = sessions_.erase(it);
        continue;
      }
      if (idle > kTulmKernelIdleUnbind && session.bound_gen != 0) {
        session.bound_gen = 0;
        session.bound_mcp_url.clear();
        session.ResetStreamAndTools();
      }
      ++it;
    }
  }
  if (!peer) return;
  for (const std::string& id : to_close) {
    (void)CallRPC(Context::Background(), peer, "session/close", {{"sessionId", id}}, nullptr);
  }
}

std::shared_ptr<TulmKernelSession> TulmKernel::GetOrCreateSession(const std::string& session_id) {
  std::lock_guard lock(mu_);
  auto& session = sessions_[session_id];
  if (!session) {
    session = std::make_shared<TulmKernelSession>();
    MutexLock session_lock(&session->mu);
    session->last_active = Now();
  }
  return session;
}

std::shared_ptr<TulmKernelSession> TulmKernel::FindSession(const std::string& session_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  return it == sessions_.end() ? nullptr : it->second;
}

}  // namespace tulm::executor::kernel
