// The watcher of mcp.json and the extension manifests: a cheap stat every
// few seconds instead of reading the files, and a synchronisation only when
// a signature moved.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/log.h"
#include "handler/handler.h"
#include "handler/mcp.h"
#include "handler/mcp_extensions.h"
#include "handler/mcp_external.h"

namespace tulm::handler {

// The size joins the modification time, so a rewrite that keeps the timestamp still shows when the
// length changed: 5 s and 7 ns with 20 bytes gives "[5000000007,20]". A path that cannot be
// stat'ed gives "", so a file appearing or vanishing also counts as a change.
std::string StatSignature(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return "";
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fmt::format("[{},{}]", ns, static_cast<int64_t>(st.st_size));
}

MCPWatcher::MCPWatcher(std::vector<MCPWatch> watches, ContextPtr shutdown, std::chrono::milliseconds interval)
    : watches_(std::move(watches)), shutdown_(shutdown ? std::move(shutdown) : Context::Background()), interval_(interval) {
  // The first signatures are the state the caller's own synchronisations saw.
  std::vector<std::string> first;
  for (const MCPWatch& w : watches_) first.push_back(w.signature());
  on_shutdown_ = shutdown_->AfterFunc([this] {
    MutexLock lock(&mu_);
    stop_ = true;
    wake_.SignalAll();
  });
  // Started last, once the signatures and the shutdown hook are in place; the thread owns its
  // signature list, so that needs no lock.
  thread_ = std::thread([this, first = std::move(first)] { Run(first); });
}

MCPWatcher::~MCPWatcher() { Stop(); }

void MCPWatcher::Stop() {
  {
    MutexLock lock(&mu_);
    stop_ = true;
  }
  wake_.SignalAll();
  // Joined without mu_, which Run needs to see stop_. A watch callback must not call Stop, as the
  // thread would join itself.
  if (thread_.joinable()) thread_.join();
  on_shutdown_.Stop();
}

void MCPWatcher::Run(std::vector<std::string> last) {
  for (;;) {
    {
      MutexLock lock(&mu_);
      // One fixed deadline per pass, so an early wake-up does not lengthen the wait.
      auto next = Clock::now() + interval_;
      while (!stop_ && Clock::now() < next) wake_.WaitUntil(next);
      if (stop_) return;
    }
    for (size_t i = 0; i < watches_.size(); ++i) {
      std::string now = watches_[i].signature();
      if (now == last[i]) continue;
      // Stored before the callback runs: a failed synchronisation is not repeated until the
      // signature moves again.
      last[i] = std::move(now);
      try {
        watches_[i].changed();
      } catch (const std::exception& e) {
        // One bad synchronisation must not end the watching.
        log::Error("MCP configuration synchronisation failed", {{"error", e.what()}});
      }
    }
  }
}

void MCPHub::StartMCPWatcher(std::chrono::milliseconds interval) {
  // A stopped watcher stays in watcher_, so a later call does not start another.
  if (watcher_ || (!external_ && !extensions_)) return;
  std::vector<MCPWatch> watches;
  if (external_) {
    std::string path = external_->ConfigPath();
    watches.push_back(MCPWatch{[path] { return StatSignature(path); }, [this] { SyncExternalMCPGroups(); }});
  }
  if (extensions_) {
    std::vector<extpkg::Root> roots = extensions_->Roots();
    watches.push_back(
        MCPWatch{[roots] { return extpkg::RootsSignature(roots); }, [this] { SyncExtensionGroups(); }});
  }
  watcher_ = std::make_unique<MCPWatcher>(std::move(watches), h_.ShutdownContext(), interval);
}

void MCPHub::StopMCPWatcher() {
  if (watcher_) watcher_->Stop();
}

}  // namespace tulm::handler
