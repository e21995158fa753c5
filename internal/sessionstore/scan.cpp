// The start-up scan: the sessions of the work root's directories (and the
// caller-named workdirs the index remembers), one directory per id, and the
// index written anew.
#include <algorithm>
#include <atomic>
#include <thread>

#include "base/atomicfile.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "internal/sessionstore/index.h"
#include "internal/sessionstore/store.h"

namespace tulm::sessionstore {

namespace {

using namespace std::chrono_literals;
using Index = std::optional<std::map<std::string, Session>>;

// Reads every file, in parallel when there are many: reading and decoding
// the records is most of a start-up.
std::vector<Result<Session>> ReadAll(const std::vector<std::string>& files) {
  std::vector<Result<Session>> out(files.size(), std::unexpected(Error("not read")));
  size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  size_t threads = std::min<size_t>({8, cores, files.size() / 32 + 1});
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < files.size(); i = next++) out[i] = ReadSession(files[i]);
  };
  std::vector<std::thread> pool;
  for (size_t t = 1; t < threads; ++t) pool.emplace_back(work);
  work();
  for (std::thread& t : pool) t.join();
  return out;
}

struct Found {
  std::vector<SessionCandidate> candidates;
  int64_t highest = 0;
};

Found ReadSessionCandidates(const std::string& work_root) {
  Found found;
  auto entries = ListDir(work_root);
  if (!entries) {
    log::Error("sessionstore read workRoot failed", {{"workRoot", work_root}, {"error", entries.error()}});
    return found;
  }
  std::vector<std::string> dirs;
  std::vector<std::string> files;
  for (const DirEntry& e : *entries) {
    if (!e.is_dir || !IsSessionDirName(e.name)) continue;
    // Every numbered directory counts, session or not.
    if (auto n = ParseInt64(e.name); n && *n > 0) found.highest = std::max(found.highest, *n);
    std::string dir = path::Join({work_root, e.name});
    files.push_back(path::Join({dir, kDataDirName, kMetaName}));
    dirs.push_back(std::move(dir));
  }
  std::vector<Result<Session>> records = ReadAll(files);
  for (size_t i = 0; i < records.size(); ++i) {
    Result<Session>& r = records[i];
    if (!r) {
      if (!Is(r.error(), fileio::ErrNotExist())) {
        log::Error("sessionstore skip invalid meta", {{"path", files[i]}, {"error", r.error()}});
      }
      continue;
    }
    if (!IsIndexable(*r)) {
      log::Error("sessionstore skip invalid session", {{"path", files[i]}});
      continue;
    }
    r->Workdir = path::Clean(r->Workdir);
    found.candidates.push_back(SessionCandidate{std::move(*r), dirs[i]});
  }
  return found;
}

// Sessions in workdirs that their creator named lie outside the work root;
// the index remembers where.
void ReadIndexedOutside(const std::string& work_root, const Index& index, std::vector<SessionCandidate>& out) {
  if (!index) return;
  for (const auto& [id, member] : *index) {
    if (member.Workdir.empty()) continue;
    std::string workdir = path::Clean(member.Workdir);
    if (path::Dir(workdir) == work_root) continue;
    std::string file = path::Join({workdir, kDataDirName, kMetaName});
    auto r = ReadSession(file);
    if (!r) {
      if (!Is(r.error(), fileio::ErrNotExist())) {
        log::Error("sessionstore skip invalid meta", {{"path", file}, {"error", r.error()}});
      }
      continue;
    }
    if (r->ID != id) continue;
    if (!IsIndexable(*r)) {
      log::Error("sessionstore skip invalid session", {{"path", file}});
      continue;
    }
    r->Workdir = path::Clean(r->Workdir);
    out.push_back(SessionCandidate{std::move(*r), workdir});
  }
}

}  // namespace

Status Store::Scan() {
  // No time limit: another live process may be writing the index.
  auto lease = lock::Acquire(Context::Background(), index_path_ + ".lock", 0ms, 30s, 0ms, "");
  if (!lease) return std::unexpected(lease.error());

  auto old_text = fileio::ReadFile(index_path_, kMaxIndexBytes);
  Index index = old_text ? ParseSessionsIndex(*old_text) : std::nullopt;
  Found found = ReadSessionCandidates(work_root_);
  ReadIndexedOutside(work_root_, index, found.candidates);
  std::vector<SessionCandidate> chosen = SelectCandidates(std::move(found.candidates), index);

  std::vector<const Session*> records;
  records.reserve(chosen.size());
  for (const SessionCandidate& c : chosen) records.push_back(&c.session);
  auto text = EncodeSessionsIndex(std::move(records));
  if (!text) return std::unexpected(text.error());
  // An index that would not change keeps its file.
  if (!old_text || *old_text != *text) {
    if (auto s = WriteFileAtomic(index_path_, *text, 0600); !s) return s;
  }

  {
    std::unique_lock lock(mu_);
    sessions_.clear();
    for (SessionCandidate& c : chosen) {
      std::string id = c.session.ID;
      sessions_.insert_or_assign(std::move(id), std::move(c.session));
    }
    max_number_ = std::max(max_number_, found.highest);
    events_.clear();
    dirty_meta_.clear();
    dirty_index_ = false;
  }
  (void)(*lease)->Release();  // a lease lost to a takeover has nothing left to undo
  return {};
}

}  // namespace tulm::sessionstore
