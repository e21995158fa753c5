// The command line, working directory and environment of a package's
// server process.
#include <sys/stat.h>

#include <set>

#include "base/env.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "internal/extpkg/extpkg.h"
#include "internal/processenv/processenv.h"

namespace tulm::extpkg {

namespace launch_detail {

constexpr size_t kTaskTitleMaxRunes = 80;

// Here n counts characters while "at" counts bytes, so the cut falls between characters. For "xéy"
// and n = 2, "at" goes from 0 to 1 to 3 and the result is "xé". A shorter text is returned whole.
std::string CutRunes(std::string_view text, size_t n) {
  size_t at = 0;
  for (size_t count = 0; at < text.size() && count < n; ++count) {
    at += static_cast<size_t>(DecodeRune(text.substr(at)).size);
  }
  return std::string(text.substr(0, at));
}

std::vector<std::string> Apply(std::vector<std::string> env, const std::map<std::string, std::string>& vars) {
  for (const auto& [key, value] : vars) env = processenv::Override(env, key, value);
  return env;
}

}  // namespace launch_detail

// "uv" and "node" are left to runtimebin; any other name is searched for on this process's PATH.
// For those the program's folder is also marked to go in front of the child's PATH.
Result<runtimebin::Runtime> DefaultResolver::Resolve(const std::string& name) {
  if (name == "uv") return runtimebin::UV();
  if (name == "node") return runtimebin::Node();
  auto found = process::LookPath(name, Getenv("PATH"));
  if (!found) return std::unexpected(found.error());
  return runtimebin::Runtime{.Path = *found, .ExtraEnv = {}, .PrependBinToPATH = true};
}

// Walks backwards so that the first sighting of a name is its last value, then reverses again to
// restore the order: A=1, B=2, A=3 gives B=2, A=3. The set and the pointers refer into env, which
// must outlive both.
std::vector<std::string> DedupEnviron(const std::vector<std::string>& env) {
  std::set<std::string_view> seen;
  std::vector<const std::string*> kept;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    size_t eq = it->find('=');
    if (eq == std::string::npos) continue;
    if (seen.insert(std::string_view(*it).substr(0, eq)).second) kept.push_back(&*it);
  }
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) out.push_back(**it);
  return out;
}

// Later layers replace earlier ones: inherited environment, defaults, user, manifest overlay,
// Python variables, overlay again, task variables. The task variables come last so that no package
// or user entry can replace them.
std::vector<std::string> BuildEnv(std::vector<std::string> env, const std::map<std::string, std::string>& overlay,
                                  const LaunchSpec& launch) {
  using launch_detail::Apply;
  env = Apply(std::move(env), launch.Params.DefaultParams.Env);
  // The user's own entries win over the defaults.
  env = Apply(std::move(env), launch.Params.Params.Env);
  // For a Node package this is the only pass of the overlay, so it cannot be left to the block
  // below.
  env = Apply(std::move(env), overlay);
  if (!launch.manifest.IsNode()) {
    const std::string& dir = launch.manifest.Dir;
    std::string venv = path::Join({dir, ".venv"});
    // Applies to whatever is not a Node package, whatever its command. The project and its .venv
    // point into the package folder, while the working directory variables point to the task's
    // folder.
    env = Apply(std::move(env), {{"PYTHONIOENCODING", "UTF-8"},
                                 {"PWD", launch.WorkDir},
                                 {"UV_WORKING_DIRECTORY", launch.WorkDir},
                                 {"UV_WORKING_DIR", launch.WorkDir},
                                 {"VIRTUAL_ENV", venv},
                                 {"UV_PROJECT", dir},
                                 {"UV_PROJECT_ENVIRONMENT", venv}});
    // The manifest's own entries win over these.
    env = Apply(std::move(env), overlay);
  }
  env = processenv::Override(env, "TULM_BROWSER_SCOPE", launch.BrowserScope);
  env = processenv::Override(env, "TULM_TASK_ID", launch.TaskID);
  // Trimmed before the cut, so that leading blanks do not use up the limit.
  env = processenv::Override(env, "TULM_TASK_TITLE",
                             launch_detail::CutRunes(TrimSpace(launch.TaskTitle), launch_detail::kTaskTitleMaxRunes));
  env = processenv::Override(env, "TASK_WORKING_DIR", launch.WorkDir);
  return DedupEnviron(env);
}

Result<Command> BuildCommand(Resolver& resolver, const LaunchSpec& launch) {
  const Manifest& m = launch.manifest;
  // Also guards the dereference below: Runnable is true only when both Server and its MCP part are
  // set.
  if (!m.Runnable()) {
    return std::unexpected(Errorf("extension {}: manifest does not describe a runnable server", Quote(m.Name)));
  }
  const MCPConfig& config = *m.Server->MCP;
  std::vector<std::string> args;
  for (const std::string& arg : config.Args) args.push_back(ExpandArg(arg, m.Dir, launch.Params));
  std::map<std::string, std::string> overlay;
  for (const auto& [key, value] : config.Env) {
    std::string expanded = ExpandUserConfig(value, launch.Params);
    // An empty value is left out so that it does not blank a variable set by a lower layer, such
    // as the user's own entry.
    if (!expanded.empty()) overlay[key] = std::move(expanded);
  }

  Command cmd;
  runtimebin::Runtime runtime;
  if (m.IsNode()) {
    std::string entry = path::Join({m.Dir, m.Server->EntryPoint});
    struct stat st {};
    // The file is checked before a runtime is looked up, so a broken package is reported as such
    // even where Node is absent. stat follows symbolic links, so a link to a file is accepted.
    if (::stat(entry.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
      return std::unexpected(Errorf("extension {}: entry file not found: {}", Quote(m.Name), entry));
    }
    auto node = resolver.Resolve("node");
    if (!node) return std::unexpected(Wrapf(node.error(), "extension {}: no Node runtime available", Quote(m.Name)));
    runtime = std::move(*node);
    cmd.Args.push_back(std::move(entry));
  } else {
    // The command is used exactly as the manifest gives it; placeholders are expanded only in
    // arguments and environment values.
    auto resolved = resolver.Resolve(config.Command);
    if (!resolved) {
      return std::unexpected(
          Wrapf(resolved.error(), "extension {}: cannot resolve {}", Quote(m.Name), Quote(config.Command)));
    }
    runtime = std::move(*resolved);
  }
  cmd.Program = runtime.Path;
  // Appended after the entry file that the Node branch may already have put in Args.
  cmd.Args.insert(cmd.Args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  cmd.Dir = launch.WorkDir;
  cmd.Env = BuildEnv(runtime.Environ(processenv::ChildEnviron()), overlay, launch);
  return cmd;
}

}  // namespace tulm::extpkg
