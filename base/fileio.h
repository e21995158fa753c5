// File-system calls whose failures read "op path: reason" (for example
// "open /a/b: no such file or directory") and can be tested for a fixed kind
// (Is(err, fileio::ErrNotExist())) or for their errno.
#ifndef TULM_BASE_FILEIO_H_
#define TULM_BASE_FILEIO_H_

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tulm::fileio {

const Error& ErrNotExist();    // "file does not exist": ENOENT
const Error& ErrExist();       // "file already exists": EEXIST, ENOTEMPTY
const Error& ErrPermission();  // "permission denied": EACCES, EPERM

// "op path: reason" carrying errnum; wraps the matching fixed kind.
Error PathError(std::string_view op, std::string_view path, int errnum);
// The errno a PathError carries, anywhere in the chain.
std::optional<int> Errno(const Error& err);
// The system's text for errnum, lower case first ("no such file or directory").
std::string ErrnoText(int errnum);

// Reads a whole file. Never waits for a writer: a named pipe is refused
// ("read <path>: not a regular file") rather than opened for reading.
Result<std::string> ReadFile(const std::string& path);
// As ReadFile, but a file of more than max_bytes fails with "read <path>:
// file too large" (EFBIG) before more than max_bytes + 1 bytes are held.
Result<std::string> ReadFile(const std::string& path, size_t max_bytes);
// Writes data in place: the file is created with mode (before the umask)
// when missing, else truncated. Not atomic: for small marker files whose
// loss a reader tolerates.
Status WriteFile(const std::string& path, std::string_view data, mode_t mode);
// Creates path and its missing parents with mode (before the umask); an
// existing directory is fine.
Status MkdirAll(const std::string& path, mode_t mode);
Status Remove(const std::string& path);

// Writes all of data to fd, retrying interrupted writes: 0, or the errno of
// the write that failed.
int WriteAll(int fd, std::string_view data);
// Reads up to `size` bytes at `offset` of fd into `out`, retrying
// interrupted reads; `out` ends up holding what was read, which is short only
// at the end of the file (its room is kept for the next read). 0, or the
// errno of the read that failed.
int ReadAt(int fd, int64_t offset, size_t size, std::string& out);

}  // namespace tulm::fileio

#endif  // TULM_BASE_FILEIO_H_
