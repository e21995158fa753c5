/*
 * Exercises the registry through fake kinds whose constructions can be held, made to fail and
 * counted. A fixture fills its own kind table and builds a registry from it; GetRuntime then
 * reaches the fakes through the constructors they handed out, and the tests read counters,
 * messages and states afterwards. Threads are steered by gates and flags rather than sleeps, so a
 * construction has to be held before the first call that triggers it. Separate tests cover the
 * registration mistakes that end the process, the program-wide table, and which fields of session
 * requests reach JSON.
 */
#include "internal/executor/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "base/testutil/eventually.h"

namespace tulm::executor {
namespace {

using namespace std::chrono_literals;

class FakeExecutor : public Executor {
 public:
  explicit FakeExecutor(std::string kind, std::string close_error = {})
      : kind_(std::move(kind)), close_error_(std::move(close_error)) {}

  Status NewSession(const ContextPtr&, const NewSessionRequest&) override { return {}; }
  Status ResumeSession(const ContextPtr&, const ResumeSessionRequest&) override { return {}; }
  Status Prompt(const ContextPtr&, const PromptRequest&, PromptResult*) override { return {}; }
  Status Cancel(const ContextPtr&, const std::string&) override { return {}; }
  Status CloseSession(const ContextPtr&, const std::string&) override { return {}; }
  // Counts the call before running the hook, so a close still waiting in the hook is already
  // visible in the counter. The error comes last, which lets a failing instance take part in the
  // hook as well.
  Status Close() override {
    ++closes;
    if (on_close) on_close();
    if (!close_error_.empty()) return std::unexpected(Error(close_error_));
    return {};
  }
  std::function<void()> on_close;

  const std::string& kind() const { return kind_; }
  std::atomic<int> closes{0};

 private:
  std::string kind_;
  std::string close_error_;
};

// A kind whose constructor can be held until the test lets it finish.
class FakeKind {
 public:
  explicit FakeKind(std::string name) : name_(std::move(name)) {}

  // The returned function keeps a pointer to this object, so the FakeKind must outlive every table
  // and registry holding it. The count and the entered flag are set ahead of the gate, which lets
  // a test see that a construction is under way while it is still held.
  Constructor constructor() {
    return [this](const Options& options) -> Result<std::shared_ptr<Executor>> {
      seen_config_dir = options.config_dir;
      ++constructions;
      entered.store(true);
      if (held_) gate_.wait();
      // The exchange clears the flag as it reads it, so one setting fails one construction and the
      // next goes through.
      if (fail_next.exchange(false)) return std::unexpected(Error("boom"));
      auto instance = std::make_shared<FakeExecutor>(name_, close_error);
      last = instance;
      return instance;
    };
  }

  // Call this before any construction can start: held_ is a plain bool that the constructing
  // thread reads without a lock.
  void Hold() { held_ = true; }
  // Opens the gate for good. Call it at most once per object, since setting a promise a second
  // time throws.
  void Release() { release_.set_value(); }

  std::atomic<int> constructions{0};
  std::atomic<bool> entered{false};
  std::atomic<bool> fail_next{false};
  // Copied into each instance at construction, so it must be set before the GetRuntime call that
  // creates the instance.
  std::string close_error;
  std::string seen_config_dir;
  std::shared_ptr<FakeExecutor> last;

 private:
  std::string name_;
  bool held_ = false;
  std::promise<void> release_;
  // Has to stay declared after release_, from which it is initialised.
  std::shared_future<void> gate_ = release_.get_future().share();
};

// Member order matters: the registry is destroyed first, then the table, and last the fake kinds
// that the registered constructors point to.
struct RegistryFixture {
  FakeKind tulm{"tulm"};
  FakeKind codex{"codex"};
  KindTable kinds;
  std::unique_ptr<Registry> registry;

  RegistryFixture() {
    kinds.Register("tulm", "通用任务执行 agent", true, tulm.constructor());
    kinds.Register("codex", "Code project development agent", false, codex.constructor());
  }
  Registry& Build() {
    Options options;
    options.config_dir = "/cfg";
    auto built = NewRegistry(kinds, options);
    EXPECT_TRUE(built.has_value());
    registry = std::move(*built);
    return *registry;
  }
};

TEST(RegistryTest, ConcurrentCallersShareOneConstruction) {
  RegistryFixture f;
  f.tulm.Hold();
  Registry& registry = f.Build();

  std::vector<std::future<Result<std::shared_ptr<Executor>>>> callers;
  for (int i = 0; i < 10; ++i) {
    callers.push_back(
        std::async(std::launch::async, [&] { return registry.GetRuntime(" Agent1 ", "TULM"); }));
  }
  ASSERT_TRUE(testutil::Eventually([&] { return f.tulm.entered.load(); }));
  // Nothing waits for this call before the release, so it may arrive during the held construction
  // or after it. Both orders must end in the same refusal, with codex never constructed.
  auto other_kind =
      std::async(std::launch::async, [&] { return registry.GetRuntime("agent1", "codex"); });
  f.tulm.Release();

  std::shared_ptr<Executor> first;
  for (auto& caller : callers) {
    ASSERT_EQ(caller.wait_for(5s), std::future_status::ready);
    auto got = caller.get();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    if (!first) first = *got;
    EXPECT_EQ(*got, first);
  }
  ASSERT_EQ(other_kind.wait_for(5s), std::future_status::ready);
  auto mismatch = other_kind.get();
  ASSERT_FALSE(mismatch.has_value());
  EXPECT_EQ(mismatch.error().Message(), R"(agent "agent1" runtime already uses executor "tulm")");
  EXPECT_EQ(f.tulm.constructions.load(), 1);
  EXPECT_EQ(f.codex.constructions.load(), 0);
  EXPECT_EQ(f.tulm.seen_config_dir, "/cfg");
  EXPECT_EQ(registry.StateOf("AGENT1"), RuntimeState::kReady);

  // The normalised forms find the same instance; another kind is refused.
  auto again = registry.GetRuntime("agent1", "tulm");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, first);
  EXPECT_EQ(registry.GetRuntime("agent1", "codex").error().Message(),
            R"(agent "agent1" runtime already uses executor "tulm")");
}

TEST(RegistryTest, RequestErrors) {
  RegistryFixture f;
  Registry& registry = f.Build();
  EXPECT_EQ(registry.GetRuntime("a", " ").error().Message(), "agent id and executor are required");
  EXPECT_EQ(registry.GetRuntime("", "tulm").error().Message(),
            "agent id and executor are required");
  // An unknown kind is refused with the start prefix and, unlike a constructor that fails, leaves
  // no runtime entry behind.
  EXPECT_EQ(registry.GetRuntime("a", "nope").error().Message(),
            R"(start agent runtime a: executor "nope" is not registered)");
  EXPECT_FALSE(registry.StateOf("a").has_value());
}

TEST(RegistryTest, FailedConstructionIsRetried) {
  RegistryFixture f;
  Registry& registry = f.Build();
  f.tulm.fail_next = true;
  auto failed = registry.GetRuntime("a", "tulm");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "start agent runtime a: boom");
  EXPECT_EQ(registry.StateOf("a"), RuntimeState::kFailed);

  auto retried = registry.GetRuntime("a", "tulm");
  ASSERT_TRUE(retried.has_value());
  // Two, because the fake counts a construction before it decides to fail.
  EXPECT_EQ(f.tulm.constructions.load(), 2);
  EXPECT_EQ(registry.StateOf("a"), RuntimeState::kReady);
}

TEST(RegistryTest, CloseDuringConstructionClosesTheLateInstance) {
  RegistryFixture f;
  f.tulm.Hold();
  Registry& registry = f.Build();
  auto caller = std::async(std::launch::async, [&] { return registry.GetRuntime("a", "tulm"); });
  // Close must come after the construction has begun; a call arriving at a closed registry gets
  // the plain message checked at the end, without the start prefix.
  ASSERT_TRUE(testutil::Eventually([&] { return f.tulm.entered.load(); }));

  // Returns while the constructor is still held, so Close does not wait for constructions in
  // progress. The instance that appears later is closed once and its caller gets an error instead
  // of it.
  EXPECT_TRUE(registry.Close().has_value());
  f.tulm.Release();
  ASSERT_EQ(caller.wait_for(5s), std::future_status::ready);
  auto got = caller.get();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "start agent runtime a: executor registry is closed");
  ASSERT_NE(f.tulm.last, nullptr);
  EXPECT_EQ(f.tulm.last->closes.load(), 1);
  EXPECT_EQ(registry.StateOf("a"), RuntimeState::kStopped);
  EXPECT_EQ(registry.GetRuntime("a", "tulm").error().Message(), "executor registry is closed");
}

TEST(RegistryTest, CloseJoinsInstanceErrorsOnce) {
  RegistryFixture f;
  f.tulm.close_error = "tulm close failed";
  f.codex.close_error = "codex close failed";
  Registry& registry = f.Build();
  ASSERT_TRUE(registry.GetRuntime("x", "tulm").has_value());
  auto tulm_instance = f.tulm.last;
  ASSERT_TRUE(registry.GetRuntime("y", "codex").has_value());
  auto codex_instance = f.codex.last;

  // The instances close side by side (each may give its child a grace
  // period): each close waits here until the other has begun.
  std::mutex mu;
  std::condition_variable cv;
  int begun = 0;
  std::atomic<int> met{0};
  // Closing one after the other would leave met at 1: the first wait times out with begun at 1,
  // and only the second finds begun at 2. Closing in parallel gives 2.
  auto meet = [&] {
    std::unique_lock lock(mu);
    ++begun;
    cv.notify_all();
    if (cv.wait_for(lock, 5s, [&] { return begun == 2; })) ++met;
  };
  tulm_instance->on_close = meet;
  codex_instance->on_close = meet;
  auto closed = registry.Close();
  EXPECT_EQ(met.load(), 2);
  ASSERT_FALSE(closed.has_value());
  // Errors come in agent order.
  EXPECT_EQ(closed.error().Message(), "tulm close failed\ncodex close failed");
  EXPECT_EQ(registry.StateOf("x"), RuntimeState::kStopped);
  EXPECT_EQ(registry.StateOf("y"), RuntimeState::kStopped);

  // The second Close succeeds although both instances failed: their errors are reported once and
  // neither is closed again.
  EXPECT_TRUE(registry.Close().has_value());
  EXPECT_EQ(tulm_instance->closes.load(), 1);
  EXPECT_EQ(codex_instance->closes.load(), 1);
}

TEST(RegistryTest, DefaultKindRule) {
  FakeKind kind("k");
  {
    KindTable kinds;
    kinds.Register("tulm", "", true, kind.constructor());
    kinds.Register("codex", "", false, kind.constructor());
    EXPECT_TRUE(NewRegistry(kinds, {}).has_value());
    // Registered last yet named first in the message, because the conflicting defaults are listed
    // by name and not by order of registration.
    kinds.Register("aaa", "", true, kind.constructor());
    EXPECT_EQ(NewRegistry(kinds, {}).error().Message(),
              "multiple default executors configured: aaa and tulm");
  }
  {
    KindTable kinds;
    kinds.Register("codex", "", false, kind.constructor());
    EXPECT_EQ(NewRegistry(kinds, {}).error().Message(), "no default executor is registered");
  }
  {
    // Kinds registered after the registry was built never reach it.
    KindTable kinds;
    kinds.Register("tulm", "", true, kind.constructor());
    auto registry = NewRegistry(kinds, {});
    ASSERT_TRUE(registry.has_value());
    kinds.Register("late", "", false, kind.constructor());
    EXPECT_EQ((*registry)->GetRuntime("a", "late").error().Message(),
              R"(start agent runtime a: executor "late" is not registered)");
  }
}

TEST(RegistryDeathTest, RegistrationMistakesStopTheProgram) {
  // In this style each death check runs the test binary anew, and the child repeats this test from
  // its start up to the statement under check.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeKind kind("k");
  KindTable kinds;
  kinds.Register("tulm", "", true, kind.constructor());
  EXPECT_DEATH(kinds.Register("  ", "", false, kind.constructor()),
               "executor registration requires name and constructor");
  EXPECT_DEATH(kinds.Register("x", "", false, nullptr),
               "executor registration requires name and constructor");
  EXPECT_DEATH(kinds.Register(" TULM ", "", false, kind.constructor()),
               "executor already registered: tulm");
}

// The program's table outlives this test, so registering tulm there again in the same process
// would stop it.
TEST(RegistryTest, ProgramTableStoresNormalisedNames) {
  FakeKind kind("k");
  Register(" Tulm ", "通用任务执行 agent", true, kind.constructor());
  auto snapshot = Kinds().Snapshot();
  ASSERT_TRUE(snapshot.contains("tulm"));
  EXPECT_EQ(snapshot.at("tulm").name, "tulm");
  EXPECT_EQ(snapshot.at("tulm").description, "通用任务执行 agent");
  EXPECT_TRUE(NewRegistry(Options{}).has_value());
}

// The session id, token and gateway address stay out of the written text. Reading works the same
// way: the incoming sessionId "other" does not replace "kept", and the history already in the
// record survives.
TEST(ExecutorRecordsTest, OnlyTheAcpPartReachesJson) {
  NewSessionRequest request;
  request.cwd = "/w";
  request.session_id = "s";
  request.local_api_token = "secret-token";
  request.gateway_url = "http://127.0.0.1:1/v1";
  Result<std::string> text = acp::Marshal(request);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"cwd":"/w"})");

  ResumeSessionRequest resume;
  resume.session_id = "kept";
  resume.history.emplace_back().id = "e";
  ASSERT_TRUE(
      acp::Unmarshal(R"({"cwd":"/x","mcpServers":[],"sessionId":"other"})", resume).has_value());
  EXPECT_EQ(resume.cwd, "/x");
  EXPECT_EQ(resume.session_id, "kept");
  EXPECT_EQ(resume.history.size(), 1u);
  EXPECT_EQ(*acp::Marshal(resume), R"({"cwd":"/x","mcpServers":[]})");
}

}  // namespace
}  // namespace tulm::executor
