#include "tulmkernel/installer.h"

#include <fmt/format.h>
#include <openssl/sha.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <ranges>
#include <set>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/scratchdir.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "internal/lock/lease.h"
#include "tulmkernel/embedded.h"

namespace tulm::tulmkernel {

namespace {

// Prints the version, then which of the kernel's dependencies the
// interpreter cannot find. Written for any Python, so that an old one still
// reports its version; find_spec looks without importing, which keeps the
// probe fast.
constexpr char kProbeScript[] =
    "import sys\n"
    "print('%d.%d.%d' % tuple(sys.version_info[:3]))\n"
    "missing = []\n"
    "for name in ('httpx', 'websockets'):\n"
    "    try:\n"
    "        from importlib.util import find_spec\n"
    "        if find_spec(name) is None:\n"
    "            missing.append(name)\n"
    "    except Exception:\n"
    "        missing.append(name)\n"
    "print('missing: ' + ' '.join(missing))\n";
constexpr char kMissingPrefix[] = "missing:";
const std::vector<std::string> kDependencies = {"httpx", "websockets"};
// The kernel's real floor: Debian 12 ships 3.11.
constexpr int kMinMinor = 11;
constexpr char kRemedy[] = "install python3-httpx and python3-websockets, or put /usr/bin first on PATH";
constexpr char kVersionFile[] = "version.txt";
constexpr char kLockFile[] = "install.lock";
// A stamp is one short line; anything longer is not ours.
constexpr size_t kMaxStampBytes = 4096;
// A probe prints two short lines; more is no interpreter of ours.
constexpr size_t kMaxProbeOutput = 4096;
// PATH can be long; more interpreters than this are not worth probing.
constexpr size_t kMaxCandidates = 24;
// What is kept of the venv and pip output for the error text.
constexpr size_t kOutputTail = 16 * 1024;
constexpr size_t kMaxReportedLine = 300;

struct PythonInfo {
  std::string path;
  std::string version;
  int major = 0;
  int minor = 0;
  // Dependencies the interpreter cannot find.
  std::vector<std::string> missing;
};

bool VersionQualifies(const PythonInfo& py) { return py.major == 3 && py.minor >= kMinMinor; }
bool Qualifies(const PythonInfo& py) { return VersionQualifies(py) && py.missing.empty(); }

// Why an interpreter that answered cannot run the kernel; empty when it can.
std::string Shortcoming(const PythonInfo& py) {
  if (!VersionQualifies(py)) return fmt::format("older than 3.{}", kMinMinor);
  if (!py.missing.empty()) return "lacks " + JoinStrings(py.missing, ", ");
  return "";
}

const std::vector<std::string>& SystemPythonCandidates() {
  static const std::vector<std::string> names = {"python3.14", "python3.13", "python3.12", "python3.11",
                                                 "python3",    "python"};
  return names;
}

std::string VenvDir(const std::string& rt) { return path::Join({rt, "venv"}); }
std::string VenvPythonCommand(const std::string& rt) { return path::Join({rt, "venv", "bin", "python"}); }
std::string TulmCommand(const std::string& rt) { return path::Join({rt, "venv", "bin", "tulm"}); }
std::string VersionFilePath(const std::string& rt) { return path::Join({rt, kVersionFile}); }

Status StatPath(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(fileio::PathError("stat", p, errno));
  return {};
}

bool Lexists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

void RemoveTree(const std::string& p) {
  std::error_code ec;
  std::filesystem::remove_all(p, ec);
}

void KillChild(process::Child& child) {
  (void)child.SignalGroup(SIGKILL);
  (void)child.Signal(SIGKILL);
  (void)child.Wait();
}

// The last line of a child's output that says something, shortened and
// made printable; pip ends a failure with its reason.
std::string LastMeaningfulLine(std::string_view output) {
  for (const std::string& raw : std::views::reverse(Split(output, "\n"))) {
    std::string_view line = TrimSpace(raw);
    if (line.empty() || line.starts_with("[notice]")) continue;
    if (line.starts_with("ERROR: ")) line.remove_prefix(7);
    std::string out;
    for (char c : ToValidUtf8(line.substr(0, kMaxReportedLine))) {
      out.push_back(static_cast<unsigned char>(c) < 0x20 || c == 0x7f ? ' ' : c);
    }
    return out;
  }
  return "";
}

// Runs a step of the install within `timeout`, its output streamed to this
// process's standard error as it comes (standard output carries the host's
// ready line). On expiry the whole process group is killed. A failure's
// text ends with the child's last meaningful line when `explain` is set.
Status RunStep(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, bool explain) {
  process::SpawnOptions options;
  options.argv = argv;
  options.stdin_mode = process::Stdio::kNull;
  options.stdout_mode = process::Stdio::kPipe;
  options.stderr_mode = process::Stdio::kPipe;
  options.new_process_group = true;
  auto child = process::Spawn(options);
  if (!child) return std::unexpected(child.error());
  const auto deadline = Clock::now() + timeout;
  std::string tail;
  bool expired = false;
  while (child->stdout_fd() >= 0 || child->stderr_fd() >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      expired = true;
      break;
    }
    pollfd pfds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
    int n = ::poll(pfds, 2, static_cast<int>(std::min<int64_t>(left.count() + 1, 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      char buf[8192];
      ssize_t got = ::read(pfds[i].fd, buf, sizeof buf);
      if (got > 0) {
        std::string_view chunk(buf, static_cast<size_t>(got));
        (void)fileio::WriteAll(STDERR_FILENO, chunk);
        tail.append(chunk);
        if (tail.size() > 2 * kOutputTail) tail.erase(0, tail.size() - kOutputTail);
      } else if (got == 0 || errno != EINTR) {
        i == 0 ? child->CloseStdout() : child->CloseStderr();
      }
    }
  }
  // The streams can close before the child ends.
  while (!expired && !child->WaitFor(std::chrono::milliseconds(20))) expired = Clock::now() >= deadline;
  if (expired) {
    KillChild(*child);
    return std::unexpected(Errorf("timed out after {}", FormatDuration(timeout)));
  }
  auto status = child->Wait();
  if (!status) return std::unexpected(status.error());
  if (status->Success()) return {};
  std::string line = explain ? LastMeaningfulLine(tail) : "";
  return std::unexpected(Error(line.empty() ? status->String() : status->String() + ": " + line));
}

// The leading decimal number of a version part.
Result<int> LeadingInt(std::string_view part) {
  size_t n = 0;
  while (n < part.size() && n < 9 && part[n] >= '0' && part[n] <= '9') ++n;
  if (n == 0) return std::unexpected(Error("expected integer"));
  return static_cast<int>(*ParseInt64(part.substr(0, n)));
}

Result<PythonInfo> ParseProbe(const std::string& interpreter, std::string_view output) {
  std::vector<std::string> lines = Split(TrimSpace(output), "\n");
  std::string version(lines.empty() ? "" : TrimSpace(lines[0]));
  std::vector<std::string> parts = Split(version, ".");
  if (parts.size() < 2) return std::unexpected(Errorf("invalid python version string: {}", Quote(version)));
  auto major = LeadingInt(parts[0]);
  if (!major) return std::unexpected(major.error());
  auto minor = LeadingInt(parts[1]);
  if (!minor) return std::unexpected(minor.error());
  PythonInfo info{interpreter, version, *major, *minor, kDependencies};
  // Without the dependency line nothing is known to be there.
  if (lines.size() >= 2 && TrimSpace(lines[1]).starts_with(kMissingPrefix)) {
    info.missing.clear();
    for (const std::string& name : Split(TrimSpace(TrimSpace(lines[1]).substr(sizeof kMissingPrefix - 1)), " ")) {
      if (!name.empty()) info.missing.push_back(name);
    }
  }
  return info;
}

// Probes interpreters side by side and picks the first, in the given order,
// that can run the kernel. One that has not answered holds up the choice of
// a later one only until `options.probe_grace` has passed since the start
// (a version manager's shim that never answers must not cost seconds); with
// nothing qualified yet, each probe has `options.probe_timeout`. The
// outcomes of every interpreter before the chosen one (all of them when none
// qualifies) are returned in order, each a PythonInfo or the probe's error.
struct Probed {
  std::vector<std::pair<std::string, Result<PythonInfo>>> outcomes;
  std::optional<PythonInfo> chosen;
};

Probed ProbeInterpreters(const std::vector<std::string>& paths, const InstallOptions& options) {
  struct Run {
    std::optional<process::Child> child;
    std::string out;
    std::optional<Result<PythonInfo>> result;
  };
  const auto start = Clock::now();
  std::vector<Run> runs(paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    process::SpawnOptions spawn;
    spawn.argv = {paths[i], "-c", kProbeScript};
    spawn.stdin_mode = process::Stdio::kNull;
    spawn.stdout_mode = process::Stdio::kPipe;
    spawn.stderr_mode = process::Stdio::kNull;
    spawn.new_process_group = true;
    auto child = process::Spawn(spawn);
    if (child) {
      runs[i].child = std::move(*child);
    } else {
      runs[i].result = std::unexpected(child.error());
    }
  }
  auto finish = [&](Run& run, Result<PythonInfo> result) {
    if (run.child) KillChild(*run.child);
    run.child.reset();
    run.result = std::move(result);
  };

  std::optional<size_t> chosen;
  for (;;) {
    // The choice is made once everything before the first qualified
    // interpreter has answered.
    std::optional<size_t> first_pending, first_qualified;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (!runs[i].result) {
        if (!first_pending) first_pending = i;
      } else if (!first_qualified && *runs[i].result && Qualifies(**runs[i].result)) {
        first_qualified = i;
      }
    }
    if (first_qualified && (!first_pending || *first_pending > *first_qualified)) {
      chosen = first_qualified;
      break;
    }
    if (!first_pending) break;

    auto limit = first_qualified ? std::min(options.probe_timeout, options.probe_grace) : options.probe_timeout;
    auto now = Clock::now();
    if (now >= start + limit) {
      size_t end = first_qualified.value_or(runs.size());
      for (size_t i = 0; i < end; ++i) {
        if (!runs[i].result) finish(runs[i], std::unexpected(Errorf("no answer within {}", FormatDuration(limit))));
      }
      continue;
    }

    // Read what the pending probes print; reap the ones whose output ended.
    std::vector<pollfd> pfds;
    std::vector<size_t> owners;
    bool reaping = false;
    for (size_t i = 0; i < runs.size(); ++i) {
      if (runs[i].result) continue;
      if (runs[i].child->stdout_fd() >= 0) {
        pfds.push_back({runs[i].child->stdout_fd(), POLLIN, 0});
        owners.push_back(i);
      } else {
        reaping = true;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start + limit - now).count() + 1;
    int wait_ms = static_cast<int>(std::min<int64_t>(left, reaping ? 5 : 1000));
    int n = ::poll(pfds.data(), pfds.size(), wait_ms);
    if (n < 0 && errno != EINTR) {
      int saved = errno;
      for (Run& run : runs) {
        if (!run.result) finish(run, std::unexpected(Errorf("poll: {}", std::strerror(saved))));
      }
      continue;
    }
    for (size_t k = 0; k < pfds.size() && n > 0; ++k) {
      if (pfds[k].revents == 0) continue;
      Run& run = runs[owners[k]];
      char buf[1024];
      ssize_t got = ::read(pfds[k].fd, buf, sizeof buf);
      if (got > 0) {
        run.out.append(buf, static_cast<size_t>(got));
        if (run.out.size() > kMaxProbeOutput) {
          finish(run, std::unexpected(Errorf("probe printed more than {} bytes", kMaxProbeOutput)));
        }
      } else if (got == 0 || errno != EINTR) {
        run.child->CloseStdout();
      }
    }
    for (size_t i = 0; i < runs.size(); ++i) {
      Run& run = runs[i];
      if (run.result || run.child->stdout_fd() >= 0 || !run.child->WaitFor(std::chrono::milliseconds(0))) continue;
      auto status = run.child->Wait();
      if (!status) {
        finish(run, std::unexpected(status.error()));
      } else if (!status->Success()) {
        finish(run, std::unexpected(Error(status->String())));
      } else {
        finish(run, ParseProbe(paths[i], run.out));
      }
    }
  }

  Probed probed;
  size_t end = chosen.value_or(runs.size());
  for (size_t i = 0; i < end; ++i) probed.outcomes.emplace_back(paths[i], std::move(*runs[i].result));
  if (chosen) probed.chosen = **runs[*chosen].result;
  // Probes still running after the choice are not needed: their Child
  // destructors kill and reap them.
  for (Run& run : runs) {
    if (run.child && !run.result) (void)run.child->SignalGroup(SIGKILL);
  }
  return probed;
}

Result<PythonInfo> CheckPython(const std::string& interpreter, const InstallOptions& options) {
  Probed probed = ProbeInterpreters({interpreter}, options);
  if (probed.chosen) return *probed.chosen;
  return std::move(probed.outcomes.front().second);
}

// Every interpreter of a candidate name in every PATH directory, names in
// their order of preference, each path once after symbolic links have been
// resolved (several names often lead to one interpreter).
std::vector<std::string> FindCandidates() {
  std::string path_env = Getenv("PATH");
  std::vector<std::string> dirs;
  for (const std::string& dir : Split(path_env, ":")) {
    if (!dir.empty() && dir.front() == '/' && std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) {
      dirs.push_back(dir);
    }
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const std::string& name : SystemPythonCandidates()) {
    for (const std::string& dir : dirs) {
      auto found = process::LookPath(path::Join({dir, name}), path_env);
      if (!found) continue;
      std::string candidate = *found;
      if (char* real = ::realpath(candidate.c_str(), nullptr)) {
        if (*real != '\0') candidate = real;
        ::free(real);
      }
      if (!seen.insert(candidate).second) continue;
      out.push_back(std::move(candidate));
      if (out.size() == kMaxCandidates) return out;
    }
  }
  return out;
}

Result<PythonInfo> LookupQualifiedPython(const InstallOptions& options) {
  std::vector<std::string> candidates = FindCandidates();
  const std::string searched = fmt::format("no Python >= 3.{} found on PATH (searched: {})", kMinMinor,
                                           JoinStrings(SystemPythonCandidates(), ", "));
  if (candidates.empty()) return std::unexpected(Error(searched));
  Probed probed = ProbeInterpreters(candidates, options);

  std::vector<std::string> tried;
  const PythonInfo* first_answer = nullptr;
  bool lacks_dependencies = false;
  for (const auto& [path, outcome] : probed.outcomes) {
    std::string why = outcome ? Shortcoming(*outcome) : outcome.error().Message();
    if (outcome) {
      if (!first_answer) first_answer = &*outcome;
      lacks_dependencies = lacks_dependencies || VersionQualifies(*outcome);
      tried.push_back(fmt::format("{} (Python {}): {}", path, outcome->version, why));
      log::Warn("skipping Python that cannot run tulm-kernel",
                {{"python", path}, {"version", outcome->version}, {"reason", why}});
    } else {
      tried.push_back(fmt::format("{}: {}", path, why));
      log::Warn("skipping Python that cannot run tulm-kernel", {{"python", path}, {"reason", why}});
    }
  }
  if (probed.chosen) return *probed.chosen;

  std::string head = searched;
  if (lacks_dependencies) {
    head = fmt::format("no Python >= 3.{} on PATH has the kernel's dependencies {}", kMinMinor,
                       JoinStrings(kDependencies, " and "));
  } else if (first_answer) {
    head = fmt::format("tulm-kernel requires Python >= 3.{}, but found Python {} at {}", kMinMinor,
                       first_answer->version, first_answer->path);
  }
  return std::unexpected(Errorf("{} (tried {}); {}", head, JoinStrings(tried, "; "), kRemedy));
}

Result<std::string> EmbeddedWheelName(const EmbeddedFolder& wheels) {
  auto entries = wheels.List();
  if (!entries) return std::unexpected(entries.error());
  for (const auto& e : *entries) {
    if (!e.is_dir && e.name.starts_with("tulm") && e.name.ends_with(".whl")) return e.name;
  }
  return std::unexpected(Error("no tulm kernel wheel embedded in this build"));
}

Result<std::string> EmbeddedWheelHash(const EmbeddedFolder& wheels, const std::string& name) {
  auto data = wheels.Read(name);
  if (!data) return std::unexpected(data.error());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data->data()), data->size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 8; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xf]);
  }
  return out;
}

std::string Stamp(const std::string& wheel, const std::string& hash, const PythonInfo& py) {
  return wheel + ":" + hash + ":" + std::to_string(py.major) + "." + std::to_string(py.minor);
}

std::string ReadInstalledWheelVersion(const std::string& rt) {
  auto text = fileio::ReadFile(VersionFilePath(rt), kMaxStampBytes);
  return text ? std::string(TrimSpace(*text)) : std::string();
}

Status WriteInstalledWheelVersion(const std::string& rt, const std::string& stamp) {
  return fileio::WriteFile(VersionFilePath(rt), TrimSpace(stamp), 0644);
}

struct ExtractedWheel {
  fileio::ScratchDir dir;
  std::string path;
};

Result<ExtractedWheel> ExtractEmbeddedWheel(const EmbeddedFolder& wheels, const std::string& name) {
  auto data = wheels.Read(name);
  if (!data) return std::unexpected(data.error());
  std::string tmp = Getenv("TMPDIR");
  auto dir = fileio::ScratchDir::Make(tmp.empty() ? "/tmp" : tmp, "tulm-wheel-");
  if (!dir) return std::unexpected(dir.error());
  std::string wheel = path::Join({dir->path(), name});
  // The directory goes with its owner when the write fails.
  if (auto st = fileio::WriteFile(wheel, *data, 0644); !st) return std::unexpected(st.error());
  return ExtractedWheel{std::move(*dir), std::move(wheel)};
}

// Keeps the environment only while its interpreter could still be chosen:
// the same major.minor as `py`, and the dependencies within its reach.
Status EnsureVenv(const std::string& rt, const PythonInfo& py, const InstallOptions& options) {
  std::string venv = VenvDir(rt);
  std::string venv_python = VenvPythonCommand(rt);
  // A link left dangling by a removed interpreter still counts: it is
  // probed, fails and the environment is made anew.
  if (Lexists(venv_python)) {
    auto current = CheckPython(venv_python, options);
    if (current && current->major == py.major && current->minor == py.minor && current->missing.empty()) return {};
    std::string why = !current ? current.error().Message() : current->missing.empty() ? "" : Shortcoming(*current);
    log::Warn("existing tulm-kernel venv is invalid or outdated, recreating", {{"venv", venv}, {"error", why}});
    RemoveTree(venv);
  }
  if (auto st = fileio::MkdirAll(rt, 0755); !st) return st;
  log::Info("creating tulm-kernel venv", {{"python", py.path}, {"version", py.version}, {"venv", venv}});
  auto made = RunStep({py.path, "-m", "venv", "--system-site-packages", venv}, options.venv_timeout, false);
  if (!made) {
    RemoveTree(venv);
    return std::unexpected(Wrapf(made.error(), "create venv"));
  }
  return {};
}

// Dependencies come from the interpreter's own packages (the environment
// sees them): nothing is downloaded and no package index is asked.
Status PipInstallWheel(const std::string& rt, const std::string& wheel, const InstallOptions& options) {
  std::string python = VenvPythonCommand(rt);
  log::Info("installing tulm-kernel wheel with venv pip", {{"python", python}, {"wheel", wheel}});
  auto deps = RunStep(
      {python, "-m", "pip", "install", "--no-index", "--disable-pip-version-check", "--upgrade", wheel},
      options.pip_timeout, true);
  if (!deps) return std::unexpected(Wrapf(deps.error(), "install dependencies"));
  auto own = RunStep({python, "-m", "pip", "install", "--no-index", "--disable-pip-version-check",
                      "--force-reinstall", "--no-deps", wheel},
                     options.pip_timeout, true);
  if (!own) return std::unexpected(Wrapf(own.error(), "reinstall tulm-kernel wheel"));
  return {};
}

// The installed program matches this build's wheel and its interpreter, and
// that interpreter still finds the dependencies. Only the environment's own
// interpreter is probed, never the PATH.
bool Installed(const std::string& rt, const std::string& stamp_prefix, const InstallOptions& options) {
  if (!StatPath(TulmCommand(rt))) return false;
  auto py = CheckPython(VenvPythonCommand(rt), options);
  if (!py || !Qualifies(*py)) return false;
  return stamp_prefix + std::to_string(py->major) + "." + std::to_string(py->minor) ==
         ReadInstalledWheelVersion(rt);
}

Result<std::string> Install(const EmbeddedFolder& wheels, const std::string& rt, const std::string& name,
                            const std::string& hash, const InstallOptions& options) {
  std::string program = TulmCommand(rt);
  auto py = LookupQualifiedPython(options);
  if (!py) return std::unexpected(py.error());
  std::string stamp = Stamp(name, hash, *py);
  auto wheel = ExtractEmbeddedWheel(wheels, name);
  if (!wheel) {
    return std::unexpected(
        Wrapf(wheel.error(), "tulm executable not found at {}, and no embedded wheel to self-install", program));
  }
  if (auto st = EnsureVenv(rt, *py, options); !st) {
    return std::unexpected(Wrapf(st.error(), "failed to prepare venv for tulm-kernel"));
  }
  // Whatever a failed install left behind is not reused: the next attempt
  // starts from a new environment.
  if (auto st = PipInstallWheel(rt, wheel->path, options); !st) {
    RemoveTree(VenvDir(rt));
    return std::unexpected(Wrapf(st.error(), "failed to install tulm-kernel wheel"));
  }
  if (auto st = StatPath(program); !st) {
    RemoveTree(VenvDir(rt));
    return std::unexpected(Wrapf(st.error(), "tulm executable still not found at {} after install", program));
  }
  if (auto st = WriteInstalledWheelVersion(rt, stamp); !st) {
    log::Warn("failed to write tulm-kernel version stamp", {{"error", st.error().Message()}});
  }
  return program;
}

}  // namespace

Result<std::string> EnsureInstalledFrom(const EmbeddedFolder& wheels, const std::string& runtime_dir,
                                        const InstallOptions& options) {
  if (TrimSpace(runtime_dir).empty()) return std::unexpected(Error("runtime directory is required"));
  const std::string& rt = runtime_dir;
  auto name = EmbeddedWheelName(wheels);
  if (!name) return std::unexpected(Wrapf(name.error(), "lookup embedded wheel"));
  auto hash = EmbeddedWheelHash(wheels, *name);
  if (!hash) return std::unexpected(Wrapf(hash.error(), "hash embedded wheel"));
  const std::string stamp_prefix = *name + ":" + *hash + ":";
  if (Installed(rt, stamp_prefix, options)) return TulmCommand(rt);

  // The slow path runs under the lease, and looks again once it holds it: a
  // concurrent install (another thread or process) may have done the work.
  if (auto st = fileio::MkdirAll(rt, 0755); !st) {
    return std::unexpected(Wrapf(st.error(), "failed to prepare venv for tulm-kernel"));
  }
  auto lease = lock::Acquire(Context::Background(), path::Join({rt, kLockFile}), {}, options.lease_stale, {}, "");
  if (!lease) return std::unexpected(Wrapf(lease.error(), "lock tulm-kernel install"));
  Result<std::string> result = Installed(rt, stamp_prefix, options)
                                   ? Result<std::string>(TulmCommand(rt))
                                   : Install(wheels, rt, *name, *hash, options);
  if (auto st = (*lease)->Release(); !st) {
    log::Warn("failed to release tulm-kernel install lock", {{"error", st.error().Message()}});
  }
  return result;
}

Result<std::string> EnsureInstalled(const std::string& runtime_dir) {
  return EnsureInstalledFrom(PyWheel(), runtime_dir);
}

}  // namespace tulm::tulmkernel
