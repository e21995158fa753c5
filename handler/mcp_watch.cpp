// The watcher of mcp.json: a cheap stat every few seconds instead of
// reading the file, and a synchronisation only when the signature moved.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/log.h"
#include "handler/mcp_external.h"

namespace tulm::handler {

std::string StatSignature(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return "";
  int64_t ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fmt::format("[{},{}]", ns, static_cast<int64_t>(st.st_size));
}

MCPWatcher::MCPWatcher(std::function<std::string()> signature, std::function<void()> changed, ContextPtr shutdown,
                       std::chrono::milliseconds interval)
    : signature_(std::move(signature)),
      changed_(std::move(changed)),
      shutdown_(shutdown ? std::move(shutdown) : Context::Background()),
      interval_(interval) {
  // The first signature is the state the caller's own synchronisation saw.
  std::string first = signature_();
  on_shutdown_ = shutdown_->AfterFunc([this] {
    MutexLock lock(&mu_);
    stop_ = true;
    wake_.SignalAll();
  });
  thread_ = std::thread([this, first = std::move(first)] { Run(first); });
}

MCPWatcher::~MCPWatcher() { Stop(); }

void MCPWatcher::Stop() {
  {
    MutexLock lock(&mu_);
    stop_ = true;
  }
  wake_.SignalAll();
  if (thread_.joinable()) thread_.join();
  on_shutdown_.Stop();
}

void MCPWatcher::Run(std::string last) {
  for (;;) {
    {
      MutexLock lock(&mu_);
      auto next = Clock::now() + interval_;
      while (!stop_ && Clock::now() < next) wake_.WaitUntil(next);
      if (stop_) return;
    }
    std::string now = signature_();
    if (now == last) continue;
    last = std::move(now);
    try {
      changed_();
    } catch (const std::exception& e) {
      // One bad synchronisation must not end the watching.
      log::Error("MCP configuration synchronisation failed", {{"error", e.what()}});
    }
  }
}

}  // namespace tulm::handler
