#include "cmd/root.h"
#include "cmd/serve.h"
#include "dazazuz/launcher.h"

namespace tulm::cmd {

void RegisterCommands(cli::Commands& commands) {
  commands.Register("run", {.Description = "Forward to tulmapp run",
                            .Handle = [](const std::vector<std::string>& args) -> Status {
                              std::vector<std::string> forwarded = {"run"};
                              forwarded.insert(forwarded.end(), args.begin(), args.end());
                              (void)dazazuz::Exec(forwarded);
                              return {};
                            }});
  commands.Register("serve", {.Description = "Start the local Tulm HTTP server", .Handle = Serve});
}

}  // namespace tulm::cmd
