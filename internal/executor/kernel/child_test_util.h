// The kernel executor against tests/e2e/fakes/fake_kernel.py as a real
// child: a temporary runtime directory, the fake's script and log, requests
// and a log capture.
#ifndef TULM_INTERNAL_EXECUTOR_KERNEL_CHILD_TEST_UTIL_H_
#define TULM_INTERNAL_EXECUTOR_KERNEL_CHILD_TEST_UTIL_H_

#include <signal.h>

#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/testutil/env.h"
#include "base/testutil/files.h"
#include "internal/executor/kernel/kernel.h"
#include "internal/executor/kernel/registration.h"

#ifndef TULM_FAKE_KERNEL
#error "TULM_FAKE_KERNEL names tests/e2e/fakes/fake_kernel.py"
#endif

namespace tulm::executor::kernel {

// Unusual enough to be searched for in captured logs. It serves both as the token in requests and
// as the host's environment variable.
inline constexpr char kToken[] = "secret-token-4711";

// Success gives "", so tests can compare with "" and a failure prints its message.
inline std::string ErrorText(const Status& st) { return st ? "" : st.error().Message(); }

// The order of the members matters: the paths come from dir, the environment from the paths, and
// the kernel is made last, in the constructor body, when the environment its child depends on is
// in place.
struct ChildFixture {
  testutil::TempDir dir{"kernelchild"};
  std::string log_path = dir.path("kernel.log");
  std::string script_path = dir.path("script.json");
  std::string runtime_dir = dir.path("config/runtime/tulm-kernel");
  // The token and the API key are planted so that a test can show they do not reach the kernel.
  testutil::ScopedEnv env{{"FAKE_KERNEL_LOG", log_path.c_str()},
                          {"FAKE_KERNEL_SCRIPT", script_path.c_str()},
                          {"TULM_LOCAL_API_TOKEN", kToken},
                          {"OPENAI_API_KEY", "sk-host"},
                          {"TULM_KERNEL_INIT_TIMEOUT", nullptr}};
  std::shared_ptr<TulmKernel> kernel;

  explicit ChildFixture(std::string command = TULM_FAKE_KERNEL,
                        TulmKernelEventFunc on_event = nullptr, ApproveFunc approve = nullptr) {
    // As tulmpro's main does: a write to a kernel that died fails, it does
    // not end the process.
    ::signal(SIGPIPE, SIG_IGN);
    // Written before anything can start, so even a kernel without steps finds a script.
    Script(Json::object());
    kernel = NewTulmKernel(std::move(command), {}, runtime_dir, std::move(on_event),
                           std::move(approve));
  }
  // Ends the kernel while the directory and the environment still exist.
  ~ChildFixture() { kernel.reset(); }

  // The temporary stream closes with the statement, so the file is complete on return. Each call
  // replaces the earlier script.
  void Script(const Json& script) { std::ofstream(script_path) << json::Encode(script); }
  // Other top-level keys, such as the protocol, come in through extra; a "default" in it is
  // overwritten.
  void Steps(const Json& steps, const Json& extra = Json::object()) {
    Json script = extra;
    script["default"] = steps;
    Script(script);
  }

  std::vector<Json> Log() const {
    std::vector<Json> records;
    std::ifstream in(log_path);
    std::string line;
    while (std::getline(in, line)) {
      // The kernel may be writing while this reads. A half-written last line does not parse, is
      // left out, and appears in a later call.
      if (auto r = json::Parse(line)) records.push_back(*r);
    }
    return records;
  }
  std::vector<Json> Records(const std::string& kind) const {
    std::vector<Json> out;
    for (const Json& r : Log()) {
      if (r["kind"] == kind) out.push_back(r);
    }
    return out;
  }
  // The lines the kernel(s) read, in order (of one process when pid is set).
  std::vector<std::string> In(int pid = 0) const {
    std::vector<std::string> out;
    for (const Json& r : Records("in")) {
      if (pid == 0 || r["pid"] == pid) out.push_back(r["line"]);
    }
    return out;
  }
  std::vector<std::string> InMethod(const std::string& method, int pid = 0) const {
    std::vector<std::string> out;
    for (const std::string& line : In(pid)) {
      auto m = json::Parse(line);
      if (m && m->is_object() && m->value("method", "") == method) out.push_back(line);
    }
    return out;
  }
  // One entry per start, in order, ended kernels included: [1] is the replacement for [0].
  std::vector<int> Pids() const {
    std::vector<int> out;
    for (const Json& r : Records("start")) out.push_back(r["pid"]);
    return out;
  }

  NewSessionRequest Open(const std::string& session_id) const {
    NewSessionRequest r;
    r.session_id = session_id;
    r.cwd = dir.path();
    r.provider = "p1";
    r.model = "m1";
    r.gateway_url = "http://127.0.0.1:4321/v1";
    r.local_api_token = kToken;
    r.mcp_url = "http://127.0.0.1:4321/mcp";
    return r;
  }
  // Repeats the provider, model, gateway and token of Open, since the wire test expects one
  // provider block in both requests.
  PromptRequest Request(const std::string& session_id, const std::string& text = "hello") const {
    PromptRequest r;
    r.session_id = session_id;
    r.cwd = dir.path();
    r.prompt = {acp::Text(text)};
    r.provider = "p1";
    r.model = "m1";
    r.gateway_url = "http://127.0.0.1:4321/v1";
    r.local_api_token = kToken;
    r.mcp_url = "http://127.0.0.1:4321/mcp";
    return r;
  }
  // Gives back both parts because a failed turn still carries a stop reason, such as "refusal".
  std::pair<Status, PromptResult> RunPrompt(const std::string& session_id,
                                            const ContextPtr& ctx = Context::Background()) {
    PromptResult result;
    Status st = kernel->Prompt(ctx, Request(session_id), &result);
    return {st, result};
  }
  std::future<std::pair<Status, PromptResult>> PromptAsync(const std::string& session_id,
                                                           ContextPtr ctx = Context::Background()) {
    // The task uses this fixture. The future's destructor waits for it, so a future declared after
    // the fixture is finished first, even when an ASSERT leaves the test early.
    return std::async(std::launch::async, [this, session_id, ctx] { return RunPrompt(session_id, ctx); });
  }
};

// Captures the process log at debug level for the span of a test.
struct LogCapture {
  // Lines arrive from the executor's threads while the test reads the text.
  std::mutex mu;
  std::string text;
  LogCapture() {
    log::Default().SetLevel(log::kDebug);
    log::Default().SetSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      text.append(line);
    });
  }
  ~LogCapture() {
    // The sink points into this object and must go before the members do. Tests declare the
    // capture ahead of the fixture, so it also outlives the kernel.
    log::Default().SetSink(nullptr);
    log::Default().SetLevel(log::kInfo);
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
};

}  // namespace tulm::executor::kernel

#endif  // TULM_INTERNAL_EXECUTOR_KERNEL_CHILD_TEST_UTIL_H_
