/*
 * Hooks the kernel executor into the registry and builds one on demand. The registration hands
 * over a constructor; when that is called with an agent's options, it copies them into shared
 * storage, derives the runtime directory and wraps the emit and approve callbacks in two closures.
 * Both closures share that one copy, which therefore lives as long as either of them does. A blank
 * configuration directory stops construction before any kernel object is made.
 */
#include "internal/executor/kernel/registration.h"

#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "internal/executor/kernel/kernel.h"

namespace tulm::executor::kernel {

void RegisterTulmKernel(KindTable& kinds) {
  kinds.Register("tulm", "通用任务执行 agent", true, NewTulmKernelExecutor);
}

void RegisterTulmKernel() { RegisterTulmKernel(Kinds()); }

// Trimming comes before the check, so "  " fails just like "", and " /etc/x " leads to
// /etc/x/runtime/tulm-kernel. The path is only put together here; nothing is created on disk.
Result<std::string> TulmKernelRuntimeDir(std::string_view config_dir) {
  std::string_view dir = TrimSpace(config_dir);
  if (dir.empty()) {
    return std::unexpected(Error("tulm kernel executor requires an Tulm config directory"));
  }
  return path::Join({dir, "runtime", "tulm-kernel"});
}

Result<std::shared_ptr<Executor>> NewTulmKernelExecutor(const Options& options_in) {
  // A copy of its own: later changes to the caller's options stay out.
  auto options = std::make_shared<const Options>(options_in);
  auto runtime_dir = TulmKernelRuntimeDir(options->config_dir);
  if (!runtime_dir) return std::unexpected(runtime_dir.error());
  auto on_event = [options](TulmKernelEvent event) {
    if (!options->emit) return;
    options->emit(Event{std::move(event.session_id), std::move(event.session_event),
                        std::move(event.metadata)});
  };
  ApproveFunc approve = [options](const ContextPtr& ctx,
                                  const ApprovalRequest& request) -> Result<std::string> {
    // The closure itself is never empty, so the kernel sees an approver even when the options have
    // none; such questions are declined here.
    if (!options->approve) return std::string(kDecisionDecline);
    return options->approve(ctx, request);
  };
  return std::shared_ptr<Executor>(NewTulmKernel(options->tulm_kernel_command,
                                                 options->tulm_kernel_args, *runtime_dir,
                                                 std::move(on_event), std::move(approve)));
}

std::shared_ptr<TulmKernel> NewTulmKernel(std::string command, std::vector<std::string> args,
                                          std::string runtime_dir,
                                          std::function<void(TulmKernelEvent)> on_event,
                                          ApproveFunc approve) {
  return std::make_shared<TulmKernel>(std::move(command), std::move(args), std::move(runtime_dir),
                                      std::move(on_event), std::move(approve));
}

}  // namespace tulm::executor::kernel
