// libarchive, loaded on first use: it and its compression and XML libraries
// cost every start of the program loader time, while only installing a
// runtime unpacks archives. These definitions stand in for the library's
// functions that archive.cpp calls and forward to the real ones; nothing
// links libarchive. They are hidden so that the library itself never binds
// to them.
#include <archive.h>
#include <archive_entry.h>

#include <cstdarg>
#include <cstdio>

#include "base/dynlib.h"

namespace {

// The one list of functions to resolve. A function newly called by archive.cpp needs an entry here
// and a forwarding definition below, or the program fails to link.
#define TULM_ARCHIVE_FUNCTIONS(X)     \
  X(archive_read_new)                 \
  X(archive_read_free)                \
  X(archive_read_support_filter_gzip) \
  X(archive_read_support_format_tar)  \
  X(archive_read_support_format_zip)  \
  X(archive_read_open)                \
  X(archive_read_open_filename)       \
  X(archive_read_next_header)         \
  X(archive_read_data_block)          \
  X(archive_error_string)             \
  X(archive_set_error)                \
  X(archive_entry_pathname)           \
  X(archive_entry_pathname_utf8)      \
  X(archive_entry_hardlink)           \
  X(archive_entry_symlink)            \
  X(archive_entry_filetype)           \
  X(archive_entry_perm)               \
  X(archive_entry_size)               \
  X(archive_entry_size_is_set)

// Api and LoadApi, which Archive() uses, come out of this expansion; Api has a callable member for
// each listed name.
TULM_DYNLIB_API(TULM_ARCHIVE_FUNCTIONS)

// The resolved functions, or null when the library cannot be loaded (logged
// once).
const Api* Archive() { return tulm::dynlib::LoadOnce<Api>("libarchive.so.13", LoadApi); }

}  // namespace

// archive.h declares these functions with C linkage, so each definition has to repeat its
// signature exactly. The null result is not tested by the extractors: it runs through the calls
// that follow, which fail with ARCHIVE_FATAL, until the open reports it.
TULM_DYNLIB_HIDDEN archive* archive_read_new() {
  const Api* api = Archive();
  return api ? api->archive_read_new() : nullptr;
}

// A unique_ptr skips its deleter for a null pointer, so archive.cpp does not get to the fallback.
TULM_DYNLIB_HIDDEN int archive_read_free(archive* a) {
  const Api* api = Archive();
  return api ? api->archive_read_free(a) : ARCHIVE_FATAL;
}

// ExtractTarGz ignores this result; the failure comes to light in archive_read_open.
TULM_DYNLIB_HIDDEN int archive_read_support_filter_gzip(archive* a) {
  const Api* api = Archive();
  return api ? api->archive_read_support_filter_gzip(a) : ARCHIVE_FATAL;
}

TULM_DYNLIB_HIDDEN int archive_read_support_format_tar(archive* a) {
  const Api* api = Archive();
  return api ? api->archive_read_support_format_tar(a) : ARCHIVE_FATAL;
}

TULM_DYNLIB_HIDDEN int archive_read_support_format_zip(archive* a) {
  const Api* api = Archive();
  return api ? api->archive_read_support_format_zip(a) : ARCHIVE_FATAL;
}

// ARCHIVE_FATAL stops ExtractTarGz before it makes the target directory.
TULM_DYNLIB_HIDDEN int archive_read_open(archive* a, void* client_data, archive_open_callback* open,
                                         archive_read_callback* read, archive_close_callback* close) {
  const Api* api = Archive();
  return api ? api->archive_read_open(a, client_data, open, read, close) : ARCHIVE_FATAL;
}

TULM_DYNLIB_HIDDEN int archive_read_open_filename(archive* a, const char* filename, size_t block_size) {
  const Api* api = Archive();
  return api ? api->archive_read_open_filename(a, filename, block_size) : ARCHIVE_FATAL;
}

// On failure entry stays unset, so callers must look at the code first, as both loops do.
TULM_DYNLIB_HIDDEN int archive_read_next_header(archive* a, archive_entry** entry) {
  const Api* api = Archive();
  return api ? api->archive_read_next_header(a, entry) : ARCHIVE_FATAL;
}

TULM_DYNLIB_HIDDEN int archive_read_data_block(archive* a, const void** buff, size_t* size, la_int64_t* offset) {
  const Api* api = Archive();
  return api ? api->archive_read_data_block(a, buff, size, offset) : ARCHIVE_FATAL;
}

// This text reaches the caller after the step's name, as in "open gzip stream: libarchive could
// not be loaded".
TULM_DYNLIB_HIDDEN const char* archive_error_string(archive* a) {
  const Api* api = Archive();
  return api ? api->archive_error_string(a) : "libarchive could not be loaded";
}

// A printf-style list cannot be passed on as it stands: the text is formatted
// here and handed over whole.
TULM_DYNLIB_HIDDEN void archive_set_error(archive* a, int err, const char* fmt, ...) {
  const Api* api = Archive();
  if (api == nullptr) return;
  // Longer text is cut to 511 characters and the terminator.
  char text[512];
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(text, sizeof text, fmt, args);
  va_end(args);
  // Passing the text through "%s" keeps a percent sign in it from being read as a format.
  api->archive_set_error(a, err, "%s", text);
}

TULM_DYNLIB_HIDDEN const char* archive_entry_pathname(archive_entry* entry) {
  const Api* api = Archive();
  return api ? api->archive_entry_pathname(entry) : nullptr;
}

// Null here and from archive_entry_pathname leaves EntryName with "", which Unpacker::Relative
// refuses.
TULM_DYNLIB_HIDDEN const char* archive_entry_pathname_utf8(archive_entry* entry) {
  const Api* api = Archive();
  return api ? api->archive_entry_pathname_utf8(entry) : nullptr;
}

TULM_DYNLIB_HIDDEN const char* archive_entry_hardlink(archive_entry* entry) {
  const Api* api = Archive();
  return api ? api->archive_entry_hardlink(entry) : nullptr;
}

TULM_DYNLIB_HIDDEN const char* archive_entry_symlink(archive_entry* entry) {
  const Api* api = Archive();
  return api ? api->archive_entry_symlink(entry) : nullptr;
}

// Zero equals none of the kinds that the extractors handle, so such an entry would be skipped.
TULM_DYNLIB_HIDDEN __LA_MODE_T archive_entry_filetype(archive_entry* entry) {
  const Api* api = Archive();
  return api ? api->archive_entry_filetype(entry) : 0;
}

TULM_DYNLIB_HIDDEN __LA_MODE_T archive_entry_perm(archive_entry* entry) {
  const Api* api = Archive();
  return api ? api->archive_entry_perm(entry) : 0;
}

TULM_DYNLIB_HIDDEN la_int64_t archive_entry_size(archive_entry* entry) {
  const Api* api = Archive();
  return api ? api->archive_entry_size(entry) : 0;
}

// Zero makes EntrySize answer -1, so the zero from archive_entry_size is not taken for a real
// length.
TULM_DYNLIB_HIDDEN int archive_entry_size_is_set(archive_entry* entry) {
  const Api* api = Archive();
  return api ? api->archive_entry_size_is_set(entry) : 0;
}
