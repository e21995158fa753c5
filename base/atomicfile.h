// Whole-file replacement that readers never see half done: a temporary file
// beside the target is written, flushed and renamed onto it, then the
// directory is flushed.
#ifndef TULM_BASE_ATOMICFILE_H_
#define TULM_BASE_ATOMICFILE_H_

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tulm {

// Replaces path with data; the file gets exactly `mode` (the umask does not
// apply). Missing directories are made with 0700. On failure the previous
// file is untouched and no temporary file remains.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// As WriteFileAtomic, but the directory must exist already: a missing one
// fails with the not-exist cause and nothing is made. For files whose
// directory's absence means the owner is gone (a deleted session's data).
Status ReplaceFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// The value as JSON indented by two spaces plus a newline, written with
// WriteFileAtomic. nlohmann::json objects come out sorted by key,
// nlohmann::ordered_json objects in insertion order.
Status WriteJSONAtomic(const std::string& path, const nlohmann::json& value, mode_t mode);
Status WriteJSONAtomic(const std::string& path, const nlohmann::ordered_json& value, mode_t mode);

// The permission bits of the existing file, or `def` when it cannot be read
// or has none, so a replacement keeps what the user set.
mode_t FileModeOrDefault(const std::string& path, mode_t def);

}  // namespace tulm

#endif  // TULM_BASE_ATOMICFILE_H_
