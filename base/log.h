// The process-wide structured text logger. One record per line on standard
// error: time=<local RFC 3339 ms> level=INFO msg=... key=value ...
// Values are bare unless empty or holding a space, "=", a double quote or a
// non-printing character, in which case they are quoted with escapes.
// Never pass secrets (API keys, tokens) as attributes.
#ifndef TULM_BASE_LOG_H_
#define TULM_BASE_LOG_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"

namespace tulm::log {

constexpr int kDebug = -4;
constexpr int kInfo = 0;
constexpr int kWarn = 4;
constexpr int kError = 8;

// "DEBUG", "INFO", "WARN", "ERROR", with an offset for other numbers ("INFO+2").
std::string LevelName(int level);

using Value = std::variant<std::string, int64_t, uint64_t, double, bool, std::chrono::nanoseconds,
                           SystemTime, std::vector<std::string>, std::nullptr_t>;

struct Attr {
  std::string key;
  Value value;

  Attr(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, std::string_view v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, const char* v) : key(std::move(k)), value(std::string(v)) {}
  Attr(std::string k, bool v) : key(std::move(k)), value(v) {}
  Attr(std::string k, double v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::chrono::nanoseconds v) : key(std::move(k)), value(v) {}
  Attr(std::string k, SystemTime v) : key(std::move(k)), value(v) {}
  Attr(std::string k, std::vector<std::string> v) : key(std::move(k)), value(std::move(v)) {}
  Attr(std::string k, const tulm::Error& e) : key(std::move(k)), value(e.Message()) {}
  Attr(std::string k, std::nullptr_t) : key(std::move(k)), value(nullptr) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Attr(std::string k, T v) : key(std::move(k)) {
    if constexpr (std::is_signed_v<T>) {
      value = static_cast<int64_t>(v);
    } else {
      value = static_cast<uint64_t>(v);
    }
  }
  template <typename Rep, typename Period>
  Attr(std::string k, std::chrono::duration<Rep, Period> d)
      : key(std::move(k)), value(std::chrono::duration_cast<std::chrono::nanoseconds>(d)) {}
};

using Attrs = std::vector<Attr>;

// Appends `s` to out, quoted when the logger's rule says so.
void AppendText(std::string& out, std::string_view s);
// The text of one record, with its final newline.
std::string FormatRecord(SystemTime time, int level, std::string_view msg, std::span<const Attr> attrs);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;

  // Writes to standard error with threshold `level`.
  explicit Logger(int level = kInfo);

  bool Enabled(int level) const { return level >= level_; }
  int Level() const { return level_; }
  void SetLevel(int level) { level_ = level; }
  // Replaces the destination (tests capture records this way).
  void SetSink(Sink sink);

  void Log(int level, std::string_view msg, std::span<const Attr> attrs = {});

 private:
  std::atomic<int> level_;
  std::mutex mu_;
  Sink sink_;
};

// The process-wide logger.
Logger& Default();

inline void Log(int level, std::string_view msg, std::span<const Attr> attrs) {
  Default().Log(level, msg, attrs);
}
inline void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Log(kDebug, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}
inline void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Log(kInfo, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}
inline void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Log(kWarn, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}
inline void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) {
  Default().Log(kError, msg, std::span<const Attr>(attrs.begin(), attrs.size()));
}
// The plain line logger: one info record whose message is the line without
// its final newline.
void Line(std::string_view line);

}  // namespace tulm::log

#endif  // TULM_BASE_LOG_H_
