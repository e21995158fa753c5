// The commands that run developer tools for the user (bun, git, node, npm,
// npx, uv) and the term command. Each handler takes the arguments after the
// command's name, unchanged.
#ifndef TULM_CMD_TOOLS_H_
#define TULM_CMD_TOOLS_H_

#include <string>
#include <vector>

#include "base/error.h"

namespace tulm::cmd {

Status BunHandler(const std::vector<std::string>& args);
Status GitHandler(const std::vector<std::string>& args);
Status NodeHandler(const std::vector<std::string>& args);
// npm and npx.
Status NodeToolHandler(const std::string& tool, const std::vector<std::string>& args);
Status UVHandler(const std::vector<std::string>& args);
Status TermHandler(const std::vector<std::string>& args);

}  // namespace tulm::cmd

#endif  // TULM_CMD_TOOLS_H_
