/*
 * Builds the table of subcommands. Each entry pairs a name with a description and a handler that
 * takes an argument list and yields a Status. main fills the table once and then passes it to
 * ParseArgs, so a command has to be registered here before the arguments are parsed.
 */
#include <fmt/format.h>

#include "cmd/root.h"
#include "cmd/serve.h"
#include "cmd/tools.h"
#include "dazazuz/launcher.h"

namespace tulm::cmd {

void RegisterCommands(cli::Commands& commands) {
  commands.Register("run", {.Description = "Forward to tulmapp run",
                            .Handle = [](const std::vector<std::string>& args) -> Status {
                              // The subcommand name is put back in front, because the launcher
                              // gets a full argument list: handler arguments {"a", "b"} are
                              // forwarded as {"run", "a", "b"}.
                              std::vector<std::string> forwarded = {"run"};
                              forwarded.insert(forwarded.end(), args.begin(), args.end());
                              (void)dazazuz::Exec(forwarded);
                              return {};
                            }});
  commands.Register("serve", {.Description = "Start the local Tulm HTTP server", .Handle = Serve});
  commands.Register("bun", {.Description = "Run Bun, installing the managed runtime when needed", .Handle = BunHandler});
  commands.Register("git", {.Description = "Run Git, installing Git for Windows when needed", .Handle = GitHandler});
  commands.Register("node",
                    {.Description = "Run Node.js from system, Electron, or managed runtime", .Handle = NodeHandler});
  for (const char* tool : {"npm", "npx"}) {
    commands.Register(tool, {.Description = fmt::format("Run {} with the managed Node.js runtime fallback", tool),
                             .Handle = [tool](const std::vector<std::string>& args) {
                               // The pointer is captured by value and refers to a string literal,
                               // so the handler can still use it after the loop has ended.
                               return NodeToolHandler(tool, args);
                             }});
  }
  commands.Register("term", {.Description = "Open an initialized terminal shell", .Handle = TermHandler});
  commands.Register("uv", {.Description = "Run uv from system or bundled resources", .Handle = UVHandler});
}

}  // namespace tulm::cmd
