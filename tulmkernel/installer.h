// The installer of the agent kernel: makes sure that the virtual environment
// in the kernel's runtime directory holds the kernel program.
#ifndef TULM_TULMKERNEL_INSTALLER_H_
#define TULM_TULMKERNEL_INSTALLER_H_

#include <string>

#include "base/error.h"

namespace tulm::tulmkernel {

// The path of venv/bin/tulm in `runtime_dir`. Takes no lock of its own: the
// caller serialises installs into one runtime directory. Until this build
// carries a kernel wheel, an existing program is all it can offer.
Result<std::string> EnsureInstalled(const std::string& runtime_dir);

}  // namespace tulm::tulmkernel

#endif  // TULM_TULMKERNEL_INSTALLER_H_
