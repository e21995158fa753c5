/*
 * Builds a Codex executor from the registry's options: the constructor derives the runtime and
 * home directories from the configuration directory, fills a CodexConfig and wraps the caller's
 * callbacks in adapters. Events go from the child through CodexRegistryEvent to `emit`, and
 * approval requests go to `approve`, whose string result is the decision. Both adapters share one
 * constant copy of the options, which lives as long as either of them.
 */
#include "internal/executor/codex/registration.h"

#include <utility>

#include "base/path.h"
#include "base/strings.h"
#include "internal/executor/codex/codex.h"
#include "internal/executor/codex/translate.h"

namespace tulm::executor::codex {

void RegisterCodex(KindTable& kinds) {
  kinds.Register("codex", "Code project development agent", false, NewCodexExecutor);
}

void RegisterCodex() { RegisterCodex(Kinds()); }

Result<std::string> CodexRuntimeDir(std::string_view config_dir) {
  // " /etc/t " gives "/etc/t/runtime"; a directory of blanks alone is refused, so no relative
  // "runtime" path can come out of it.
  std::string_view dir = TrimSpace(config_dir);
  if (dir.empty()) return std::unexpected(Error("codex executor requires an Tulm config directory"));
  return path::Join({dir, "runtime"});
}

std::string CodexHomeDir(std::string_view runtime_dir) { return path::Join({runtime_dir, "codex"}); }

Result<std::shared_ptr<Executor>> NewCodexExecutor(const Options& options_in) {
  // A copy of its own: later changes to the caller's options stay out.
  auto options = std::make_shared<const Options>(options_in);
  auto runtime_dir = CodexRuntimeDir(options->config_dir);
  if (!runtime_dir) return std::unexpected(runtime_dir.error());
  CodexConfig config;
  config.command = options->codex_command;
  config.args = options->codex_args;
  config.runtime_dir = *runtime_dir;
  config.home_dir = CodexHomeDir(*runtime_dir);
  config.on_event = [options](CodexEvent event) {
    if (!options->emit) return;
    RegistryEvent translated = CodexRegistryEvent(event);
    // The translation can yield neither an event nor metadata, as for a user message item; nothing
    // is emitted then.
    if (!translated.event && translated.metadata.is_null()) return;
    Event out;
    out.session_id = std::move(translated.session_id);
    if (translated.event) out.session_event = std::make_shared<acp::SessionEvent>(std::move(*translated.event));
    out.metadata = std::move(translated.metadata);
    options->emit(std::move(out));
  };
  config.approve = [options](const ContextPtr& ctx, const CodexApproval& a) -> Result<std::string> {
    // With no approval callback there is nobody to ask, so the request is declined at once.
    if (!options->approve) return std::string(kDecisionDecline);
    return options->approve(ctx, ApprovalRequest{a.session_id, a.request_id, a.method, a.params});
  };
  config.list_tools = options->list_tools;
  config.call_dynamic_tool = options->call_dynamic_tool;
  config.skip_version_check = options->skip_codex_check;
  return std::shared_ptr<Executor>(std::make_shared<Codex>(std::move(config)));
}

}  // namespace tulm::executor::codex
