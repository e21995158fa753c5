// The extension process pool: one shared server process per package,
// started on first use, which announces the port of its streamable-HTTP MCP
// endpoint on its standard output or error; the pool then connects to it
// and lists its tools. Each process leads its own process group, so that
// stopping it (SIGTERM, then SIGKILL after a grace period) also ends the
// helpers it started.
#ifndef TULM_INTERNAL_EXTPKG_POOL_H_
#define TULM_INTERNAL_EXTPKG_POOL_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/httpclient.h"
#include "base/mutex.h"
#include "base/thread_set.h"
#include "internal/extpkg/extpkg.h"
#include "internal/mcp/mcp.h"

namespace tulm::extpkg {

inline constexpr std::chrono::milliseconds kDefaultHandshakeTimeout = std::chrono::seconds(90);
inline constexpr std::chrono::milliseconds kDefaultStopGrace = std::chrono::seconds(5);
// Output lines are read up to this length; longer ones are drained and
// dropped.
inline constexpr size_t kMaxOutputLine = 1 << 20;

struct PoolOptions {
  std::shared_ptr<Resolver> resolver = nullptr;  // none: DefaultResolver
  std::unique_ptr<ParamStore> Params = nullptr;  // none: no parameters; closed by the pool
  std::string WorkDir = {};
  // How long a started process has to announce its port; not positive:
  // 90 seconds.
  std::chrono::milliseconds HandshakeTimeout{0};
  // Between SIGTERM and SIGKILL, and the bound of the wait for a stopped
  // process's output streams; not positive: 5 seconds.
  std::chrono::milliseconds StopGrace{0};
  httpclient::Client* HTTPClient = nullptr;  // none: the process-wide client
};

// "extension process pool is closed"
const Error& ErrPoolClosed();

// The port a start-up line announces: a JSON object line
// {"type":"http_start","port":N}, or any other line containing
// "running on http(s)://host:N". A JSON-looking line is read as JSON only;
// ports outside 1-65535 do not count.
std::optional<int> ParseHandshakeLine(std::string_view line);

// Reads fd (not closed) line by line until its end, or until stop_fd (when
// not -1) becomes readable, handing each line without its line feed (and a
// carriage return before it) to on_line. A line longer than `max` bytes is
// read to its end and dropped; a last line without a line feed counts.
void ScanLines(int fd, int stop_fd, size_t max, const std::function<void(std::string_view)>& on_line);

using ClientSession = std::shared_ptr<mcp::Client>;

// A running package: its client session and the tools it listed when the
// pool connected.
struct PackageSession {
  ClientSession session;
  std::vector<mcp::Tool> tools;
};

class Pool {
 public:
  explicit Pool(PoolOptions options);
  ~Pool();  // Close()s
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // The package's running session, starting the package when it has none.
  // Concurrent callers share one start; a failed start leaves nothing
  // behind, so the next call tries again. An entry is reused whatever the
  // manifest says now: the caller stops a changed package first.
  Result<PackageSession> Session(const ContextPtr& ctx, const Manifest& manifest) EXCLUDES(mu_);
  // Takes the package out and stops it, after a start in progress has
  // ended. With `only`, nothing happens unless the package's session is
  // that one (a newer start stays).
  void Stop(const std::string& name, const mcp::Client* only = nullptr) EXCLUDES(mu_);
  // Stops every package and closes the parameter store, returning its
  // close error. Later calls fail with ErrPoolClosed. Idempotent.
  Status Close() EXCLUDES(mu_);

 private:
  struct Process;
  struct Entry;

  Result<PackageSession> Start(const ContextPtr& ctx, const Manifest& manifest, std::shared_ptr<Process>* started);
  Result<PackageSession> Connect(const ContextPtr& ctx, int port, const Manifest& manifest);
  void Terminate(Process& p);
  void CloseEntry(const std::shared_ptr<Entry>& entry);
  void WatchExit(const std::string& name, std::shared_ptr<Entry> entry) EXCLUDES(mu_);

  PoolOptions options_;
  std::shared_ptr<Resolver> resolver_;
  std::unique_ptr<ParamStore> params_;
  // Ends at Close, so that starts still under way give up.
  ContextWithCancel closing_;

  Mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  // The output readers, waiters and exit watchers of every process.
  ThreadSet threads_;
};

}  // namespace tulm::extpkg

#endif  // TULM_INTERNAL_EXTPKG_POOL_H_
