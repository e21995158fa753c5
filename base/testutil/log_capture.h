// Captured records of the process logger, for tests. Test code only.
#ifndef TULM_BASE_TESTUTIL_LOG_CAPTURE_H_
#define TULM_BASE_TESTUTIL_LOG_CAPTURE_H_

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"

namespace tulm::testutil {

// Collects the process logger's records for the object's lifetime.
class LogCapture {
 public:
  LogCapture() {
    log::Default().SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::Default().SetSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The records whose message is msg.
  std::vector<std::string> With(std::string_view msg) const {
    std::string needle = " msg=";
    log::AppendText(needle, msg);
    needle += ' ';
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      std::string padded = l;
      if (padded.ends_with('\n')) padded.pop_back();
      padded += ' ';
      if (padded.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace tulm::testutil

#endif  // TULM_BASE_TESTUTIL_LOG_CAPTURE_H_
