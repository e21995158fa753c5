// Starting, sharing and stopping the packages' server processes.
#include "internal/extpkg/pool.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <thread>

#include <re2/re2.h>

#include "base/log.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "base/fileio.h"
#include "base/unique_fd.h"

namespace tulm::extpkg {

namespace pool_detail {

// Runs one server process per package name and hands its MCP session to every caller. Session puts
// an Entry into the map under the pool's lock; the caller that added it runs Start, while others
// wait on the entry's latch. Start spawns the process, lets two readers and a waiter thread follow
// it, waits for a port and calls Connect. WatchExit takes an entry out when its process ends, and
// Stop and Close take entries out before ending theirs. Process state has its own lock, and slow
// work such as starting, signalling and waiting happens without the pool's lock.
constexpr std::string_view kStdout = "stdout";
constexpr std::string_view kStderr = "stderr";

// A signal that is raised once and stays raised.
class Latch {
 public:
  void Set() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    set_ = true;
    cv_.SignalAll();
  }
  void Wait() EXCLUDES(mu_) {
    MutexLock lock(&mu_);
    while (!set_) cv_.Wait();
  }
  // True when raised, false when ctx ended first.
  bool Wait(const ContextPtr& ctx) EXCLUDES(mu_) {
    // The callback takes the lock so that its signal cannot fall between a waiter's test of ctx
    // and its sleep, where it would be lost.
    AfterFuncHandle wake = ctx->AfterFunc([this] {
      MutexLock lock(&mu_);
      cv_.SignalAll();
    });
    bool raised;
    {
      MutexLock lock(&mu_);
      while (!set_ && !ctx->IsDone()) cv_.Wait();
      // When both have happened, the raised latch wins over the ended ctx.
      raised = set_;
    }
    wake.Stop();
    return raised;
  }

 private:
  Mutex mu_;
  CondVar cv_{&mu_};
  bool set_ GUARDED_BY(mu_) = false;
};

// Takes 64 bits so that the range is tested before the value is narrowed to int: 65535 passes, 0
// and 65536 do not.
bool ValidPort(int64_t port) { return port > 0 && port <= 65535; }

}  // namespace pool_detail

// One started server process with its readers and waiter.
struct Pool::Process {
  Process(std::string n, process::Child c) : name(std::move(n)), child(std::move(c)) {}

  const std::string name;
  process::Child child;
  // A pipe that tells both readers to give up: they poll the read end, and the waiter thread
  // writes to the other.
  fileio::UniqueFd stop_read;
  fileio::UniqueFd stop_write;

  Mutex mu;
  CondVar changed{&mu};
  // The first port announced; the channel holds one value.
  std::optional<int> port GUARDED_BY(mu);
  // One for each of stdout and stderr; each reader lowers it as its last act.
  int readers_left GUARDED_BY(mu) = 2;
  // Raised once the process was reaped and its streams read to their end.
  bool exited GUARDED_BY(mu) = false;

  // Both streams may announce a port; the first one offered is kept.
  void OfferPort(int p) EXCLUDES(mu) {
    MutexLock lock(&mu);
    if (!port) port = p;
    changed.SignalAll();
  }
  bool Exited() EXCLUDES(mu) {
    MutexLock lock(&mu);
    return exited;
  }
  // The process itself has ended (its streams may still be read).
  bool Ended() { return child.WaitFor(Clock::duration::zero()); }
  // True when the process ended within the time (none: no limit).
  bool WaitExited(std::optional<Clock::duration> limit) EXCLUDES(mu) {
    MutexLock lock(&mu);
    auto deadline = Clock::now() + limit.value_or(Clock::duration::zero());
    // Tests exited before the deadline, so a process that is already gone gives true even with a
    // zero limit.
    while (!exited) {
      if (!limit) {
        changed.Wait();
      } else if (Clock::now() >= deadline) {
        return false;
      } else {
        changed.WaitUntil(deadline);
      }
    }
    return true;
  }
};

// Held by shared_ptr, since callers and the exit watcher still use it after it has left the map.
// Comparing these pointers tells an entry from a newer one under the same name.
struct Pool::Entry {
  pool_detail::Latch ready;
  // Written by the starter before `ready` is raised (session also under
  // the pool's lock, which Stop reads it under); read after.
  std::shared_ptr<Process> process;
  ClientSession session;
  std::vector<mcp::Tool> tools;
  std::optional<Error> err;
};

const Error& ErrPoolClosed() {
  static const Error err("extension process pool is closed");
  return err;
}

std::optional<int> ParseHandshakeLine(std::string_view line) {
  std::string_view t = TrimSpace(line);
  if (t.starts_with('{') && t.ends_with('}')) {
    auto parsed = json::Parse(t);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const Json* type = json::FindMember(*parsed, "type");
    const Json* port = json::FindMember(*parsed, "port");
    if (type == nullptr || !type->is_string() || *type != "http_start") return std::nullopt;
    // A port given as a string or with a fraction, such as "8080" or 8080.5, is refused.
    if (port == nullptr || !port->is_number_integer()) return std::nullopt;
    if (port->is_number_unsigned() && port->get<uint64_t>() > 65535) return std::nullopt;
    auto p = port->get<int64_t>();
    if (!pool_detail::ValidPort(p)) return std::nullopt;
    return static_cast<int>(p);
  }
  static const RE2 kRunningOn(R"(running on https?://([0-9.a-zA-Z-]+):(\d+))");
  std::string digits;
  if (!RE2::PartialMatch(t, kRunningOn, static_cast<void*>(nullptr), &digits)) return std::nullopt;
  auto p = ParseInt64(digits);
  if (!p || !pool_detail::ValidPort(*p)) return std::nullopt;
  return static_cast<int>(*p);
}

void ScanLines(int fd, int stop_fd, size_t max, const std::function<void(std::string_view)>& on_line) {
  std::string line;
  bool dropping = false;  // the rest of a line longer than max
  std::vector<char> buf(64 * 1024);
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    int rc = ::poll(fds, stop_fd >= 0 ? 2 : 1, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The stop signal is looked at before reading, so output still waiting in fd is left there and
    // a partial line is not delivered.
    if (rc < 0 || (stop_fd >= 0 && fds[1].revents != 0)) return;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (std::string_view chunk(buf.data(), static_cast<size_t>(n)); !chunk.empty();) {
      size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      if (!dropping) {
        // The length counts a carriage return but not the line feed: with max 5, "hello\n" is
        // delivered and "hello\r\n" is dropped.
        if (line.size() + piece.size() > max) {
          dropping = true;
          // Swapping with an empty string gives the memory back, which clear() need not do.
          std::string().swap(line);
        } else {
          line.append(piece);
        }
      }
      // The unfinished piece stays in line for the next read: "ab" followed by "c\nd" delivers
      // "abc", and then "d" at the end.
      if (nl == std::string_view::npos) break;
      if (!dropping) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        on_line(line);
      }
      line.clear();
      dropping = false;
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!dropping && !line.empty()) on_line(line);
}

// Members are initialised in the order they are declared, with options_ first, because the
// resolver and the parameter store are taken from it.
Pool::Pool(PoolOptions options)
    : options_(std::move(options)),
      resolver_(options_.resolver ? options_.resolver : std::make_shared<DefaultResolver>()),
      params_(options_.Params ? std::move(options_.Params) : EmptyParamStore()),
      closing_(WithCancel(Context::Background())) {
  if (options_.HandshakeTimeout.count() <= 0) options_.HandshakeTimeout = kDefaultHandshakeTimeout;
  if (options_.StopGrace.count() <= 0) options_.StopGrace = kDefaultStopGrace;
}

// The threads started by the pool use its members, so they must be joined before those go away.
Pool::~Pool() { (void)Close(); }

Result<PackageSession> Pool::Session(const ContextPtr& ctx, const Manifest& manifest) {
  std::shared_ptr<Entry> entry;
  for (;;) {
    bool starter = false;
    {
      MutexLock lock(&mu_);
      if (closed_) return std::unexpected(ErrPoolClosed());
      auto it = entries_.find(manifest.Name);
      if (it != entries_.end()) {
        entry = it->second;
      } else {
        entry = std::make_shared<Entry>();
        // Added before the start begins, so that a second caller finds the entry and waits instead
        // of launching another process.
        entries_.emplace(manifest.Name, entry);
        starter = true;
      }
    }
    if (starter) break;
    // If ctx ends here, only this caller gives up; the start goes on for the others.
    if (!entry->ready.Wait(ctx)) return std::unexpected(ctx->Err().value_or(ErrCanceled()));
    if (entry->err) return std::unexpected(*entry->err);
    // A process that died a moment ago is not handed out while its exit
    // watcher has yet to take it out: the caller gets a new one.
    if (entry->process && entry->process->Ended()) {
      MutexLock lock(&mu_);
      // Another caller may already have replaced the dead entry, and its new one must stay.
      if (auto it = entries_.find(manifest.Name); it != entries_.end() && it->second == entry) entries_.erase(it);
      continue;
    }
    return PackageSession{entry->session, entry->tools};
  }

  // Close ends the start too, so that it never waits out a handshake.
  auto [start_ctx, cancel_start] = WithCancel(ctx);
  AfterFuncHandle on_close = closing_.ctx->AfterFunc([cancel = cancel_start] { cancel(); });
  std::shared_ptr<Process> process;
  auto started = Start(start_ctx, manifest, &process);
  on_close.Stop();
  cancel_start();

  {
    MutexLock lock(&mu_);
    if (started) {
      entry->process = process;
      entry->session = started->session;
      entry->tools = started->tools;
      // Close took the entry out and stops what was started here once
      // `ready` is raised.
      if (closed_) started = std::unexpected(ErrPoolClosed());
    }
    if (!started) {
      entry->err = started.error();
      // Removed before the latch is raised, so a caller that arrives afterwards makes a fresh
      // attempt instead of finding the failed entry.
      if (auto it = entries_.find(manifest.Name); it != entries_.end() && it->second == entry) entries_.erase(it);
    }
  }
  // Must be reached on failure as well, or the waiting callers and CloseEntry would block forever.
  // Waiters read the entry without the pool's lock, so nothing in it may be written after this.
  entry->ready.Set();
  if (started) {
    threads_.Start([this, name = manifest.Name, entry] { WatchExit(name, entry); });
  }
  return started;
}

Result<PackageSession> Pool::Start(const ContextPtr& ctx, const Manifest& m, std::shared_ptr<Process>* started) {
  LaunchSpec launch{.manifest = m, .Params = params_->Params(m.Name), .WorkDir = options_.WorkDir};
  auto cmd = BuildCommand(*resolver_, launch);
  if (!cmd) return std::unexpected(cmd.error());

  int stop_pipe[2];
  // O_CLOEXEC keeps both ends of the pipe from staying open in the server process.
  if (::pipe2(stop_pipe, O_CLOEXEC) != 0) {
    return std::unexpected(Errorf("extension {} failed to start: pipe: {}", Quote(m.Name), fileio::ErrnoText(errno)));
  }
  fileio::UniqueFd stop_read(stop_pipe[0]);
  fileio::UniqueFd stop_write(stop_pipe[1]);

  process::SpawnOptions so;
  so.argv.push_back(cmd->Program);
  so.argv.insert(so.argv.end(), cmd->Args.begin(), cmd->Args.end());
  so.env = cmd->Env;
  so.dir = cmd->Dir;
  so.stdin_mode = process::Stdio::kNull;
  so.stdout_mode = process::Stdio::kPipe;
  so.stderr_mode = process::Stdio::kPipe;
  // A group of its own lets a signal reach the server's helpers without reaching this program.
  so.new_process_group = true;
  auto child = process::Spawn(so);
  if (!child) return std::unexpected(Wrapf(child.error(), "extension {} failed to start", Quote(m.Name)));
  auto p = std::make_shared<Process>(m.Name, std::move(*child));
  // The pipe ends must be in place before the threads below start, since these use them without a
  // lock.
  p->stop_read = std::move(stop_read);
  p->stop_write = std::move(stop_write);
  *started = p;

  for (std::string_view stream : {pool_detail::kStdout, pool_detail::kStderr}) {
    threads_.Start([p, stream] {
      int fd = stream == pool_detail::kStdout ? p->child.stdout_fd() : p->child.stderr_fd();
      bool announced = false;
      // Reading goes on after the port is found; otherwise a talkative server would fill its pipe
      // and block.
      ScanLines(fd, p->stop_read.get(), kMaxOutputLine, [&](std::string_view line) {
        if (!announced) {
          if (auto port = ParseHandshakeLine(line)) {
            announced = true;
            p->OfferPort(*port);
          }
        }
        log::Debug("extension output", {{"extension", p->name}, {"stream", stream}, {"line", line}});
      });
      MutexLock lock(&p->mu);
      --p->readers_left;
      p->changed.SignalAll();
    });
  }
  threads_.Start([p, grace = options_.StopGrace] {
    (void)p->child.Wait();
    // Helpers the server left behind go with it; the streams they may
    // still hold open are waited for only as long as a stop would wait.
    (void)p->child.SignalGroup(SIGTERM);
    bool drained;
    {
      MutexLock lock(&p->mu);
      auto deadline = Clock::now() + grace;
      while (p->readers_left > 0 && Clock::now() < deadline) p->changed.WaitUntil(deadline);
      drained = p->readers_left == 0;
    }
    if (!drained) {
      (void)p->child.SignalGroup(SIGKILL);
      // One byte wakes both readers, because ScanLines polls this pipe but never reads from it.
      char one = 1;
      (void)!::write(p->stop_write.get(), &one, 1);
      MutexLock lock(&p->mu);
      while (p->readers_left > 0) p->changed.Wait();
    }
    // Closed only when both readers have left, as they would otherwise poll a descriptor that is
    // closed or already reused.
    p->child.CloseStdout();
    p->child.CloseStderr();
    MutexLock lock(&p->mu);
    // Set last, so whoever sees it knows the process is reaped and its streams are closed.
    p->exited = true;
    p->changed.SignalAll();
  });

  enum class Outcome { kPort, kExited, kCanceled, kTimeout };
  Outcome outcome;
  int port = 0;
  AfterFuncHandle wake = ctx->AfterFunc([p] {
    MutexLock lock(&p->mu);
    p->changed.SignalAll();
  });
  {
    auto deadline = Clock::now() + options_.HandshakeTimeout;
    MutexLock lock(&p->mu);
    for (;;) {
      // The port is tested first: a server that announced one and then exited goes on to Connect,
      // which reports the failure.
      if (p->port) {
        outcome = Outcome::kPort;
        port = *p->port;
        break;
      }
      if (p->exited) {
        outcome = Outcome::kExited;
        break;
      }
      if (ctx->IsDone()) {
        outcome = Outcome::kCanceled;
        break;
      }
      if (Clock::now() >= deadline) {
        outcome = Outcome::kTimeout;
        break;
      }
      p->changed.WaitUntil(deadline);
    }
  }
  wake.Stop();

  switch (outcome) {
    case Outcome::kCanceled:
      Terminate(*p);
      return std::unexpected(ctx->Err().value_or(ErrCanceled()));
    case Outcome::kTimeout:
      Terminate(*p);
      return std::unexpected(Errorf("extension {} did not announce its MCP port within {}", Quote(m.Name),
                                    FormatDuration(options_.HandshakeTimeout)));
    // No Terminate here, because the waiter thread has already finished with the process.
    case Outcome::kExited:
      return std::unexpected(Errorf("extension {} exited before announcing its MCP port", Quote(m.Name)));
    case Outcome::kPort:
      break;
  }
  auto connected = Connect(ctx, port, m);
  if (!connected) Terminate(*p);
  return connected;
}

Result<PackageSession> Pool::Connect(const ContextPtr& ctx, int port, const Manifest& m) {
  std::string endpoint = fmt::format("http://127.0.0.1:{}/mcp{}", port, m.ServerType() == "python" ? "/" : "");
  mcp::HTTPTransportOptions ho;
  ho.url = endpoint;
  ho.client = options_.HTTPClient;
  auto transport = mcp::NewStreamableHTTP(std::move(ho));
  // Only fills the Result until one of the branches below replaces it.
  Result<std::unique_ptr<mcp::Client>> client = std::unexpected(Error("no transport"));
  if (transport) {
    mcp::ClientOptions co;
    co.implementation = mcp::Implementation{m.Name, "", m.Version};
    client = mcp::Client::Connect(ctx, std::move(*transport), std::move(co));
  } else {
    client = std::unexpected(transport.error());
  }
  if (!client) {
    return std::unexpected(Wrapf(client.error(), "extension {} is unreachable at {}", Quote(m.Name), endpoint));
  }
  ClientSession session(std::move(*client));
  auto tools = session->ListTools(ctx);
  if (!tools) {
    (void)session->Close();
    return std::unexpected(Wrapf(tools.error(), "extension {} did not return its tools", Quote(m.Name)));
  }
  return PackageSession{std::move(session), std::move(*tools)};
}

// Returns only once the process counts as exited. Failed signals are just logged, since the waits
// decide what happens next, and the last wait has no limit.
void Pool::Terminate(Process& p) {
  if (p.Exited()) return;
  if (auto st = p.child.SignalGroup(SIGTERM); !st) {
    log::Debug("signal extension process failed", {{"extension", p.name}, {"error", st.error()}});
  }
  if (p.WaitExited(options_.StopGrace)) return;
  if (auto st = p.child.SignalGroup(SIGKILL); !st) {
    log::Debug("kill extension process failed", {{"extension", p.name}, {"error", st.error()}});
  }
  p.WaitExited(std::nullopt);
}

void Pool::CloseEntry(const std::shared_ptr<Entry>& entry) {
  if (!entry) return;
  // Process and session are filled in by the starter, so they may not be read before the latch is
  // raised.
  entry->ready.Wait();
  if (entry->session) (void)entry->session->Close();
  if (entry->process) Terminate(*entry->process);
}

// Runs only for successful starts, so the process is always set here.
void Pool::WatchExit(const std::string& name, std::shared_ptr<Entry> entry) {
  entry->process->WaitExited(std::nullopt);
  {
    MutexLock lock(&mu_);
    if (auto it = entries_.find(name); it != entries_.end() && it->second == entry) entries_.erase(it);
  }
  if (entry->session) (void)entry->session->Close();
  log::Debug("extension process exited", {{"extension", name}});
}

void Pool::Stop(const std::string& name, const mcp::Client* only) {
  std::shared_ptr<Entry> entry;
  {
    MutexLock lock(&mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    // An entry still starting has no session yet, so a non-null `only` never matches it and the
    // start is left alone.
    if (only != nullptr && it->second->session.get() != only) return;
    entry = std::move(it->second);
    entries_.erase(it);
  }
  // Runs after the lock is released, so a slow stop does not hold up other packages, and a new
  // start under this name need not wait for it.
  CloseEntry(entry);
}

Status Pool::Close() {
  std::map<std::string, std::shared_ptr<Entry>> taken;
  {
    MutexLock lock(&mu_);
    if (closed_) return {};
    closed_ = true;
    taken.swap(entries_);
  }
  // Cancelled before the closers run, because each of them first waits for its entry's start to
  // end.
  closing_.cancel();
  // Side by side: each may take the whole grace period.
  std::vector<std::thread> closers;
  for (auto& [name, entry] : taken) closers.emplace_back([this, entry] { CloseEntry(entry); });
  for (std::thread& t : closers) t.join();
  // Must follow the closers: the exit watchers return only after their processes have ended, which
  // the closers bring about.
  threads_.JoinAll();
  return params_->Close();
}

}  // namespace tulm::extpkg
