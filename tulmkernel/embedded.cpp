/*
 * Serves a table of built-in files as a flat folder: listing copies the names and sorts them,
 * whatever the table's order, while reading returns a view of the table's own bytes.
 */
#include "tulmkernel/embedded.h"

#include <algorithm>

#include "base/fileio.h"

namespace tulm::tulmkernel {

Result<std::vector<EmbeddedFolder::Entry>> TableFolder::List() const {
  std::vector<Entry> entries;
  entries.reserve(files_.size());
  for (const EmbeddedFile& f : files_) entries.push_back(Entry{f.name, false});
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

Result<std::string_view> TableFolder::Read(const std::string& name) const {
  for (const EmbeddedFile& f : files_) {
    if (name == f.name) return std::string_view(f.data, f.size);
  }
  // An unknown name fails with ENOENT, like a missing file on disk.
  return std::unexpected(fileio::PathError("open", name, ENOENT));
}

}  // namespace tulm::tulmkernel
