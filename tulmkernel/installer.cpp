#include "tulmkernel/installer.h"

#include <openssl/sha.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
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

constexpr char kVersionProbe[] =
    "import sys; print(f'{sys.version_info.major}.{sys.version_info.minor}.{sys.version_info.micro}')";
// The kernel's real floor: Debian 12 ships 3.11.
constexpr int kMinMinor = 11;
constexpr char kVersionFile[] = "version.txt";
constexpr char kLockFile[] = "install.lock";
// A stamp is one short line; anything longer is not ours.
constexpr size_t kMaxStampBytes = 4096;

struct PythonInfo {
  std::string path;
  std::string version;
  int major = 0;
  int minor = 0;
};

bool Qualifies(const PythonInfo& py) { return py.major == 3 && py.minor >= kMinMinor; }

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

// Runs a child to its end within `timeout`; with `to_stderr` its output goes
// to this process's standard error (standard output carries the host's
// ready line). The whole process group is killed on expiry.
Result<std::string> Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout, bool to_stderr) {
  process::SpawnOptions options;
  options.argv = argv;
  options.stdin_mode = process::Stdio::kNull;
  options.new_process_group = true;
  auto [ctx, cancel] = WithTimeout(Context::Background(), timeout);
  auto out = process::RunCapture(ctx, options);
  cancel();
  if (!out) {
    if (out.error().Is(ErrDeadlineExceeded())) {
      return std::unexpected(Errorf("timed out after {}", FormatDuration(timeout)));
    }
    return std::unexpected(out.error());
  }
  if (to_stderr) {
    (void)fileio::WriteAll(STDERR_FILENO, out->stdout_text);
    (void)fileio::WriteAll(STDERR_FILENO, out->stderr_text);
  }
  if (!out->status.Success()) return std::unexpected(Error(out->status.String()));
  return std::move(out->stdout_text);
}

// The leading decimal number of a version part.
Result<int> LeadingInt(std::string_view part) {
  size_t n = 0;
  while (n < part.size() && n < 9 && part[n] >= '0' && part[n] <= '9') ++n;
  if (n == 0) return std::unexpected(Error("expected integer"));
  return static_cast<int>(*ParseInt64(part.substr(0, n)));
}

Result<PythonInfo> CheckPythonVersion(const std::string& interpreter, std::chrono::milliseconds timeout) {
  auto out = Run({interpreter, "-c", kVersionProbe}, timeout, false);
  if (!out) return std::unexpected(out.error());
  std::string version(TrimSpace(*out));
  std::vector<std::string> parts = Split(version, ".");
  if (parts.size() < 2) return std::unexpected(Errorf("invalid python version string: {}", Quote(version)));
  auto major = LeadingInt(parts[0]);
  if (!major) return std::unexpected(major.error());
  auto minor = LeadingInt(parts[1]);
  if (!minor) return std::unexpected(minor.error());
  return PythonInfo{interpreter, version, *major, *minor};
}

Result<PythonInfo> LookupQualifiedPython(std::chrono::milliseconds timeout) {
  std::string path_env = Getenv("PATH");
  std::set<std::string> probed;
  std::optional<PythonInfo> first;
  for (const std::string& name : SystemPythonCandidates()) {
    auto found = process::LookPath(name, path_env);
    if (!found) continue;
    std::string candidate = *found;
    if (char* real = ::realpath(candidate.c_str(), nullptr)) {
      if (*real != '\0') candidate = real;
      ::free(real);
    }
    if (!probed.insert(candidate).second) continue;
    auto info = CheckPythonVersion(candidate, timeout);
    if (!info) continue;
    if (!first) first = *info;
    if (Qualifies(*info)) return *info;
  }
  if (first) {
    return std::unexpected(Errorf("tulm-kernel requires Python >= 3.{}, but found Python {} at {}", kMinMinor,
                                  first->version, first->path));
  }
  return std::unexpected(Errorf("no Python >= 3.{} found on PATH (searched: {})", kMinMinor,
                                JoinStrings(SystemPythonCandidates(), ", ")));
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

Status EnsureVenv(const std::string& rt, const PythonInfo& py, const InstallOptions& options) {
  std::string venv = VenvDir(rt);
  std::string venv_python = VenvPythonCommand(rt);
  // A link left dangling by a removed interpreter still counts: it is
  // probed, fails and the environment is made anew.
  if (Lexists(venv_python)) {
    auto current = CheckPythonVersion(venv_python, options.probe_timeout);
    if (current && current->major == py.major && current->minor == py.minor) return {};
    log::Warn("existing tulm-kernel venv is invalid or outdated, recreating",
              {{"venv", venv}, {"error", current ? std::string() : current.error().Message()}});
    RemoveTree(venv);
  }
  if (auto st = fileio::MkdirAll(rt, 0755); !st) return st;
  log::Info("creating tulm-kernel venv", {{"python", py.path}, {"version", py.version}, {"venv", venv}});
  auto made = Run({py.path, "-m", "venv", "--system-site-packages", venv}, options.venv_timeout, true);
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
  auto deps = Run({python, "-m", "pip", "install", "--no-index", "--disable-pip-version-check", "--upgrade", wheel},
                  options.pip_timeout, true);
  if (!deps) return std::unexpected(Wrapf(deps.error(), "install dependencies"));
  auto own = Run({python, "-m", "pip", "install", "--no-index", "--disable-pip-version-check", "--force-reinstall",
                  "--no-deps", wheel},
                 options.pip_timeout, true);
  if (!own) return std::unexpected(Wrapf(own.error(), "reinstall tulm-kernel wheel"));
  return {};
}

// The installed program matches this build's wheel and its interpreter. Only
// the environment's own interpreter is probed, never the PATH.
bool Installed(const std::string& rt, const std::string& stamp_prefix, const InstallOptions& options) {
  if (!StatPath(TulmCommand(rt))) return false;
  auto py = CheckPythonVersion(VenvPythonCommand(rt), options.probe_timeout);
  if (!py || !Qualifies(*py)) return false;
  return stamp_prefix + std::to_string(py->major) + "." + std::to_string(py->minor) ==
         ReadInstalledWheelVersion(rt);
}

Result<std::string> Install(const EmbeddedFolder& wheels, const std::string& rt, const std::string& name,
                            const std::string& hash, const InstallOptions& options) {
  std::string program = TulmCommand(rt);
  auto py = LookupQualifiedPython(options.probe_timeout);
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
  if (auto st = PipInstallWheel(rt, wheel->path, options); !st) {
    return std::unexpected(Wrapf(st.error(), "failed to install tulm-kernel wheel"));
  }
  if (auto st = StatPath(program); !st) {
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
