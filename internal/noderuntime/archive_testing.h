// Test fixtures: small tar.gz and zip archives made in memory with
// libarchive's writer, including the malformed ones a hostile mirror could
// serve.
#ifndef TULM_INTERNAL_NODERUNTIME_ARCHIVE_TESTING_H_
#define TULM_INTERNAL_NODERUNTIME_ARCHIVE_TESTING_H_

#include <archive.h>
#include <archive_entry.h>

#include <string>
#include <vector>

namespace tulm::noderuntime::testing {

// Names and link targets go into the archive unchecked, so a test can ask for "../x". A kDir entry
// leaves data unused.
struct Entry {
  enum Kind { kFile, kDir, kLink };
  Kind kind;
  std::string name;
  std::string data;  // file content, or link target
  int mode = 0644;
};

// libarchive calls this with finished output; returning n reports that all of it was taken.
inline la_ssize_t AppendOut(archive*, void* out, const void* buf, size_t n) {
  static_cast<std::string*>(out)->append(static_cast<const char*>(buf), n);
  return static_cast<la_ssize_t>(n);
}

inline std::string WriteArchive(const std::vector<Entry>& entries, bool zip) {
  std::string out;
  archive* a = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(a);
  } else {
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
  }
  // The callback writes to out by address, so out must live until the archive is closed.
  archive_write_open(a, &out, nullptr, AppendOut, nullptr);
  for (const Entry& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    switch (e.kind) {
      case Entry::kFile:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size has to be known before the header is written, because tar stores it ahead of
        // the data.
        archive_entry_set_size(entry, static_cast<la_int64_t>(e.data.size()));
        break;
      case Entry::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        break;
      case Entry::kLink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.data.c_str());
        break;
    }
    archive_entry_set_perm(entry, static_cast<mode_t>(e.mode));
    archive_write_header(a, entry);
    if (e.kind == Entry::kFile) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(entry);
  }
  // Closing flushes the compressor and writes the end of the archive, for a zip its central
  // directory, so out is complete only from here on.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

inline std::string TarGz(const std::vector<Entry>& entries) { return WriteArchive(entries, false); }
inline std::string Zip(const std::vector<Entry>& entries) { return WriteArchive(entries, true); }

}  // namespace tulm::noderuntime::testing

#endif  // TULM_INTERNAL_NODERUNTIME_ARCHIVE_TESTING_H_
