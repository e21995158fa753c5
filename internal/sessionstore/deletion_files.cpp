// The files of deletion records and their leases in `.deletions`.
#include <unistd.h>

#include <cerrno>

#include "base/atomicfile.h"
#include "base/fileio.h"
#include "base/path.h"
#include "base/strings.h"
#include "internal/sessionstore/index.h"
#include "internal/sessionstore/jsonread.h"
#include "internal/sessionstore/store.h"

namespace tulm::sessionstore {

namespace {

using namespace std::chrono_literals;

std::string DeletionsDir(const std::string& config_dir) { return path::Join({config_dir, ".deletions"}); }

// The safe name of an id, or nothing when that name would be a fresh random
// one at every call: a record or lease under it could never be found again.
std::optional<std::string> StableSafeName(std::string_view id) {
  std::string_view trimmed = TrimSpace(id);
  // These ids are caught after trimming, so " .. " is refused like "..", and " s" leads to the
  // same name as "s".
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return std::nullopt;
  return SafeDirName(trimmed);
}

// The suffix keeps an id's files apart: "a/b" gives a_b.json for the record and a_b.lease for its
// lease. An unusable id fails before a path exists, so nothing is touched on disk for it.
Result<std::string> DeletionFile(const std::string& config_dir, std::string_view id, std::string_view suffix) {
  if (TrimSpace(id).empty()) return std::unexpected(Error("session id is required"));
  auto name = StableSafeName(id);
  if (!name) return std::unexpected(Errorf("invalid session id {}", Quote(id)));
  return path::Join({DeletionsDir(config_dir), *name + std::string(suffix)});
}

// Decodes without validating, and its errors do not wrap ErrUnrecoverableDeletion: callers can
// tell unreadable JSON from a record that breaks a rule.
Result<DeletionRecord> DecodeDeletionRecord(std::string_view text) {
  auto value = ParseOrderedJson(text);
  if (!value) return std::unexpected(value.error());
  DeletionRecord record;
  if (auto s = FromJson(*value, &record); !s) return std::unexpected(s.error());
  return record;
}

}  // namespace

void Store::SetSaveDeletionRecordHook(std::function<Status(const DeletionRecord&)> hook) {
  WriterLock lock(&mu_);
  save_deletion_record_hook_ = std::move(hook);
}

// The order matters: a record that fails validation reaches neither the hook nor the disk, and a
// refusal by the hook leaves UpdatedAt as it was. The stamp goes into the caller's record before
// the write, so it has moved even when the write then fails.
Status Store::SaveDeletionRecord(DeletionRecord* record) {
  if (auto s = ValidateDeletionRecord(record, ""); !s) return s;
  std::function<Status(const DeletionRecord&)> hook;
  {
    // The hook is copied out so that it runs without the lock; one that called
    // SetSaveDeletionRecordHook could otherwise deadlock.
    ReaderLock lock(&mu_);
    hook = save_deletion_record_hook_;
  }
  if (hook) {
    if (auto s = hook(*record); !s) return s;
  }
  // Validation asks only for an id that is not blank, so an id of "." gets this far and is stopped
  // here.
  auto file = DeletionFile(config_dir_, record->SessionID, ".json");
  if (!file) return std::unexpected(file.error());
  record->UpdatedAt = NowMs();
  if (auto s = fileio::MkdirAll(DeletionsDir(config_dir_), 0700); !s) return s;
  return WriteJSONAtomic(*file, ToJson(*record), 0600);
}

Result<std::optional<DeletionRecord>> Store::GetDeletionRecord(std::string_view id) const {
  auto name = StableSafeName(id);
  // No record can be stored under such an id, so the answer is "none" and not an error as in a
  // save.
  if (!name) return std::optional<DeletionRecord>();
  auto text = fileio::ReadFile(path::Join({DeletionsDir(config_dir_), *name + ".json"}), kMaxDeletionRecordBytes);
  if (!text) {
    if (Is(text.error(), fileio::ErrNotExist())) return std::optional<DeletionRecord>();
    return std::unexpected(text.error());
  }
  auto record = DecodeDeletionRecord(*text);
  if (!record) return std::unexpected(record.error());
  // Passing the id makes a file that has this id's name but holds another id an error, not an
  // answer.
  if (auto s = ValidateDeletionRecord(&*record, id); !s) return std::unexpected(s.error());
  return std::optional<DeletionRecord>(std::move(*record));
}

Status Store::RemoveDeletionRecord(std::string_view id) {
  auto file = DeletionFile(config_dir_, id, ".json");
  if (!file) return std::unexpected(file.error());
  // A file already gone counts as removed, so a removal can be repeated.
  if (::unlink(file->c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(fileio::PathError("remove", *file, errno));
  }
  return {};
}

// An unusable file becomes an issue and the scan goes on; only a failure to list the directory
// ends it.
Result<DeletionRecordScan> Store::ScanDeletionRecords() const {
  const std::string dir = DeletionsDir(config_dir_);
  DeletionRecordScan scan;
  auto entries = ListDir(dir);
  if (!entries) {
    if (Is(entries.error(), fileio::ErrNotExist())) return scan;
    return std::unexpected(entries.error());
  }
  // Lease files and the temporary files of an interrupted save do not end
  // in ".json".
  for (const DirEntry& e : *entries) {
    if (e.is_dir || !e.name.ends_with(".json")) continue;
    auto issue = [&](Error err) { scan.issues.push_back(DeletionRecordIssue{e.name, std::move(err)}); };
    // A file removed since the listing fails here too, and is reported as an issue.
    auto text = fileio::ReadFile(path::Join({dir, e.name}), kMaxDeletionRecordBytes);
    if (!text) {
      issue(Wrapf(text.error(), "read deletion record {}", e.name));
      continue;
    }
    auto record = DecodeDeletionRecord(*text);
    if (!record) {
      issue(Wrapf(record.error(), "decode deletion record {}", e.name));
      continue;
    }
    if (auto s = ValidateDeletionRecord(&*record, ""); !s) {
      issue(Wrapf(s.error(), "invalid deletion record {}", e.name));
      continue;
    }
    // A look-up goes by file name, so a.json holding sessionId "b" would not be found under "b"
    // and would fail under "a". This error is a plain one, without the sentinel.
    std::string expected = SafeDirName(record->SessionID) + ".json";
    if (e.name != expected) {
      issue(Errorf("deletion record file {} does not match sessionId {} (expected {})", e.name, record->SessionID,
                   expected));
      continue;
    }
    scan.records.push_back(std::move(*record));
  }
  return scan;
}

Result<LeasePtr> Store::AcquireDeletion(const ContextPtr& ctx, std::string_view id) const {
  auto file = DeletionFile(config_dir_, id, ".lease");
  if (!file) return std::unexpected(file.error());
  auto lease = lock::Acquire(ctx, *file, 0ms, 30s, 0ms, "");
  // The cause stays wrapped, so a caller can still recognise ErrDeadlineExceeded when ctx ran out
  // while waiting.
  if (!lease) return std::unexpected(Wrapf(lease.error(), "acquire session deletion lease"));
  return std::move(*lease);
}

// Uses another file than AcquireDeletion, so one caller can hold both leases. Take this one first:
// two callers taking them in opposite orders could each wait for the other.
Result<LeasePtr> Store::AcquireDeleteAttempt(const ContextPtr& ctx, std::string_view id) const {
  auto file = DeletionFile(config_dir_, id, ".attempt.lease");
  if (!file) return std::unexpected(file.error());
  auto lease = lock::Acquire(ctx, *file, 0ms, 30s, 0ms, "");
  if (!lease) return std::unexpected(Wrapf(lease.error(), "acquire session deletion attempt lease"));
  return std::move(*lease);
}

}  // namespace tulm::sessionstore
