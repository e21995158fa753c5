#include "internal/sessionstore/store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "base/atomicfile.h"
#include "base/fileio.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "internal/sessionstore/crew.h"
#include "internal/sessionstore/eventfile.h"
#include "internal/sessionstore/index.h"

namespace tulm::sessionstore {

namespace {

using namespace std::chrono_literals;

constexpr auto kLeaseStale = 30s;

// The text itself when it is not blank, else the default.
std::string DefaultString(const std::string& s, std::string_view def) {
  return TrimSpace(s).empty() ? std::string(def) : s;
}

// Whether path names something (lstat); an error other than absence is
// returned.
Result<bool> Exists(const std::string& p) {
  struct stat st;
  if (::lstat(p.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(fileio::PathError("lstat", p, errno));
}

}  // namespace

const Error& ErrNotExist() { return fileio::ErrNotExist(); }

Status CheckSessionID(std::string_view id) {
  std::string_view trimmed = TrimSpace(id);
  // Every file named after a session stays within the file system's 255
  // bytes: the longest is a lease's temporary file, the id and 28 bytes.
  if (trimmed.size() > kMaxSessionIDBytes) {
    return std::unexpected(Errorf("invalid session id: longer than {} bytes", kMaxSessionIDBytes));
  }
  bool shared = trimmed == "." || trimmed == "..";
  if (shared || id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return std::unexpected(Errorf("invalid session id {}", Quote(trimmed)));
  }
  return {};
}

std::string SafeDirName(std::string_view id) {
  std::string name(TrimSpace(id));
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\\', '_');
  if (name.empty() || name == "." || name == "..") return NewUUIDv7();
  return name;
}

bool SessionBefore(const Session& a, const Session& b) {
  if (a.UpdateTime != b.UpdateTime) return a.UpdateTime > b.UpdateTime;
  if (a.CreateTime != b.CreateTime) return a.CreateTime > b.CreateTime;
  return a.ID < b.ID;
}

void SortSessions(std::vector<Session>& sessions) { std::stable_sort(sessions.begin(), sessions.end(), SessionBefore); }

Patch PatchFromJson(const json::Json& object) {
  Patch out;
  if (!object.is_object()) return out;
  for (const auto& [k, v] : object.items()) out.emplace(k, v);
  return out;
}

Store::Store(std::string config_dir, std::string work_root, StoreOptions options)
    : config_dir_(std::move(config_dir)),
      work_root_(std::move(work_root)),
      index_path_(path::Join({work_root_, kIndexName})),
      options_(std::move(options)),
      index_cache_(std::make_unique<IndexCache>()) {}

Result<std::unique_ptr<Store>> Store::New(std::string config_dir, std::string work_root, StoreOptions options) {
  config_dir = path::Clean(config_dir);
  work_root = path::Clean(work_root);
  if (auto s = fileio::MkdirAll(config_dir, 0700); !s) {
    return std::unexpected(Wrapf(s.error(), "create config dir {}", config_dir));
  }
  if (auto s = fileio::MkdirAll(work_root, 0700); !s) {
    return std::unexpected(Wrapf(s.error(), "create session work root {}", work_root));
  }
  if (options.index_lock_timeout <= 0ms) options.index_lock_timeout = 5s;
  if (options.flush_interval <= 0ms) options.flush_interval = 5s;
  if (options.event_cache_bytes <= 0) options.event_cache_bytes = 64 << 20;
  std::unique_ptr<Store> store(new Store(std::move(config_dir), std::move(work_root), std::move(options)));
  store->RemoveConfigLeftovers();
  if (auto s = store->Scan(); !s) return std::unexpected(s.error());
  // The flush task joins the scan's threads: a start need not wait for them
  // to end.
  MutexLock lock(&store->loop_mu_);
  store->loop_ = std::thread([s = store.get(), crew = std::move(store->scan_crew_)]() mutable {
    crew.reset();
    s->FlushLoop();
  });
  return store;
}

Store::~Store() { StopFlushLoop(); }

Status Store::Close() {
  StopFlushLoop();
  return Flush();
}

void Store::StopFlushLoop() {
  std::thread loop;
  {
    MutexLock lock(&loop_mu_);
    stop_req_ = true;
    loop = std::move(loop_);
  }
  loop_cv_.SignalAll();
  if (loop.joinable()) loop.join();
}

int64_t Store::NowMs() const {
  return UnixMilli(options_.clock ? options_.clock() : std::chrono::system_clock::now());
}

std::string Store::DataDir(const std::string& workdir) const { return path::Join({workdir, kDataDirName}); }

std::shared_ptr<Store::SessionLog> Store::GetSessionLock(std::string_view id) {
  MutexLock lock(&session_locks_mu_);
  auto it = session_locks_.find(id);
  if (it == session_locks_.end()) it = session_locks_.emplace(std::string(id), std::make_shared<SessionLog>()).first;
  return it->second;
}

void Store::MarkSessionDirtyLocked(const std::string& id) {
  dirty_meta_.insert(id);
  dirty_index_ = true;
  versions_.insert_or_assign(id, ++change_seq_);
}

Result<std::string> Store::AllocateManagedWorkdir(const std::string& id) {
  WriterLock lock(&mu_);
  std::string dir;
  for (;;) {
    ++max_number_;
    dir = path::Join({work_root_, std::to_string(max_number_)});
    if (::mkdir(dir.c_str(), 0700) == 0) break;
    // A directory made by hand since the scan: take the next number.
    if (errno == EEXIST) continue;
    return std::unexpected(Wrapf(fileio::PathError("mkdir", dir, errno), "create session workdir {}", dir));
  }
  std::string data = DataDir(dir);
  if (::mkdir(data.c_str(), 0700) != 0) {
    Error err = fileio::PathError("mkdir", data, errno);
    ::rmdir(dir.c_str());
    return std::unexpected(Wrapf(err, "create session data dir {}", data));
  }
  std::string marker = path::Join({dir, kManagedMarkerName});
  if (auto s = fileio::WriteFile(marker, id + "\n", 0600); !s) {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return std::unexpected(Wrapf(s.error(), "mark session workdir {}", dir));
  }
  return dir;
}

Result<Session> Store::CreateSession(const sessionstore::CreateSession& request) {
  return CreateSessionContext(Context::Background(), request);
}

Result<Session> Store::CreateSessionContext(const ContextPtr& ctx, const sessionstore::CreateSession& request) {
  auto mode = ValidatePermissionMode(request.PermissionMode);
  if (!mode) return std::unexpected(mode.error());

  std::string id(TrimSpace(request.ID));
  if (id.empty()) id = NewUUIDv7();
  if (auto st = CheckSessionID(id); !st) return std::unexpected(st.error());

  std::string locks_dir = path::Join({config_dir_, ".locks"});
  if (auto s = fileio::MkdirAll(locks_dir, 0700); !s) return std::unexpected(Wrapf(s.error(), "create locks dir"));
  std::string safe = SafeDirName(id);
  auto creation = lock::Acquire(ctx, path::Join({locks_dir, safe + ".create.lock"}), 0ms, kLeaseStale, 0ms, "");
  if (!creation) return std::unexpected(Wrapf(creation.error(), "lock session creation {}", id));

  auto deletion = AcquireDeletion(ctx, id);
  if (!deletion) return std::unexpected(deletion.error());
  auto record = GetDeletionRecord(id);
  if (!record) return std::unexpected(Wrapf(record.error(), "read session deletion record"));
  if (*record) {
    return std::unexpected(
        Error::Wrap(ErrDeletionInProgress().Message() + ": " + id, ErrDeletionInProgress()));
  }

  auto exists = [&] { return std::unexpected(Errorf("session {} already exists", id)); };
  {
    ReaderLock lock(&mu_);
    if (sessions_.contains(id)) return exists();
  }
  // The marker outlives the session's files, so an id is never used twice
  // until the session is deleted through the store, even across restarts.
  std::string marker = path::Join({locks_dir, safe + ".created"});
  auto marked = Exists(marker);
  if (!marked) return std::unexpected(marked.error());
  if (*marked) return exists();

  std::string workdir;
  if (std::string_view requested = TrimSpace(request.Workdir); !requested.empty()) {
    workdir = path::Clean(requested);
    struct stat st;
    if (::stat(workdir.c_str(), &st) != 0) {
      return std::unexpected(Wrapf(fileio::PathError("stat", workdir, errno), "external session workdir {}", workdir));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(Errorf("external session workdir {}: not a directory", workdir));
    std::string data = DataDir(workdir);
    if (auto s = fileio::MkdirAll(data, 0700); !s) {
      return std::unexpected(Wrapf(s.error(), "create session data dir {}", data));
    }
  } else {
    auto allocated = AllocateManagedWorkdir(id);
    if (!allocated) return std::unexpected(allocated.error());
    workdir = std::move(*allocated);
  }
  std::string data = DataDir(workdir);
  std::string meta = path::Join({data, kMetaName});
  auto has_meta = Exists(meta);
  if (!has_meta) return std::unexpected(has_meta.error());
  if (*has_meta) return std::unexpected(Errorf("session {} already exists in {}", id, data));

  Session s;
  s.ID = id;
  s.Agent = DefaultString(request.Agent, "codex");
  s.Type = "task";
  s.Title = request.Title;
  s.Instruction = request.Instruction;
  s.SystemPrompt = request.SystemPrompt;
  s.Provider = request.Provider;
  s.ProviderID = request.ProviderID;
  s.Model = request.Model;
  s.Tools = request.Tools;
  s.Skills = request.Skills;
  s.Role = request.Role;
  s.ScheduledTaskID = request.ScheduledTaskID;
  s.WorkspaceID = request.WorkspaceID;
  s.Addition = request.Addition.is_object() ? request.Addition : json::Json::object();
  s.Workdir = workdir;
  s.CreateTime = s.UpdateTime = NowMs();
  s.Source = DefaultString(request.Source, "local");
  s.TaskKind = DefaultString(request.TaskKind, "manual");
  s.PermissionMode = std::move(*mode);

  WriterLock lock(&mu_);
  if (sessions_.contains(id)) return exists();
  if (auto st = WriteFileAtomic(meta, EncodeSessionFile(s), 0600); !st) {
    return std::unexpected(Wrapf(st.error(), "write new session meta"));
  }
  if (auto st = WriteEventsAtomic(path::Join({data, kEventsName}), {}); !st) {
    return std::unexpected(Wrapf(st.error(), "write new session events"));
  }
  // A lost marker only weakens the refusal of a reused id after the
  // session's files are gone; the session itself is complete.
  (void)fileio::WriteFile(marker, workdir + "\n", 0600);
  sessions_.insert_or_assign(id, s);
  {
    // Loaded and empty; the counters learn nothing from an empty log.
    Evicted evicted;
    WriterLock events(&events_mu_);
    InstallEventsLocked(id, ReadLog{}, nullptr, evicted);
  }
  MarkSessionDirtyLocked(id);
  return s;
}

std::optional<Session> Store::GetSession(std::string_view id) const {
  ReaderLock lock(&mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

std::vector<Session> Store::ListSessions(int64_t limit, int64_t offset) const {
  ReaderLock lock(&mu_);
  // Sorted by reference; only the page is copied.
  std::vector<const Session*> order;
  order.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) order.push_back(&s);
  std::sort(order.begin(), order.end(), [](const Session* a, const Session* b) { return SessionBefore(*a, *b); });
  uint64_t start = offset < 0 ? 0 : static_cast<uint64_t>(offset);
  std::vector<Session> out;
  if (start >= order.size()) return out;
  uint64_t count = order.size() - start;
  if (limit > 0 && static_cast<uint64_t>(limit) < count) count = static_cast<uint64_t>(limit);
  out.reserve(count);
  for (uint64_t i = start; i < start + count; ++i) out.push_back(*order[i]);
  return out;
}

std::vector<Store::SessionVersion> Store::ListSessionVersions() const {
  ReaderLock lock(&mu_);
  std::vector<std::pair<const Session*, uint64_t>> order;
  order.reserve(sessions_.size());
  for (const auto& [id, s] : sessions_) {
    auto v = versions_.find(id);
    order.emplace_back(&s, v == versions_.end() ? 0 : v->second);
  }
  std::sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return SessionBefore(*a.first, *b.first); });
  std::vector<SessionVersion> out;
  out.reserve(order.size());
  for (const auto& [s, version] : order) out.push_back(SessionVersion{s->ID, version});
  return out;
}

Result<Session> Store::ReloadSession(std::string_view id) {
  std::string data;
  std::optional<DirtySession> unsaved;
  {
    ReaderLock lock(&mu_);
    auto it = sessions_.find(id);
    if (it != sessions_.end() && !it->second.Workdir.empty()) {
      data = DataDir(it->second.Workdir);
      if (dirty_meta_.contains(id)) {
        auto v = versions_.find(id);
        unsaved = DirtySession{std::string(id), it->second, v == versions_.end() ? 0 : v->second};
      }
    } else {
      data = path::Join({work_root_, SafeDirName(id), kDataDirName});
    }
  }
  // Changes not flushed yet reach the file first, so the reload keeps them.
  if (unsaved) {
    if (auto s = WriteMetaIfNewer(*unsaved); !s) return std::unexpected(s.error());
  }
  auto record = ReadSession(path::Join({data, kMetaName}));
  if (!record) return std::unexpected(record.error());
  // Appends wait while the log is read again, so that none falls between
  // the read and the set it replaces.
  const std::string key(id);
  auto session_log = GetSessionLock(key);
  std::lock_guard session_guard(session_log->mu);
  const std::string events_path = path::Join({data, kEventsName});
  // A log that no one has touched since this process last read or appended
  // to it holds what the loaded set holds, chunks aside: reading it again
  // would cost a parse of the whole log at every turn for nothing.
  bool unchanged = false;
  if (session_log->file && session_log->file == StampLog(events_path)) {
    WriterLock events(&events_mu_);
    unchanged = DropChunksLocked(key);
  }
  std::optional<ReadLog> log;
  if (!unchanged) {
    {
      // The old set goes first: both in memory at once would double a
      // large log's share.
      Evicted evicted;
      WriterLock events(&events_mu_);
      DropEventsLocked(key, evicted);
    }
    auto events = ReadEvents(events_path, &session_log->file);
    if (!events) return std::unexpected(events.error());
    log = PrepareLog(std::move(*events), nullptr);
    // The files may have changed under us: the next append looks at the end.
    session_log->clean = false;
  }

  Evicted evicted;
  WriterLock lock(&mu_);
  sessions_.insert_or_assign(key, *record);
  if (log) {
    // The counters rise to the file's highest values: a reload must not
    // make a session number its events from 1 again.
    WriterLock events_lock(&events_mu_);
    InstallEventsLocked(key, std::move(*log), session_log.get(), evicted);
    EvictEventsLocked(options_.event_cache_bytes, evicted);
  }
  dirty_meta_.erase(key);
  // The written record is on disk but not yet in the index.
  if (unsaved) {
    MarkSessionDirtyLocked(key);
  } else {
    // The record read may differ from the one it replaced.
    versions_.insert_or_assign(key, ++change_seq_);
  }
  return *record;
}

Result<LeasePtr> Store::AcquireExecution(const ContextPtr& ctx, std::string_view id) {
  if (!GetSession(id)) return std::unexpected(ErrNotExist());
  auto lease = lock::Acquire(ctx, path::Join({config_dir_, ".leases", SafeDirName(id) + ".lease"}), 0ms, kLeaseStale,
                             0ms, "");
  if (!lease) return std::unexpected(lease.error());
  // The session is being worked on: its log stays in the cache until the
  // lease goes.
  std::string key(id);
  {
    MutexLock lock(&pins_->mu);
    ++pins_->count[key];
  }
  (*lease)->OnRelease([pins = pins_, key = std::move(key)] {
    MutexLock lock(&pins->mu);
    auto it = pins->count.find(key);
    if (it != pins->count.end() && --it->second <= 0) pins->count.erase(it);
  });
  return lease;
}

}  // namespace tulm::sessionstore
