// The kernel executor as the executor kind "tulm", the registry's default:
// the registration that the program makes at start, the constructor the
// registry calls once per agent, and the kernel's runtime directory.
#ifndef TULM_INTERNAL_EXECUTOR_KERNEL_REGISTRATION_H_
#define TULM_INTERNAL_EXECUTOR_KERNEL_REGISTRATION_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "internal/executor/executor.h"
#include "internal/executor/registry.h"

namespace tulm::executor::kernel {

class TulmKernel;
struct TulmKernelEvent;

// Registers "tulm" in `kinds` (the program's table when none is given).
void RegisterTulmKernel(KindTable& kinds);
void RegisterTulmKernel();

// runtime/tulm-kernel in the trimmed configuration directory.
Result<std::string> TulmKernelRuntimeDir(std::string_view config_dir);

// The registration's constructor: one kernel executor for one agent.
Result<std::shared_ptr<Executor>> NewTulmKernelExecutor(const Options& options);

std::shared_ptr<TulmKernel> NewTulmKernel(std::string command, std::vector<std::string> args,
                                          std::string runtime_dir,
                                          std::function<void(TulmKernelEvent)> on_event,
                                          ApproveFunc approve);

}  // namespace tulm::executor::kernel

#endif  // TULM_INTERNAL_EXECUTOR_KERNEL_REGISTRATION_H_
