// Read-only folders of files built into the program (the kernel wheel of
// "pywheel"). The installer reads them through EmbeddedFolder, so tests can
// hand it folders of their own.
#ifndef TULM_TULMKERNEL_EMBEDDED_H_
#define TULM_TULMKERNEL_EMBEDDED_H_

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tulm::tulmkernel {

class EmbeddedFolder {
 public:
  struct Entry {
    std::string name;
    bool is_dir = false;
  };

  virtual ~EmbeddedFolder() = default;
  // The folder's entries in name order.
  virtual Result<std::vector<Entry>> List() const = 0;
  // A file's bytes; they live as long as the folder.
  virtual Result<std::string_view> Read(const std::string& name) const = 0;
};

// One file of a generated table.
struct EmbeddedFile {
  const char* name;
  const char* data;
  size_t size;
};

// A flat folder over a table of files (no directories).
class TableFolder final : public EmbeddedFolder {
 public:
  explicit TableFolder(std::span<const EmbeddedFile> files) : files_(files) {}
  Result<std::vector<Entry>> List() const override;
  Result<std::string_view> Read(const std::string& name) const override;

 private:
  std::span<const EmbeddedFile> files_;
};

// "pywheel" of this build: the kernel wheel (unless the build left it out)
// and an empty placeholder.txt.
const EmbeddedFolder& PyWheel();

}  // namespace tulm::tulmkernel

#endif  // TULM_TULMKERNEL_EMBEDDED_H_
