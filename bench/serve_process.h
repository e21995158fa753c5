// `tulmpro serve` as a child of a benchmark: started in a scratch folder
// (home, configuration directory and work root), with the scripted fake
// kernel as its "tulm" executor or with whatever environment the bench
// gives it; its thread count and resident memory read from /proc.
// TULMPRO_BIN names another build to compare with.
#ifndef TULM_BENCH_SERVE_PROCESS_H_
#define TULM_BENCH_SERVE_PROCESS_H_

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/fileio.h"
#include "base/json.h"
#include "internal/httpserver/testing.h"

extern char** environ;

namespace tulm::benchserve {

inline constexpr char kToken[] = "bench-token";

struct Serve {
  pid_t pid = -1;
  std::string address;  // host:port of its local API
  int port = 0;
};

// The environment that makes the scripted fake kernel serve's "tulm"
// executor, playing `script`.
inline std::vector<std::string> FakeKernelEnv(const std::string& fake_kernel, const std::filesystem::path& script) {
  return {"TULM_KERNEL_COMMAND=" + fake_kernel, "FAKE_KERNEL_SCRIPT=" + script.string()};
}

// Starts serve on <dir>/home, config and work with the bench's token, a
// plain PATH and `env`, and reads its ready line. Its stderr is appended to
// <dir>/serve.stderr: a bench may start more than one serve in a folder.
inline Result<Serve> Start(const std::filesystem::path& dir, const std::vector<std::string>& env) {
  for (const char* sub : {"home", "config", "work"}) std::filesystem::create_directories(dir / sub);
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::unexpected(Error("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  std::string stderr_path = (dir / "serve.stderr").string();
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<std::string> env_text = {"HOME=" + (dir / "home").string(),
                                       "TULM_HOME=" + (dir / "config").string(),
                                       "TULM_WORKDIR=" + (dir / "work").string(),
                                       std::string("TULM_LOCAL_API_TOKEN=") + kToken,
                                       "PATH=/usr/bin:/bin"};
  env_text.insert(env_text.end(), env.begin(), env.end());
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const char* other = std::getenv("TULMPRO_BIN");
  std::string bin = other != nullptr && *other != '\0' ? other : TULMPRO_PATH;
  std::string serve_arg = "serve";
  char* argv[] = {bin.data(), serve_arg.data(), nullptr};
  Serve serve;
  int rc = ::posix_spawn(&serve.pid, bin.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    return std::unexpected(Error("spawn " + bin));
  }
  std::string line;
  char c;
  while ((line.empty() || line.back() != '\n') && ::read(pipe_fds[0], &c, 1) == 1) line += c;
  ::close(pipe_fds[0]);
  auto ready = json::Parse(line);
  if (!ready || !ready->contains("address")) return std::unexpected(Error("no ready line: " + line));
  serve.address = (*ready)["address"].get<std::string>();
  serve.port = std::atoi(serve.address.c_str() + serve.address.rfind(':') + 1);
  return serve;
}

// Serve with the fake kernel playing `script`, logging warnings only.
inline Result<Serve> Start(const std::filesystem::path& dir, const std::string& fake_kernel,
                           const std::filesystem::path& script) {
  std::vector<std::string> env = FakeKernelEnv(fake_kernel, script);
  env.push_back("TULM_LOG=warn");
  return Start(dir, env);
}

inline void Stop(const Serve& serve) {
  ::kill(serve.pid, SIGTERM);
  // A serve that does not stop within its shutdown limit is killed, so that
  // the bench never hangs on it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  int status;
  while (::waitpid(serve.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      std::fprintf(stderr, "serve did not stop on SIGTERM; killed\n");
      ::kill(serve.pid, SIGKILL);
      ::waitpid(serve.pid, &status, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// One request on a connection of its own; the reply's body when its status
// is below 300.
inline Result<std::string> Call(const Serve& serve, std::string_view method, std::string_view target,
                                std::string_view body = "") {
  auto r = http::testing::Do(serve.address, method, target,
                             {{"X-Tulm-Token", kToken}, {"Content-Type", "application/json"}}, body);
  if (!r) return std::unexpected(r.error());
  if (r->status >= 300) return std::unexpected(Error(std::to_string(r->status) + " " + r->body.substr(0, 200)));
  return std::move(r->body);
}

// Call with JSON both ways: `body` encoded (no body when null), the reply
// parsed.
inline Result<json::Json> CallJson(const Serve& serve, std::string_view method, std::string_view target,
                                   const json::Json& body = nullptr) {
  auto reply = Call(serve, method, target, body.is_null() ? "" : json::Encode(body));
  if (!reply) return std::unexpected(reply.error());
  return json::Parse(*reply);
}

// A field of /proc/<pid>/status ("Threads", "VmRSS" in kB); -1 when
// unreadable.
inline int64_t StatusField(pid_t pid, std::string_view field) {
  auto text = fileio::ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!text) return -1;
  std::string key = std::string(field) + ":";
  size_t at = text->find(key);
  if (at == std::string::npos) return -1;
  return std::atoll(text->c_str() + at + key.size());
}

// Runs `run` in a fresh folder <base>/<name>.XXXXXX: removed after a
// success, kept with serve's log for a look after a failure.
inline int InScratchDir(const std::filesystem::path& base, const std::string& name,
                        const std::function<int(const std::filesystem::path&)>& run) {
  std::string tmpl = (base / (name + ".XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  int rc = run(tmpl);
  if (rc == 0) {
    std::error_code ignored;
    std::filesystem::remove_all(tmpl, ignored);
  } else {
    std::fprintf(stderr, "kept %s (serve.stderr)\n", tmpl.c_str());
  }
  return rc;
}

}  // namespace tulm::benchserve

#endif  // TULM_BENCH_SERVE_PROCESS_H_
