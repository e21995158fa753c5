// The Codex executor as the executor kind "codex": the registration that
// the program makes at start and the constructor the registry calls once
// per agent, with the adapters that turn the child's messages into session
// events and pass its approvals to the session layer.
#ifndef TULM_INTERNAL_EXECUTOR_CODEX_REGISTRATION_H_
#define TULM_INTERNAL_EXECUTOR_CODEX_REGISTRATION_H_

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "internal/executor/executor.h"
#include "internal/executor/registry.h"

namespace tulm::executor::codex {

// Registers "codex" in `kinds` (the program's table when none is given);
// not the default kind.
void RegisterCodex(KindTable& kinds);
void RegisterCodex();

// runtime in the trimmed configuration directory, and codex inside it.
Result<std::string> CodexRuntimeDir(std::string_view config_dir);
std::string CodexHomeDir(std::string_view runtime_dir);

Result<std::shared_ptr<Executor>> NewCodexExecutor(const Options& options);

}  // namespace tulm::executor::codex

#endif  // TULM_INTERNAL_EXECUTOR_CODEX_REGISTRATION_H_
