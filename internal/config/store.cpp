/*
 * File access shared by all Store<T> types: reading, taking the lease and replacing the content.
 */
#include "internal/config/store.h"

#include "base/fileio.h"

namespace tulm::config::detail {

using namespace std::chrono_literals;

Result<std::optional<std::string>> ReadBytes(const std::string& path) {
  auto bytes = fileio::ReadFile(path);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  if (Is(bytes.error(), fileio::ErrNotExist())) return std::optional<std::string>();
  return std::unexpected(Wrapf(bytes.error(), "read {}", path));
}

Result<std::optional<std::string>> ReadForDecode(const std::string& path) {
  auto bytes = ReadBytes(path);
  // A zero-byte file is valid TOML and would otherwise decode as a record with nothing set.
  if (bytes && *bytes && (*bytes)->empty()) {
    return std::unexpected(Errorf("config {} is empty", path));
  }
  return bytes;
}

Result<std::unique_ptr<lock::Lease>> LockFile(const ContextPtr& ctx, const std::string& path) {
  return lock::Acquire(ctx, path + ".lock", 0ms, 30s, 0ms, "");
}

Status ReplaceKeepingMode(const std::string& path, std::string_view bytes, mode_t def) {
  // The mode is looked up before the write, while the old file is still in place; def applies when
  // there is none.
  return WriteFileAtomic(path, bytes, FileModeOrDefault(path, def));
}

}  // namespace tulm::config::detail
