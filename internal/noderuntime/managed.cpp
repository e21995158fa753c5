#include <fcntl.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "base/context.h"
#include "base/env.h"
#include "base/fileio.h"
#include "base/httpclient.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"
#include "common/paths.h"
#include "internal/noderuntime/noderuntime.h"

namespace tulm::noderuntime {

namespace {

using namespace std::chrono_literals;

#if defined(__APPLE__)
constexpr std::string_view kPlatform = "darwin";
#elif defined(__linux__)
constexpr std::string_view kPlatform = "linux";
#else
#error "no Node.js release for this platform"
#endif

#if defined(__x86_64__)
constexpr std::string_view kArch = "x64";
#elif defined(__aarch64__)
constexpr std::string_view kArch = "arm64";
#else
#error "no Node.js release for this architecture"
#endif

constexpr std::string_view kChecksumFile = "SHASUMS256.txt";
constexpr int kMaxRedirects = 10;

bool SameOrigin(const url::URL& a, const url::URL& b) {
  return a.scheme == b.scheme && AsciiEqualFold(a.host, b.host);
}

// The absolute URL that a Location header names, relative to base.
Result<url::URL> ResolveLocation(const url::URL& base, std::string_view location) {
  auto loc = url::Parse(location);
  if (!loc) return loc;
  if (!loc->scheme.empty()) return loc;
  std::string origin = base.scheme + "://" + base.host;
  if (location.starts_with("//")) return url::Parse(base.scheme + ":" + std::string(location));
  if (location.starts_with("/")) return url::Parse(origin + std::string(location));
  std::string dir = base.EscapedPath();
  dir = dir.substr(0, dir.rfind('/') + 1);
  return url::Parse(origin + (dir.empty() ? "/" : dir) + std::string(location));
}

std::string StatusLine(int status) {
  std::string_view text = url::StatusText(status);
  return text.empty() ? std::to_string(status) : fmt::format("{} {}", status, text);
}

httpclient::Request Get(std::string target) {
  httpclient::Request req;
  req.url = std::move(target);
  req.connect_timeout = 30s;
  req.header_timeout = 60s;
  req.stall_timeout = 60s;
  return req;
}

// Opens target, following redirects only while they stay on the mirror's own
// scheme and host; any other redirect is returned as the final answer.
Result<std::unique_ptr<httpclient::Stream>> OpenOnMirror(const ContextPtr& ctx,
                                                         std::string target) {
  auto origin = url::Parse(target);
  if (!origin) return std::unexpected(origin.error());
  url::URL current = *origin;
  for (int hop = 0;; ++hop) {
    auto stream = httpclient::Open(ctx, Get(target));
    if (!stream) return stream;
    int status = (*stream)->status();
    bool redirect =
        status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    std::string location = (*stream)->Header("Location");
    if (!redirect || location.empty() || hop == kMaxRedirects) return stream;
    auto next = ResolveLocation(current, location);
    if (!next || !SameOrigin(*origin, *next)) return stream;
    current = *next;
    target = current.String();
  }
}

std::string Hex(const unsigned char* data, size_t n) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kDigits[data[i] >> 4];
    out += kDigits[data[i] & 15];
  }
  return out;
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void Update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx_.get(), md, &n);
    return Hex(md, n);
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// Downloads address into file; returns the SHA-256 of what was written.
Result<std::string> DownloadArchive(const ContextPtr& ctx, const std::string& address,
                                    const std::string& file) {
  auto stream = OpenOnMirror(ctx, address);
  if (!stream) return std::unexpected(stream.error());
  if ((*stream)->status() != 200) {
    return std::unexpected(Errorf("failed to download Node: {}", StatusLine((*stream)->status())));
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  if (!out) return std::unexpected(fileio::PathError("open", file, errno));
  Sha256 sum;
  for (;;) {
    auto piece = (*stream)->Next();
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) break;
    sum.Update(**piece);
    out.write((*piece)->data(), static_cast<std::streamsize>((*piece)->size()));
    if (!out) return std::unexpected(fileio::PathError("write", file, errno));
  }
  out.close();
  if (!out) return std::unexpected(fileio::PathError("close", file, errno));
  return sum.HexDigest();
}

// The digest the mirror's checksum list gives for name.
Result<std::string> PublishedDigest(const ContextPtr& ctx, const std::string& address,
                                    const std::string& name) {
  auto stream = OpenOnMirror(ctx, address);
  if (!stream) return std::unexpected(stream.error());
  if ((*stream)->status() != 200) {
    return std::unexpected(
        Errorf("failed to download Node checksums: {}", StatusLine((*stream)->status())));
  }
  auto body = (*stream)->ReadAll();
  if (!body) return std::unexpected(body.error());
  for (const std::string& line : Split(*body, "\n")) {
    std::string_view l = TrimSpace(line);
    size_t sp = l.find_first_of(" \t");
    if (sp == std::string_view::npos) continue;
    std::string_view file = TrimSpace(l.substr(sp));
    if (file.starts_with("*")) file.remove_prefix(1);  // binary-mode marker
    if (file == name) return AsciiLower(l.substr(0, sp));
  }
  return std::unexpected(Errorf("no checksum for {} in {}", name, kChecksumFile));
}

// A fresh directory removed with everything in it when the guard ends.
class TempDir {
 public:
  static Result<TempDir> Make(const std::string& parent, std::string_view prefix) {
    std::string tmpl = path::Join({parent, std::string(prefix) + "XXXXXX"});
    if (mkdtemp(tmpl.data()) == nullptr)
      return std::unexpected(fileio::PathError("mkdtemp", tmpl, errno));
    return TempDir(tmpl);
  }
  TempDir(TempDir&& o) noexcept : path_(std::exchange(o.path_, "")) {}
  TempDir& operator=(TempDir&&) = delete;
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);  // never follows links
  }
  const std::string& path() const { return path_; }

 private:
  explicit TempDir(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// An exclusive advisory lock on a file, released when the guard ends (or the
// process dies).
class FileLock {
 public:
  static Result<FileLock> Acquire(const std::string& file) {
    int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(fileio::PathError("open", file, errno));
    while (flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      int e = errno;
      close(fd);
      return std::unexpected(fileio::PathError("lock", file, e));
    }
    return FileLock(fd);
  }
  FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileLock& operator=(FileLock&&) = delete;
  ~FileLock() {
    if (fd_ >= 0) close(fd_);
  }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

Result<std::string> FirstNodeFolder(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("node-") && entry.is_directory(ec) && !entry.is_symlink(ec)) {
      names.push_back(name);
    }
  }
  if (ec || names.empty()) return std::unexpected(Error("could not find extracted node folder"));
  return path::Join({dir, *std::min_element(names.begin(), names.end())});
}

// Moves the unpacked release into place. Under the lock, a complete install
// that is already there wins (it may be running); an incomplete leftover is
// moved into `scratch`, which the caller removes.
Status PlaceInstall(const std::string& unpacked, const std::string& dir,
                    const std::string& scratch) {
  auto lock = FileLock::Acquire(path::Join({path::Dir(dir), ".node-install.lock"}));
  if (!lock) return std::unexpected(lock.error());
  struct stat st;
  if (stat(ManagedNodeExecutable(dir).c_str(), &st) == 0) return {};
  if (lstat(dir.c_str(), &st) == 0) {
    std::string aside = path::Join({scratch, "previous"});
    if (rename(dir.c_str(), aside.c_str()) != 0)
      return std::unexpected(fileio::PathError("rename", dir, errno));
  }
  if (rename(unpacked.c_str(), dir.c_str()) != 0) {
    return std::unexpected(fileio::PathError("rename", unpacked, errno));
  }
  return {};
}

}  // namespace

Result<PackageMirror> CurrentPackageMirror() {
  std::string raw(TrimSpace(Getenv(kPackageMirrorEnv)));
  if (raw.empty()) raw = kDefaultPackageMirror;
  while (raw.ends_with("/")) raw.pop_back();
  auto u = url::Parse(raw);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() ||
      !u->raw_query.empty() || !u->fragment.empty()) {
    return std::unexpected(
        Errorf("{} must be an http or https base URL: {}", kPackageMirrorEnv, Quote(raw)));
  }
  return PackageMirror{raw, u->host};
}

std::string NodeArchiveName() {
  return fmt::format("node-{}-{}-{}.{}", kNodeVersion, kPlatform, kArch, "tar.gz");
}

Result<std::string> ManagedNodeDir() {
  auto cache = common::UserCacheDir(Getenv("HOME"), Getenv("XDG_CACHE_HOME"));
  if (!cache) return std::unexpected(Error("neither $XDG_CACHE_HOME nor $HOME are defined"));
  return path::Join({*cache, "tulm-runtimes", "node"});
}

std::string ManagedNodeBinDir(std::string_view dir) { return path::Join({dir, "bin"}); }

std::string ManagedNodeExecutable(std::string_view dir) {
  return path::Join({ManagedNodeBinDir(dir), "node"});
}

std::string ManagedNodeToolExecutable(std::string_view node_executable, std::string_view tool) {
  return path::Join({path::Dir(node_executable), tool});
}

Result<std::string> EnsureManagedNode() {
  auto dir = ManagedNodeDir();
  if (!dir) return std::unexpected(dir.error());
  std::string exe = ManagedNodeExecutable(*dir);
  struct stat st;
  if (stat(exe.c_str(), &st) == 0) return exe;
  if (auto installed = InstallNode(*dir); !installed) return std::unexpected(installed.error());
  return exe;
}

Status InstallNode(const std::string& dir) {
  auto mirror = CurrentPackageMirror();
  if (!mirror) return std::unexpected(mirror.error());
  std::string notice =
      fmt::format("Node.js not found. Downloading {} from {}...\n", kNodeVersion, mirror->host);
  std::fwrite(notice.data(), 1, notice.size(), stdout);
  std::fflush(stdout);

  // Everything is prepared in a sibling of dir, on the same file system, so
  // the final step is one rename.
  std::string parent = path::Dir(dir);
  if (auto made = fileio::MkdirAll(parent, 0755); !made) return made;
  auto scratch = TempDir::Make(parent, "node-extract-");
  if (!scratch) return std::unexpected(scratch.error());

  ContextPtr ctx = Context::Background();
  std::string name = NodeArchiveName();
  std::string release = fmt::format("{}/-/binary/node/{}/", mirror->base_url, kNodeVersion);
  std::string archive = path::Join({scratch->path(), name});
  auto digest = DownloadArchive(ctx, release + name, archive);
  if (!digest) return std::unexpected(digest.error());
  auto want = PublishedDigest(ctx, release + std::string(kChecksumFile), name);
  if (!want) return std::unexpected(want.error());
  if (*want != *digest) {
    return std::unexpected(
        Errorf("checksum mismatch for {}: want {}, got {}", name, *want, *digest));
  }

  std::string unpack_dir = path::Join({scratch->path(), "unpacked"});
  std::ifstream in(archive, std::ios::binary);
  if (!in) return std::unexpected(fileio::PathError("open", archive, errno));
  if (auto st = ExtractTarGz(in, unpack_dir); !st) return st;
  auto folder = FirstNodeFolder(unpack_dir);
  if (!folder) return std::unexpected(folder.error());
  if (chmod(folder->c_str(), 0755) != 0)
    return std::unexpected(fileio::PathError("chmod", *folder, errno));
  return PlaceInstall(*folder, dir, scratch->path());
}

}  // namespace tulm::noderuntime
