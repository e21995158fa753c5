/*
 * Reads what the kernel reports about a process in /proc/<pid>/stat. Both public functions get its
 * fields through StatFields; the liveness check first sends signal 0, and the start time adds the
 * ticks found in the stat line to the boot time from /proc/stat. Read and parse failures come back
 * as errors from the start time, while the liveness check turns them into false.
 */
#include "base/procinfo.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>

namespace tulm {

namespace {

Result<std::string> ReadSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(Errorf("open {}: no such process", path));
  // Files under /proc report a size of 0, so the text is taken up to the end of the stream instead
  // of by size.
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fields of /proc/<pid>/stat after the command name, which may itself
// hold spaces and parentheses: parse after the last ')'.
Result<std::vector<std::string>> StatFields(pid_t pid) {
  auto text = ReadSmallFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::unexpected(text.error());
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::unexpected(Errorf("parse /proc/{}/stat", pid));
  std::istringstream rest(text->substr(close + 1));
  std::vector<std::string> fields;
  std::string f;
  while (rest >> f) fields.push_back(f);
  return fields;
}

Result<int64_t> BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    // rfind at position 0 can match only at the start of the line, so this is a prefix test;
    // "btime " has six characters, hence substr(6).
    if (line.rfind("btime ", 0) == 0) {
      int64_t v = 0;
      auto s = std::string_view(line).substr(6);
      if (std::from_chars(s.data(), s.data() + s.size(), v).ec == std::errc()) return v;
    }
  }
  return std::unexpected(Error("read boot time from /proc/stat"));
}

}  // namespace

bool ProcessAlive(pid_t pid) {
  if (pid <= 0) return false;
  // Signal 0 delivers nothing and only tests whether the pid can be signalled. EPERM means the
  // process exists but may not be signalled by this one, so the state still has to be looked at.
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  auto fields = StatFields(pid);
  // The process may end between the signal and the read; it is dead then too.
  if (!fields) return false;
  // Field 3 (the first after the name) is the state.
  return fields->empty() || ((*fields)[0] != "Z" && (*fields)[0] != "X");
}

Result<SystemTime> ProcessStartTime(pid_t pid) {
  auto fields = StatFields(pid);
  if (!fields) return std::unexpected(fields.error());
  // Field 22 overall is starttime in clock ticks since boot; the vector starts
  // at field 3.
  if (fields->size() < 20) return std::unexpected(Errorf("parse /proc/{}/stat", pid));
  uint64_t ticks = 0;
  // Index 0 is field 3, so field 22 is at 22 - 3 = 19.
  const std::string& f = (*fields)[19];
  if (std::from_chars(f.data(), f.data() + f.size(), ticks).ec != std::errc()) {
    return std::unexpected(Errorf("parse /proc/{}/stat", pid));
  }
  auto boot = BootTimeSeconds();
  if (!boot) return std::unexpected(boot.error());
  long hz = sysconf(_SC_CLK_TCK);
  // sysconf returns -1 on failure; the fallback also keeps the divisor above zero.
  if (hz <= 0) hz = 100;
  auto since_boot = std::chrono::nanoseconds(static_cast<int64_t>(ticks) * 1000000000 / hz);
  return SystemTime(std::chrono::seconds(*boot)) +
         std::chrono::duration_cast<SystemTime::duration>(since_boot);
}

}  // namespace tulm
