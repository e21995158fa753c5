// Extension packages: folders with a manifest.json that the desktop
// application installs, each able to run an MCP server. This header finds
// the packages and reads their manifests, reads the user's parameters of a
// package from the desktop application's database, and builds the command
// line, working directory and environment of a package's server process.
// The process pool that runs them is in pool.h.
#ifndef TULM_INTERNAL_EXTPKG_EXTPKG_H_
#define TULM_INTERNAL_EXTPKG_EXTPKG_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "internal/runtimebin/runtimebin.h"

namespace tulm::extpkg {

// ---- roots and manifests ---------------------------------------------------

// A directory searched for packages: root/<folder>/<folder>/manifest.json.
struct Root {
  std::string Path = {};
};

// The built-in extensions of the desktop application (when its folder
// exists), then "extensions" in its user data directory; a later root
// overrides an earlier one by package name.
std::vector<Root> DefaultRoots();
// The same from given directories (empty ones give no root).
std::vector<Root> RootsFor(std::string_view resources_dir, std::string_view user_data_dir);

struct MCPConfig {
  std::string Command = {};
  std::vector<std::string> Args = {};
  std::map<std::string, std::string> Env = {};
};

struct ServerSpec {
  std::string Type = {};  // "node", "python" or another text
  std::string EntryPoint = {};
  std::optional<MCPConfig> MCP = {};
};

struct UserConfigField {
  std::string Type = {};
  std::string Title = {};
  std::string Description = {};
  bool Required = false;
  bool Sensitive = false;
  Json Default = {};  // any JSON value; null when absent
};

struct Manifest {
  std::string Name = {};
  std::string Version = {};
  std::string DisplayName = {};
  std::string Description = {};
  std::vector<std::string> Keywords = {};
  std::string Type = {};
  std::optional<ServerSpec> Server = {};
  std::map<std::string, UserConfigField> UserConfig = {};
  std::string Dir = {};  // the folder holding the manifest; not read from it

  // Decodes manifest.json (unknown keys ignored, keys matched without
  // regard to case, a member of the wrong type is an error).
  static Result<Manifest> FromJson(const Json& value);
  // The server specification and the user configuration declarations as
  // JSON, for fingerprints of what decides how the process starts.
  Json ServerJson() const;
  Json UserConfigJson() const;

  std::string ServerType() const { return Server ? Server->Type : std::string(); }
  bool IsNode() const { return ServerType() == "node"; }
  bool IsConversationTool() const;
  bool Runnable() const;
  // The display name when it is not blank, else the name.
  std::string Label() const;
};

// Reads one manifest file; its name must not be blank.
Result<Manifest> ReadManifest(const std::string& path);

// Every package of the roots by name: unreadable roots and manifests are
// logged and skipped; a later manifest of the same name replaces an earlier
// one (roots in order, paths within a root in lexical order).
std::map<std::string, Manifest> Scan(const std::vector<Root>& roots);
// The packages that are runnable conversation tools.
std::map<std::string, Manifest> ConversationTools(const std::map<std::string, Manifest>& manifests);

// A cheap fingerprint of the manifests below the roots, from their paths,
// modification times and sizes (no contents read): the JSON text of the
// sorted list of [path, mtime ns, size]; "null" when there are none.
std::string RootsSignature(const std::vector<Root>& roots);

// ---- user parameters -------------------------------------------------------

struct ConfigValue {
  Json Default = {};  // any JSON value
};

struct ParamSection {
  std::map<std::string, std::string> Env = {};
  std::map<std::string, ConfigValue> UserConfig = {};

  // A section from one column's JSON text; NULL, empty or undecodable text
  // gives an empty section.
  static ParamSection Decode(const std::optional<std::string>& text);
};

struct AgentParam {
  ParamSection Params = {};         // the user's own section
  ParamSection DefaultParams = {};  // the defaults
};

class ParamStore {
 public:
  virtual ~ParamStore() = default;
  // Empty parameters when there are none or they cannot be read.
  virtual AgentParam Params(const std::string& name) = 0;
  virtual Status Close() = 0;
};

// No parameters at all.
std::unique_ptr<ParamStore> EmptyParamStore();
// The table agent_param of the desktop database at `path`, opened
// read-only; the empty store when the path is empty, the file does not
// exist or cannot be opened.
std::unique_ptr<ParamStore> OpenParamStore(const std::string& path);

// The user's value of a configuration key as text: the user's own section
// first, then the defaults; strings, numbers and booleans only; the first
// non-empty text wins.
std::optional<std::string> UserConfigDefault(const AgentParam& params, std::string_view key);
// Every ${...} whose last dot-separated piece names a key with a value is
// replaced by it; other placeholders stay as they are.
std::string ExpandUserConfig(std::string_view text, const AgentParam& params);
// ${__dirname} becomes the package folder (the whole argument then in
// cleaned path form); else ${user_config....} placeholders are expanded.
std::string ExpandArg(std::string_view arg, std::string_view dir, const AgentParam& params);

// ---- launch ----------------------------------------------------------------

class Resolver {
 public:
  virtual ~Resolver() = default;
  virtual Result<runtimebin::Runtime> Resolve(const std::string& name) = 0;
};

// "uv" and "node" through the runtime resolution of the system; any other
// name looked up on PATH, its folder then put first on the child's PATH.
class DefaultResolver : public Resolver {
 public:
  Result<runtimebin::Runtime> Resolve(const std::string& name) override;
};

struct LaunchSpec {
  Manifest manifest = {};
  AgentParam Params = {};
  std::string WorkDir = {};
  std::string TaskID = {};
  std::string TaskTitle = {};
  std::string BrowserScope = {};
};

// A command ready to start; standard streams are the caller's.
struct Command {
  std::string Program = {};
  std::vector<std::string> Args = {};  // without the program
  std::string Dir = {};
  std::vector<std::string> Env = {};  // NAME=value, each name once
};

Result<Command> BuildCommand(Resolver& resolver, const LaunchSpec& launch);

// The process environment over `base` (the runtime's environment over the
// host's child environment): the default parameters' env, the manifest's
// expanded env (`overlay`), for a package that is not node-based the Python
// and uv variables and the overlay once more, then the four task variables.
// Every step replaces a variable of the same name in any letter case; the
// result holds each name once, a later value winning.
std::vector<std::string> BuildEnv(std::vector<std::string> base, const std::map<std::string, std::string>& overlay,
                                  const LaunchSpec& launch);

// The list with one entry per name (compared exactly), each at the place of
// its last occurrence with its last value; malformed entries dropped. A
// reader that takes the first match then sees the value that won.
std::vector<std::string> DedupEnviron(const std::vector<std::string>& env);

}  // namespace tulm::extpkg

#endif  // TULM_INTERNAL_EXTPKG_EXTPKG_H_
