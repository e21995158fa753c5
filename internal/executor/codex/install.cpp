// Finding Codex among its candidates, and installing it with npm.
#include "internal/executor/codex/install.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>

#include "base/env.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/path.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timeutil.h"
#include "internal/executor/codex/codex.h"
#include "internal/lock/lease.h"
#include "internal/noderuntime/noderuntime.h"
#include "internal/processenv/processenv.h"

namespace tulm::executor::codex {

namespace {

// Picks a Codex that is new enough, and can install the pinned package with npm into the runtime
// directory. ResolveCommand walks its candidates in order and puts each to CodexVersionAt, whose
// CodexVersionError marks a program that ran but is too old. InstallCodex takes the lease,
// resolves again, and only then has ResolveManagedNpm find npm and RunNpmInstall run it.
// EmitInstall reports the start, the output lines and the outcome under one tool call id, so a
// client sees a single call progress. One context with one deadline covers the lease wait, the
// second look and the npm run.
constexpr size_t kNpmLineMax = 64 * 1024;

// Compares against ASCII directly, because a plain char may be negative and std::isdigit does not
// accept such values.
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// This text is only shown in the tool call and is never executed. RunNpmInstall builds its own
// argument list, so a changed flag has to be changed in both places.
std::string InstallCommandText(const std::string& runtime_dir) {
  return fmt::format("npm install --prefix {} --no-audit --no-fund {}", runtime_dir, kCodexPackage);
}

}  // namespace

Error NewCodexVersionError(std::string path, std::string raw, std::string version) {
  auto payload = std::make_shared<CodexVersionError>();
  payload->path = std::move(path);
  payload->raw = std::move(raw);
  payload->version = std::move(version);
  // The parameters have been moved from by now, so the message has to read the raw output from the
  // payload.
  std::string text = fmt::format("codex {} is unsupported; app-server requires >= {}", Quote(payload->raw),
                                 kCodexMinVersion);
  return Error::WithPayload(std::move(text), std::move(payload));
}

std::string ParseCodexVersion(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    // A number is tried only from its first digit. Otherwise a failed start at "12" would be tried
    // again from the "2" and could yield a version with its front cut off.
    if (!IsDigit(text[i]) || (i > 0 && IsDigit(text[i - 1]))) continue;
    size_t at = i;
    int parts = 0;
    for (;;) {
      size_t start = at;
      while (at < text.size() && IsDigit(text[at])) ++at;
      if (at == start) break;
      if (++parts == 3) return std::string(text.substr(i, at - i));
      // Fewer than three numbers ends this attempt and the outer loop moves on. In "1.2 then
      // 3.4.5" the starts at 1 and at 2 both fail here, and the start at 3 succeeds.
      if (at >= text.size() || text[at] != '.') break;
      ++at;
    }
  }
  return "";
}

// Compares numbers rather than text: 0.99.0 is below 0.145.0, although "99" sorts after "145".
// Missing parts count as 0, so "1" is read as 1.0.0, and a fourth part is ignored.
int CompareSemver(std::string_view a, std::string_view b) {
  auto parts = [](std::string_view v) {
    std::vector<long long> out(3, 0);
    std::vector<std::string> split = Split(v, ".");
    for (size_t i = 0; i < 3 && i < split.size(); ++i) {
      const std::string& p = split[i];
      // At most 17 digits always fit a long long, so std::stoll cannot throw out of range. A
      // longer part counts as 0, as does one with a character that is not a digit.
      bool digits = !p.empty() && p.size() < 18;
      for (char c : p) digits = digits && IsDigit(c);
      out[i] = digits ? std::stoll(p) : 0;
    }
    return out;
  };
  auto x = parts(a);
  auto y = parts(b);
  for (size_t i = 0; i < 3; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

Status CodexVersionAt(const ContextPtr& ctx, const std::string& program, const std::vector<std::string>& env) {
  struct stat st;
  // Checked before spawning, so that a failing stat is reported as ErrNotFound whatever its errno
  // was.
  if (::stat(program.c_str(), &st) != 0) {
    return std::unexpected(Wrapf(process::ErrNotFound(), "check codex version"));
  }
  process::SpawnOptions options;
  options.argv = {program, "--version"};
  options.env = env;
  options.new_process_group = true;
  auto [probe_ctx, cancel] = WithTimeout(ctx, kCodexVersionTimeout);
  auto ran = process::RunCapture(probe_ctx, std::move(options));
  cancel();
  if (!ran) return std::unexpected(Wrapf(ran.error(), "check codex version"));
  if (!ran->status.Success()) return std::unexpected(Errorf("check codex version: {}", ran->status.String()));
  std::string raw(TrimSpace(ran->stdout_text));
  std::string version = ParseCodexVersion(raw);
  // Output without a version lands in the same error as an old version, with the version field
  // left empty. Callers therefore treat both as a reason to upgrade.
  if (version.empty() || CompareSemver(version, kCodexMinVersion) < 0) {
    return std::unexpected(NewCodexVersionError(program, std::move(raw), std::move(version)));
  }
  return {};
}

// Earlier candidates win: the configured command, then the copy npm installs in the runtime
// directory, then whatever PATH offers. A fresh install is therefore preferred to an old Codex on
// PATH.
Result<std::string> Codex::ResolveCommand(const ContextPtr& ctx) const {
  std::vector<std::string> candidates;
  if (!configured_command_.empty()) candidates.push_back(configured_command_);
  if (!config_.runtime_dir.empty()) {
    candidates.push_back(path::Join({config_.runtime_dir, "node_modules", ".bin", "codex"}));
  }
  candidates.emplace_back("codex");
  const std::string path_env = Getenv("PATH");
  const std::vector<std::string> env = CodexProcessEnv(processenv::Sanitized(), "", "");
  std::set<std::string> seen;
  std::optional<Error> too_old;
  for (const std::string& c : candidates) {
    auto found = process::LookPath(c, path_env);
    if (!found) continue;
    std::string resolved = *found;
    // Symlinks are resolved so that two candidates leading to the same file are probed once. If
    // realpath fails, the path as found is used instead.
    if (char real[PATH_MAX]; ::realpath(found->c_str(), real) != nullptr) resolved = real;
    if (!seen.insert(resolved).second) continue;
    // With the check off, the first candidate found is returned without being run, even if it is
    // old or does not start.
    if (config_.skip_version_check) return resolved;
    auto checked = CodexVersionAt(ctx, resolved, env);
    if (checked) return resolved;
    if (checked.error().As<CodexVersionError>() != nullptr) {
      // Keeps the first too-old error, which belongs to the candidate of highest priority. If the
      // runtime copy reports 0.144.9 and the one on PATH reports no version, the caller hears
      // about 0.144.9.
      if (!too_old) too_old = checked.error();
      continue;
    }
    // Once the context is over, further probes would fail for that reason too, and the loop would
    // end in a misleading "find codex" error.
    if (ctx->IsDone()) return std::unexpected(checked.error());
    log::Warn("codex candidate skipped", {{"path", resolved}, {"error", checked.error().Message()}});
  }
  // Too old outranks not found, so a caller can tell an upgrade from a first install by the
  // payload type.
  if (too_old) return std::unexpected(*too_old);
  return std::unexpected(Wrapf(process::ErrNotFound(), "find codex"));
}

void Codex::EmitInstall(const std::string& session_id, Json update) {
  Json params = {{"sessionId", session_id}, {"update", std::move(update)}};
  Emit(CodexEvent{session_id, "", "", "", "session/update", std::move(params), 0, NowUnixMilli(), false});
}

// The upgrade flag only selects the title; the steps are the same. Failures up to and including
// the lease return an error without any tool call update, because the call is first announced
// after the second look.
Result<std::string> Codex::InstallCodex(const ContextPtr& ctx, const std::string& session_id, bool upgrade) {
  const std::string& dir = config_.runtime_dir;
  if (TrimSpace(dir).empty()) return std::unexpected(Error("codex executor requires an Tulm runtime directory"));
  if (auto st = fileio::MkdirAll(dir, 0700); !st) {
    return std::unexpected(Wrapf(st.error(), "create codex runtime directory"));
  }
  const std::string package_json = path::Join({dir, "package.json"});
  struct stat st;
  if (::stat(package_json.c_str(), &st) != 0) {
    // Only a missing file is created. An existing package.json is left as it is, and any other
    // stat failure stops the install rather than risking an overwrite.
    if (errno != ENOENT) {
      return std::unexpected(Wrapf(fileio::PathError("stat", package_json, errno), "stat runtime package.json"));
    }
    if (auto written = fileio::WriteFile(package_json, kRuntimePackageJSON, 0644); !written) {
      return std::unexpected(Wrapf(written.error(), "write runtime package.json"));
    }
  }
  auto [install_ctx, cancel] = WithTimeout(ctx, kCodexInstallTimeout);
  // Cancels the context on every return path. Being declared before the lease, it is destroyed
  // after it, so the lease is released while the context is still live.
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_at_end{cancel};

  // One install at a time in the runtime directory, across executors and
  // processes; whoever waited looks again before installing.
  auto lease = lock::Acquire(install_ctx, path::Join({dir, "codex-install.lock"}), {}, {}, {}, "");
  if (!lease) return std::unexpected(Wrapf(lease.error(), "codex install lease"));
  // Holds a raw pointer into the lease result above. Locals are destroyed in reverse order, so
  // this guard must stay below that result to release it while it still exists.
  struct Release {
    lock::Lease* lease;
    ~Release() { (void)lock::Release(lease); }
  } release{lease->get()};
  // A Codex found here ends the call without any update. Any error, including too old, simply
  // leads on to the install.
  if (auto again = ResolveCommand(install_ctx)) return *again;

  const std::string title = upgrade ? "初始化环境，升级Codex..." : "初始化环境，安装Codex...";
  EmitInstall(session_id, Json{{"sessionUpdate", "tool_call_update"},
                               {"toolCallId", kCodexInstallToolCallId},
                               {"title", title},
                               {"kind", "execute"},
                               {"status", "in_progress"},
                               {"rawInput", {{"command", InstallCommandText(dir)}}}});
  // The update carries the inner error, while the returned one gains a prefix such as "npm install
  // codex".
  auto failed = [&](const Error& err) {
    EmitInstall(session_id, Json{{"sessionUpdate", "tool_call_update"},
                                 {"toolCallId", kCodexInstallToolCallId},
                                 {"title", title},
                                 {"kind", "execute"},
                                 {"status", "failed"},
                                 {"rawOutput", {{"error", err.Message()}}}});
  };
  auto npm = ResolveManagedNpm();
  if (!npm) {
    failed(npm.error());
    return std::unexpected(Wrapf(npm.error(), "resolve npm"));
  }
  auto installed = RunNpmInstall(install_ctx, session_id, *npm);
  if (!installed) {
    failed(installed.error());
    return std::unexpected(Wrapf(installed.error(), "npm install codex"));
  }
  EmitInstall(session_id, Json{{"sessionUpdate", "tool_call_update"},
                               {"toolCallId", kCodexInstallToolCallId},
                               {"title", title},
                               {"kind", "execute"},
                               {"status", "completed"},
                               {"rawOutput", {{"codexBin", *installed}}}});
  return *installed;
}

Result<std::string> Codex::ResolveManagedNpm() {
  // An npm on PATH is taken as it is; the managed Node.js is only ensured when there is none.
  if (auto found = process::LookPath("npm", Getenv("PATH"))) return *found;
  auto node = noderuntime::EnsureManagedNode();
  if (!node) return std::unexpected(Wrapf(node.error(), "ensure managed node for npm"));
  std::string npm = noderuntime::ManagedNodeToolExecutable(*node, "npm");
  struct stat st;
  if (::stat(npm.c_str(), &st) != 0) {
    return std::unexpected(Wrapf(fileio::PathError("stat", npm, errno), "npm not found in managed Node.js at {}", npm));
  }
  return npm;
}

Result<std::string> Codex::RunNpmInstall(const ContextPtr& ctx, const std::string& session_id,
                                         const std::string& npm) {
  const std::string& dir = config_.runtime_dir;
  process::SpawnOptions options;
  options.argv = {npm, "install", "--prefix", dir, "--no-audit", "--no-fund", std::string(kCodexPackage)};
  options.dir = dir;
  options.env = CodexProcessEnv(processenv::Sanitized(), "", "");
  options.stdin_mode = process::Stdio::kNull;
  options.stdout_mode = process::Stdio::kPipe;
  options.stderr_mode = process::Stdio::kPipe;
  options.new_process_group = true;
  auto child = process::Spawn(options);
  if (!child) return std::unexpected(child.error());

  // Each line goes to the tool call as it comes, and to our own log on
  // standard error; never to standard output, which carries serve's
  // ready line.
  auto line_out = [&](std::string_view stream, std::string line) {
    log::Info("codex install output", {{"stream", stream}, {"line", line}});
    line += '\n';
    EmitInstall(session_id, Json{{"sessionUpdate", "tool_call_content_chunk"},
                                 {"toolCallId", kCodexInstallToolCallId},
                                 {"content", {{"type", "content"}, {"content", {{"type", "text"}, {"text", line}}}}}});
  };
  // Each stream assembles its own line, so pieces of stdout and stderr read in turn never mix
  // within one line. An fd of -1 means the stream has ended.
  struct Stream {
    int fd;
    std::string_view name;
    std::string line;
    bool cut = false;
  } streams[2] = {{child->stdout_fd(), "stdout", {}}, {child->stderr_fd(), "stderr", {}}};
  char buf[16384];
  bool killed = false;
  for (;;) {
    pollfd fds[2];
    nfds_t n = 0;
    Stream* order[2];
    for (Stream& s : streams) {
      if (s.fd < 0) continue;
      fds[n] = {s.fd, POLLIN, 0};
      // Maps a poll slot back to its stream. Once stdout has ended, slot 0 belongs to stderr, so
      // the slot number alone does not identify the stream.
      order[n++] = &s;
    }
    if (n == 0) break;
    // After the kill the loop keeps reading until both pipes end, so output already written is
    // still reported.
    if (ctx->IsDone() && !killed) {
      (void)child->SignalGroup(SIGKILL);
      killed = true;
    }
    // The 100 ms limit makes the loop look at the context again even while npm prints nothing.
    int rc = ::poll(fds, n, 100);
    if (rc < 0 && errno == EINTR) continue;
    if (rc < 0) break;
    for (nfds_t i = 0; i < n; ++i) {
      // Any event leads to a read, since poll also reports a hang-up that was not asked for, and
      // the read then returns the remaining data or the end.
      if (fds[i].revents == 0) continue;
      Stream& s = *order[i];
      ssize_t got = ::read(s.fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // A last line without a newline is still reported, and line_out adds the newline.
        if (!s.line.empty()) line_out(s.name, std::move(s.line));
        s.fd = -1;
        continue;
      }
      for (std::string_view chunk(buf, static_cast<size_t>(got)); !chunk.empty();) {
        size_t nl = chunk.find('\n');
        std::string_view segment = chunk.substr(0, nl);
        if (!s.cut) {
          // The line never grows past kNpmLineMax, so this subtraction cannot wrap. With 65,530
          // bytes held, 6 more fit; the rest is dropped up to the next newline, where cut is
          // reset.
          size_t room = kNpmLineMax - s.line.size();
          s.line.append(segment.substr(0, room));
          s.cut = segment.size() > room;
        }
        if (nl == std::string_view::npos) break;
        if (!s.line.empty() && s.line.back() == '\r') s.line.pop_back();
        line_out(s.name, std::move(s.line));
        // The string was moved from, which leaves its content unspecified, so it is cleared before
        // the next line is appended.
        s.line.clear();
        s.cut = false;
        chunk.remove_prefix(nl + 1);
      }
    }
  }
  // The loop can also end between two looks at the context, through closed pipes or a poll
  // failure. Without this kill, Wait could then sit on an npm that was already told to stop.
  if (ctx->IsDone() && !killed) (void)child->SignalGroup(SIGKILL);
  auto status = child->Wait();
  if (!status) return std::unexpected(Wrapf(status.error(), "npm install exit"));
  if (!status->Success()) {
    // Wraps the context's error so that the caller sees why npm was ended, and not just the signal
    // that ended it.
    if (ctx->IsDone()) return std::unexpected(Wrapf(*ctx->Err(), "npm install exit: {}", status->String()));
    return std::unexpected(Errorf("npm install exit: {}", status->String()));
  }
  std::string bin = path::Join({dir, "node_modules", ".bin", "codex"});
  struct stat st;
  // Exit status 0 alone is not taken as proof; the executable must be there as well.
  if (::stat(bin.c_str(), &st) != 0) {
    return std::unexpected(
        Wrapf(fileio::PathError("stat", bin, errno), "codex not found after npm install at {}", bin));
  }
  return bin;
}

}  // namespace tulm::executor::codex
