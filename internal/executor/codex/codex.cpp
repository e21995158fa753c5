// The app-server child: its command line and environment, its start and
// handshake, the dispatcher of its messages, its end, and Close.
#include "internal/executor/codex/codex.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <exception>
#include <utility>

#include "base/env.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "internal/executor/codex/catalog.h"
#include "internal/executor/codex/child.h"
#include "internal/executor/codex/install.h"
#include "internal/executor/line_io.h"
#include "internal/noderuntime/noderuntime.h"
#include "internal/processenv/processenv.h"

namespace tulm::executor::codex {

namespace {

// What Close's effects report: a refused or abandoned start, the cancel cause of the closing
// context and the outcome of turns cut short all carry this error.
Error ErrClosing() { return Error("codex runtime is closing"); }

// A child pipe's parent end as a descriptor of our own, so that the thread
// reading it alone decides when it closes.
Result<int> OwnFd(int fd, std::string_view stream) {
  // The duplicate is the lowest free descriptor from 3 up, so it can't land on standard input,
  // output or error, and close-on-exec keeps it out of programs started later. One of those
  // holding a copy would keep the pipe open after our end closed.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return std::unexpected(Errorf("pipe {}: {}", stream, fileio::ErrnoText(errno)));
  return own;
}

// "threadId"; "turnId", else the `id` of "turn".
void ThreadAndTurn(const Json& params, std::string* thread_id, std::string* turn_id) {
  *thread_id = json::TextMember(params, "threadId");
  *turn_id = json::TextMember(params, "turnId");
  // Messages name the turn in one of two ways: {"turnId":"u1"} is taken as it stands, while
  // {"turn":{"id":"u1"}} is read only when the first is missing or empty. If neither is there the
  // id stays empty, and callers must allow for that.
  if (turn_id->empty()) {
    if (const Json* turn = json::Member(params, "turn"); turn != nullptr && turn->is_object()) {
      *turn_id = json::TextMember(*turn, "id");
    }
  }
}

// Thread "t1" and turn "u2" give "t1/u2". The same key indexes turns_ and early_done_ and marks
// pending approvals, so these must go on building it here to find one another's entries.
std::string TurnKey(std::string_view thread_id, std::string_view turn_id) {
  std::string key(thread_id);
  key += '/';
  key += turn_id;
  return key;
}

// The host's own answer to a request it does not serve.
Status RespondError(const std::shared_ptr<CodexRPC>& rpc, std::string_view id, int64_t code,
                    std::string_view message) {
  // The id goes back as the decoded JSON value, not as a string holding its text, so that the
  // child can match the answer to its request. If it can't be decoded, nothing is written and the
  // error is returned.
  auto decoded = CodexRPC::DecodeID(id);
  if (!decoded) return std::unexpected(decoded.error());
  Json m = Json::object();
  m["id"] = std::move(*decoded);
  m["error"] = Json{{"code", code}, {"message", message}};
  return rpc->Write(m);
}

// A request id as one JSON text, however the child spaced it.
std::string RequestKey(std::string_view raw_id) {
  // HandleNotification encodes the "requestId" of "serverRequest/resolved" with the same
  // json::Encode, so both sides reach the same key. An id that can't be decoded falls back to its
  // raw text.
  auto decoded = CodexRPC::DecodeID(raw_id);
  return decoded ? json::Encode(*decoded) : std::string(raw_id);
}

// Filters what the approve callback returns: any other word leaves HandleServerRequest at its
// default, decline.
bool IsDecision(std::string_view d) {
  return d == kDecisionAccept || d == kDecisionAcceptForSession || d == kDecisionDecline || d == kDecisionCancel;
}

}  // namespace

std::string QuoteCodexConfig(std::string_view value) {
  std::string out = "\"";
  // The bytes must be unsigned: as signed char, those from 0x80 up would be negative, pass the c <
  // 0x20 test and be escaped one by one. This way UTF-8 text goes through unchanged.
  for (unsigned char c : value) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(c));
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// The configured arguments come first, then the --config pairs, then the app-server subcommand.
// With an empty gateway_url no provider is set at all and with_token has no effect, which is why
// StartProcess also withholds the token from the environment in that case.
std::vector<std::string> CodexAppServerArgs(const std::vector<std::string>& configured,
                                            const std::string& gateway_url, bool with_token,
                                            const std::string& catalog_path) {
  std::vector<std::string> out = configured;
  auto config = [&out](std::string value) {
    out.emplace_back("--config");
    out.push_back(std::move(value));
  };
  const std::string env_name = QuoteCodexConfig(kCodexTokenEnv);
  if (!gateway_url.empty()) {
    config("model_provider=\"tulm\"");
    config("model_providers.tulm.name=\"Tulm Gateway\"");
    config("model_providers.tulm.base_url=" + QuoteCodexConfig(gateway_url));
    config("model_providers.tulm.wire_api=\"responses\"");
    config("model_providers.tulm.requires_openai_auth=false");
    if (with_token) {
      // Codex sends the variable's value as the bearer token and as this
      // header; the token itself never reaches the command line.
      config("model_providers.tulm.env_key=" + env_name);
      config("model_providers.tulm.env_http_headers.X-Tulm-Token=" + env_name);
    }
  }
  // Commands the model runs never see the host's variables, the token's
  // included; and no plugin sync reaches out to a code host.
  config("shell_environment_policy.exclude=[\"TULM_*\"]");
  config("features.plugins=false");
  if (!catalog_path.empty()) config("model_catalog_json=" + QuoteCodexConfig(catalog_path));
  out.emplace_back("app-server");
  return out;
}

std::vector<std::string> CodexProcessEnv(std::vector<std::string> env, const std::string& home_dir,
                                         const std::string& token) {
  // The first PATH entry counts, its name compared without regard to case. "PATH=/a:/b" has its
  // '=' at index 4, so path_value becomes "/a:/b"; an entry with no '=' is passed over.
  std::string path_value;
  for (const std::string& e : env) {
    size_t eq = e.find('=');
    if (eq != std::string::npos && AsciiEqualFold(std::string_view(e).substr(0, eq), "PATH")) {
      path_value = e.substr(eq + 1);
      break;
    }
  }
  bool has_node = false;
  for (const std::string& dir : Split(path_value, ":")) {
    // An empty PATH element means the current directory to a shell; here it is not searched.
    if (dir.empty()) continue;
    struct stat st;
    std::string node = path::Join({dir, "node"});
    if (::stat(node.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
      has_node = true;
      break;
    }
  }
  if (!has_node) {
    // An npm-installed Codex is a node script; nothing is downloaded here.
    if (auto managed = noderuntime::ManagedNodeDir()) {
      std::string bin = noderuntime::ManagedNodeBinDir(*managed);
      // With PATH "/a:/b" and a managed directory "/n" the child gets "/n:/a:/b". When there is no
      // managed Node the environment stays as it was, and starting Codex goes on regardless.
      env = processenv::Override(env, "PATH", path_value.empty() ? bin : bin + ":" + path_value);
    }
  }
  // An empty home or token means "leave alone", not "set to empty": an entry already in env stays.
  if (!home_dir.empty()) env = processenv::Override(env, "CODEX_HOME", home_dir);
  if (!token.empty()) env = processenv::Override(env, kCodexTokenEnv, token);
  return env;
}

Codex::Codex(CodexConfig config)
    : config_(std::move(config)), configured_command_(TrimSpace(config_.command)) {
  command_ = configured_command_.empty() ? "codex" : configured_command_;
  auto [closing_ctx, closing_cancel] = WithCancel(Context::Background());
  closing_ctx_ = closing_ctx;
  closing_cancel_ = closing_cancel;
  if (::pipe2(stop_fds_, O_CLOEXEC) != 0) {
    // Both ends become -1, the value the destructor checks before it writes or closes. The object
    // stays usable without the pipe.
    stop_fds_[0] = stop_fds_[1] = -1;
    log::Warn("codex executor: no stop pipe", {{"error", fileio::ErrnoText(errno)}});
  }
}

// The order matters. Close ends the child, then the byte on the stop pipe reaches the output
// readers, which hold its read end, even if some other process still keeps the child's pipes open.
// Only after the join may the pipe be closed and the members go, since the threads use both.
Codex::~Codex() {
  (void)Close();
  if (stop_fds_[1] >= 0) {
    char b = 1;
    (void)!::write(stop_fds_[1], &b, 1);
  }
  threads_.JoinAll();
  for (int fd : stop_fds_) {
    if (fd >= 0) ::close(fd);
  }
}

int Codex::ChildPid() const {
  std::lock_guard lock(mu_);
  return child_ ? child_->proc->pid() : 0;
}

void Codex::Emit(CodexEvent event) {
  if (!config_.on_event) return;
  // A throwing callback must not cut its caller short: HandleNotification still has to deliver the
  // turn's outcome after the event, and HandleServerRequest still has to answer.
  try {
    config_.on_event(std::move(event));
  } catch (const std::exception& e) {
    log::Warn("codex event failed", {{"error", e.what()}});
  }
}

// Resolves the command, installs at most once per call, then resolves again. Installing is tried
// in two cases: no Codex was found, or the one found is too old and no earlier upgrade proved
// useless. Any other failure is returned as it is. The caller holds start_mu_, which guards
// upgrade_ineffective_ here.
Result<std::string> Codex::ObtainCommand(const ContextPtr& ctx, const std::string& session_id) {
  auto program = ResolveCommand(ctx);
  if (program) return program;
  const bool too_old = program.error().As<CodexVersionError>() != nullptr;
  if (too_old ? upgrade_ineffective_ : !program.error().Is(process::ErrNotFound())) return program;
  auto installed = InstallCodex(ctx, session_id, too_old);
  if (!installed) {
    if (too_old) {
      // The message names both failures, the old version and the failed install, but the wrapped
      // error is the install's, so a caller testing for a cancel finds it.
      return std::unexpected(Error::Wrap(
          fmt::format("{}; auto-install failed: {}", program.error().Message(), installed.error().Message()),
          installed.error()));
    }
    return std::unexpected(Wrapf(installed.error(), "codex unavailable and auto-install failed"));
  }
  program = ResolveCommand(ctx);
  // An upgrade that left only a too-old Codex is not tried again.
  if (!program && program.error().As<CodexVersionError>() != nullptr) upgrade_ineffective_ = true;
  return program;
}

// Returns a running child for the request: the current one, or a new one if there is none, its
// output has ended or its catalog is out of date. The child comes with one reference counted for
// the caller, who gives it back through ReleaseChild. request.models must not be null.
Result<std::shared_ptr<Codex::Child>> Codex::EnsureStarted(const ContextPtr& caller_ctx,
                                                           const StartRequest& request) {
  auto [ctx, cancel] = WithCancel(caller_ctx);
  // ctx ends with the caller's context or with Close, whichever is first. That is what makes the
  // wait below, an install or a handshake give way when closing begins.
  AfterFuncHandle on_close = closing_ctx_->AfterFunc([cancel] { cancel(ErrClosing()); });
  // Runs on every return path. Being declared before the start_mu_ guard, it is destroyed after
  // it, so the start lock is already free when the callback is detached and ctx cancelled.
  struct Stop {
    AfterFuncHandle& handle;
    CancelFunc& cancel;
    ~Stop() {
      handle.Stop();
      cancel();
    }
  } stop{on_close, cancel};
  std::lock_guard start(start_mu_);
  std::string fingerprint = GatewayModelsFingerprint(*request.models);
  std::shared_ptr<Child> old;
  {
    std::unique_lock lock(mu_);
    if (closing_) return std::unexpected(ErrClosing());
    // Only the pointer is dropped here. The child's reference count and turns stay until its
    // dispatcher reaches ChildExited, which also holds the child alive until then.
    if (child_ && child_->rpc->Done()) {
      // Its output ended: its dispatcher ends it and its turns; start anew.
      child_.reset();
    }
    if (child_) {
      // The endpoint is compared before the catalog, and a change is refused rather than served by
      // a restart: the same URL with a new token is already an error while a child is current.
      if (request.gateway_url != gateway_ || request.token != token_) {
        return std::unexpected(Error("codex runtime endpoint configuration changed; restart the Agent runtime"));
      }
      // An empty fingerprint accepts the current child whatever catalog it was started with.
      if (fingerprint.empty() || fingerprint == catalog_hash_) {
        ++child_refs_[child_.get()];
        return child_;
      }
      // A new catalog needs a new child, once no turn uses this one.
      while (child_ && child_refs_.contains(child_.get())) {
        // mu_ has to be free during the sleep, because ReleaseChild and ChildExited need it to
        // drop the references waited for. Since the child may exit meanwhile, the loop tests
        // child_ again, and old may end up null. start_mu_ stays held, so no other start slips in.
        lock.unlock();
        if (ctx->WaitFor(std::chrono::milliseconds(20))) return std::unexpected(*ctx->Err());
        lock.lock();
        if (closing_) return std::unexpected(ErrClosing());
      }
      // Taken out under the lock but stopped after it: StopChild may wait for the whole grace
      // period, and the child's message handling needs mu_ in that time.
      old = std::move(child_);
      child_.reset();
    }
  }
  if (old) (void)StopChild(old);
  return StartProcess(ctx, request);
}

// Called with start_mu_ held and mu_ free. The child becomes visible to others only after a
// completed handshake; a failure before that kills and reaps the process here.
Result<std::shared_ptr<Codex::Child>> Codex::StartProcess(const ContextPtr& ctx, const StartRequest& request) {
  const std::string& home = config_.home_dir;
  if (TrimSpace(home).empty()) return std::unexpected(Error("codex runtime home is required"));
  // A home that already existed keeps its old mode through this call, so the chmod after it
  // narrows that one to 0700 as well.
  if (auto st = fileio::MkdirAll(home, 0700); !st) {
    return std::unexpected(Wrapf(st.error(), "create codex runtime home"));
  }
  ::chmod(home.c_str(), 0700);
  auto program = ObtainCommand(ctx, request.session_id);
  if (!program) return std::unexpected(program.error());
  command_ = *program;

  processenv::Environ base = processenv::Sanitized();
  std::string catalog_path;
  if (!request.models->empty()) {
    // The catalog step runs with the same home but with no token in its environment. It gets a
    // copy of base, which is moved from only further down.
    auto written = EnsureCodexModelCatalog(ctx, command_, config_.args, home,
                                           CodexProcessEnv(base, home, ""), *request.models);
    if (!written) return std::unexpected(Wrapf(written.error(), "build codex model catalog"));
    catalog_path = *written;
  }

  process::SpawnOptions options;
  options.argv.push_back(command_);
  for (std::string& a : CodexAppServerArgs(config_.args, request.gateway_url, !request.token.empty(), catalog_path)) {
    options.argv.push_back(std::move(a));
  }
  options.env = CodexProcessEnv(std::move(base), home, request.gateway_url.empty() ? "" : request.token);
  options.stdin_mode = process::Stdio::kPipe;
  options.stdout_mode = process::Stdio::kPipe;
  options.stderr_mode = process::Stdio::kPipe;
  // With a group of its own, the child and the commands it started can be killed together without
  // the signal reaching the host's group.
  options.new_process_group = true;
  auto spawned = process::Spawn(options);
  if (!spawned) return std::unexpected(Wrapf(spawned.error(), "start codex app-server ({})", command_));

  int fds[3] = {-1, -1, -1};
  const int from[3] = {spawned->stdin_fd(), spawned->stdout_fd(), spawned->stderr_fd()};
  const char* names[3] = {"stdin", "stdout", "stderr"};
  for (int i = 0; i < 3; ++i) {
    auto fd = OwnFd(from[i], names[i]);
    if (!fd) {
      // Closes just the duplicates made so far: if stderr fails at i = 2, those are the ones for
      // stdin and stdout.
      for (int j = 0; j < i; ++j) ::close(fds[j]);
      return std::unexpected(fd.error());  // the Child's destructor kills and reaps it
    }
    fds[i] = *fd;
  }
  // The originals must go. The child sees the end of its stdin only when every write end is
  // closed, so one left open here would defeat the stop by closing stdin.
  spawned->CloseStdin();
  spawned->CloseStdout();
  spawned->CloseStderr();

  auto child = std::make_shared<Child>();
  child->proc = std::make_shared<process::Child>(std::move(*spawned));
  child->rpc = CodexRPC::New(std::make_unique<FdWriter>(fds[0]),
                             std::make_shared<FdLineReader>(fds[1], stop_fds_[0]));
  auto [child_ctx, cancel] = WithCancel(Context::Background());
  child->ctx = child_ctx;
  child->cancel = cancel;
  // Deltas, the bulk of a turn, are only republished: they go out on the
  // reading thread whenever the dispatcher is idle, a thread hand-off less
  // each. Everything else keeps to the dispatcher.
  child->rpc->SetNotificationHandler(
      [](const CodexRPCEnvelope& m) {
        return m.method == "item/agentMessage/delta" || m.method == "item/reasoning/textDelta" ||
               m.method == "item/reasoning/summaryTextDelta" || m.method == "item/commandExecution/outputDelta";
      },
      [this, weak = std::weak_ptr<Child>(child)](CodexRPCEnvelope& m) {
        // On the reading thread: nothing may escape into the reader.
        try {
          // The handler lives in the rpc, which the child owns. A shared pointer here would close
          // a cycle and the child would never be freed.
          if (auto c = weak.lock()) HandleNotification(c, m);
        } catch (const std::exception& e) {
          log::Warn("codex message failed", {{"method", m.method}, {"error", e.what()}});
        }
      });
  // Reading starts after the handler is set and before "initialize" is sent, whose answer arrives
  // through this thread.
  threads_.Start([rpc = child->rpc] { rpc->Read(); });
  threads_.Start([fd = fds[2], stop = stop_fds_[0], weak = std::weak_ptr<Child>(child)] {
    // Lines are cut at 64 KiB, never left to stop the drain.
    DrainLines(fd, stop, 64 * 1024, [&weak](std::string_view line) {
      if (auto c = weak.lock()) c->AppendStderr(line);
    });
    // The drain has returned, so no more lines will come; this releases FinalStderrTail before its
    // limit.
    if (auto c = weak.lock()) c->EndStderr();
  });

  // No dispatcher runs yet, so ChildExited will not clean up after this child: it has to be
  // killed, reaped and cancelled here.
  auto fail = [&](Error err) -> Result<std::shared_ptr<Child>> {
    (void)child->proc->SignalGroup(SIGKILL);
    (void)child->proc->Signal(SIGKILL);
    child->rpc->Close();
    (void)child->proc->Wait();
    child->cancel();
    return std::unexpected(std::move(err));
  };
  Json init = {{"clientInfo", {{"name", "tulm-go-cli"}, {"title", "Tulm"}, {"version", "1"}}},
               {"capabilities", {{"experimentalApi", true}}}};
  auto [init_ctx, init_cancel] = WithTimeout(ctx, kCodexInitTimeout);
  Status st = child->rpc->Call(init_ctx, "initialize", std::move(init), nullptr);
  init_cancel();
  if (!st) {
    Error err = st.error();
    // Reworded only when the handshake's own timeout ran out. If ctx itself is done, the caller's
    // deadline or Close is the reason and the error stays as it came.
    if (err.Is(ErrDeadlineExceeded()) && !ctx->IsDone()) {
      err = Errorf("no answer within {}", FormatDuration(kCodexInitTimeout));
    }
    std::string tail(TrimSpace(child->StderrTail()));
    if (!tail.empty() && !err.Is(ErrCanceled())) err = Errorf("{}: {}", err.Message(), tail);
    return fail(Wrapf(err, "codex initialize"));
  }
  if (auto sent = child->rpc->Notify("initialized", Json::object()); !sent) return fail(sent.error());

  {
    std::lock_guard lock(mu_);
    if (closing_) return fail(ErrClosing());  // Close came during the handshake
    // Endpoint and catalog are stored together with the child, as EnsureStarted compares later
    // requests with them. The count of 1 is the caller's reference.
    child_ = child;
    gateway_ = request.gateway_url;
    token_ = request.token;
    catalog_hash_ = GatewayModelsFingerprint(*request.models);
    child_refs_[child.get()] = 1;
  }
  // Started after the child is stored. Otherwise a child that ended at once could go through
  // ChildExited first and then be stored as the current one, already dead.
  threads_.Start([this, child] { Dispatch(child); });
  return child;
}

void Codex::ReleaseChild(const std::shared_ptr<Child>& child) {
  std::lock_guard lock(mu_);
  auto it = child_refs_.find(child.get());
  // No entry means the child has exited and ChildExited dropped all its references. An entry is
  // erased at zero, so its mere presence means "in use" to EnsureStarted.
  if (it == child_refs_.end()) return;
  if (--it->second <= 0) child_refs_.erase(it);
}

// Must be called without mu_, since it can block for the grace period. The status is an error only
// if the group kill after that period failed; a child that ended by itself gives success.
Status Codex::StopChild(const std::shared_ptr<Child>& child) {
  // Stdin first: app-server then ends, and ends the commands it started;
  // killing it alone would leave them running.
  child->rpc->Close();
  bool ended = child->proc->WaitFor(kCodexStopGrace);
  Status killed;
  if (!ended) {
    killed = child->proc->SignalGroup(SIGKILL);
    (void)child->proc->Signal(SIGKILL);
  } else {
    // Whatever it left in its group goes too.
    (void)child->proc->SignalGroup(SIGKILL);
  }
  child->cancel();
  return killed;
}

Status Codex::Close() {
  std::vector<std::shared_ptr<TurnState>> open;
  {
    std::lock_guard lock(mu_);
    // Only the first call does the work. A later one returns success at once, even while the first
    // is still stopping the child.
    if (closing_) return {};
    closing_ = true;
    for (auto& [key, state] : turns_) open.push_back(state);
  }
  // The turns end now, before the start lock is taken: a prompt may hold it
  // while it waits for them to end (a new catalog), and the session layer
  // waits for them before it lets go. A start or install gives way too.
  for (auto& state : open) {
    (void)state->done->TryPut(TurnOutcome{"interrupted", std::string(acp::kStopCancelled), ErrClosing()});
  }
  closing_cancel_(ErrClosing());
  std::lock_guard start(start_mu_);  // a start in progress ends first
  std::shared_ptr<Child> child;
  {
    std::lock_guard lock(mu_);
    child = std::move(child_);
    child_.reset();
  }
  if (!child) return {};
  return StopChild(child);
}

// Handles one child's messages in order until its output ends, then cleans up. Requests, which
// have both an id and a method, get a task of their own: an approval can wait for long, and the
// dispatcher must stay free to read the "serverRequest/resolved" or "turn/completed" that ends it.
void Codex::Dispatch(std::shared_ptr<Child> child) {
  while (auto env = child->rpc->NextIncoming()) {
    try {
      if (!env->id.empty() && !env->method.empty()) {
        request_tasks_.Start(threads_, [this, child, message = std::move(*env)] {
          try {
            HandleServerRequest(child, message);
          } catch (const std::exception& e) {
            // Every request is answered, also one whose handling failed.
            log::Warn("codex request failed", {{"method", message.method}, {"error", e.what()}});
            (void)RespondError(child->rpc, message.id, -32603, "internal error");
          }
        });
        continue;
      }
      HandleNotification(child, *env);
    } catch (const std::exception& e) {
      log::Warn("codex message failed", {{"method", env->method}, {"error", e.what()}});
    }
  }
  ChildExited(child);
}

// Runs on the dispatcher, or on the reading thread for deltas. It empties env.params. For
// "turn/completed" it works out the outcome first, then finds the turn under mu_, and delivers
// after the lock is released.
void Codex::HandleNotification(const std::shared_ptr<Child>& child, CodexRPCEnvelope& env) {
  Json params = env.params ? std::move(*env.params) : Json::object();
  std::string thread_id;
  std::string turn_id;
  ThreadAndTurn(params, &thread_id, &turn_id);
  std::string session_id;
  std::shared_ptr<TurnState> state;
  std::optional<TurnOutcome> outcome;
  if (env.method == "turn/completed") {
    TurnOutcome o;
    const Json* turn = json::Member(params, "turn");
    if (turn == nullptr || !turn->is_object()) {
      o = {"failed", std::string(acp::kStopRefusal),
           json::UnmarshalError(turn ? *turn : Json(), "turn/completed params")};
    } else {
      o.status = json::TextMember(*turn, "status");
      if (o.status == "completed") {
        o.stop_reason = acp::kStopEndTurn;
      } else if (o.status == "interrupted") {
        o.stop_reason = acp::kStopCancelled;
      } else {
        // Any status other than the two above counts as a refusal with an error. Status "failed"
        // with the error string "quota" gives "codex turn failed: quota"; an error that is not a
        // string is put in as JSON.
        o.stop_reason = acp::kStopRefusal;
        const Json* error = json::Member(*turn, "error");
        std::string detail = error == nullptr || error->is_null() ? "<nil>"
                             : error->is_string()                ? error->get<std::string>()
                                                                 : json::Encode(*error);
        o.err = Errorf("codex turn {}: {}", o.status, detail);
      }
    }
    outcome = std::move(o);
  }
  {
    std::lock_guard lock(mu_);
    if (auto it = session_by_thread_.find(thread_id); it != session_by_thread_.end()) session_id = it->second;
    if (outcome) {
      std::string key = TurnKey(thread_id, turn_id);
      // The child is compared too, so that a turn of another child under the same key isn't ended.
      // A completion with no match may have overtaken the turn's registration; it is kept in
      // early_done_, where the first one for a key stands.
      if (auto t = turns_.find(key); t != turns_.end() && t->second->child == child) {
        state = t->second;
      } else if (!early_done_.contains(key)) {
        early_done_.emplace(key, *outcome);
        early_done_order_.push_back(key);
        // The map and the order queue change together. Beyond the maximum the oldest key leaves
        // both, so completions that no turn ever claims can't pile up.
        while (early_done_order_.size() > kCodexEarlyDoneMax) {
          early_done_.erase(early_done_order_.front());
          early_done_order_.pop_front();
        }
      }
    }
  }
  // Called with mu_ released, because EndPendingApprovals takes it itself.
  if (outcome && !turn_id.empty()) EndPendingApprovals(child.get(), TurnKey(thread_id, turn_id));
  if (env.method == "serverRequest/resolved") {
    if (const Json* id = json::Member(params, "requestId"); id != nullptr && !id->is_null()) {
      EndPendingApprovals(child.get(), {}, json::Encode(*id));
    }
  }
  // The event goes first, so that the turn's end is stored after it.
  if (!session_id.empty()) {
    Emit(CodexEvent{session_id, thread_id, turn_id, "", env.method, std::move(params), env.params_bytes,
                    NowUnixMilli(), false});
  }
  if (state) (void)state->done->TryPut(std::move(*outcome));
}

// The dispatcher's last step, whether the child ended by itself or was stopped. It reaps the
// process, builds one error for all, forgets the child and fails the turns still open on it.
void Codex::ChildExited(const std::shared_ptr<Child>& child) {
  // Its output ended. A child that lives on without it can say nothing
  // more: it gets its grace, then goes.
  if (!child->proc->WaitFor(kCodexStopGrace)) {
    (void)child->proc->SignalGroup(SIGKILL);
    (void)child->proc->Signal(SIGKILL);
  }
  auto status = child->proc->Wait();
  child->cancel();
  Error err("codex app-server exited");
  // The most specific cause wins: a read error on the output, then a failed wait, then an
  // unsuccessful exit status. A clean exit keeps the plain text, since it still ends turns that
  // were waiting.
  if (auto read_err = child->rpc->ReadErr()) {
    err = Wrapf(*read_err, "codex app-server output");
  } else if (!status) {
    err = Wrapf(status.error(), "codex app-server exited");
  } else if (!status->Success()) {
    err = Errorf("codex app-server exited: {}", status->String());
  }
  std::string tail(TrimSpace(child->FinalStderrTail(std::chrono::seconds(2))));
  if (!tail.empty()) err = Errorf("{}: {}", err.Message(), tail);
  std::vector<std::shared_ptr<TurnState>> open;
  {
    std::lock_guard lock(mu_);
    // Set under the same lock that collects the open turns. A turn registered earlier is found in
    // turns_ below, and one registered later finds exit_error, so none is missed between the two.
    child->exit_error = err;
    // A newer child may be current by now. Then its early outcomes must survive, so they are
    // cleared only if this child was still the current one.
    if (child_ == child) {
      child_.reset();
      early_done_.clear();
      early_done_order_.clear();
    }
    // The key is a bare address. The child is still held here, so the entry is gone before a new
    // child could get the same address.
    child_refs_.erase(child.get());
    for (auto& [key, state] : turns_) {
      if (state->child == child) open.push_back(state);
    }
    for (auto it = active_by_session_.begin(); it != active_by_session_.end();) {
      auto t = turns_.find(TurnKey(it->second.thread_id, it->second.turn_id));
      if (t != turns_.end() && t->second->child == child) {
        it = active_by_session_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Delivered outside mu_. A box that still holds an outcome, such as the one Close put there,
  // keeps it.
  for (auto& state : open) {
    (void)state->done->TryPut(TurnOutcome{"failed", std::string(acp::kStopRefusal), err});
  }
}

// Cancels one child's approvals, by turn if turn_key is given, else by the single request_key.
// Erasing the entry before the cancel matters: its absence tells HandleServerRequest that the
// approval was ended from elsewhere. The cancels run after mu_ is released, so what they wake can
// take it.
void Codex::EndPendingApprovals(const Child* child, const std::string& turn_key, const std::string& request_key) {
  std::vector<CancelFunc> ended;
  {
    std::lock_guard lock(mu_);
    for (auto it = pending_approvals_.begin(); it != pending_approvals_.end();) {
      bool match = it->first.first == child &&
                   (turn_key.empty() ? it->first.second == request_key : it->second.turn_key == turn_key);
      if (match) {
        ended.push_back(it->second.cancel);
        it = pending_approvals_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const CancelFunc& cancel : ended) cancel();
}

void Codex::HandleServerRequest(const std::shared_ptr<Child>& child, const CodexRPCEnvelope& env) {
  const std::shared_ptr<CodexRPC>& rpc = child->rpc;
  const Json params = env.params ? *env.params : Json::object();
  const std::string& method = env.method;
  std::string thread_id;
  std::string turn_id;
  ThreadAndTurn(params, &thread_id, &turn_id);
  std::string session_id;
  {
    std::lock_guard lock(mu_);
    if (auto it = session_by_thread_.find(thread_id); it != session_by_thread_.end()) session_id = it->second;
  }
  if (!session_id.empty()) {
    Emit(CodexEvent{session_id, thread_id, turn_id, env.id, method, params, env.params_bytes, NowUnixMilli(), false});
  }
  auto answer = [&](Json result) {
    if (auto st = rpc->Respond(env.id, std::move(result)); !st) {
      log::Debug("codex answer not written", {{"method", method}, {"error", st.error().Message()}});
    }
  };

  if (method == "item/tool/call") {
    HandleDynamicToolCall(child, env.id, session_id, thread_id, turn_id, params);
    return;
  }
  const bool approval = method == "item/commandExecution/requestApproval" ||
                        method == "item/fileChange/requestApproval" ||
                        method == "item/permissions/requestApproval";
  if (approval) {
    // Decline is what the child gets when no approve callback is set or the callback returns an
    // unknown word.
    std::string decision(kDecisionDecline);
    bool ended_elsewhere = false;
    if (config_.approve) {
      // The approval lasts no longer than its turn: the turn's end, the
      // child's exit or Codex's own "serverRequest/resolved" cancel it, so
      // that no session stays waiting on a question nobody can answer.
      const std::string request_key = RequestKey(env.id);
      const std::string turn_key = turn_id.empty() ? std::string() : TurnKey(thread_id, turn_id);
      auto [approval_ctx, cancel] = WithCancel(child->ctx);
      bool over = false;
      {
        std::lock_guard lock(mu_);
        // Checked under the same lock that registers the approval. A turn that ended before this
        // left its key in early_done_, and one that ends after it finds the entry to cancel; with
        // two separate locks an end in between would be lost.
        over = !turn_key.empty() && early_done_.contains(turn_key);
        if (!over) pending_approvals_[{child.get(), request_key}] = PendingApproval{turn_key, cancel};
      }
      if (over) cancel();
      auto got = config_.approve(approval_ctx, CodexApproval{session_id, env.id, method, params});
      {
        std::lock_guard lock(mu_);
        auto it = pending_approvals_.find({child.get(), request_key});
        ended_elsewhere = over || it == pending_approvals_.end();
        if (it != pending_approvals_.end()) pending_approvals_.erase(it);
      }
      cancel();
      if (!got) {
        decision = kDecisionCancel;  // failed, timed out or cancelled
      } else if (IsDecision(*got)) {
        decision = *got;
      }
    }
    if (method == "item/permissions/requestApproval") {
      // This method has no decision word: whatever is not granted is an
      // empty grant for the turn.
      const Json* requested = json::Member(params, "permissions");
      bool granted = decision == kDecisionAccept || decision == kDecisionAcceptForSession;
      if (granted && requested != nullptr && !requested->is_null()) {
        // The requested permissions are granted whole, for the turn with accept and for the
        // session with acceptForSession.
        answer(Json{{"permissions", *requested}, {"scope", decision == kDecisionAccept ? "turn" : "session"}});
      } else {
        answer(Json{{"permissions", Json::object()}, {"scope", "turn"}});
      }
      // A turn that already ended needs no interrupt.
      if (decision == kDecisionCancel && !ended_elsewhere && !thread_id.empty() && !turn_id.empty() &&
          !child->ctx->IsDone()) {
        (void)Interrupt(child->ctx, rpc, thread_id, turn_id);
      }
      return;
    }
    answer(Json{{"decision", decision}});
    return;
  }
  // Answers that each method's schema accepts; anything else is not served.
  if (method == "item/tool/requestUserInput") {
    answer(Json{{"answers", Json::object()}});
  } else if (method == "mcpServer/elicitation/request") {
    answer(Json{{"action", "decline"}});
  } else if (method == "execCommandApproval" || method == "applyPatchApproval") {
    answer(Json{{"decision", "denied"}});
  } else {
    (void)RespondError(rpc, env.id, -32601, fmt::format("method {} not found", Quote(method)));
  }
}

// Each path sends one response. Failures go back as an ordinary result with success false and the
// reason as text, not as an RPC error.
void Codex::HandleDynamicToolCall(const std::shared_ptr<Child>& child, const std::string& id,
                                  const std::string& session_id, const std::string& thread_id,
                                  const std::string& turn_id, const Json& params) {
  auto respond = [&](Json items, bool success) {
    (void)child->rpc->Respond(id, Json{{"contentItems", std::move(items)}, {"success", success}});
  };
  auto text_item = [](std::string text) { return Json::array({Json{{"type", "inputText"}, {"text", std::move(text)}}}); };
  const Json* call_id = json::Member(params, "callId");
  const Json* tool = json::Member(params, "tool");
  // A missing or null "callId" or "tool" passes; one of another type, such as a number, does not.
  if (!params.is_object() || (call_id && !call_id->is_null() && !call_id->is_string()) ||
      (tool && !tool->is_null() && !tool->is_string())) {
    respond(text_item("invalid dynamic tool request: json: cannot unmarshal params"), false);
    return;
  }
  if (session_id.empty() || !config_.call_dynamic_tool) {
    respond(text_item("dynamic tool routing is unavailable"), false);
    return;
  }
  DynamicToolCall call{session_id, thread_id, turn_id, json::TextMember(params, "callId"),
                       json::TextMember(params, "tool"),
                       params.contains("arguments") ? params["arguments"] : Json()};
  // Derived from the child's context, so the call ends at the timeout or with the child, whichever
  // comes first.
  auto [ctx, cancel] = WithTimeout(child->ctx, kCodexToolCallTimeout);
  auto got = config_.call_dynamic_tool(ctx, call);
  cancel();
  if (!got) {
    respond(text_item(got.error().Message()), false);
    return;
  }
  Json items = Json::array();
  for (Json& item : got->content_items) items.push_back(std::move(item));
  // A tool that returned no content still yields one item, with empty text, so the list sent is
  // not empty.
  if (items.empty()) items = text_item("");
  respond(std::move(items), got->success);
}

}  // namespace tulm::executor::codex
