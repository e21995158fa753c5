// The managed Node.js: a release downloaded once from the package mirror
// into the user's cache directory, for machines that have no node of their
// own; plus the archive and copy helpers that other runtime downloads reuse.
#ifndef TULM_INTERNAL_NODERUNTIME_NODERUNTIME_H_
#define TULM_INTERNAL_NODERUNTIME_NODERUNTIME_H_

#include <istream>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tulm::noderuntime {

constexpr std::string_view kNodeVersion = "v22.22.1";
// A public mirror that serves the official release files under
// "/-/binary/node/<version>/<file>".
constexpr std::string_view kDefaultPackageMirror = "https://registry.npmmirror.com";
// The environment variable that replaces the default mirror (a base URL
// with scheme).
constexpr std::string_view kPackageMirrorEnv = "TULM_PACKAGE_MIRROR";

struct PackageMirror {
  std::string base_url;  // scheme and host, maybe a path; no trailing "/"
  std::string host;      // host, with the port when the URL has one
};
// The mirror in effect: kPackageMirrorEnv when set, else the default.
Result<PackageMirror> CurrentPackageMirror();

// "node-v22.22.1-<platform>-<arch>.tar.gz" for the machine this program was
// built for.
std::string NodeArchiveName();

// <user cache dir>/tulm-runtimes/node, the cache dir being $XDG_CACHE_HOME
// when absolute, else $HOME/.cache. Looks at nothing on disk.
Result<std::string> ManagedNodeDir();
std::string ManagedNodeBinDir(std::string_view dir);
std::string ManagedNodeExecutable(std::string_view dir);
// A tool (npm, npx) beside the managed node executable.
std::string ManagedNodeToolExecutable(std::string_view node_executable, std::string_view tool);

// The managed node executable, installed first when missing.
Result<std::string> EnsureManagedNode();

// Downloads, verifies and unpacks the release beside `dir` and moves it into
// place in one rename, so `dir` is either absent or complete. When another
// installer got there first, its copy stays and ours is discarded.
Status InstallNode(const std::string& dir);

// Unpack below `target`. An entry that is absolute or would land outside
// `target` refuses the whole archive, and nothing is ever written through a
// symbolic link: no path component below `target` may be one, and the
// archive's own links are created only after all its files.
Status ExtractTarGz(std::istream& in, const std::string& target);
Status ExtractZip(const std::string& archive_path, const std::string& target);

// Copies a file (keeping its permission bits), a symbolic link (as a link)
// or a directory tree; the first failure stops the copy.
Status CopyRecursive(const std::string& src, const std::string& dst);

}  // namespace tulm::noderuntime

#endif  // TULM_INTERNAL_NODERUNTIME_NODERUNTIME_H_
