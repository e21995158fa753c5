// Whole directory trees: a copy that is on disk when it returns (a move
// across file systems, where rename cannot go, is a copy and a removal) and
// a removal that also clears read-only directories. Both walk the tree
// without recursion, so no depth runs a thread out of stack.
#ifndef TULM_BASE_FILETREE_H_
#define TULM_BASE_FILETREE_H_

#include <string>

#include "base/error.h"

namespace tulm::filetree {

// Copies what src names (a directory with all below it, or a single entry)
// to dst, which must not exist. Directories, regular files, symbolic links
// (as links, never followed) and fifos are copied with their permission bits
// and modification times; sockets are left out, since they mean nothing
// without the process bound to them; any other kind fails. Every file and
// directory made is flushed to disk, and so is dst's parent directory. On
// failure what was made stays: the caller removes it (RemoveTree).
Status CopyTree(const std::string& src, const std::string& dst);

// Removes path and everything below it without following links, making a
// directory writable first when its entries could not be removed otherwise.
// A missing path is no error.
Status RemoveTree(const std::string& path);

// Flushes a directory's entries to disk.
Status SyncDir(const std::string& dir);

}  // namespace tulm::filetree

#endif  // TULM_BASE_FILETREE_H_
