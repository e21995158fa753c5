// Test support: a kernel that lives inside the test process. The kernel
// executor's launcher hook starts one per generation; the test's handler sees
// every line the host writes and answers through the kernel's own output.
#ifndef TULM_INTERNAL_EXECUTOR_KERNEL_SCRIPTED_KERNEL_TEST_UTIL_H_
#define TULM_INTERNAL_EXECUTOR_KERNEL_SCRIPTED_KERNEL_TEST_UTIL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "internal/executor/kernel/child.h"
#include "internal/executor/line_io.h"
#include "internal/executor/line_pipe_test_util.h"

namespace tulm::executor::kernel::testing {

class ScriptedKernel : public KernelProcess {
 public:
  using Handler = std::function<void(ScriptedKernel&, const Json& message)>;

  ScriptedKernel(int pid, Handler handler)
      : pid_(pid),
        handler_(std::move(handler)),
        in_(std::make_shared<LinePipe>()),
        out_(std::make_shared<LinePipe>()) {
    reader_ = std::thread([this] { ReadLoop(); });
  }
  ~ScriptedKernel() override {
    End("signal: killed");
    in_->Close();
    reader_.join();
  }

  // The host's side of the streams.
  std::unique_ptr<LineWriter> HostWriter() { return std::make_unique<Writer>(in_); }
  std::shared_ptr<LineSource> HostLines() { return out_; }

  int Pid() const override { return pid_; }
  Error Wait() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ended_; });
    return Error(end_text_);
  }
  bool WaitFor(Clock::duration timeout) override {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return ended_; });
  }
  void Kill() override {
    ++kills;
    End("signal: killed");
  }

  // The kernel ends by itself: its output closes, then it is gone.
  void Exit(int code) { End("exit status " + std::to_string(code)); }
  // The kernel closes its standard output and goes on running.
  void CloseOutput() { out_->CloseWrite(); }

  // Writes one line to the host; waits until the host's reader took it.
  bool SendLine(std::string line) { return out_->Put(std::move(line)); }
  bool Send(const Json& message) { return SendLine(json::Encode(message)); }
  void Reply(const Json& id, Json result) {
    Send({{"id", id}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
  }
  void Notify(const std::string& method, Json params) {
    Send({{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}});
  }
  void Update(const std::string& session_id, Json update) {
    Notify("session/update", {{"sessionId", session_id}, {"update", std::move(update)}});
  }

  // While paused the kernel reads nothing: the host's writes block.
  void Pause(bool paused) {
    std::lock_guard lock(mu_);
    paused_ = paused;
    cv_.notify_all();
  }

  // Every line the host wrote, in order.
  std::vector<std::string> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // The messages the host wrote with this method.
  std::vector<Json> ReceivedMethod(const std::string& method) const {
    std::vector<Json> out;
    for (const std::string& line : Received()) {
      auto message = json::Parse(line);
      if (message && message->is_object() && message->value("method", "") == method) {
        out.push_back(*message);
      }
    }
    return out;
  }
  // Waits until the host wrote a message of this method.
  bool AwaitMethod(const std::string& method, size_t count = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (ReceivedMethod(method).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
  bool Ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

  std::atomic<int> kills{0};
  // Whether the end of its input ends it.
  std::atomic<bool> exit_at_eof{true};

 private:
  class Writer : public LineWriter {
   public:
    explicit Writer(std::shared_ptr<LinePipe> pipe) : pipe_(std::move(pipe)) {}
    Status Write(std::string_view bytes) override {
      if (closed_) return std::unexpected(Error("write: file already closed"));
      if (!bytes.empty() && bytes.back() == '\n') bytes.remove_suffix(1);
      if (!pipe_->Put(std::string(bytes))) return std::unexpected(Error("write: broken pipe"));
      return {};
    }
    void Close() override {
      closed_ = true;
      pipe_->CloseWrite();
    }

   private:
    std::shared_ptr<LinePipe> pipe_;
    std::atomic<bool> closed_{false};
  };

  void End(const std::string& text) {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
      ended_ = true;
      end_text_ = text;
      cv_.notify_all();
    }
    out_->CloseWrite();
    in_->Close();
  }

  void ReadLoop() {
    for (;;) {
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return !paused_ || ended_; });
      }
      auto line = in_->Next();
      if (!line || !*line) {
        // Its input ended: like a kernel, it ends too (unless told to stay).
        if (exit_at_eof) End("exit status 0");
        return;
      }
      std::string text(**line);
      {
        std::lock_guard lock(mu_);
        received_.push_back(text);
      }
      auto message = json::Parse(text);
      if (message && handler_) handler_(*this, *message);
    }
  }

  const int pid_;
  Handler handler_;
  std::shared_ptr<LinePipe> in_;   // host -> kernel
  std::shared_ptr<LinePipe> out_;  // kernel -> host
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  bool paused_ = false;
  bool ended_ = false;
  std::string end_text_;
  std::thread reader_;
};

// Starts a ScriptedKernel per launch, all with the same handler.
class ScriptedLauncher {
 public:
  explicit ScriptedLauncher(ScriptedKernel::Handler handler) : handler_(std::move(handler)) {}

  KernelLauncher Launcher() {
    return [this](const KernelLaunchSpec& spec) -> Result<LaunchedKernel> {
      std::lock_guard lock(mu_);
      specs_.push_back(spec);
      if (fail_next_) {
        fail_next_ = false;
        return std::unexpected(Error("no such program"));
      }
      auto kernel = std::make_shared<ScriptedKernel>(1000 + static_cast<int>(kernels_.size()), handler_);
      kernels_.push_back(kernel);
      return LaunchedKernel{kernel, kernel->HostWriter(), kernel->HostLines()};
    };
  }

  std::shared_ptr<ScriptedKernel> Latest() const {
    std::lock_guard lock(mu_);
    return kernels_.empty() ? nullptr : kernels_.back();
  }
  size_t Launches() const {
    std::lock_guard lock(mu_);
    return kernels_.size();
  }
  void FailNext() {
    std::lock_guard lock(mu_);
    fail_next_ = true;
  }

 private:
  ScriptedKernel::Handler handler_;
  mutable std::mutex mu_;
  std::vector<KernelLaunchSpec> specs_;
  std::vector<std::shared_ptr<ScriptedKernel>> kernels_;
  bool fail_next_ = false;
};

}  // namespace tulm::executor::kernel::testing

#endif  // TULM_INTERNAL_EXECUTOR_KERNEL_SCRIPTED_KERNEL_TEST_UTIL_H_
