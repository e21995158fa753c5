// The files of deletion records and their leases in `.deletions`.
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

}  // namespace

Result<std::optional<DeletionRecord>> Store::GetDeletionRecord(std::string_view id) const {
  std::string file = path::Join({DeletionsDir(config_dir_), SafeDirName(id) + ".json"});
  auto text = fileio::ReadFile(file, kMaxDeletionRecordBytes);
  if (!text) {
    if (Is(text.error(), fileio::ErrNotExist())) return std::optional<DeletionRecord>();
    return std::unexpected(text.error());
  }
  auto value = ParseOrderedJson(*text);
  if (!value) return std::unexpected(value.error());
  DeletionRecord record;
  if (auto s = FromJson(*value, &record); !s) return std::unexpected(s.error());
  if (auto s = ValidateDeletionRecord(&record, id); !s) return std::unexpected(s.error());
  return std::optional<DeletionRecord>(std::move(record));
}

Result<LeasePtr> Store::AcquireDeletion(const ContextPtr& ctx, std::string_view id) const {
  if (TrimSpace(id).empty()) return std::unexpected(Error("session id is required"));
  std::string file = path::Join({DeletionsDir(config_dir_), SafeDirName(id) + ".lease"});
  auto lease = lock::Acquire(ctx, file, 0ms, 30s, 0ms, "");
  if (!lease) return std::unexpected(Wrapf(lease.error(), "acquire session deletion lease"));
  return std::move(*lease);
}

}  // namespace tulm::sessionstore
