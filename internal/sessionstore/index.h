// The session files as the scan and the flush read and write them:
// `meta.json` records, the session index `sessions.json`, and the choice
// between directories that hold one session id.
#ifndef TULM_INTERNAL_SESSIONSTORE_INDEX_H_
#define TULM_INTERNAL_SESSIONSTORE_INDEX_H_

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/sessionstore/session.h"

namespace tulm::sessionstore {

// Larger files are refused rather than read.
inline constexpr size_t kMaxMetaBytes = 64 * 1024 * 1024;
inline constexpr size_t kMaxIndexBytes = 1024 * 1024 * 1024;
inline constexpr size_t kMaxDeletionRecordBytes = 1024 * 1024;

inline constexpr std::string_view kDataDirName = ".tulm";
inline constexpr std::string_view kMetaName = "meta.json";
inline constexpr std::string_view kEventsName = "session.jsonl";
inline constexpr std::string_view kIndexName = "sessions.json";
inline constexpr std::string_view kManagedMarkerName = ".tulm-managed-workdir";

struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry itself; a link to a directory is not one
};
// The directory's entries in name order.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// A directory of the work root that may hold a session: not hidden, not
// "chat".
bool IsSessionDirName(std::string_view name);
// A record the scan accepts: an id, the type "task" and a workdir.
bool IsIndexable(const Session& s);

// The read or decode error unchanged.
Result<Session> ReadSession(const std::string& path);

// The index as id → record (the last of a repeated id); nothing when it is
// missing or unreadable in any way.
std::optional<std::map<std::string, Session>> ReadSessionsIndex(const std::string& path);
std::optional<std::map<std::string, Session>> ParseSessionsIndex(std::string_view text);
// Every indexable record in the work root's session directories, in index
// order; a record that cannot be read is skipped silently.
Result<std::vector<Session>> ReadIndexSessions(const std::string& work_root);
// The index text: records in index order, each indented under its id.
Result<std::string> EncodeSessionsIndex(std::vector<const Session*> records);
Status WriteSessionsIndex(const std::string& path, std::vector<const Session*> records);

// One session found by the scan, and the directory it was found in.
struct SessionCandidate {
  Session session;
  std::string path;  // cleaned
};

// One candidate per id: the smallest path, unless the index names a workdir
// that a candidate's workdir or path equals. Logs every id found more than
// once.
std::vector<SessionCandidate> SelectCandidates(std::vector<SessionCandidate> candidates,
                                               const std::optional<std::map<std::string, Session>>& index);

}  // namespace tulm::sessionstore

#endif  // TULM_INTERNAL_SESSIONSTORE_INDEX_H_
