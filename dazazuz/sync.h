// The parts of SyncEnv and SyncConfig that read no global state, for the
// launcher's own use and its tests.
#ifndef TULM_DAZAZUZ_SYNC_H_
#define TULM_DAZAZUZ_SYNC_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tulm::dazazuz {

// The domain of the official Python package file host: an index there needs
// no mirror for Python builds or Playwright.
inline constexpr std::string_view kOfficialPythonFileHost = "files.pythonhosted.org";

// Where the desktop application's tools live; a base that is empty or
// relative contributes nothing, so the working directory never supplies a
// program.
struct ToolDirs {
  std::string resources_dir;
  std::string user_data_dir;
  std::string venv_dir;
  std::string managed_node_bin_dir;  // "" when it cannot be determined
};

// <resources>/bin, <resources>/bin-linux, <user data>/bin, <venv>/bin,
// <user data>, the managed Node.js bin directory.
std::vector<std::string> ToolPathEntries(const ToolDirs& dirs);

// `front` then the entries of `current_path` (split at ":"), each cleaned
// lexically, empty ones dropped, only the first of equal ones kept; joined
// with ":".
std::string ComposePath(const std::vector<std::string>& front, std::string_view current_path);

// The hosted service's base address: trailing "/" removed, "/v1" appended
// unless already there; "" stays "".
std::string PelmarookBaseURL(std::string_view address);

// The content of a JSON string literal, or the text itself when it is none.
std::string ParseMetaJSONString(std::string_view stored);

// The address without its user information ("https://u:p@h/x" gives
// "https://h/x"), so that a log record never carries a password.
std::string WithoutUserInfo(std::string_view address);

// A database error that means the table is not there (an older database).
bool IsMissingSchemaError(const Error& err);

// One entry of the older application's provider file llm.json. Keys beyond
// the eight known ones are kept as they were, so a rewrite loses nothing.
struct LLMProvider {
  std::string api_key;
  std::string base_url;
  bool enable = false;
  int64_t max_tokens = 0;
  std::string model;
  std::string type;
  std::string name;
  bool is_default = false;  // "default"
  std::map<std::string, std::string> extra;  // key -> its JSON text
};

// Entries by name, in byte order.
using LLMConfig = std::map<std::string, LLMProvider>;

// llm.json's text; refuses anything but an object of entry objects (null
// counts as empty), wrong value types, and nesting deeper than 100.
Result<LLMConfig> ParseLLMConfig(std::string_view text);
// Two-space indented, entries by name, each with the eight keys in order
// and then its other keys sorted; no final line feed.
std::string EncodeLLMConfig(const LLMConfig& config);

// The name of the hosted service's entry: an existing name equal to
// "pelmarook" regardless of case (the first by name), else "pelmarook".
std::string LLMProviderField(const LLMConfig& config);
// The first entry by name that is enabled and default.
const LLMProvider* DefaultLLMProvider(const LLMConfig& config);

}  // namespace tulm::dazazuz

#endif  // TULM_DAZAZUZ_SYNC_H_
