// The session files as the scan and the flush read and write them:
// `meta.json` records, the session index `sessions.json`, and the choice
// between directories that hold one session id.
#ifndef TULM_INTERNAL_SESSIONSTORE_INDEX_H_
#define TULM_INTERNAL_SESSIONSTORE_INDEX_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/timeutil.h"
#include "internal/sessionstore/session.h"

namespace tulm::sessionstore {

// Larger files are refused rather than read.
inline constexpr size_t kMaxMetaBytes = 64 * 1024 * 1024;
inline constexpr size_t kMaxIndexBytes = 256 * 1024 * 1024;
inline constexpr size_t kMaxDeletionRecordBytes = 1024 * 1024;

inline constexpr std::string_view kDataDirName = ".tulm";
inline constexpr std::string_view kMetaName = "meta.json";
inline constexpr std::string_view kEventsName = "session.jsonl";
inline constexpr std::string_view kIndexName = "sessions.json";
inline constexpr std::string_view kManagedMarkerName = ".tulm-managed-workdir";
inline constexpr std::string_view kArchiveDirName = ".archive";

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
// The same, reading the file into `buffer`, which a caller reading many
// records keeps from one call to the next.
Result<Session> ReadSession(const std::string& path, std::string& buffer);

// The index as id → record (the last of a repeated id); nothing when it is
// missing or unreadable in any way.
std::optional<std::map<std::string, Session>> ReadSessionsIndex(const std::string& path);
std::optional<std::map<std::string, Session>> ParseSessionsIndex(std::string_view text);
// Only the workdir of each member (the last of a repeated id), without
// building the records; nothing when the text is not an object of objects
// (or nulls) whose workdirs are texts.
std::optional<std::map<std::string, std::string>> ParseIndexWorkdirs(std::string_view text);
// Every indexable record in the work root's session directories, in index
// order; a record that cannot be read is skipped silently.
Result<std::vector<Session>> ReadIndexSessions(const std::string& work_root);

// One member of the index, encoded: two spaces, the id, ": " and the record
// indented under it; with the keys of the index order. A member may be kept
// without its text when the index file is known to hold it: its size says
// where it lies.
struct IndexMember {
  std::string id;
  int64_t update_time = 0;
  int64_t create_time = 0;
  std::string text;
  size_t size = 0;  // of the text, kept or not
};
IndexMember EncodeIndexMember(const Session& s);
// The same, encoded in `scratch` first (its room is kept for the next).
IndexMember EncodeIndexMember(const Session& s, std::string& scratch);
// The member without its text, which is left in `scratch`.
IndexMember MeasureIndexMember(const Session& s, std::string& scratch);
// The index text of the members, in index order.
std::string JoinIndexMembers(std::vector<const IndexMember*> members);
// Whether JoinIndexMembers would give exactly `text`, without building it.
bool IndexTextEquals(std::vector<const IndexMember*> members, std::string_view text);
// Gives members kept without their texts the texts they have in `text`,
// which must be exactly their index text; false, and no text given, when it
// is not.
bool LoadIndexMemberTexts(std::vector<IndexMember*> members, std::string_view text);

std::string EncodeSessionsIndex(const std::vector<const Session*>& records);

// Which version of a file is on disk: a rename puts another in its place.
struct FileStamp {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtime_ns = 0;

  bool operator==(const FileStamp&) const = default;
};
std::optional<FileStamp> StampOf(const std::string& path);

// Runs a piece of work on several threads at once and returns when every
// one has finished it.
using RunOnThreads = std::function<void(const std::function<void()>&)>;

// One member of the index and the record it encodes.
struct IndexedSession {
  const IndexMember* member;
  const Session* session;
};
// Whether the file at `path` holds exactly the index text of `members`,
// whose texts are not kept: each is encoded again and compared with its
// place in the file, in pieces that `run` shares among its threads, so no
// text of the whole is ever held. The stamp of the file compared, or
// nothing when it differs or cannot be read.
std::optional<FileStamp> MatchIndexFile(std::vector<IndexedSession> members, const std::string& path,
                                        const RunOnThreads& run);

// The index as this process last wrote it, valid while the file on disk is
// still that version (`stamp`), so a flush need not read and decode it.
struct IndexCache {
  std::optional<FileStamp> stamp;
  // The members' texts are not kept but lie in the file of `stamp`.
  bool texts_on_file = false;
  std::unordered_map<std::string, IndexMember> members;  // by the index's member name
};

// Whether `name` is a temporary file of an atomic write of the file `base`
// beside it (".<base>.tmp-…").
bool IsTempFileOf(std::string_view name, std::string_view base);
// A regular file last written before `before`.
bool WrittenBefore(const std::string& path, SystemTime before);
// Removes a leftover file; a failure leaves it for the next start.
void RemoveLeftover(const std::string& path);

// Maps keyed by text that are also looked up by a view of it.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
template <typename V>
using StringMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;
// A record in a node of the store's map, keyed by its id, ready to be moved in.
using SessionNode = StringMap<Session>::node_type;

// One session found by the scan, the directory it was found in, and its
// index member. The record is held in a map node made where it was read,
// so that it reaches the store's map without being moved or copied again.
struct SessionCandidate {
  SessionCandidate() = default;
  SessionCandidate(Session s, std::string found_in, IndexMember encoded);

  Session& session() { return node.mapped(); }
  const Session& session() const { return node.mapped(); }

  SessionNode node;
  std::string path;  // cleaned
  IndexMember member;
};

// One candidate per id: the smallest path, unless the index names a workdir
// that a candidate's workdir or path equals. Logs every id found more than
// once when `log` is set.
std::vector<SessionCandidate> SelectCandidates(std::vector<SessionCandidate> candidates,
                                               const std::optional<std::map<std::string, std::string>>& workdirs,
                                               bool log);

}  // namespace tulm::sessionstore

#endif  // TULM_INTERNAL_SESSIONSTORE_INDEX_H_
