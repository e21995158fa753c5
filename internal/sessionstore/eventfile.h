// The file `session.jsonl`: one compact JSON event per line, appended with a
// flush to disk; when read, a later line with an event's id replaces the
// earlier one.
#ifndef TULM_INTERNAL_SESSIONSTORE_EVENTFILE_H_
#define TULM_INTERNAL_SESSIONSTORE_EVENTFILE_H_

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/acp/session_event.h"

namespace tulm::sessionstore {

// The longest line read: 10 MiB.
inline constexpr size_t kMaxEventLine = 10 * 1024 * 1024;

// What identifies one state of a log file: any write, replacement or
// truncation changes it.
struct LogStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  bool operator==(const LogStamp&) const = default;
};
// The file's stamp now; nothing when it cannot be read (a missing file
// included).
std::optional<LogStamp> StampLog(const std::string& path);

// The events in log order. A missing file is an empty log. A line that does
// not decode fails with "line N: <cause>" (blank lines count), one without
// id with "line N: missing id", except a last line without its line feed
// that does not decode: a write cut short by a crash, skipped with a warning.
// With `stamp`, also the file's stamp from before the read (nothing for a
// missing file): a file that changes during the read never matches it.
Result<std::vector<acp::SessionEvent>> ReadEvents(const std::string& path, std::optional<LogStamp>* stamp = nullptr);

// Appends the event as one line with one write and flushes it to disk. The
// file is created (0600) when missing, but not its directory. Unless the
// caller knows that the file ends with a whole line, a last line left
// without its line feed by a crash is cut off first when it does not decode,
// and ended with a line feed when it does. A line longer than ReadEvents
// takes is refused, and nothing is written.
Status AppendEvent(const std::string& path, const acp::SessionEvent& event, bool tail_known_clean = false);
// The same for an event already encoded (without its line feed), handed
// back once written so that the caller can pass the same bytes on.
// With `stamp`: when it holds the file's stamp from before the write, it
// receives the stamp after it, provided that this line was the only
// change; else it is cleared.
Result<std::string> AppendEventLine(const std::string& path, std::string line, bool tail_known_clean = false,
                                    std::optional<LogStamp>* stamp = nullptr);

// Replaces the whole log atomically (0600).
Status WriteEventsAtomic(const std::string& path, const std::vector<acp::SessionEvent>& events);

// Ascending by ordinal, then time, then id (byte order).
bool EventBefore(const acp::SessionEvent& a, const acp::SessionEvent& b);
void SortEvents(std::vector<acp::SessionEvent>& events);

}  // namespace tulm::sessionstore

#endif  // TULM_INTERNAL_SESSIONSTORE_EVENTFILE_H_
