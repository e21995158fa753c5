#include <condition_variable>
#include <deque>
#include <mutex>

#include "internal/mcp/mcp.h"

namespace tulm::mcp {

namespace {

// Both readers take messages at once (the server hands calls to tasks, the
// client matches answers), so a full queue means a reader that stopped.
constexpr size_t kPipeCapacity = 10'000;

struct PipeQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Json> messages;
  bool closed = false;
};

struct PipeState {
  PipeQueue queues[2];

  void CloseAll() {
    for (PipeQueue& q : queues) {
      {
        std::lock_guard lock(q.mu);
        q.closed = true;
      }
      q.cv.notify_all();
    }
  }
};

class PipeEnd : public Transport {
 public:
  PipeEnd(std::shared_ptr<PipeState> state, int in) : state_(std::move(state)), in_(state_->queues[in]),
                                                       out_(state_->queues[1 - in]) {}
  ~PipeEnd() override { (void)Close(); }

  Status Send(const ContextPtr&, const Json& message) override {
    {
      std::lock_guard lock(out_.mu);
      if (out_.closed) return std::unexpected(TransportError("MCP pipe is closed"));
      if (out_.messages.size() >= kPipeCapacity) return std::unexpected(TransportError("MCP pipe is full"));
      out_.messages.push_back(message);
    }
    out_.cv.notify_one();
    return {};
  }

  Result<std::optional<Json>> Receive() override {
    std::unique_lock lock(in_.mu);
    in_.cv.wait(lock, [&] { return !in_.messages.empty() || in_.closed; });
    if (in_.messages.empty()) return std::optional<Json>();
    Json m = std::move(in_.messages.front());
    in_.messages.pop_front();
    return std::optional<Json>(std::move(m));
  }

  Status Close() override {
    {
      // What the peer sent and we never read is dropped; what we sent stays
      // readable for the peer.
      std::lock_guard lock(in_.mu);
      in_.messages.clear();
    }
    state_->CloseAll();
    return {};
  }

 private:
  std::shared_ptr<PipeState> state_;
  PipeQueue& in_;
  PipeQueue& out_;
};

}  // namespace

std::pair<std::unique_ptr<Transport>, std::unique_ptr<Transport>> NewPipe() {
  auto state = std::make_shared<PipeState>();
  return {std::make_unique<PipeEnd>(state, 0), std::make_unique<PipeEnd>(state, 1)};
}

}  // namespace tulm::mcp
