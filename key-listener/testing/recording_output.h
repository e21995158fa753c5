// An Output for tests: keeps every line and the status of the first exit;
// nothing queued after that exit counts, as in the program.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "key-listener/output.h"

namespace tulm::keylistener::testing {

class RecordingOutput final : public Output {
 public:
  void writeOutputAsync(std::string line) override {
    std::lock_guard guard(mu_);
    if (!exitStatus_) lines_.push_back(std::move(line));
  }

  void drainAndExit(int status) override {
    std::lock_guard guard(mu_);
    if (!exitStatus_) exitStatus_ = status;
  }

  // The lines written since the last call.
  std::vector<std::string> take() {
    std::lock_guard guard(mu_);
    return std::exchange(lines_, {});
  }

  std::optional<int> exitStatus() {
    std::lock_guard guard(mu_);
    return exitStatus_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::optional<int> exitStatus_;
};

// Expected lines, written out independently of the code that composes them.
inline std::string keyDown(uint64_t generation, uint64_t sequence) {
  return "{\"version\":1,\"type\":\"key\",\"generation\":" + std::to_string(generation) +
         ",\"sequence\":" + std::to_string(sequence) + ",\"state\":\"DOWN\"}\n";
}
inline std::string keyUp(uint64_t generation, uint64_t sequence) {
  return "{\"version\":1,\"type\":\"key\",\"generation\":" + std::to_string(generation) +
         ",\"sequence\":" + std::to_string(sequence) + ",\"state\":\"UP\"}\n";
}
inline std::string cancelled(uint64_t generation, uint64_t sequence, const std::string& reason) {
  return "{\"version\":1,\"type\":\"cancel\",\"generation\":" + std::to_string(generation) +
         ",\"sequence\":" + std::to_string(sequence) + ",\"reason\":\"" + reason + "\"}\n";
}

}  // namespace tulm::keylistener::testing
