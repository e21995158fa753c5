// The `serve` command: builds the local API, binds a loopback address,
// announces itself with the ready line and serves until a signal, then shuts
// down gracefully within 5 seconds.
#ifndef TULM_CMD_SERVE_H_
#define TULM_CMD_SERVE_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "internal/httpserver/server.h"

namespace tulm::cmd {

struct ServeConfig {
  std::string config_dir;
  std::string work_root;
  std::string local_api_token;
  std::string kernel_command;
};

// The variable's value trimmed and cleaned; nullopt when unset or blank;
// "<name> must be an absolute path" for a relative one.
Result<std::optional<std::string>> AbsoluteEnvironmentPath(const char* name);
// The settings from the environment (and the app file for the work root).
Result<ServeConfig> LoadServeConfig();
// The ready line: {"address":..,"port":"..","type":"ready"} and a newline.
std::string ReadyLine(const std::string& bound_address);

Status Serve(const std::vector<std::string>& args);

// The end of serving, on every way out: closes the listener, runs
// `close_handler`, then cuts the connections still open. A connection
// thread still in its handler `grace` later computes without looking at its
// context; it is left running and counted in the result.
size_t FinishServing(http::Server& server, const std::function<void()>& close_handler,
                     std::chrono::milliseconds grace);

// Whether Serve returned while request threads were still running inside
// the handler (which it then leaves alive): the process must end without
// static destructors, which those threads may still use.
bool LeftThreadsRunning();

}  // namespace tulm::cmd

#endif  // TULM_CMD_SERVE_H_
