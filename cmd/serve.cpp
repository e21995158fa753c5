#include "cmd/serve.h"

#include <malloc.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/env.h"
#include "base/fileio.h"
#include "base/json.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "cmd/flags.h"
#include "cmd/listen.h"
#include "cmd/signal_watch.h"
#include "common/e/error.h"
#include "common/paths.h"
#include "handler/handler.h"
#include "internal/config/appfile.h"
#include "internal/executor/registry.h"
#include "internal/httpserver/server.h"

namespace tulm::cmd {

namespace {

constexpr auto kShutdownLimit = std::chrono::seconds(5);
// How long requests cut at the end get to leave their handlers.
constexpr auto kStrayGrace = std::chrono::milliseconds(500);

std::atomic<bool> left_threads_running{false};

// Each connection holds a descriptor; the soft limit (often 1024) would run
// out long before the hard one. A refusal keeps the limit as it is.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  (void)::setrlimit(RLIMIT_NOFILE, &limit);
}

// Request and reply bodies of a megabyte or more come and go on every call,
// and a kernel update (a line of up to 8 MiB) passes through a few texts of
// its size. By default malloc maps such blocks fresh and hands freed memory
// at the top of a heap back at once, so each large call faults its pages in
// anew, which costs more than the call's own work. These bounds keep blocks
// of an update's size in the heaps, and a few of them free for the next
// one; memory above them still goes back.
void KeepLargeBuffersInHeap() {
  constexpr int kMmapThreshold = 16 << 20;
  constexpr int kTrimThreshold = 32 << 20;
  (void)::mallopt(M_MMAP_THRESHOLD, kMmapThreshold);
  (void)::mallopt(M_TRIM_THRESHOLD, kTrimThreshold);
}

Status WriteStdout(std::string_view text) {
  if (int err = fileio::WriteAll(STDOUT_FILENO, text); err != 0) {
    return std::unexpected(Errorf("write /dev/stdout: {}", std::strerror(err)));
  }
  return {};
}

// Steps from binding the listener to the end of serving; the caller closes
// the listener and the handler afterwards.
Status ServeOn(http::Server& server, handler::Handler& h, const std::string& listen, const SignalWatch& signals) {
  auto parts = SplitHostPort(listen);
  if (!parts) return std::unexpected(e::NewError("listen", parts.error()));
  auto bound = server.Listen(parts->first, parts->second);
  if (!bound) return std::unexpected(e::NewError("listen", bound.error()));
  // A name that passed the check may still resolve to another address.
  auto bound_parts = SplitHostPort(*bound);
  if (!bound_parts || !url::IsLoopbackIP(bound_parts->first)) {
    return std::unexpected(
        e::NewError("listen", Errorf("listen address {} must be a loopback address", Quote(*bound))));
  }
  h.SetEndpoint("http://" + *bound);
  server.RegisterOnShutdown([&h] { h.EndEventStreams(); });
  if (auto st = WriteStdout(ReadyLine(*bound)); !st) return st;

  int done_fd = ::eventfd(0, EFD_CLOEXEC);
  std::mutex mu;
  std::optional<Error> serve_error;
  std::thread serving([&] {
    log::Info("starting http server", {{"listen_address", *bound}});
    Status st = server.Serve();
    {
      std::lock_guard lock(mu);
      if (!st) serve_error = st.error();
    }
    uint64_t one = 1;
    ssize_t n = ::write(done_fd, &one, sizeof one);
    (void)n;
  });

  pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {done_fd, POLLIN, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  Status result;
  if (fds[1].revents & POLLIN) {
    std::lock_guard lock(mu);
    if (serve_error) result = std::unexpected(*serve_error);
  } else {
    auto [ctx, cancel] = WithTimeout(Context::Background(), kShutdownLimit);
    result = server.Shutdown(ctx);
    cancel();
  }
  serving.join();
  ::close(done_fd);
  return result;
}

}  // namespace

Result<std::optional<std::string>> AbsoluteEnvironmentPath(const char* name) {
  std::string value(TrimSpace(Getenv(name)));
  if (value.empty()) return std::optional<std::string>();
  std::string cleaned = path::Clean(value);
  if (!path::IsAbs(cleaned)) return std::unexpected(Errorf("{} must be an absolute path", name));
  return std::optional<std::string>(cleaned);
}

Result<ServeConfig> LoadServeConfig() {
  ServeConfig c;
  c.local_api_token = std::string(TrimSpace(Getenv("TULM_LOCAL_API_TOKEN")));
  if (c.local_api_token.empty()) return std::unexpected(Error("TULM_LOCAL_API_TOKEN is required"));
  auto home = AbsoluteEnvironmentPath("TULM_HOME");
  if (!home) return std::unexpected(home.error());
  auto workdir = AbsoluteEnvironmentPath("TULM_WORKDIR");
  if (!workdir) return std::unexpected(workdir.error());
  c.config_dir = home->value_or(common::Paths().ConfigDir);
  if (*workdir) {
    c.work_root = **workdir;
  } else {
    auto app = config::AppConfigLoad(c.config_dir);
    if (!app) return std::unexpected(Wrapf(app.error(), "load {}", common::ConfigFilePath(c.config_dir)));
    auto root = app->ResolveWorkDir();
    if (!root) return std::unexpected(Wrapf(root.error(), "resolve workdir"));
    c.work_root = *root;
  }
  c.kernel_command = std::string(TrimSpace(Getenv("TULM_KERNEL_COMMAND")));
  return c;
}

std::string ReadyLine(const std::string& bound_address) {
  json::OrderedJson line = json::OrderedJson::object();
  line["address"] = bound_address;
  line["port"] = bound_address.substr(bound_address.rfind(':') + 1);
  line["type"] = "ready";
  return json::Encode(line) + "\n";
}

size_t FinishServing(http::Server& server, const std::function<void()>& close_handler,
                     std::chrono::milliseconds grace) {
  server.CloseListener();
  close_handler();
  return server.CloseWithin(grace);
}

bool LeftThreadsRunning() { return left_threads_running; }

Status Serve(const std::vector<std::string>& args) {
  SignalWatch signals;
  RaiseOpenFileLimit();
  KeepLargeBuffersInHeap();
  FlagSet flags("serve");
  const std::string* listen = flags.String("listen", "127.0.0.1:0", "server listen address");
  if (auto st = flags.Parse(args); !st) return st;
  if (auto st = ValidateLoopbackListen(*listen); !st) return std::unexpected(e::NewError("listen", st.error()));
  auto config = LoadServeConfig();
  if (!config) return std::unexpected(config.error());
  auto built = handler::NewHandler(handler::Options{
      .config_dir = config->config_dir,
      .work_root = config->work_root,
      .local_api_token = config->local_api_token,
      .kernel_command = config->kernel_command,
      .executor_kinds = &executor::Kinds(),
  });
  if (!built) {
    log::Error("initialize local API handler failed", {{"error", built.error()}});
    return std::unexpected(e::NewError("init handler", built.error()));
  }
  handler::Handler& h = **built;

  Status result;
  size_t running = 0;
  {
    // Loopback clients only: no time-outs, an idle keep-alive connection
    // stays open until its client closes it or the shutdown does.
    http::Server server([&h](http::ResponseWriter& w, http::Request& r) { h.ServeHTTP(w, r); },
                        http::ServerOptions{.idle_timeout = std::chrono::milliseconds(0)});
    result = ServeOn(server, h, *listen, signals);
    running = FinishServing(
        server,
        [&h] {
          if (auto st = h.Close(); !st) log::Error("close handler failed", {{"error", st.error()}});
        },
        kStrayGrace);
  }
  if (running > 0) {
    // A request thread still computes inside the handler: the handler must
    // outlive it, so it is never freed; the process ends soon.
    (void)built->release();
    left_threads_running = true;
  }
  return result;
}

}  // namespace tulm::cmd
