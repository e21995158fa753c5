// Finding a usable Codex and installing it with npm when there is none:
// the version probe, and the pinned package installed into the runtime
// directory (an npm prefix).
#ifndef TULM_INTERNAL_EXECUTOR_CODEX_INSTALL_H_
#define TULM_INTERNAL_EXECUTOR_CODEX_INSTALL_H_

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tulm::executor::codex {

inline constexpr std::string_view kCodexMinVersion = "0.145.0";
// The version this host is tested against; raising it is a host release.
// npm checks the package's integrity, and nothing unchecked (@latest) runs.
inline constexpr std::string_view kCodexPackage = "@openai/codex@0.169.0";
inline constexpr std::string_view kCodexInstallToolCallId = "codex-auto-install";
inline constexpr std::string_view kRuntimePackageJSON =
    "{\"name\":\"tulm-runtime\",\"private\":true,\"version\":\"0.0.0\"}\n";
inline constexpr std::chrono::seconds kCodexVersionTimeout{5};
inline constexpr std::chrono::seconds kCodexInstallTimeout{300};

// A Codex that runs but is too old or names no version.
struct CodexVersionError : ErrorPayload {
  std::string path;
  std::string raw;      // its trimmed --version output
  std::string version;  // the version found in it, or empty
};
Error NewCodexVersionError(std::string path, std::string raw, std::string version);

// The first run of three dot-separated decimal numbers, or empty.
std::string ParseCodexVersion(std::string_view text);
// -1, 0 or 1 over the first three parts, each read as a decimal (others 0).
int CompareSemver(std::string_view a, std::string_view b);

// Runs `program --version` (5 s) in `env`: none when new enough; a
// CodexVersionError when too old; "check codex version: %w" otherwise
// (wrapping process::ErrNotFound() for a program that is not there).
Status CodexVersionAt(const ContextPtr& ctx, const std::string& program, const std::vector<std::string>& env);

}  // namespace tulm::executor::codex

#endif  // TULM_INTERNAL_EXECUTOR_CODEX_INSTALL_H_
