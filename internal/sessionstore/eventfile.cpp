/*
 * Keeps events in a text file with one JSON object per line, where the last line for an id is the
 * one that counts. AppendEventLine adds a line and syncs it, WriteEventsAtomic replaces the whole
 * file, and ReadEvents folds the lines into one event per id and sorts them. A line feed marks a
 * finished line: the reader skips an unfinished last line that does not decode, and the appender
 * mends or cuts it before writing more. A LogStamp lets a caller see whether the file has changed
 * since it was read or written.
 */
#include "internal/sessionstore/eventfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <unordered_map>

#include "base/atomicfile.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "internal/sessionstore/jsonread.h"

namespace tulm::sessionstore {

namespace {

using fileio::PathError;
using fileio::UniqueFd;

// Does not look at the id: both callers check for an empty one and treat it differently.
Result<acp::SessionEvent> DecodeLine(std::string_view line) {
  auto value = ParseJson(line);
  if (!value) return std::unexpected(value.error());
  acp::SessionEvent event;
  if (auto s = acp::FromJson(*value, event); !s) return std::unexpected(s.error());
  return event;
}

// Reads up to n bytes at off; short only at the end of the file.
Result<std::string> ReadAt(int fd, const std::string& path, off_t off, size_t n) {
  std::string out;
  if (int err = fileio::ReadAt(fd, off, n, out); err != 0) return std::unexpected(PathError("read", path, err));
  return out;
}

// When the file does not end with a line feed, its last line was cut short
// by a crash (or written by hand): a line that does not decode is cut off,
// one that does gets its line feed, so that the next line never joins it.
// Returns the bytes to write before the next line.
Result<std::string> RepairTail(int fd, const std::string& path) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return std::unexpected(PathError("stat", path, errno));
  if (st.st_size == 0) return std::string();
  auto last = ReadAt(fd, path, st.st_size - 1, 1);
  if (!last) return std::unexpected(last.error());
  if (*last == "\n") return std::string();
  // Searches backwards for the last line feed, block by block; the torn line starts right after
  // it, or at 0 when there is none. In a file of 150000 bytes the first block starts at 84464, and
  // a feed at index 10 in it gives a line_start of 84475.
  constexpr off_t kBlock = 64 * 1024;
  off_t line_start = 0;
  for (off_t end = st.st_size; end > 0;) {
    off_t begin = std::max<off_t>(0, end - kBlock);
    auto block = ReadAt(fd, path, begin, static_cast<size_t>(end - begin));
    if (!block) return std::unexpected(block.error());
    if (size_t nl = block->rfind('\n'); nl != std::string::npos) {
      line_start = begin + static_cast<off_t>(nl) + 1;
      break;
    }
    end = begin;
  }
  // A longer tail is past what the reader accepts, so it is cut without being decoded.
  if (st.st_size - line_start <= static_cast<off_t>(kMaxEventLine)) {
    auto tail = ReadAt(fd, path, line_start, static_cast<size_t>(st.st_size - line_start));
    if (!tail) return std::unexpected(tail.error());
    auto event = DecodeLine(TrimSpace(*tail));
    // The event is complete and lacks only its feed, which the caller writes together with the
    // next line.
    if (event && !event->id.empty()) return std::string("\n");
  }
  if (::ftruncate(fd, line_start) != 0) return std::unexpected(PathError("truncate", path, errno));
  log::Warn("sessionstore cut torn event line", {{"path", path}});
  return std::string();
}

// Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005.
LogStamp StampOfStat(const struct stat& st) {
  return LogStamp{.dev = st.st_dev,
                  .ino = st.st_ino,
                  .size = st.st_size,
                  .mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
                  .ctime_ns = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

bool StampFd(int fd, LogStamp* out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  *out = StampOfStat(st);
  return true;
}

}  // namespace

// Any failure of stat gives nothing, so an empty result does not prove that the file is missing.
std::optional<LogStamp> StampLog(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return StampOfStat(st);
}

Result<std::vector<acp::SessionEvent>> ReadEvents(const std::string& path, std::optional<LogStamp>* stamp) {
  // Cleared first, so that no early return, that for a missing file included, leaves an older
  // stamp behind.
  if (stamp != nullptr) stamp->reset();
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    if (errno == ENOENT) return std::vector<acp::SessionEvent>{};
    return std::unexpected(PathError("open", path, errno));
  }
  UniqueFd fd(raw);
  // Taken before the read, given only after a whole one.
  LogStamp before;
  // Taken from the open descriptor, so it describes the file being read even if the path is
  // replaced meanwhile. A line appended during the read leaves this stamp behind the file's new
  // size, so it no longer matches.
  const bool stamped = stamp != nullptr && StampFd(fd.get(), &before);
  std::unordered_map<std::string, acp::SessionEvent> set;
  std::string pending;
  int line_no = 0;
  auto take = [&](std::string_view raw_line, bool ended) -> Status {
    ++line_no;
    std::string_view line = TrimSpace(raw_line);
    if (line.empty()) return {};
    auto event = DecodeLine(line);
    if (!event) {
      // Without a line feed this is the end of an interrupted write and is dropped; a finished
      // line that does not decode fails the whole read.
      if (!ended) {
        log::Warn("sessionstore skip torn event line", {{"path", path}});
        return {};
      }
      return std::unexpected(Wrapf(event.error(), "line {}", line_no));
    }
    if (event->id.empty()) return std::unexpected(Errorf("line {}: missing id", line_no));
    // Copied out because the event that holds it is moved from in the next call. A later line
    // replaces an earlier one with the same id, so an event is changed by appending it again.
    std::string id = event->id;
    set.insert_or_assign(std::move(id), std::move(*event));
    return {};
  };
  auto too_long = [&] {
    // line_no counts the lines already taken, so the one still being gathered is the next.
    return std::unexpected(Errorf("read {}: line {}: longer than {} bytes", path, line_no + 1, kMaxEventLine));
  };
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(PathError("read", path, errno));
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    while (!chunk.empty()) {
      size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(chunk);
        // Checked as the line grows, so a file without line feeds is given up soon after the limit
        // and not read into memory whole.
        if (pending.size() > kMaxEventLine) return too_long();
        break;
      }
      Status taken;
      // A line that lies whole in the buffer is decoded in place; pending is used only for one
      // that spans two or more reads.
      if (pending.empty()) {
        taken = take(chunk.substr(0, nl), true);
      } else {
        pending.append(chunk.substr(0, nl));
        if (pending.size() > kMaxEventLine) return too_long();
        taken = take(pending, true);
        pending.clear();
      }
      if (!taken) return std::unexpected(taken.error());
      chunk.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) {
    if (auto s = take(pending, false); !s) return std::unexpected(s.error());
  }
  std::vector<acp::SessionEvent> out;
  out.reserve(set.size());
  for (auto& [id, event] : set) out.push_back(std::move(event));
  // The map has no useful order of its own; the sort is what makes the result repeatable.
  SortEvents(out);
  if (stamped) *stamp = before;
  return out;
}

Status AppendEvent(const std::string& path, const acp::SessionEvent& event, bool tail_known_clean) {
  auto text = acp::Marshal(event);
  if (!text) return std::unexpected(text.error());
  auto appended = AppendEventLine(path, std::move(*text), tail_known_clean);
  if (!appended) return std::unexpected(appended.error());
  return {};
}

// Returns the line's text without its feed or any repair prefix. On entry stamp may hold the
// file's last known state; on success it holds the new state only if the file still matched and
// grew by just this write, and is empty otherwise.
Result<std::string> AppendEventLine(const std::string& path, std::string text, bool tail_known_clean,
                                    std::optional<LogStamp>* stamp) {
  // Cleared unless every step below succeeds.
  std::optional<LogStamp> known;
  if (stamp != nullptr) known = std::exchange(*stamp, std::nullopt);
  // A line the reader refuses would take every later line with it.
  if (text.size() > kMaxEventLine) {
    return std::unexpected(Errorf("event line of {} bytes is longer than the log's limit of {} bytes", text.size(),
                                  kMaxEventLine));
  }
  // Reading is needed by RepairTail, and O_APPEND puts the write at the end of the file as it then
  // is, also after a cut.
  int raw = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (raw < 0) return std::unexpected(PathError("open", path, errno));
  UniqueFd fd(raw);
  LogStamp before;
  const bool tracked = known && StampFd(fd.get(), &before) && before == *known;
  std::string line;
  // With tail_known_clean the caller vouches that the file is empty or ends with a line feed; if
  // that is wrong, this line joins the torn one.
  if (!tail_known_clean) {
    auto prefix = RepairTail(fd.get(), path);
    if (!prefix) return std::unexpected(prefix.error());
    line = std::move(*prefix);
  }
  // One write: the repaired tail, if any, then the line and its feed.
  bool whole = line.empty();
  // Without a prefix the text is moved, not copied; whole records which string holds it for the
  // return.
  if (whole) {
    line = std::move(text);
  } else {
    line += text;
  }
  line += '\n';
  std::vector<Status> results;
  if (int err = fileio::WriteAll(fd.get(), line); err != 0) {
    results.push_back(std::unexpected(PathError("write", path, err)));
  } else if (::fsync(fd.get()) != 0) {
    results.push_back(std::unexpected(PathError("sync", path, errno)));
  } else if (tracked) {
    // Only our own line moved the file on: no one else wrote in between.
    LogStamp after;
    // From 1000 bytes, a line of 49 and its feed must give 1050; any other size means that
    // something else changed the file too. A tail cut by RepairTail also fails this sum and leaves
    // the stamp empty.
    if (StampFd(fd.get(), &after) && after.dev == before.dev && after.ino == before.ino &&
        after.size == before.size + static_cast<off_t>(line.size())) {
      known = after;
    } else {
      known.reset();
    }
  } else {
    known.reset();
  }
  // Closed by hand so that its error is reported along with an earlier one. After a failed sync or
  // close the line may still be in the file.
  if (int err = fd.Close(); err != 0) results.push_back(std::unexpected(PathError("close", path, err)));
  if (auto st = JoinStatus(results); !st) return std::unexpected(st.error());
  if (stamp != nullptr) *stamp = known;
  if (!whole) return text;
  line.pop_back();
  return line;
}

// Encodes all events before touching the file, so one that cannot be encoded leaves the old
// content alone. They are written in the order given, unsorted.
Status WriteEventsAtomic(const std::string& path, const std::vector<acp::SessionEvent>& events) {
  std::string buf;
  for (const acp::SessionEvent& e : events) {
    auto text = acp::Marshal(e);
    if (!text) return std::unexpected(text.error());
    buf += *text;
    buf += '\n';
  }
  return WriteFileAtomic(path, buf, 0600);
}

bool EventBefore(const acp::SessionEvent& a, const acp::SessionEvent& b) {
  if (a.ordinal != b.ordinal) return a.ordinal < b.ordinal;
  if (a.time != b.time) return a.time < b.time;
  // Breaks the last tie, so events with different ids never rank as equal.
  return a.id < b.id;
}

void SortEvents(std::vector<acp::SessionEvent>& events) { std::stable_sort(events.begin(), events.end(), EventBefore); }

}  // namespace tulm::sessionstore
