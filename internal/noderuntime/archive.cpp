// Archive unpacking over libarchive's reader with our own writes: every path
// is resolved one component at a time with O_NOFOLLOW below the target, so a
// link (from the archive or already on disk) never redirects a write.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "base/fileio.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/unique_fd.h"
#include "internal/noderuntime/noderuntime.h"

namespace tulm::noderuntime {

namespace {

using fileio::UniqueFd;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

Error ArchiveError(archive* a, std::string_view step) {
  const char* msg = archive_error_string(a);
  return Errorf("{}: {}", step, msg ? msg : "archive error");
}

Error Escapes(std::string_view name) {
  return Errorf("archive entry {} is outside the target directory", Quote(name));
}

// The first call gives null for a name that the current locale cannot express, and then the UTF-8
// form is tried. An empty result is refused by Unpacker::Relative.
std::string EntryName(archive_entry* entry) {
  const char* name = archive_entry_pathname(entry);
  if (name == nullptr) name = archive_entry_pathname_utf8(entry);
  return name ? name : "";
}

int64_t EntrySize(archive_entry* entry) {
  return archive_entry_size_is_set(entry) ? archive_entry_size(entry) : -1;
}

// The target directory in absolute, clean form, for the containment tests.
std::string AbsoluteDir(const std::string& dir) {
  if (path::IsAbs(dir)) return path::Clean(dir);
  std::error_code ec;
  return path::Join({std::filesystem::current_path(ec).string(), dir});
}

// Compares whole components: with root "/a/target", "/a/target/x" is inside but "/a/target2" is
// not, as its next character is no slash. The root "/" already ends in its slash and needs the
// exception. Both paths must be clean, since ".." is not resolved here.
bool Within(std::string_view root, std::string_view p) {
  return p == root || (p.starts_with(root) && (root == "/" || p[root.size()] == '/'));
}

// Writes below one directory, never following a link on the way.
class Unpacker {
 public:
  explicit Unpacker(std::string target)
      : target_(std::move(target)), abs_target_(AbsoluteDir(target_)) {}

  const std::string& abs_target() const { return abs_target_; }

  // Must succeed before the writing methods run, as they start from root_. The target itself may
  // be a link: O_NOFOLLOW applies only below it.
  Status Open() {
    if (auto st = fileio::MkdirAll(target_, 0755); !st) return st;
    root_ = UniqueFd(open(target_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (root_.get() < 0) return std::unexpected(fileio::PathError("open", target_, errno));
    return {};
  }

  // The entry's path relative to the target, clean; refused when absolute
  // or outside.
  Result<std::string> Relative(std::string_view name) const {
    if (name.empty() || path::IsAbs(name)) return std::unexpected(Escapes(name));
    // Cleaning comes before the test, so "pkg/../../../x" turns into "../../x" and is refused,
    // while "pkg/notes/../README" becomes "pkg/README" and passes.
    std::string rel = path::Clean(name);
    if (rel == ".." || rel.starts_with("../")) return std::unexpected(Escapes(name));
    return rel;
  }

  // Opens the directory that holds `rel`, creating missing parents with
  // `mode`; a component that is a link or not a directory is refused.
  Result<UniqueFd> Parent(const std::string& rel, mode_t mode) {
    // Works on a duplicate, because each step of the walk replaces dir and closes the old
    // descriptor, and root_ has to stay open for the next entry.
    UniqueFd dir(dup(root_.get()));
    if (dir.get() < 0) return std::unexpected(fileio::PathError("dup", target_, errno));
    std::vector<std::string> parts = Split(rel, "/");
    // Stops before the last part: "a/b/c" opens a and then b, and c is left to the caller.
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      auto next = Descend(dir, parts[i], mode, rel);
      if (!next) return std::unexpected(next.error());
      dir = std::move(*next);
    }
    return dir;
  }

  Status MakeDir(const std::string& rel, mode_t mode) {
    if (rel == ".") return {};
    auto parent = Parent(rel, 0755);
    if (!parent) return std::unexpected(parent.error());
    auto dir = Descend(*parent, path::Base(rel), mode, rel);
    if (!dir) return std::unexpected(dir.error());
    return {};
  }

  // size_hint: the entry's full size when known, so a trailing hole of a
  // sparse entry still counts; -1 when unknown.
  Status WriteFile(const std::string& rel, mode_t mode, archive* a, int64_t size_hint) {
    auto parent = Parent(rel, 0755);
    if (!parent) return std::unexpected(parent.error());
    std::string full = path::Join({target_, rel});
    // O_NOFOLLOW covers the last component, which Parent has not looked at. The mode is cut by the
    // umask and counts only for a new file; an existing one is emptied and keeps its own.
    UniqueFd out(openat(parent->get(), path::Base(rel).c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode));
    if (out.get() < 0) return std::unexpected(fileio::PathError("open", full, errno));
    const void* buf;
    size_t size;
    la_int64_t offset;
    for (;;) {
      // The block belongs to libarchive and lasts until the next read, so it is written out within
      // this round. Even a warning ends the unpacking here.
      int rc = archive_read_data_block(a, &buf, &size, &offset);
      if (rc == ARCHIVE_EOF) break;
      if (rc != ARCHIVE_OK) return std::unexpected(ArchiveError(a, "read " + rel));
      // Sparse entries leave holes: position by offset.
      if (lseek(out.get(), offset, SEEK_SET) < 0) {
        return std::unexpected(fileio::PathError("seek", full, errno));
      }
      if (int e = fileio::WriteAll(out.get(), {static_cast<const char*>(buf), size}); e != 0) {
        return std::unexpected(fileio::PathError("write", full, e));
      }
    }
    // Data that stops at byte 4096 of a 10000-byte entry leaves the file 5904 bytes short, and
    // this extends it with zeros.
    if (size_hint >= 0 && ftruncate(out.get(), size_hint) != 0) {
      return std::unexpected(fileio::PathError("truncate", full, errno));
    }
    if (int err = out.Close(); err != 0) return std::unexpected(fileio::PathError("close", full, err));
    return {};
  }

  // symlinkat does not replace anything: a name already taken is an error. The link text is stored
  // as given.
  Status MakeLink(const std::string& rel, const std::string& link_target) {
    auto parent = Parent(rel, 0755);
    if (!parent) return std::unexpected(parent.error());
    if (symlinkat(link_target.c_str(), parent->get(), path::Base(rel).c_str()) != 0) {
      return std::unexpected(fileio::PathError("symlink", path::Join({target_, rel}), errno));
    }
    return {};
  }

 private:
  // Creates first and opens second, so new and existing directories take the same path. EEXIST
  // says only that the name is taken; the open that follows decides whether it is a real
  // directory.
  Result<UniqueFd> Descend(const UniqueFd& dir, const std::string& name, mode_t mode, const std::string& rel) {
    if (mkdirat(dir.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      return std::unexpected(fileio::PathError("mkdir", path::Join({target_, rel}), errno));
    }
    UniqueFd next(openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ELOOP || errno == ENOTDIR) {
        return std::unexpected(
            Errorf("archive entry {} passes through a symbolic link or a file", Quote(rel)));
      }
      return std::unexpected(fileio::PathError("open", path::Join({target_, rel}), errno));
    }
    return next;
  }

  std::string target_;
  std::string abs_target_;
  UniqueFd root_;
};

// libarchive reads straight from buf between callbacks, so the object has to outlive the reading.
struct StreamSource {
  std::istream* in;
  char buf[65536];
};

la_ssize_t ReadStream(archive* a, void* data, const void** out) {
  auto* src = static_cast<StreamSource*>(data);
  // The count decides, not the stream state, because a short last read also sets failbit. Bytes
  // read before a failure are delivered; the next call then gets none and reports the error. Zero
  // without badbit means the end of the input.
  src->in->read(src->buf, sizeof src->buf);
  std::streamsize n = src->in->gcount();
  if (n == 0 && src->in->bad()) {
    archive_set_error(a, EIO, "read error");
    return -1;
  }
  *out = src->buf;
  return static_cast<la_ssize_t>(n);
}

}  // namespace

// The stream is opened before the target is created, so a failed open leaves no new directory
// behind. A later failure stops at once and keeps what has been unpacked.
Status ExtractTarGz(std::istream& in, const std::string& target) {
  ArchivePtr a(archive_read_new());
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  auto source = std::make_unique<StreamSource>();
  source->in = &in;
  if (archive_read_open(a.get(), source.get(), nullptr, ReadStream, nullptr) != ARCHIVE_OK) {
    return std::unexpected(ArchiveError(a.get(), "open gzip stream"));
  }
  Unpacker unpacker(target);
  if (auto st = unpacker.Open(); !st) return st;

  // Links wait until every file is written, so no write can pass through one.
  std::vector<std::pair<std::string, std::string>> links;
  for (;;) {
    archive_entry* entry;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return std::unexpected(ArchiveError(a.get(), "read tar"));
    std::string name = EntryName(entry);
    // Runs before the entry's kind is looked at, so a bad name fails the whole archive even on a
    // kind that is skipped, such as a hard link.
    auto rel = unpacker.Relative(name);
    if (!rel) return std::unexpected(rel.error());
    if (archive_entry_hardlink(entry) != nullptr) continue;
    switch (archive_entry_filetype(entry)) {
      case AE_IFREG:
        // The mask drops the set-user-ID, set-group-ID and sticky bits.
        if (auto st = unpacker.WriteFile(*rel, archive_entry_perm(entry) & 0777, a.get(),
                                         EntrySize(entry));
            !st) {
          return st;
        }
        break;
      case AE_IFDIR:
        if (auto st = unpacker.MakeDir(*rel, 0755); !st) return st;
        break;
      case AE_IFLNK: {
        const char* t = archive_entry_symlink(entry);
        std::string link_target = t ? t : "";
        // For target /r, a link pkg/up to "../../x" resolves from /r/pkg to /x, which is outside;
        // "../lib/x" resolves to /r/lib/x. This is a test of the text alone: links met on the way
        // are left to O_NOFOLLOW.
        std::string resolved =
            path::IsAbs(link_target)
                ? path::Clean(link_target)
                : path::Join({path::Dir(path::Join({unpacker.abs_target(), *rel})), link_target});
        if (link_target.empty() || !Within(unpacker.abs_target(), resolved)) {
          return std::unexpected(
              Errorf("archive link {} points outside the target directory", Quote(name)));
        }
        links.emplace_back(*rel, link_target);
        break;
      }
      default:
        break;
    }
  }
  // Each link goes through Parent again, so one made earlier blocks a later one beneath it: once
  // l1 points to ".", the entry l1/l2 is refused.
  for (const auto& [rel, link_target] : links) {
    if (auto st = unpacker.MakeLink(rel, link_target); !st) return st;
  }
  return {};
}

Status ExtractZip(const std::string& archive_path, const std::string& target) {
  ArchivePtr a(archive_read_new());
  archive_read_support_format_zip(a.get());
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 65536) != ARCHIVE_OK) {
    return std::unexpected(ArchiveError(a.get(), "open " + archive_path));
  }
  Unpacker unpacker(target);
  if (auto st = unpacker.Open(); !st) return st;
  for (;;) {
    archive_entry* entry;
    int rc = archive_read_next_header(a.get(), &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
      return std::unexpected(ArchiveError(a.get(), "read zip"));
    std::string name = EntryName(entry);
    auto rel = unpacker.Relative(name);
    if (!rel) return std::unexpected(rel.error());
    mode_t perm = archive_entry_perm(entry) & 0777;
    switch (archive_entry_filetype(entry)) {
      case AE_IFDIR:
        // As for the release archives: a directory that cannot be made
        // shows up with the first file inside it.
        (void)unpacker.MakeDir(*rel, perm);
        break;
      case AE_IFREG:
        if (auto st = unpacker.WriteFile(*rel, perm, a.get(), EntrySize(entry)); !st) return st;
        break;
      // Symbolic links fall in here, so a zip creates only files and directories.
      default:
        break;
    }
  }
  return {};
}

}  // namespace tulm::noderuntime
