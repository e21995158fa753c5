// Blocking reads and writes on a descriptor that may have been handed over
// non-blocking, with EINTR retried.
#pragma once

#include <cstddef>
#include <string_view>
#include <sys/types.h>

namespace tulm::keylistener {

// Writes all of `data`, over partial writes; false on an error.
bool writeAll(int fd, std::string_view data);

// Reads what is available, waiting until something is; 0 at end of input,
// -1 on an error.
ssize_t readSome(int fd, char* buffer, size_t size);

}  // namespace tulm::keylistener
