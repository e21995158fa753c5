// The session store: the only owner of the session files of `serve`. Every
// session record and event log lives in memory and reaches disk at creation
// (at once), at each append to its log (flushed before the call returns) and
// at each flush of the records marked since the last one (every 5 seconds,
// and whenever a caller needs them on disk). A start-up scan finds the
// sessions again in the directories of the work root.
//
// Locks, in the order taken: the deletion attempt lease of a session (a
// file), its execution lease (a file), the creation lock (a file), the
// deletion lease (a file), the session's mutex, the store's lock, the
// event cache's lock. Leases
// are files and not re-entrant: a task that takes one session's execution
// lease twice waits for ever.
//
// Every record returned is a copy the caller may keep and change.
#ifndef TULM_INTERNAL_SESSIONSTORE_STORE_H_
#define TULM_INTERNAL_SESSIONSTORE_STORE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/timeutil.h"
#include "internal/acp/permission_mode.h"
#include "internal/acp/session_event.h"
#include "internal/lock/lease.h"
#include "internal/sessionstore/deletion.h"
#include "internal/sessionstore/eventfile.h"
#include "internal/sessionstore/index.h"
#include "internal/sessionstore/orchestration.h"
#include "internal/sessionstore/session.h"
#include "internal/sessionstore/track.h"

namespace tulm::sessionstore {

// The not-exist kind: an unknown session and a missing file both carry it,
// so callers test one kind for both ("file does not exist").
const Error& ErrNotExist();

// The store checks the modes the executors pass on: one definition for both.
using acp::kPermissionApproveForMe;
using acp::kPermissionAskForApproval;
using acp::kPermissionFullAccess;
using acp::NormalizePermissionMode;
using acp::ValidatePermissionMode;

// The file name a session id gives: trimmed, "/" and "\" replaced by "_";
// an empty result, "." or ".." gives a fresh UUID v7 at every call.
std::string SafeDirName(std::string_view id);

// The longest session id, trimmed, that new sessions may have.
inline constexpr size_t kMaxSessionIDBytes = 200;
// Refuses ids whose file names would be unstable or shared: "." and ".."
// (after trimming) and ids holding "/", "\\" or NUL fail with
// `invalid session id "<id>"`; longer ids than kMaxSessionIDBytes with
// "invalid session id: longer than 200 bytes".
Status CheckSessionID(std::string_view id);

// The listing order: updateTime descending, then createTime descending, then
// id ascending (byte order).
bool SessionBefore(const Session& a, const Session& b);
void SortSessions(std::vector<Session>& sessions);

// One value of a patch: what a JSON reader gives, or an orchestration record
// that the program puts there itself.
using PatchValue = std::variant<json::Json, Orchestration>;
// Record keys to loosely typed values; unknown keys are ignored.
using Patch = std::map<std::string, PatchValue, std::less<>>;
// The members of a JSON object as a patch (anything else gives none).
Patch PatchFromJson(const json::Json& object);

using LeasePtr = std::unique_ptr<lock::Lease>;

struct IndexCache;
class Crew;

// Seams for tests; the defaults are the system's.
struct StoreOptions {
  std::function<SystemTime()> clock = nullptr;  // the wall clock when unset
  std::chrono::milliseconds flush_interval = std::chrono::seconds(5);
  // How long a flush waits for the index lock; 0 or less means 5 seconds.
  std::chrono::milliseconds index_lock_timeout = std::chrono::seconds(5);
  // Tests: runs when the start-up scan has read the records and holds the
  // index lease, before it checks that no index was written meanwhile.
  std::function<void()> after_scan_read = nullptr;
  // How much memory loaded event logs may hold, as estimated; the least
  // recently used go first (sessions whose execution lease this process
  // holds stay) and are read again when needed. 0 or less means 64 MiB.
  int64_t event_cache_bytes = 64 << 20;
};

class Store {
 public:
  // Makes both directories (0700), scans the work root (waiting as long as
  // another process holds the index lock), rewrites the index and starts
  // the flush task.
  static Result<std::unique_ptr<Store>> New(std::string config_dir, std::string work_root,
                                            StoreOptions options = {});
  // Stops the flush task without a last flush: call Close for that.
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Stops the flush task (once) and flushes; the flush's error.
  Status Close();

  const std::string& ConfigDir() const { return config_dir_; }
  const std::string& WorkRoot() const { return work_root_; }
  const std::string& IndexPath() const { return index_path_; }

  // Creates a session under its creation lock: its workdir (the caller's
  // existing directory, or the next numbered one in the work root), its
  // `meta.json`, an empty `session.jsonl` and the creation marker that keeps
  // the id taken across restarts until the session is deleted. The context
  // bounds the waits for the creation lock and the deletion lease.
  Result<Session> CreateSessionContext(const ContextPtr& ctx, const sessionstore::CreateSession& request);
  Result<Session> CreateSession(const sessionstore::CreateSession& request);

  std::optional<Session> GetSession(std::string_view id) const;
  // A page in the listing order: an offset below 0 counts as 0; a limit of
  // 0 or less takes the rest.
  std::vector<Session> ListSessions(int64_t limit, int64_t offset) const;
  // Every session in the listing order with its change number, which moves
  // whenever the record in memory changes; no record is copied. A caller
  // that keeps something derived from a record keeps it under this number.
  struct SessionVersion {
    std::string id;
    uint64_t version = 0;
  };
  std::vector<SessionVersion> ListSessionVersions() const;
  // Writes the record first when it has changes not yet on disk (failing
  // without touching memory when that write fails), then makes the
  // session's files the truth: its record and event log are read again,
  // and the ordinal and sequence counters rise to the log's highest values
  // (they never fall).
  Result<Session> ReloadSession(std::string_view id);
  // The session's execution lease, waiting as long as ctx lasts; an unknown
  // session fails with ErrNotExist at once. The holder releases it. While
  // it is held, the session's event log stays in the cache.
  Result<LeasePtr> AcquireExecution(const ContextPtr& ctx, std::string_view id);

  // Stores one event: stamps the caller's record (id, time, track, sequence
  // number, ordinal) and appends it to the log, flushed to disk, unless it
  // is a streaming chunk. An event whose line would be longer than the log's
  // reader takes is stored as a short system event in its place, with the
  // same id and ordinal, that names its kind and size. A copy of the stored
  // event. With `written`, also the line written to the log, the event's
  // acp::Marshal text without its line feed ("" for a chunk), so that the
  // event need not be encoded again to be sent on.
  Result<acp::SessionEvent> UpsertEvent(std::string_view session_id, acp::SessionEvent* event,
                                        std::string* written = nullptr);
  // The session's events in log order; nothing when the session is unknown
  // or its log cannot be read.
  std::optional<std::vector<acp::SessionEvent>> Events(std::string_view session_id);
  // The same, shared with the store rather than copied; no one changes a
  // stored event.
  using EventPtr = std::shared_ptr<const acp::SessionEvent>;
  std::optional<std::vector<EventPtr>> SharedEvents(std::string_view session_id);
  // What the loaded event logs are estimated to hold in memory.
  int64_t CachedEventBytes() const;

  // Stores a permission request that waits for the user (an empty method is
  // "session/request_permission"); track, sequence number and ordinal are
  // the store's to give.
  Result<acp::SessionEvent> AddPendingRequest(std::string_view session_id, std::string event_id,
                                              std::string method, acp::Params params,
                                              int64_t time_ms);
  // Marks the undecided request whose `_meta.requestId` is request_id with
  // `_meta.decision` and stores it again under its id, at the end of the
  // log. Nothing when no undecided request matches (a second write for one
  // request marks nothing); ErrNotExist for an unknown session.
  Result<std::optional<acp::SessionEvent>> RemovePendingRequest(std::string_view session_id,
                                                                std::string_view request_id,
                                                                std::string_view decision);

  // Applies the patch's known keys with lenient conversions, moves
  // updateTime to now and marks the record; ErrNotExist for an unknown id.
  Result<Session> UpdateSession(std::string_view id, const Patch& patch);
  // Merges an object into `addition` (a null value removes its key); with
  // touch, updateTime moves to now. Marks the record even for no entries.
  Result<Session> MergeSessionAddition(std::string_view id, const json::Json& set, bool touch);

  // Writes every marked record's `meta.json` and merges them into the index
  // (waiting at most the index lock time-out; index failures are only
  // logged). The joined failures of the `meta.json` writes, whose marks are
  // set again for the next flush.
  Status Flush();

  // Deletion records, in `.deletions` of the configuration directory, named
  // by the session id's safe name. An id whose safe name would not be the
  // same at every call ("", ".", "..") has no record and takes no lease.

  // The session's deletion record, validated; nothing when it has none.
  Result<std::optional<DeletionRecord>> GetDeletionRecord(std::string_view id) const;
  // Validates the record, stamps its updatedAt (in place) and replaces the
  // file atomically (0600, the directory 0700).
  Status SaveDeletionRecord(DeletionRecord* record);
  // A missing record is no error.
  Status RemoveDeletionRecord(std::string_view id);
  // Every record file, in name order; unusable files are issues, not
  // errors. No directory: nothing, no error.
  Result<DeletionRecordScan> ScanDeletionRecords() const;
  // The deletion lease of a session, waiting as long as ctx lasts.
  Result<LeasePtr> AcquireDeletion(const ContextPtr& ctx, std::string_view id) const;
  // The deletion attempt lease: one deletion attempt or discard per session
  // at a time, across processes.
  Result<LeasePtr> AcquireDeleteAttempt(const ContextPtr& ctx, std::string_view id) const;
  // For tests: called by every save after validation; its error fails the
  // save before anything is written.
  void SetSaveDeletionRecordHook(std::function<Status(const DeletionRecord&)> hook);

  // The check DeleteSession makes before anything moves: ErrNotExist for an
  // unknown session; with delete_workdir, the managed-workdir check (every
  // refusal wraps ErrUnsafeManagedWorkdir).
  Status ValidateDeleteSession(std::string_view id, bool delete_workdir) const;
  // Moves the session's data directory, and with delete_workdir its managed
  // workdir, into `.archive`, then forgets the session (the index loses it
  // at the next flush) and frees its id. No flush writes the record once the
  // deletion has begun. Nothing leaves memory until every move has
  // succeeded; a failed workdir move brings the data directory back.
  Status DeleteSession(std::string_view id, bool delete_workdir);
  // Finishes the workdir step of a deletion cut short after the session's
  // data had left: moves its managed workdir into `.archive` when it is
  // still there. The checks of DeleteSession apply (every refusal wraps
  // ErrUnsafeManagedWorkdir), and a workdir that holds session data again
  // is refused the same way; ErrDeletionConflict while the session is live.
  Status ArchiveLeftWorkdir(std::string_view id, const std::string& workdir);

  // The orchestration record of a session. The seed, the change and the
  // validators run under the store's lock and must not call the store.

  // Starts one from the seed (a record of schema version 1), holding the
  // session's deletion lease: refused while a deletion record exists and
  // when the session has a record already. Stamps id, times and revision 1
  // where the seed left them empty.
  Result<Session> StartOrchestration(const ContextPtr& ctx, std::string_view id, const OrchestrationChange& seed,
                                     const OrchestrationValidators& validators);
  // Changes the record (an empty one of revision 0 when the session has
  // none) when its revision is the expected one; the stored revision grows
  // by one and updatedAt becomes now. A refused change leaves everything
  // as it was.
  Result<Session> MutateOrchestration(std::string_view id, uint64_t expected_revision,
                                      const OrchestrationChange& change, const OrchestrationValidators& validators);
  // The same without the revision check.
  Result<Session> MutateOrchestrationAny(std::string_view id, const OrchestrationChange& change,
                                         const OrchestrationValidators& validators);

 private:
  template <typename V>
  using StringMap = sessionstore::StringMap<V>;
  // An event in the cache and what it is estimated to take.
  struct CachedEvent {
    EventPtr event;
    int64_t bytes = 0;
    bool chunk = false;  // a streaming chunk: in memory only, never in the log
  };
  using EventSet = StringMap<CachedEvent>;
  // One session's loaded log in the cache.
  struct LoadedEvents {
    EventSet set;
    int64_t bytes = 0;
    size_t chunks = 0;  // how many of the set are chunks
    // When it was last used, on the store's use clock; moved by readers
    // that hold mu_ for reading only.
    mutable std::atomic<uint64_t> used{0};
  };
  // A log just read, made ready for the cache without the store's lock.
  struct ReadLog {
    EventSet set;
    int64_t bytes = 0;
    int64_t max_ordinal = 0;
    int64_t max_seq = 0;
  };
  // Logs let go of under the cache's lock, freed after it is released.
  using Evicted = std::vector<StringMap<LoadedEvents>::node_type>;
  // What the store keeps of one session's log across loads: its mutex,
  // which serialises the loads and appends of the session, and under it the
  // counters and what this process knows of the file.
  struct SessionLog {
    std::mutex mu;
    // The highest ordinal and sequence number given or seen; never reset,
    // only raised.
    int64_t ordinal = 0;
    int64_t seq = 0;
    // The counters have taken in the whole log (it was read, or made empty
    // here): storing an event needs no read of the log then.
    bool counted = false;
    // The log ends with a whole line (this process's last append
    // succeeded), so the next append need not look at its end.
    bool clean = false;
    // The log file as this process last read or appended to it: while the
    // file still has this stamp, the loaded set less its chunks is what
    // the file holds, and a reload need not read it again.
    std::optional<LogStamp> file;
  };

  // One entry of a flush snapshot: the record as it was (none for a session
  // that no longer exists) and its change number.
  struct DirtySession {
    std::string id;
    std::optional<Session> session;
    uint64_t version = 0;
    bool meta_dirty = true;
  };
  struct FlushSnapshot {
    bool dirty_index = false;
    std::vector<DirtySession> entries;
  };
  struct FlushWork;

  Store(std::string config_dir, std::string work_root, StoreOptions options);

  int64_t NowMs() const;
  std::string DataDir(const std::string& workdir) const;
  std::shared_ptr<SessionLog> GetSessionLock(std::string_view id);
  void MarkSessionDirtyLocked(const std::string& id) REQUIRES(mu_);
  Result<std::string> AllocateManagedWorkdir(const std::string& id);
  Status WriteMetaIfNewer(const DirtySession& entry);

  // The session's loaded events (in no order), loading its log first when
  // it is not in the cache.
  Result<std::vector<EventPtr>> EnsureEventsLoaded(std::string_view id);
  Result<std::vector<EventPtr>> LoadEventsWithSessionLockHeld(std::string_view id, SessionLog& log);
  // The events read as a log for the cache; `shared` receives them too.
  static ReadLog PrepareLog(std::vector<acp::SessionEvent> events, std::vector<EventPtr>* shared);
  // Puts a log just read in the cache and, with `counters` (whose mutex
  // the caller holds), raises the counters to its highest values.
  void InstallEventsLocked(const std::string& id, ReadLog log, SessionLog* counters, Evicted& evicted)
      REQUIRES(events_mu_);
  // Lets the least recently used unpinned logs go until the cache holds at
  // most `budget` bytes.
  void EvictEventsLocked(int64_t budget, Evicted& evicted) REQUIRES(events_mu_);
  void DropEventsLocked(std::string_view id, Evicted& evicted) REQUIRES(events_mu_);
  // Leaves only what the log holds in the session's loaded set: its
  // chunks go. False when the set is not loaded.
  bool DropChunksLocked(std::string_view id) REQUIRES(events_mu_);

  // One flush of everything marked: the records' files, then the index,
  // waiting for the index lease until `index_deadline`.
  Status FlushPass(std::chrono::steady_clock::time_point index_deadline);
  FlushSnapshot SnapshotDirty();
  void RestoreDirty(const FlushSnapshot& snapshot);
  void RestoreIndexDirty(const FlushSnapshot& snapshot);
  // Caller holds index_mu_ and the index lock.
  Status UpdateSessionsIndexIncremental(const FlushSnapshot& snapshot);
  void UpdateIndex(const FlushSnapshot& snapshot, std::chrono::steady_clock::time_point deadline);
  void FlushLoop();
  // Stops the flush task and waits for it; a second call finds none.
  void StopFlushLoop() EXCLUDES(loop_mu_);
  // Writes records of `work` until none is left to take.
  void WriteFlushRecords(FlushWork& work);
  // The session's meta.json writer mutex, held across a write of the file.
  std::shared_ptr<std::mutex> MetaWriteLock(const std::string& id);

  Status Scan();
  // Leftovers of processes that died, in the configuration directory.
  void RemoveConfigLeftovers();

  // The workdir with links resolved when it is a safe managed one.
  Result<std::string> ValidateManagedWorkdir(std::string_view id, const std::string& workdir) const;
  // Where the data directory went ("" when there was none).
  Result<std::string> ArchiveDataDir(const std::string& data);
  Status ArchiveWorkdir(const std::string& resolved_workdir);
  // Keeps every flush from writing the session's meta.json until
  // ResumeMetaWrites; returns what ResumeMetaWrites needs.
  std::optional<uint64_t> HoldMetaWrites(const std::string& id);
  void ResumeMetaWrites(const std::string& id, std::optional<uint64_t> previous);

  Result<Session> ChangeOrchestration(std::string_view id, std::optional<uint64_t> expected_revision,
                                      const OrchestrationChange& change, const OrchestrationValidators& validators);

  const std::string config_dir_;
  const std::string work_root_;
  const std::string index_path_;
  const StoreOptions options_;
  // When New began: temporary files older than that are no write of this
  // process.
  const SystemTime started_ = std::chrono::system_clock::now();

  // Guards the records and their marks below, max_number_ and the hook.
  mutable SharedMutex mu_;
  std::function<Status(const DeletionRecord&)> save_deletion_record_hook_ GUARDED_BY(mu_);
  StringMap<Session> sessions_ GUARDED_BY(mu_);
  int64_t max_number_ GUARDED_BY(mu_) = 0;
  // Loaded event logs, a cache bounded by bytes: a session has no entry
  // until its log is read, and loses it again when the cache needs room.
  // Its own lock, taken after mu_, keeps the events of every session off
  // the records' lock.
  mutable SharedMutex events_mu_ ACQUIRED_AFTER(mu_);
  StringMap<LoadedEvents> events_ GUARDED_BY(events_mu_);
  int64_t cached_event_bytes_ GUARDED_BY(events_mu_) = 0;
  std::atomic<uint64_t> use_clock_{0};
  // Sessions whose logs stay loaded: this process holds their execution
  // lease (a turn, a change, a deletion), so their logs are in use. Shared
  // with the leases, which may outlive the store. Its mutex comes after
  // events_mu_.
  struct Pins {
    Mutex mu;
    StringMap<int> count GUARDED_BY(mu);
  };
  std::shared_ptr<Pins> pins_ = std::make_shared<Pins>();
  // Records whose meta.json and index entry the next flush writes.
  std::unordered_set<std::string, StringHash, std::equal_to<>> dirty_meta_ GUARDED_BY(mu_);
  bool dirty_index_ GUARDED_BY(mu_) = false;
  // A change number per session, raised at every mark (so that a flush
  // never lets an older snapshot of a record land after a newer one) and at
  // every reload.
  uint64_t change_seq_ GUARDED_BY(mu_) = 0;
  StringMap<uint64_t> versions_ GUARDED_BY(mu_);

  // The change number of each session's meta.json on disk, and a mutex per
  // session that its writers hold across a write (writes of different
  // sessions run at once).
  Mutex meta_write_mu_;
  StringMap<uint64_t> meta_written_ GUARDED_BY(meta_write_mu_);
  StringMap<std::shared_ptr<std::mutex>> meta_write_locks_ GUARDED_BY(meta_write_mu_);

  // Flushes are group commits: one runs at a time, and the calls that come
  // while it runs wait together for the next one, which one of them runs.
  // Each call thus waits for at most the flush under way and its own.
  struct FlushBatch {
    bool done = false;
    Status result;
    // When the batch's first call came: its index wait ends a time-out
    // after that, whatever flush ran before.
    std::chrono::steady_clock::time_point opened;
  };
  // The records the running flush writes: the calls waiting meanwhile
  // write some of them too rather than sit idle, so that many records reach
  // the disk side by side.
  struct FlushWork {
    FlushSnapshot snapshot;
    std::atomic<size_t> next{0};
    size_t left = 0;               // guarded by flush_mu_
    std::vector<Error> failures;  // guarded by flush_mu_
  };
  Mutex flush_mu_;
  CondVar flush_cv_{&flush_mu_};
  bool flushing_ GUARDED_BY(flush_mu_) = false;
  std::shared_ptr<FlushBatch> next_batch_ GUARDED_BY(flush_mu_);
  std::shared_ptr<FlushWork> flush_work_ GUARDED_BY(flush_mu_);
  // Serialises this process's index updates (so that they queue here rather
  // than poll the index lock file) and guards the change number of each
  // session's index member.
  std::timed_mutex index_mu_;
  StringMap<uint64_t> index_written_;
  std::unique_ptr<IndexCache> index_cache_;
  // The start-up scan's threads, let go off the start-up path.
  std::unique_ptr<Crew> scan_crew_;

  // Kept when a session is deleted: its counters are never reset.
  Mutex session_locks_mu_;
  StringMap<std::shared_ptr<SessionLog>> session_locks_ GUARDED_BY(session_locks_mu_);

  Mutex loop_mu_;
  CondVar loop_cv_{&loop_mu_};
  bool stop_req_ GUARDED_BY(loop_mu_) = false;
  std::thread loop_ GUARDED_BY(loop_mu_);
};

}  // namespace tulm::sessionstore

#endif  // TULM_INTERNAL_SESSIONSTORE_STORE_H_
