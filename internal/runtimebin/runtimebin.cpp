/*
 * Resolves node and uv by trying candidates in a fixed order and returning the first that fits,
 * together with the environment changes its child needs. The forms without arguments take a fresh
 * Host snapshot and pass it to the Host forms, which do the work. FromPath and the bundle search
 * compare resolved paths with the running executable, so that a link back to it is passed over.
 * Runtime::Environ later applies the chosen changes to a base list.
 */
#include "internal/runtimebin/runtimebin.h"

#include <dirent.h>
#include <fnmatch.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/env.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "common/paths.h"
#include "internal/noderuntime/noderuntime.h"

namespace tulm::runtimebin {

namespace {

// Links resolved; "" when the path cannot be resolved.
std::string Resolve(std::string_view p) {
  // realpath needs room for PATH_MAX bytes when the caller supplies the buffer.
  char buf[PATH_MAX];
  std::string s(p);
  if (s.empty() || realpath(s.c_str(), buf) == nullptr) return "";
  return buf;
}

bool IsFile(const std::string& p) {
  struct stat st;
  // stat follows links, so a link to a file passes and a dangling one fails. Execute permission is
  // not looked at.
  return stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool IsDir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The first entry of dir matching pattern (in name order) that is an
// existing non-directory and not this program itself.
std::optional<std::string> MatchElectronBinary(const std::string& dir, const char* pattern,
                                               std::string_view own) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    if (fnmatch(pattern, e->d_name, 0) == 0) names.emplace_back(e->d_name);
  }
  closedir(d);
  // readdir gives no defined order; sorting makes the choice repeatable, with "Tulm" tried before
  // "Tulm Pro".
  std::sort(names.begin(), names.end());
  std::string resolved_own = Resolve(own);
  for (const std::string& name : names) {
    std::string candidate = path::Join({dir, name});
    // A dangling link resolves to "" and may differ from resolved_own, so IsFile is still needed
    // to reject it.
    if (Resolve(candidate) != resolved_own && IsFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::optional<std::string> FromPath(const Host& host, const std::string& name) {
  auto found = process::LookPath(name, host.path_env);
  // Just the one hit from LookPath is tested. When it leads back to this program, later PATH
  // directories are not tried and the caller goes on to its next source.
  if (!found || SameExecutable(*found, host.executable)) return std::nullopt;
  return *found;
}

}  // namespace

std::vector<std::string> Runtime::Environ(const std::vector<std::string>& base) const {
  std::vector<std::string> env = base;
  // ExtraEnv goes in before the PATH step, so a PATH entry there is the one extended when the base
  // has none.
  env.insert(env.end(), ExtraEnv.begin(), ExtraEnv.end());
  if (PrependBinToPATH) return PrependPATH(env, path::Dir(Path));
  return env;
}

std::vector<std::string> PrependPATH(const std::vector<std::string>& env, std::string_view dir) {
  std::vector<std::string> out = env;
  for (std::string& entry : out) {
    // substr from 0 accepts entries shorter than five characters; "PAT" simply compares unequal.
    if (AsciiEqualFold(std::string_view(entry).substr(0, 5), "PATH=")) {
      // The name is rewritten in capitals: with dir /d, Path=/usr/bin becomes PATH=/d:/usr/bin. A
      // second PATH entry further on stays as it was.
      entry = "PATH=" + std::string(dir) + ":" + entry.substr(5);
      return out;
    }
  }
  out.push_back("PATH=" + std::string(dir));
  return out;
}

Host Host::Process() {
  Host host;
  host.path_env = Getenv("PATH");
  host.electron_bin = Getenv("TULM_ELECTRON_BIN");
  host.executable = common::Paths().ExecutablePath;
  char buf[PATH_MAX];
  // On failure working_dir stays empty, and UV then skips the development tree.
  if (getcwd(buf, sizeof buf) != nullptr) host.working_dir = buf;
  // Stored, not called: Node invokes it after the other two sources have failed, so taking a
  // snapshot starts no download.
  host.ensure_managed_node = noderuntime::EnsureManagedNode;
  return host;
}

bool SameExecutable(std::string_view path) {
  return SameExecutable(path, common::Paths().ExecutablePath);
}

bool SameExecutable(std::string_view path, std::string_view own_executable) {
  // With no known executable nothing counts as this program, so FromPath accepts whatever LookPath
  // finds.
  if (own_executable.empty()) return false;
  std::string a = Resolve(path);
  std::string b = Resolve(own_executable);
  // Two failed resolutions prove nothing about sameness.
  return !a.empty() && a == b;
}

std::optional<std::string> FindElectron() { return FindElectron(Host::Process()); }

std::optional<std::string> FindElectron(const Host& host) {
  if (!host.electron_bin.empty() && IsFile(host.electron_bin)) return host.electron_bin;
  if (host.executable.empty()) return std::nullopt;
  // Enclosing bundles from the innermost out; one without a match does not
  // stop the walk.
  for (std::string dir = path::Dir(host.executable);;) {
    if (path::Base(dir).ends_with(".app")) {
      if (auto found = MatchElectronBinary(path::Join({dir, "Contents", "MacOS"}), "Tulm*",
                                           host.executable)) {
        return found;
      }
    }
    std::string parent = path::Dir(dir);
    if (parent == dir) break;
    dir = parent;
  }
  return std::nullopt;
}

Result<Runtime> Node() { return Node(Host::Process()); }

Result<Runtime> Node(const Host& host) {
  if (auto found = FromPath(host, "node")) return Runtime{*found, {}, true};
  // ELECTRON_RUN_AS_NODE=1 makes Electron behave as plain Node.js; without it the child would
  // start as a desktop application.
  if (auto electron = FindElectron(host))
    return Runtime{*electron, {"ELECTRON_RUN_AS_NODE=1"}, false};
  // Calling an empty std::function throws, so a Host without the callback gets an ordinary error
  // instead.
  auto managed = host.ensure_managed_node
                     ? host.ensure_managed_node()
                     : Result<std::string>(std::unexpected(Error("no managed node")));
  if (!managed) return std::unexpected(managed.error());
  return Runtime{*managed, {}, true};
}

Result<Runtime> UV() { return UV(Host::Process()); }

Result<Runtime> UV(const Host& host) {
  if (auto found = FromPath(host, "uv")) return Runtime{*found, {}, true};
  if (!host.executable.empty()) {
    // Two Dir steps drop the file name and its directory: /app/bin/tulmpro gives /app, hence
    // /app/bin/uv.
    std::string candidate = path::Join({path::Dir(path::Dir(host.executable)), "bin", "uv"});
    if (IsFile(candidate)) return Runtime{candidate, {}, true};
  }
  if (!host.working_dir.empty()) {
    std::string candidate =
        path::Join({common::DevelopmentResourcesDir(host.working_dir, IsDir), "bin", "uv"});
    if (IsFile(candidate)) return Runtime{candidate, {}, true};
  }
  return std::unexpected(Error("uv not found"));
}

}  // namespace tulm::runtimebin
