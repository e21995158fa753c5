/*
 * Creates a uniquely named directory and ties its removal to the object that holds its path. An
 * empty path_ means that nothing is owned: a moved-from or removed object is in that state, and
 * Remove then returns at once.
 */
#include "base/scratchdir.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "base/fileio.h"
#include "base/path.h"

namespace tulm::fileio {

Result<ScratchDir> ScratchDir::Make(const std::string& parent, std::string_view prefix) {
  std::string tmpl = path::Join({parent, std::string(prefix) + "XXXXXX"});
  // mkdtemp writes the chosen name over the X's in place, so tmpl holds the real path afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) return std::unexpected(PathError("mkdtemp", tmpl, errno));
  return ScratchDir(std::move(tmpl));
}

ScratchDir::ScratchDir(ScratchDir&& other) noexcept : path_(std::exchange(other.path_, "")) {}

ScratchDir& ScratchDir::operator=(ScratchDir&& other) noexcept {
  if (this != &other) {
    // The directory held so far goes first, as its path is about to be overwritten.
    Remove();
    path_ = std::exchange(other.path_, "");
  }
  return *this;
}

ScratchDir::~ScratchDir() { Remove(); }

void ScratchDir::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  // Filesystem errors go into ec instead of being thrown, since the destructor and the noexcept
  // assignment call this.
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace tulm::fileio
