#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "base/context.h"
#include "base/fileio.h"
#include "base/path.h"
#include "base/scratchdir.h"
#include "base/strings.h"
#include "cmd/run_tool.h"
#include "cmd/tools.h"
#include "common/paths.h"
#include "internal/noderuntime/download.h"
#include "internal/noderuntime/noderuntime.h"

namespace tulm::cmd {

namespace {

// The Bun release that is downloaded when no bun is found.
constexpr std::string_view kBunVersion = "v1.3.9";

#if defined(__APPLE__)
constexpr std::string_view kBunPlatform = "darwin";
#elif defined(__linux__)
constexpr std::string_view kBunPlatform = "linux";
#else
#error "no Bun release for this platform"
#endif

#if defined(__x86_64__)
constexpr std::string_view kBunArch = "x64";
#elif defined(__aarch64__)
constexpr std::string_view kBunArch = "aarch64";
#else
#error "no Bun release for this processor"
#endif

// The first regular file named exactly "bun", walking dir in lexical order
// (an entry before what lies inside it); links are never followed.
std::optional<std::string> FindBunBinary(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string p = path::Join({dir, name});
    struct stat st;
    if (lstat(p.c_str(), &st) != 0) continue;
    if (name == "bun" && S_ISREG(st.st_mode)) return p;
    if (S_ISDIR(st.st_mode)) {
      if (auto found = FindBunBinary(p)) return found;
    }
  }
  return std::nullopt;
}

// "bun-<platform>-<processor>.zip" for the machine this program was built
// for.
std::string BunArchiveName() { return fmt::format("bun-{}-{}.zip", kBunPlatform, kBunArch); }

// Downloads, verifies and unpacks Bun, then puts it at
// <user_data_dir>/bin/bun (mode 0755) in one rename.
Status InstallBun(const std::string& user_data_dir) {
  auto mirror = noderuntime::CurrentPackageMirror();
  if (!mirror) return std::unexpected(mirror.error());
  std::string notice = fmt::format("Bun not found. Downloading {} from {}...\n", kBunVersion, mirror->host);
  std::fwrite(notice.data(), 1, notice.size(), stdout);
  std::fflush(stdout);

  std::string bin_dir = path::Join({user_data_dir, "bin"});
  if (auto st = fileio::MkdirAll(bin_dir, 0755); !st) return st;
  // Prepared beside bin (one file system, so the last step is a rename) and
  // never inside it: bin is on PATH, and no run may see a partial bun.
  auto scratch = fileio::ScratchDir::Make(user_data_dir, "bun-extract-");
  if (!scratch) return std::unexpected(scratch.error());

  std::string name = BunArchiveName();
  std::string folder = fmt::format("{}/-/binary/bun/bun-{}/", mirror->base_url, kBunVersion);
  std::string archive = path::Join({scratch->path(), "bun.zip"});
  if (auto st = noderuntime::DownloadVerified(Context::Background(), folder, name, archive, "Bun"); !st) return st;
  std::string unpacked = path::Join({scratch->path(), "unpacked"});
  if (auto st = noderuntime::ExtractZip(archive, unpacked); !st) return st;
  auto binary = FindBunBinary(unpacked);
  if (!binary) return std::unexpected(Error("could not find bun binary in zip"));
  if (chmod(binary->c_str(), 0755) != 0) return std::unexpected(fileio::PathError("chmod", *binary, errno));
  std::string dest = path::Join({bin_dir, "bun"});
  if (rename(binary->c_str(), dest.c_str()) != 0) return std::unexpected(fileio::PathError("rename", *binary, errno));
  return {};
}

}  // namespace

Status BunHandler(const std::vector<std::string>& args) {
  if (auto found = LookPathNotSelf("bun")) {
    return RunRuntime(runtimebin::Runtime{.Path = *found, .ExtraEnv = {}, .PrependBinToPATH = true}, args);
  }
  const std::string& user_data_dir = common::Paths().UserDataDir;
  // Without a home directory the user data directory is relative; Bun is
  // then never installed into (or run from) the working directory.
  if (!path::IsAbs(user_data_dir)) {
    return std::unexpected(Error(fmt::format("bun not found, and no user data directory to install it into: {}",
                                             Quote(user_data_dir))));
  }
  std::string bun = path::Join({user_data_dir, "bin", "bun"});
  struct stat st;
  if (stat(bun.c_str(), &st) != 0 && errno == ENOENT) {
    if (auto installed = InstallBun(user_data_dir); !installed) return installed;
  }
  return RunExecutable(bun, args);
}

}  // namespace tulm::cmd
