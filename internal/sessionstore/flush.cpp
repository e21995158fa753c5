// The flush of marked records to `meta.json` and the session index, and the
// flush task.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "base/atomicfile.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "internal/sessionstore/index.h"
#include "internal/sessionstore/store.h"

namespace tulm::sessionstore {

using namespace std::chrono_literals;

Store::FlushSnapshot Store::SnapshotDirty() {
  FlushSnapshot snap;
  WriterLock lock(&mu_);
  snap.dirty_index = dirty_index_;
  snap.entries.reserve(dirty_meta_.size());
  for (const std::string& id : dirty_meta_) {
    DirtySession entry{id, std::nullopt, 0, true};
    if (auto it = sessions_.find(id); it != sessions_.end()) entry.session = it->second;
    if (auto v = versions_.find(id); v != versions_.end()) entry.version = v->second;
    snap.entries.push_back(std::move(entry));
  }
  dirty_meta_.clear();
  dirty_index_ = false;
  return snap;
}

void Store::RestoreDirty(const FlushSnapshot& snapshot) {
  WriterLock lock(&mu_);
  if (snapshot.dirty_index) dirty_index_ = true;
  for (const DirtySession& e : snapshot.entries) {
    if (e.meta_dirty) dirty_meta_.insert(e.id);
  }
}

void Store::RestoreIndexDirty(const FlushSnapshot& snapshot) {
  WriterLock lock(&mu_);
  dirty_index_ = true;
  for (const DirtySession& e : snapshot.entries) {
    if (e.meta_dirty) dirty_meta_.insert(e.id);
  }
}

std::shared_ptr<std::mutex> Store::MetaWriteLock(const std::string& id) {
  MutexLock lock(&meta_write_mu_);
  auto& m = meta_write_locks_[id];
  if (!m) m = std::make_shared<std::mutex>();
  return m;
}

Status Store::WriteMetaIfNewer(const DirtySession& entry) {
  std::string text = EncodeSessionFile(*entry.session);
  std::string file = path::Join({DataDir(entry.session->Workdir), kMetaName});
  auto writer = MetaWriteLock(entry.id);
  std::lock_guard writing(*writer);
  {
    MutexLock lock(&meta_write_mu_);
    // A newer snapshot of this record is on disk already.
    if (auto it = meta_written_.find(entry.id); it != meta_written_.end() && it->second >= entry.version) return {};
  }
  // A missing data directory means the session's files are gone: a flush
  // never makes them again.
  if (auto s = ReplaceFileAtomic(file, text, 0600); !s) {
    return std::unexpected(Wrapf(s.error(), "write session meta {}", entry.id));
  }
  MutexLock lock(&meta_write_mu_);
  meta_written_.insert_or_assign(entry.id, entry.version);
  return {};
}

Status Store::Flush() {
  MutexLock lock(&flush_mu_);
  if (!next_batch_) {
    next_batch_ = std::make_shared<FlushBatch>(
        FlushBatch{.done = false, .result = {}, .opened = std::chrono::steady_clock::now()});
  }
  std::shared_ptr<FlushBatch> mine = next_batch_;
  while (!mine->done) {
    if (!flushing_) {
      // This call runs its batch's flush; later calls gather in a new one.
      flushing_ = true;
      next_batch_.reset();
      flush_mu_.Unlock();
      Status result = FlushPass(mine->opened + options_.index_lock_timeout);
      flush_mu_.Lock();
      mine->result = std::move(result);
      mine->done = true;
      flushing_ = false;
      flush_cv_.SignalAll();
      break;
    }
    if (flush_work_ && flush_work_->next < flush_work_->snapshot.entries.size()) {
      std::shared_ptr<FlushWork> work = flush_work_;
      flush_mu_.Unlock();
      WriteFlushRecords(*work);
      flush_mu_.Lock();
      continue;
    }
    flush_cv_.Wait();
  }
  return mine->result;
}

void Store::WriteFlushRecords(FlushWork& work) {
  const std::vector<DirtySession>& entries = work.snapshot.entries;
  for (size_t i = work.next++; i < entries.size(); i = work.next++) {
    Status written;
    if (entries[i].session) written = WriteMetaIfNewer(entries[i]);
    MutexLock lock(&flush_mu_);
    if (!written) work.failures.push_back(written.error());
    if (--work.left == 0) flush_cv_.SignalAll();
  }
}

Status Store::FlushPass(std::chrono::steady_clock::time_point index_deadline) {
  auto work = std::make_shared<FlushWork>();
  work->snapshot = SnapshotDirty();
  FlushSnapshot& snap = work->snapshot;
  if (snap.entries.empty() && !snap.dirty_index) return {};
  std::vector<Error> failures;
  if (!snap.entries.empty()) {
    {
      MutexLock lock(&flush_mu_);
      work->left = snap.entries.size();
      flush_work_ = work;
    }
    flush_cv_.SignalAll();
    WriteFlushRecords(*work);
    MutexLock lock(&flush_mu_);
    while (work->left != 0) flush_cv_.Wait();
    flush_work_.reset();
    failures = std::move(work->failures);
  }
  // The index follows memory even when some records could not be written;
  // those stay marked, so the next flush writes their files again.
  if (snap.dirty_index) UpdateIndex(snap, index_deadline);
  if (failures.empty()) return {};
  RestoreDirty(snap);
  return std::unexpected(*Join(failures));
}

void Store::UpdateIndex(const FlushSnapshot& snapshot, std::chrono::steady_clock::time_point deadline) {
  const std::string lock_path = index_path_ + ".lock";
  auto skip = [&](const Error& err) {
    log::Warn("skip sessions index update", {{"path", index_path_}, {"error", err}});
    RestoreIndexDirty(snapshot);
  };
  std::unique_lock<std::timed_mutex> guard(index_mu_, std::defer_lock);
  if (!guard.try_lock_until(deadline)) {
    skip(Wrapf(ErrDeadlineExceeded(), "acquire {}", lock_path));
    return;
  }
  // A flush that ran meanwhile may have brought every member of this
  // snapshot, or newer ones, into the index already.
  if (!snapshot.entries.empty() && std::all_of(snapshot.entries.begin(), snapshot.entries.end(), [&](const auto& e) {
        auto it = index_written_.find(e.id);
        return it != index_written_.end() && it->second >= e.version;
      })) {
    return;
  }
  auto [ctx, cancel] = WithDeadline(Context::Background(), deadline);
  auto lease = lock::Acquire(ctx, lock_path, 0ms, 30s, 0ms, "");
  cancel();
  if (!lease) {
    skip(lease.error());
    return;
  }
  if (auto s = UpdateSessionsIndexIncremental(snapshot); !s) {
    log::Warn("write sessions index failed, keeping dirty flag", {{"path", index_path_}, {"error", s.error()}});
    RestoreIndexDirty(snapshot);
  }
  (void)(*lease)->Release();  // a lease lost to a takeover has nothing left to undo
}

namespace {

// The start-up scan found the index to be exactly its members and kept only
// their sizes; their texts are read from the file when first needed.
bool LoadCachedTexts(IndexCache& cache, const std::string& path) {
  auto text = fileio::ReadFile(path, kMaxIndexBytes);
  // Read under the index lock: the stamp compared just before still holds
  // unless another program replaced the file without it.
  if (!text || StampOf(path) != cache.stamp) return false;
  std::vector<IndexMember*> members;
  members.reserve(cache.members.size());
  for (auto& [id, m] : cache.members) members.push_back(&m);
  return LoadIndexMemberTexts(std::move(members), *text);
}

}  // namespace

Status Store::UpdateSessionsIndexIncremental(const FlushSnapshot& snapshot) {
  IndexCache& cache = *index_cache_;
  // Read and decode the index only when it is not the version this process
  // wrote last.
  auto stamp = StampOf(index_path_);
  if (cache.texts_on_file && cache.stamp && stamp && *stamp == *cache.stamp && !LoadCachedTexts(cache, index_path_)) {
    cache.stamp.reset();
  }
  cache.texts_on_file = false;
  if (!cache.stamp || !stamp || *stamp != *cache.stamp) {
    cache.stamp.reset();
    cache.members.clear();
    auto table = ReadSessionsIndex(index_path_);
    if (!table) {
      // Missing or broken: rebuilt from the records on disk, which this
      // flush has just written. Nothing is known about which versions those
      // are, so no change number is recorded.
      auto sessions = ReadIndexSessions(work_root_);
      if (!sessions) return std::unexpected(sessions.error());
      std::vector<const Session*> records;
      records.reserve(sessions->size());
      for (const Session& s : *sessions) records.push_back(&s);
      return WriteFileAtomic(index_path_, EncodeSessionsIndex(records), 0600);
    }
    for (const auto& [id, s] : *table) cache.members.insert_or_assign(id, EncodeIndexMember(s));
  }
  std::vector<const DirtySession*> applied;
  for (const DirtySession& e : snapshot.entries) {
    if (!e.meta_dirty) continue;
    // A newer snapshot of this record is in the index already.
    if (auto it = index_written_.find(e.id); it != index_written_.end() && it->second >= e.version) continue;
    if (e.session) {
      cache.members.insert_or_assign(e.id, EncodeIndexMember(*e.session));
    } else {
      cache.members.erase(e.id);
    }
    applied.push_back(&e);
  }
  std::vector<const IndexMember*> members;
  members.reserve(cache.members.size());
  for (const auto& [id, m] : cache.members) members.push_back(&m);
  if (auto s = WriteFileAtomic(index_path_, JoinIndexMembers(std::move(members)), 0600); !s) {
    cache.stamp.reset();
    return s;
  }
  cache.stamp = StampOf(index_path_);
  for (const DirtySession* e : applied) {
    uint64_t& written = index_written_[e->id];
    written = std::max(written, e->version);
  }
  return {};
}

void Store::FlushLoop() {
  MutexLock lock(&loop_mu_);
  while (!stop_req_) {
    auto next = std::chrono::steady_clock::now() + options_.flush_interval;
    bool woken = true;  // false once the interval is over
    while (!stop_req_ && woken) woken = loop_cv_.WaitUntil(next);
    if (stop_req_) break;
    loop_mu_.Unlock();
    if (auto s = Flush(); !s) log::Error("sessionstore flush failed", {{"error", s.error()}});
    loop_mu_.Lock();
  }
}

}  // namespace tulm::sessionstore
