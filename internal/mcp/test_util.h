// Test doubles of the MCP module's tests: a tool provider with tools that
// echo, fail in each way and block until cancelled, and a reader that
// collects what a transport receives so that tests can wait for it.
#ifndef TULM_INTERNAL_MCP_TEST_UTIL_H_
#define TULM_INTERNAL_MCP_TEST_UTIL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "internal/mcp/mcp.h"

namespace tulm::mcp::testing {

// For literals in tests: text that does not parse makes value() throw.
inline Json ParseJson(std::string_view text) { return json::Parse(text).value(); }

inline ClientOptions TestClient() { return ClientOptions{Implementation{"tulm-test", "", "1"}}; }

inline ServerOptions HubOptions() {
  return ServerOptions{Implementation{"tulm", "Tulm Task Runtime", "1"}, ParseJson(R"({"tools":{"listChanged":true}})")};
}

// Tools: "echo" (its arguments, _meta and X-Test header back as structured
// content), "block" (waits for its context to end), "fail" (a plain error),
// "rpcfail" (a JSON-RPC error), "throw", "toolerror" (an error result),
// "typed" (structured content that meets its output schema).
class FakeTools : public ToolProvider {
 public:
  std::vector<Tool> ListTools() override {
    std::vector<Tool> out;
    for (const char* name : {"echo", "block", "fail", "rpcfail", "throw", "toolerror", "typed"}) {
      Tool t;
      t.name = name;
      t.description = std::string("the ") + name + " tool";
      t.input_schema = ParseJson(R"({"type":"object"})");
      out.push_back(std::move(t));
    }
    // Relies on the order of the names above: "echo" is first and gets the annotation, "typed" is
    // last and gets the output schema. A new tool belongs between them.
    out[0].extra["annotations"] = ParseJson(R"({"readOnlyHint":true})");
    out.back().output_schema =
        ParseJson(R"({"type":"object","properties":{"n":{"type":"integer"}},"required":["n"],"additionalProperties":false})");
    return out;
  }

  // Records each request before looking at its name, so LastRequest also shows calls of unknown
  // tools. Calls may overlap on several threads, hence the lock.
  Result<CallToolResult> CallTool(const ContextPtr& ctx, const CallToolRequest& req) override {
    {
      std::lock_guard lock(mu);
      requests.push_back(req);
    }
    if (req.name == "echo") {
      CallToolResult r;
      // Arguments {"text":"hi"} without _meta or headers give the content "hi" and the structured
      // content {"arguments":{"text":"hi"},"meta":null,"header":null}. A text that is not a string
      // makes get throw.
      Json args = req.arguments.value_or(Json::object());
      r.content.push_back(Content::Text(args.contains("text") ? args["text"].get<std::string>() : ""));
      Json s = {{"arguments", args}, {"meta", req.meta.value_or(Json(nullptr))}};
      s["header"] = req.headers ? Json(req.headers->Get("X-Test")) : Json(nullptr);
      r.structured_content = std::move(s);
      return r;
    }
    if (req.name == "block") {
      started.fetch_add(1);
      cv.notify_all();
      // Waits without holding mu, so other calls can run meanwhile. The limit lets a test whose
      // cancellation never arrives fail instead of hang, and it is longer than the ten seconds of
      // WaitCancelled.
      bool ended = ctx->WaitFor(std::chrono::seconds(20));
      std::lock_guard lock(mu);
      if (ended) ++cancelled;
      cv.notify_all();
      return std::unexpected(ended ? *ctx->Err() : Error("block was never cancelled"));
    }
    if (req.name == "fail") return std::unexpected(Error("the tool broke"));
    if (req.name == "rpcfail") return std::unexpected(NewRpcError(kInvalidParams, "bad arguments for rpcfail"));
    if (req.name == "throw") throw std::runtime_error("thrown");
    if (req.name == "typed") {
      CallToolResult r;
      // Must keep meeting the schema in ListTools: n is a required integer and no other property
      // is allowed.
      r.structured_content = Json{{"n", 1}};
      r.content.push_back(Content::Text(R"({"n":1})"));
      return r;
    }
    if (req.name == "toolerror") {
      CallToolResult r;
      // The call itself succeeds and the failure travels inside the result, unlike "fail" and
      // "rpcfail", which return an error in its place.
      r.is_error = true;
      r.content.push_back(Content::Text("it did not work"));
      return r;
    }
    return std::unexpected(NewRpcError(kInvalidParams, "unknown tool " + json::EncodeString(req.name)));
  }

  // Counts every "block" call since construction, so a second wait in one test needs the higher
  // total. False means the ten seconds ran out.
  bool WaitStarted(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return started.load() >= n; });
  }
  bool WaitCancelled(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return cancelled >= n; });
  }
  int Cancelled() {
    std::lock_guard lock(mu);
    return cancelled;
  }
  CallToolRequest LastRequest() {
    std::lock_guard lock(mu);
    // Needs at least one earlier call: back() on an empty vector is undefined. The copy stays
    // valid while further calls are recorded.
    return requests.back();
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<CallToolRequest> requests;
  std::atomic<int> started{0};
  int cancelled = 0;
};

// Collects every message a transport receives on a thread of its own.
class Inbox {
 public:
  explicit Inbox(Transport& t) : t_(t), thread_([this] { Run(); }) {}
  // Join returns only when Receive has reported an end or an error, so the transport has to be
  // closed first, and it must outlive the inbox.
  ~Inbox() { Join(); }

  // Waits for the first message that matches; nullopt on time-out.
  std::optional<Json> WaitFor(const std::function<bool(const Json&)>& match,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    std::optional<Json> found;
    // Each wake-up searches from the first message, so one that came before the call is found too,
    // and nothing is removed: the same match finds the same message again. match runs with mu_
    // held and must not call back into the inbox.
    cv_.wait_for(lock, limit, [&] {
      for (const Json& m : messages_) {
        if (match(m)) {
          found = m;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<Json> WaitForId(const Json& id, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    // Messages with a method are left out because a request of the server may use the same id. A
    // missing id reads as null.
    return WaitFor([&](const Json& m) { return m.is_object() && !m.contains("method") && m.value("id", Json()) == id; },
                   limit);
  }
  std::vector<Json> Messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  bool WaitEnded(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return ended_; });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    for (;;) {
      auto m = t_.Receive();
      // Locked only after Receive returns, so tests can look at the messages while the thread
      // waits for the next one.
      std::lock_guard lock(mu_);
      // An error and a regular end are treated alike; WaitEnded does not tell which it was.
      if (!m || !*m) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      messages_.push_back(std::move(**m));
      cv_.notify_all();
    }
  }

  Transport& t_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Json> messages_;
  bool ended_ = false;
  // Declared last, so the mutex, the condition and the list exist before Run starts using them.
  std::thread thread_;
};

}  // namespace tulm::mcp::testing

#endif  // TULM_INTERNAL_MCP_TEST_UTIL_H_
