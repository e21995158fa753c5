#include <string_view>

#include "cmd/run_tool.h"
#include "cmd/tools.h"

namespace tulm::cmd {

namespace {

// Where the hint sends a user who has no git.
constexpr std::string_view kGitDownloadPage = "https://git-scm.com/downloads";

}  // namespace

Status GitHandler(const std::vector<std::string>& args) {
  if (auto found = LookPathNotSelf("git")) return RunGitExecutable(*found, args);
  return std::unexpected(
      Error("git not found. Please install Git using 'brew install git' or from " + std::string(kGitDownloadPage)));
}

}  // namespace tulm::cmd
