// The installer of the agent kernel: makes sure that the virtual environment
// in the kernel's runtime directory holds the kernel program, installed from
// the wheel this build carries, for the interpreter's major.minor version.
#ifndef TULM_TULMKERNEL_INSTALLER_H_
#define TULM_TULMKERNEL_INSTALLER_H_

#include <chrono>
#include <string>

#include "base/error.h"

namespace tulm::tulmkernel {

class EmbeddedFolder;

// Time limits of the children an install runs (an expired child is killed
// with its process group), and the age after which the install lease of a
// holder that died is taken over. Interpreters on PATH are probed side by
// side; one that has not answered `probe_grace` after the start no longer
// holds up a later one that qualified.
struct InstallOptions {
  std::chrono::milliseconds probe_timeout = std::chrono::seconds(10);
  std::chrono::milliseconds venv_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds pip_timeout = std::chrono::seconds(300);
  std::chrono::milliseconds lease_stale = std::chrono::seconds(30);
  std::chrono::milliseconds probe_grace = std::chrono::milliseconds(750);
};

// The path of venv/bin/tulm in `runtime_dir`, installing the kernel from the
// wheel of `wheels` first when the install stamp in version.txt does not
// match. The install takes the first Python >= 3.11 on PATH (by name, then
// PATH order) that finds httpx and websockets; an environment whose
// interpreter no longer does, or whose install failed, is made anew. Installs into one runtime directory exclude each other, across
// threads and processes, through the lease install.lock in that directory.
// It can take as long as a package installation and cannot be interrupted.
Result<std::string> EnsureInstalledFrom(const EmbeddedFolder& wheels, const std::string& runtime_dir,
                                        const InstallOptions& options = {});

// EnsureInstalledFrom over this build's "pywheel".
Result<std::string> EnsureInstalled(const std::string& runtime_dir);

}  // namespace tulm::tulmkernel

#endif  // TULM_TULMKERNEL_INSTALLER_H_
