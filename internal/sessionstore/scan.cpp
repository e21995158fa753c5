// The start-up scan: the sessions of the work root's directories (and the
// caller-named workdirs the index remembers), one directory per id, and the
// index written anew.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>

#include "base/atomicfile.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "internal/sessionstore/crew.h"
#include "internal/sessionstore/index.h"
#include "internal/sessionstore/store.h"

namespace tulm::sessionstore {

namespace {

using namespace std::chrono_literals;
using Workdirs = std::optional<std::map<std::string, std::string>>;

// As many threads as the records are worth: most of a start-up is reading
// them.
size_t ReadingThreads(size_t files) {
  size_t cores = std::max<size_t>(1, std::thread::hardware_concurrency());
  return std::min<size_t>({8, cores, files / 32 + 1});
}

// `name` inside the clean directory `dir`: what path::Join gives for an
// entry name, without cleaning what is clean already.
std::string ChildPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out += dir;
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// The record file of a session directory, written into `out`.
void MetaFileOf(std::string_view dir, std::string& out) {
  out.assign(dir);
  if (!out.ends_with('/')) out += '/';
  out += kDataDirName;
  out += '/';
  out += kMetaName;
}

std::string MetaFileOf(std::string_view dir) {
  std::string out;
  MetaFileOf(dir, out);
  return out;
}

// Whether the clean path `p` lies directly inside the clean directory `dir`
// (path::Dir(p) == dir, without building the parent).
bool DirectlyInside(std::string_view p, std::string_view dir) {
  size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return dir == ".";
  return p.substr(0, slash == 0 ? 1 : slash) == dir;
}

struct Found {
  std::vector<SessionCandidate> candidates;
  int64_t highest = 0;
  // Some record names a workdir that is not directly inside the work root.
  bool outside = false;
};

// What the reading of one directory's record came to.
enum class Outcome : uint8_t { kCandidate, kNoRecord, kBadRecord, kNotIndexable };

struct Reads {
  // Sized for every directory; meaningful where the outcome is kCandidate.
  std::vector<SessionCandidate> candidates;
  std::vector<Outcome> outcomes;
  std::vector<std::optional<Error>> errors;  // the read or decode error of a kBadRecord
};

// Reads, checks and measures every record on the crew's threads. Each
// record lands in its own slot, so the results and what is logged of them
// keep the directories' order. The index texts are measured, not kept: a
// thousand records would hold megabytes of them, and fresh memory costs a
// start-up more than encoding them once more.
Reads ReadAll(const std::vector<std::string>& dirs, Crew& crew, const std::function<void()>& meanwhile) {
  Reads out;
  out.candidates.resize(dirs.size());
  out.outcomes.resize(dirs.size(), Outcome::kNoRecord);
  out.errors.resize(dirs.size());
  std::atomic<size_t> next{0};
  crew.Run([&] {
    std::string scratch;
    std::string buffer;
    std::string file;
    for (size_t i = next++; i < dirs.size(); i = next++) {
      MetaFileOf(dirs[i], file);
      auto session = ReadSession(file, buffer);
      if (!session) {
        if (!Is(session.error(), fileio::ErrNotExist())) {
          out.outcomes[i] = Outcome::kBadRecord;
          out.errors[i] = std::move(session.error());
        }
        continue;
      }
      if (!IsIndexable(*session)) {
        out.outcomes[i] = Outcome::kNotIndexable;
        continue;
      }
      session->Workdir = path::Clean(session->Workdir);
      IndexMember member = MeasureIndexMember(*session, scratch);
      out.candidates[i] = SessionCandidate(std::move(*session), dirs[i], std::move(member));
      out.outcomes[i] = Outcome::kCandidate;
    }
  }, meanwhile);
  return out;
}

// The work root's session directories and what reading their records came
// to.
struct Scanned {
  int64_t highest = 0;
  std::vector<std::string> dirs;
  Reads reads;
  // Temporary files of index writes and of index lock files.
  std::vector<std::string> index_temps;
  std::vector<std::string> lock_temps;
};

// Reads every session directory's record on the crew, made here when there
// is none yet. The calling thread runs `meanwhile` first, while the others
// already read.
Scanned ReadDirectories(const std::string& work_root, std::unique_ptr<Crew>& crew,
                        const std::function<void()>& meanwhile) {
  Scanned out;
  auto entries = ListDir(work_root);
  if (!entries) {
    log::Error("sessionstore read workRoot failed", {{"workRoot", work_root}, {"error", entries.error()}});
    meanwhile();
    return out;
  }
  out.dirs.reserve(entries->size());
  const std::string lock_name = std::string(kIndexName) + ".lock";
  for (const DirEntry& e : *entries) {
    if (!e.is_dir && IsTempFileOf(e.name, kIndexName)) out.index_temps.push_back(ChildPath(work_root, e.name));
    if (!e.is_dir && IsTempFileOf(e.name, lock_name)) out.lock_temps.push_back(ChildPath(work_root, e.name));
    if (!e.is_dir || !IsSessionDirName(e.name)) continue;
    // Every numbered directory counts, session or not.
    if (auto n = ParseInt64(e.name); n && *n > 0) out.highest = std::max(out.highest, *n);
    out.dirs.push_back(ChildPath(work_root, e.name));
  }
  if (!crew) crew = std::make_unique<Crew>(ReadingThreads(out.dirs.size()));
  out.reads = ReadAll(out.dirs, *crew, meanwhile);
  return out;
}

// The candidates among what was read, with what could not be read logged.
Found Collect(Scanned scanned, const std::string& work_root) {
  Found found;
  found.highest = scanned.highest;
  const std::vector<std::string>& dirs = scanned.dirs;
  Reads& reads = scanned.reads;
  // The candidates close up in place: no second array of records.
  std::vector<SessionCandidate>& candidates = reads.candidates;
  size_t kept = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    switch (reads.outcomes[i]) {
      case Outcome::kNoRecord: continue;
      case Outcome::kBadRecord:
        log::Error("sessionstore skip invalid meta", {{"path", MetaFileOf(dirs[i])}, {"error", *reads.errors[i]}});
        continue;
      case Outcome::kNotIndexable:
        log::Error("sessionstore skip invalid session", {{"path", MetaFileOf(dirs[i])}});
        continue;
      case Outcome::kCandidate: break;
    }
    if (!DirectlyInside(candidates[i].session().Workdir, work_root)) found.outside = true;
    if (kept != i) candidates[kept] = std::move(candidates[i]);
    ++kept;
  }
  candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(kept), candidates.end());
  found.candidates = std::move(candidates);
  return found;
}

// Sessions in workdirs that their creator named lie outside the work root;
// the index remembers where.
void ReadIndexedOutside(const std::string& work_root, const Workdirs& index, std::vector<SessionCandidate>& out) {
  if (!index) return;
  for (const auto& [id, member_workdir] : *index) {
    if (member_workdir.empty()) continue;
    std::string workdir = path::Clean(member_workdir);
    if (DirectlyInside(workdir, work_root)) continue;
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
    IndexMember member = EncodeIndexMember(*r);
    out.emplace_back(std::move(*r), workdir, std::move(member));
  }
}

std::vector<IndexedSession> IndexedOf(const std::vector<SessionCandidate>& found) {
  std::vector<IndexedSession> out;
  out.reserve(found.size());
  for (const SessionCandidate& c : found) out.push_back(IndexedSession{&c.member, &c.session()});
  return out;
}

std::vector<const IndexMember*> MembersOf(const std::vector<SessionCandidate>& chosen) {
  std::vector<const IndexMember*> members;
  members.reserve(chosen.size());
  for (const SessionCandidate& c : chosen) members.push_back(&c.member);
  return members;
}

bool HasDuplicates(const std::vector<SessionCandidate>& candidates) {
  std::vector<std::string_view> ids;
  ids.reserve(candidates.size());
  for (const SessionCandidate& c : candidates) ids.push_back(c.session().ID);
  std::sort(ids.begin(), ids.end());
  return std::adjacent_find(ids.begin(), ids.end()) != ids.end();
}

}  // namespace

Status Store::Scan() {
  // The records are read while this thread takes the index lease, whose
  // file must reach the disk first: most of that wait is no longer the
  // start's. What was read stands if no index was written meanwhile (every
  // writer holds the lease and renames a new file into place); else it is
  // read again under the lease, as if the lease had come first.
  const std::optional<FileStamp> index_before = StampOf(index_path_);
  std::unique_ptr<Crew> crew;
  std::optional<Result<LeasePtr>> lease;
  Scanned scanned = ReadDirectories(work_root_, crew, [&] {
    // No time limit: another live process may be writing the index.
    lease = lock::Acquire(Context::Background(), index_path_ + ".lock", 0ms, 30s, 0ms, "");
  });
  if (!*lease) return std::unexpected(lease->error());
  if (options_.after_scan_read) options_.after_scan_read();
  if (StampOf(index_path_) != index_before) scanned = ReadDirectories(work_root_, crew, [] {});
  // Every writer of the index holds its lease: under it, a temporary file of
  // the index is what a process that died left.
  for (const std::string& p : scanned.index_temps) RemoveLeftover(p);
  for (const std::string& p : scanned.lock_temps) {
    if (WrittenBefore(p, started_)) RemoveLeftover(p);
  }
  Found found = Collect(std::move(scanned), work_root_);
  std::vector<SessionCandidate> chosen;
  // The index only decides between directories of one id and brings back
  // sessions outside the work root. With neither, an index that the
  // directories would write again byte for byte need not be decoded; it is
  // compared a piece at a time, never held whole.
  std::optional<FileStamp> matched;
  // No crew: the work root could not be listed.
  if (crew && !found.outside && !HasDuplicates(found.candidates)) {
    matched = MatchIndexFile(IndexedOf(found.candidates), index_path_,
                             [&](const std::function<void()>& work) { crew->Run(work); });
  }
  if (matched) {
    chosen = std::move(found.candidates);
  } else {
    Result<std::string> old_text = fileio::ReadFile(index_path_, kMaxIndexBytes);
    Workdirs workdirs = old_text ? ParseIndexWorkdirs(*old_text) : std::nullopt;
    ReadIndexedOutside(work_root_, workdirs, found.candidates);
    chosen = SelectCandidates(std::move(found.candidates), workdirs, true);
    std::string scratch;
    for (SessionCandidate& c : chosen) c.member = EncodeIndexMember(c.session(), scratch);
    if (!old_text || !IndexTextEquals(MembersOf(chosen), *old_text)) {
      if (auto s = WriteFileAtomic(index_path_, JoinIndexMembers(MembersOf(chosen)), 0600); !s) return s;
    }
  }

  {
    WriterLock lock(&mu_);
    sessions_.clear();
    sessions_.reserve(chosen.size());
    for (SessionCandidate& c : chosen) {
      auto placed = sessions_.insert(std::move(c.node));
      if (!placed.inserted) placed.position->second = std::move(placed.node.mapped());
    }
    max_number_ = std::max(max_number_, found.highest);
    WriterLock events(&events_mu_);
    events_.clear();
    cached_event_bytes_ = 0;
    dirty_meta_.clear();
    dirty_index_ = false;
  }
  {
    std::lock_guard lock(index_mu_);
    index_cache_->members.clear();
    index_cache_->members.reserve(chosen.size());
    for (SessionCandidate& c : chosen) {
      std::string id = c.member.id;
      index_cache_->members.insert_or_assign(std::move(id), std::move(c.member));
    }
    // A flush takes the texts from the file it finds unchanged.
    index_cache_->texts_on_file = matched.has_value();
    index_cache_->stamp = matched ? matched : StampOf(index_path_);
  }
  scan_crew_ = std::move(crew);
  (void)(**lease)->Release();  // a lease lost to a takeover has nothing left to undo
  return {};
}

}  // namespace tulm::sessionstore
