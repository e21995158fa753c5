/*
 * Opens a shell in this terminal or, with the new-window flag, in a window of its own. Both ways
 * can write a generated script into a private scratch directory and start a process on it, but the
 * directory's life differs: the foreground run removes it once the shell has ended, while the
 * detached window needs it kept. Environment and configuration are synced first, and a failure
 * there is printed without stopping the command.
 */
#include "cmd/term.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "base/env.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/scratchdir.h"
#include "cmd/flags.h"
#include "cmd/run_tool.h"
#include "cmd/term_script.h"
#include "cmd/tools.h"
#include "common/paths.h"
#include "dazazuz/launcher.h"

namespace tulm::cmd {

namespace {

std::string TempBase() {
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

// The shell named by SHELL, else "sh" (found on PATH).
std::string TermShell() {
  std::string shell = Getenv("SHELL");
  return shell.empty() ? "sh" : shell;
}

int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Creates the file; it must not exist yet, and a link in its place is
// refused rather than followed.
Status WriteNewFile(const std::string& file, std::string_view data, mode_t mode) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(fileio::PathError("open", file, errno));
  Status result;
  // The umask takes bits away from the mode given to open: under umask 0177 a 0700 script would
  // come out as 0600. Setting the mode again gives exactly the bits asked for.
  if (::fchmod(fd, mode) != 0) {
    result = std::unexpected(fileio::PathError("chmod", file, errno));
  } else if (int err = fileio::WriteAll(fd, data); err != 0) {
    result = std::unexpected(fileio::PathError("write", file, err));
  }
  // The descriptor is closed on every path, but a close error is reported only if nothing failed
  // before it, so the first error is the one returned.
  if (::close(fd) != 0 && result) result = std::unexpected(fileio::PathError("close", file, errno));
  return result;
}

// The zsh start-up files that load the user's own and then define the
// functions.
Result<std::string> PrepareZshFallbackInjection(const std::string& parent, const std::string& executable) {
  auto dir = fileio::ScratchDir::Make(parent, "tulm_term_zdotdir_");
  if (!dir) return std::unexpected(dir.error());
  // zsh reads its start-up files rather than executing them, so 0600 is enough here, unlike the
  // script's 0700.
  if (auto st = WriteNewFile(path::Join({dir->path(), ".zshenv"}), ZshEnvText(), 0600); !st) {
    return std::unexpected(st.error());
  }
  if (auto st = WriteNewFile(path::Join({dir->path(), ".zshrc"}), ZshRcText(executable), 0600); !st) {
    return std::unexpected(st.error());
  }
  std::string made = dir->path();
  dir->Keep();  // goes with the private directory around it
  return made;
}

}  // namespace

Result<TermShellArgs> TerminalShellArgs(const std::string& shell, const std::vector<std::string>& words) {
  std::vector<std::string> command_lines;
  if (!words.empty()) {
    auto found = process::LookPath(words[0], Getenv("PATH"));
    // Words that do not begin with a command on PATH become the shell's own arguments: "-c" and
    // "ls" give "sh -c ls" when the shell is sh. No directory has been made yet, so the cleanup
    // has nothing to do.
    if (!found) return TermShellArgs{.args = words, .cleanup = [] {}};
    command_lines = TerminalCommandLines(*found, words);
  }
  // One private directory per run: no other user can guess, replace or
  // read the script between its writing and the shell's reading.
  auto dir = fileio::ScratchDir::Make(TempBase(), "tulm_term_");
  if (!dir) return std::unexpected(dir.error());
  const std::string& executable = common::Paths().ExecutablePath;
  // Stays empty for a shell that needs no zsh directory; the script text is built from it either
  // way.
  std::string zdotdir;
  if (NeedsZshDirectory(shell, executable)) {
    auto made = PrepareZshFallbackInjection(dir->path(), executable);
    if (!made) return std::unexpected(made.error());
    zdotdir = *made;
  }
  std::string script = path::Join({dir->path(), fmt::format("tulm_term_{}.sh", NowNanos())});
  if (auto st = WriteNewFile(script, TerminalInitScript(shell, executable, command_lines, zdotdir), 0700); !st) {
    return std::unexpected(st.error());
  }
  // The shell reads the script after this function has returned, so the lambda shares ownership of
  // the directory and holds it until the caller runs the cleanup.
  auto owned = std::make_shared<fileio::ScratchDir>(std::move(*dir));
  return TermShellArgs{.args = {script}, .cleanup = [owned] { owned->Remove(); }};
}

Status RunTermShell(const std::string& shell, const std::vector<std::string>& words) {
  auto prepared = TerminalShellArgs(shell, words);
  if (!prepared) return std::unexpected(prepared.error());
  process::SpawnOptions options;
  options.argv = {shell};
  options.argv.insert(options.argv.end(), prepared->args.begin(), prepared->args.end());
  auto status = process::RunForeground(options);
  // Has to come before ExitUnlessSuccess, which ends the process through std::exit when the shell
  // fails; local destructors do not run then, and the directory would stay behind.
  prepared->cleanup();
  if (!status) return std::unexpected(status.error());
  ExitUnlessSuccess(*status);
  return {};
}

Status OpenNewWindow(const std::vector<std::string>& words) {
  std::string buf(4096, '\0');
  // The buffer must also hold the closing zero, so a working directory longer than 4095 bytes ends
  // in an error.
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::unexpected(fileio::PathError("getwd", ".", errno));
  // Going through c_str() ends the string at the first zero byte; copying buf itself would keep
  // all 4096.
  std::string cwd = buf.c_str();
  const std::string& executable = common::Paths().ExecutablePath;
  if (executable.empty()) return std::unexpected(Error("cannot find executable path"));
  auto dir = fileio::ScratchDir::Make(TempBase(), "tulm_term_");
  if (!dir) return std::unexpected(dir.error());
  std::string script = path::Join({dir->path(), fmt::format("tulm_term_window_{}.sh", NowNanos())});
  if (auto st = WriteNewFile(script, NewWindowScript(cwd, executable, words), 0700); !st) return st;

  auto child = process::Spawn({.argv = NewWindowCommand(script),
                               .dir = cwd,
                               .stdin_mode = process::Stdio::kNull,
                               .stdout_mode = process::Stdio::kInherit,
                               .stderr_mode = process::Stdio::kInherit});
  if (!child) return std::unexpected(child.error());
  // The window reads the script later, on its own time.
  dir->Keep();
  // Nothing waits for the child, so success means only that the window command was started.
  child->Detach();
  return {};
}

Status TermHandler(const std::vector<std::string>& args) {
  log::Debug("Starting term", {{"args", args}});
  if (auto st = dazazuz::SyncEnv(); !st) {
    (void)fileio::WriteAll(STDERR_FILENO, fmt::format("syncEnv err: {}\n", st.error().Message()));
  }
  if (auto st = dazazuz::SyncConfig(); !st) {
    (void)fileio::WriteAll(STDERR_FILENO, fmt::format("syncConfig err: {}\n", st.error().Message()));
  }
  TermFlagArgs split = CollectTermFlagArgs(args);
  FlagSet flags("term");
  const bool* new_window = flags.Bool("new-window", false, "open in a new system terminal window");
  // Only split.flags is parsed; whatever was collected in split.words reaches the shell or the new
  // window without being read as a flag of term.
  if (auto st = flags.Parse(split.flags); !st) return st;
  if (*new_window) return OpenNewWindow(split.words);
  return RunTermShell(TermShell(), split.words);
}

}  // namespace tulm::cmd
