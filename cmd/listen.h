// Listen addresses of `serve`: host:port splitting and the loopback rule.
#ifndef TULM_CMD_LISTEN_H_
#define TULM_CMD_LISTEN_H_

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace tulm::cmd {

// "host:port" or "[v6]:port" into its parts; the error names the address.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport);
// Accepts "localhost" in any case and loopback IP literals; any other host
// (or none) is refused. The port is not examined.
Status ValidateLoopbackListen(std::string_view address);

}  // namespace tulm::cmd

#endif  // TULM_CMD_LISTEN_H_
