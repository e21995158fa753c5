/*
 * Turns log calls into single lines of key=value text and delivers them to a sink or to standard
 * error. Log drops records below the threshold, has FormatRecord build the whole line, and only
 * then takes the mutex for delivery. The message, keys and text values pass through AppendText,
 * whose quoting keeps a newline inside them from splitting a record.
 */
#include "base/log.h"

#include <unistd.h>

#include "base/fileio.h"
#include "base/json.h"
#include "base/strings.h"

namespace tulm::log {

namespace {

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  while (!s.empty()) {
    auto b = static_cast<unsigned char>(s[0]);
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      s.remove_prefix(1);
      continue;
    }
    Rune r = DecodeRune(s);
    // Printable non-ASCII text such as é stays bare, while a Unicode space is quoted like an ASCII
    // one.
    if (r.value == kRuneError || IsSpaceRune(r.value) || !IsPrintRune(r.value)) return true;
    s.remove_prefix(r.size);
  }
  return false;
}

void AppendValue(std::string& out, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          AppendText(out, x);
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendText(out, json::FormatNumber(x));
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, std::chrono::nanoseconds>) {
          AppendText(out, FormatDuration(x));
        } else if constexpr (std::is_same_v<T, SystemTime>) {
          AppendText(out, FormatLogTime(x));
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          // The list is quoted as a whole: x and y give "[x y]", a lone x gives a bare [x].
          AppendText(out, "[" + JoinStrings(x, " ") + "]");
        } else {
          // Reached by nullptr_t alone; a new alternative in Value would land here without a
          // compile error.
          out += "<nil>";
        }
      },
      v);
}

}  // namespace

// Counts from the nearest named level at or below, so 2 is INFO+2. Below kDebug the offset is
// negative and std::to_string supplies the sign, so -6 is DEBUG-2.
std::string LevelName(int level) {
  auto name = [](const char* base, int offset) {
    if (offset == 0) return std::string(base);
    return std::string(base) + (offset > 0 ? "+" : "") + std::to_string(offset);
  };
  if (level < kInfo) return name("DEBUG", level - kDebug);
  if (level < kWarn) return name("INFO", level - kInfo);
  if (level < kError) return name("WARN", level - kWarn);
  return name("ERROR", level - kError);
}

void AppendText(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    out += Quote(s);
  } else {
    out += s;
  }
}

namespace {

// Room for an attribute as written, quotes and a few escapes included, so
// that a record is formatted into one buffer without growing it.
size_t SizeHint(const Attr& a) {
  size_t value = std::visit(
      [](const auto& x) -> size_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x.size() + 8;
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          size_t n = 8;
          for (const std::string& s : x) n += s.size() + 1;
          return n;
        } else {
          return 32;
        }
      },
      a.value);
  return a.key.size() + 2 + value;
}

}  // namespace

std::string FormatRecord(SystemTime time, int level, std::string_view msg, std::span<const Attr> attrs) {
  size_t size = 64 + msg.size();
  for (const Attr& a : attrs) size += SizeHint(a);
  std::string line;
  line.reserve(size);
  line += "time=";
  line += FormatLogTime(time);
  line += " level=";
  line += LevelName(level);
  line += " msg=";
  AppendText(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    AppendText(line, a.key);
    line += '=';
    AppendValue(line, a.value);
  }
  line += '\n';
  return line;
}

Logger::Logger(int level) : level_(level) {}

void Logger::SetSink(Sink sink) {
  std::lock_guard lock(mu_);
  sink_ = std::move(sink);
}

void Logger::Log(int level, std::string_view msg, std::span<const Attr> attrs) {
  if (!Enabled(level)) return;
  std::string line = FormatRecord(std::chrono::system_clock::now(), level, msg, attrs);
  // Held through delivery, so SetSink waits for a call in progress and the old sink is not called
  // once it returns. A sink must not log to this same logger, which would lock mu_ twice.
  std::lock_guard lock(mu_);
  // An empty sink, the initial state, means standard error.
  if (sink_) {
    sink_(line);
    return;
  }
  (void)fileio::WriteAll(STDERR_FILENO, line);
}

Logger& Default() {
  static Logger logger;
  return logger;
}

void Line(std::string_view line) {
  // FormatRecord adds its own newline; one left here would force quotes and show up as an escape.
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  Default().Log(kInfo, line);
}

}  // namespace tulm::log
