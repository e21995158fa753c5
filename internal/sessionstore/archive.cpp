// Removing a session: its data directory, and on request its managed
// workdir, move into `.archive`; nothing is erased. A move that rename
// cannot do (another file system) is a durable copy under a temporary name,
// a rename into place and the removal of the source.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "base/env.h"
#include "base/fileio.h"
#include "base/filetree.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/uuid.h"
#include "internal/sessionstore/index.h"
#include "internal/sessionstore/store.h"

namespace tulm::sessionstore {

namespace {

constexpr size_t kMaxMarkerBytes = 64 * 1024;

Result<std::string> RealPath(const std::string& p) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(p.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(fileio::PathError("realpath", p, errno));
  return std::string(resolved.get());
}

// Whether target (absolute, clean) lies strictly below root (absolute,
// clean).
bool Below(const std::string& root, const std::string& target) {
  if (target == root) return false;
  if (root == "/") return target.size() > 1 && target[0] == '/';
  return target.size() > root.size() + 1 && target.starts_with(root) && target[root.size()] == '/';
}

// Moves src to dst (which must not exist), across file systems too. A move
// that rename cannot do copies the tree beside dst under a temporary name,
// flushed to disk, renames it into place and then removes the source:
// `remove_first` (a file inside src) before the rest, so that a removal cut
// short never leaves it behind. Until that file is gone the copy is undone on
// failure and the source is whole; after that the move has happened, and
// what of the source could not be removed only stays behind.
Status MoveTree(const std::string& src, const std::string& dst, std::string_view remove_first) {
  if (::rename(src.c_str(), dst.c_str()) == 0) {
    // The rename has happened; a directory that cannot be flushed only
    // makes it less durable.
    (void)filetree::SyncDir(path::Dir(dst));
    (void)filetree::SyncDir(path::Dir(src));
    return {};
  }
  if (errno != EXDEV) return std::unexpected(fileio::PathError("rename", src + " " + dst, errno));

  const std::string tmp = path::Join({path::Dir(dst), "." + path::Base(dst) + ".tmp-" + RandomHex(8)});
  auto undo = [&](Error err) -> Status {
    (void)filetree::RemoveTree(tmp);  // the failure at hand is what the caller needs
    return std::unexpected(std::move(err));
  };
  if (auto s = filetree::CopyTree(src, tmp); !s) return undo(s.error());
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return undo(fileio::PathError("rename", tmp + " " + dst, errno));
  (void)filetree::SyncDir(path::Dir(dst));
  if (!remove_first.empty()) {
    std::string first = path::Join({src, remove_first});
    if (::unlink(first.c_str()) != 0 && errno != ENOENT) {
      Error err = fileio::PathError("remove", first, errno);
      (void)filetree::RemoveTree(dst);
      return std::unexpected(err);
    }
    (void)filetree::SyncDir(src);
  }
  if (auto s = filetree::RemoveTree(src); !s) {
    log::Warn("archived copy is complete, but its source could not be removed", {{"path", src}, {"error", s.error()}});
    return {};
  }
  (void)filetree::SyncDir(path::Dir(src));
  return {};
}

}  // namespace

Result<std::string> Store::ValidateManagedWorkdir(std::string_view id, const std::string& workdir) const {
  auto root = RealPath(work_root_);
  if (!root) return std::unexpected(Wrapf(root.error(), "resolve managed root"));
  auto resolved = RealPath(workdir);
  if (!resolved) return std::unexpected(Wrapf(resolved.error(), "resolve session workdir"));
  auto refuse = [&](std::string_view why) {
    return std::unexpected(Error::Wrap(
        fmt::format("{}: refuse to delete {} workdir {}", ErrUnsafeManagedWorkdir().Message(), why, workdir),
        ErrUnsafeManagedWorkdir()));
  };
  if (!Below(*root, *resolved)) return refuse("unmanaged");
  auto marker = fileio::ReadFile(path::Join({*resolved, kManagedMarkerName}), kMaxMarkerBytes);
  if (!marker || TrimSpace(*marker) != id) return refuse("unmarked");
  std::string home = Getenv("HOME");
  if (*resolved == "/" || (!home.empty() && *resolved == path::Clean(home)) || *resolved == *root) {
    return refuse("protected");
  }
  return *resolved;
}

Status Store::ValidateDeleteSession(std::string_view id, bool delete_workdir) const {
  std::string workdir;
  {
    ReaderLock lock(&mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(ErrNotExist());
    workdir = it->second.Workdir;
  }
  if (!delete_workdir) return {};
  auto resolved = ValidateManagedWorkdir(id, workdir);
  if (!resolved) return std::unexpected(resolved.error());
  return {};
}

Result<std::string> Store::ArchiveDataDir(const std::string& data) {
  struct stat st;
  if (::lstat(data.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(fileio::PathError("lstat", data, errno));
  }
  std::string archive = path::Join({work_root_, kArchiveDirName});
  if (auto s = fileio::MkdirAll(archive, 0700); !s) return std::unexpected(s.error());
  std::string dst = path::Join(
      {archive, path::Base(path::Dir(data)) + "." + path::Base(data) + "." + std::to_string(NowMs())});
  // meta.json first: a source without it is no session to the start-up scan.
  if (auto s = MoveTree(data, dst, kMetaName); !s) {
    return std::unexpected(Wrapf(s.error(), "archive session metadata {}", data));
  }
  return dst;
}

Status Store::ArchiveWorkdir(const std::string& resolved_workdir) {
  auto root = RealPath(work_root_);
  if (!root) return std::unexpected(Wrapf(root.error(), "resolve managed root"));
  std::string archive = path::Join({*root, kArchiveDirName});
  if (auto s = fileio::MkdirAll(archive, 0700); !s) return s;
  std::string dst = path::Join({archive, path::Base(resolved_workdir) + "." + std::to_string(NowMs())});
  if (auto s = MoveTree(resolved_workdir, dst, ""); !s) {
    return std::unexpected(Wrapf(s.error(), "archive session workdir {}", resolved_workdir));
  }
  return {};
}

std::optional<uint64_t> Store::HoldMetaWrites(const std::string& id) {
  {
    WriterLock lock(&mu_);
    dirty_meta_.erase(id);
  }
  // Waits for a write of the record in progress; every later one, from a
  // snapshot of any age, finds a newer version on disk and writes nothing.
  auto writer = MetaWriteLock(id);
  std::lock_guard writing(*writer);
  MutexLock lock(&meta_write_mu_);
  std::optional<uint64_t> previous;
  if (auto it = meta_written_.find(id); it != meta_written_.end()) previous = it->second;
  meta_written_.insert_or_assign(id, UINT64_MAX);
  return previous;
}

void Store::ResumeMetaWrites(const std::string& id, std::optional<uint64_t> previous) {
  {
    MutexLock lock(&meta_write_mu_);
    if (previous) {
      meta_written_.insert_or_assign(id, *previous);
    } else {
      meta_written_.erase(id);
    }
  }
  // Marks set while writes were held were taken by flushes that wrote
  // nothing: the next flush writes the record as it is now.
  WriterLock lock(&mu_);
  if (sessions_.contains(id)) MarkSessionDirtyLocked(id);
}

Status Store::DeleteSession(std::string_view id_view, bool delete_workdir) {
  const std::string id(id_view);
  std::string workdir;
  {
    ReaderLock lock(&mu_);
    auto it = sessions_.find(id);
    if (it == sessions_.end()) return std::unexpected(ErrNotExist());
    workdir = it->second.Workdir;
  }
  std::string resolved;
  if (delete_workdir) {
    auto checked = ValidateManagedWorkdir(id, workdir);
    if (!checked) return std::unexpected(checked.error());
    resolved = std::move(*checked);
  }

  // Appends to the log wait, so that none lands in a source a copy has
  // already read.
  auto session_log = GetSessionLock(id);
  std::unique_lock session_guard(session_log->mu);
  {
    ReaderLock lock(&mu_);
    if (!sessions_.contains(id)) return std::unexpected(ErrNotExist());
  }
  std::optional<uint64_t> written = HoldMetaWrites(id);
  // The creation marker goes before anything moves: a process that dies
  // after the data has left must not keep the id taken for ever. A session
  // whose deletion fails gets it back.
  const std::string marker = path::Join({config_dir_, ".locks", SafeDirName(id) + ".created"});
  auto marker_text = fileio::ReadFile(marker, kMaxMarkerBytes);
  if (marker_text) (void)fileio::Remove(marker);  // a marker left behind only keeps the id taken
  auto fail = [&](Error err) -> Status {
    if (marker_text) (void)fileio::WriteFile(marker, *marker_text, 0600);  // as at creation
    ResumeMetaWrites(id, written);
    return std::unexpected(std::move(err));
  };

  const std::string data = DataDir(workdir);
  auto moved = ArchiveDataDir(data);
  if (!moved) return fail(moved.error());
  if (delete_workdir) {
    if (auto s = ArchiveWorkdir(resolved); !s) {
      Error err = s.error();
      if (!moved->empty()) {
        if (auto back = MoveTree(*moved, data, ""); !back) {
          err = *Join(std::vector<Error>{err, Wrapf(back.error(), "restore session data dir {}", data)});
        }
      }
      return fail(err);
    }
  }

  uint64_t version = 0;
  {
    Evicted evicted;
    WriterLock lock(&mu_);
    sessions_.erase(id);
    {
      WriterLock events(&events_mu_);
      DropEventsLocked(id, evicted);
    }
    session_log->clean = false;
    // The next flush takes the member out of the index.
    MarkSessionDirtyLocked(id);
    version = versions_[id];
  }
  {
    // A session created again under this id writes newer versions.
    MutexLock lock(&meta_write_mu_);
    meta_written_.insert_or_assign(id, version);
  }
  return {};
}

Status Store::ArchiveLeftWorkdir(std::string_view id, const std::string& workdir) {
  if (GetSession(id)) {
    return std::unexpected(Error::Wrap(
        fmt::format("{}: session {} is live", ErrDeletionConflict().Message(), Quote(id)), ErrDeletionConflict()));
  }
  struct stat st;
  if (::lstat(workdir.c_str(), &st) != 0) {
    // Archived already, or removed by hand: the step is done.
    if (errno == ENOENT) return {};
    return std::unexpected(fileio::PathError("lstat", workdir, errno));
  }
  auto resolved = ValidateManagedWorkdir(id, workdir);
  if (!resolved) return std::unexpected(resolved.error());
  std::string meta = path::Join({*resolved, kDataDirName, kMetaName});
  if (::lstat(meta.c_str(), &st) == 0 || errno != ENOENT) {
    return std::unexpected(Error::Wrap(
        fmt::format("{}: refuse to delete workdir {} that holds session data", ErrUnsafeManagedWorkdir().Message(),
                    workdir),
        ErrUnsafeManagedWorkdir()));
  }
  return ArchiveWorkdir(*resolved);
}

}  // namespace tulm::sessionstore
