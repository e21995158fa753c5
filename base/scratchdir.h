// A private scratch directory: made by mkdtemp (mode 0700, a random name no
// one else can take) and removed with everything in it when its owner goes.
#ifndef TULM_BASE_SCRATCHDIR_H_
#define TULM_BASE_SCRATCHDIR_H_

#include <string>
#include <string_view>

#include "base/error.h"

namespace tulm::fileio {

class ScratchDir {
 public:
  // A new directory <parent>/<prefix><random suffix>; the parent must exist.
  static Result<ScratchDir> Make(const std::string& parent, std::string_view prefix);

  ScratchDir(ScratchDir&& other) noexcept;
  ScratchDir& operator=(ScratchDir&& other) noexcept;
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  ~ScratchDir();

  const std::string& path() const { return path_; }
  // Removes the directory now (links inside are removed, never followed).
  void Remove();
  // Leaves the directory in place for good.
  void Keep() { path_.clear(); }

 private:
  explicit ScratchDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

}  // namespace tulm::fileio

#endif  // TULM_BASE_SCRATCHDIR_H_
