/*
 * Runs a real Handler on a temporary directory and checks three things: what Close waits for and
 * reports, how a session's visible state is derived, and that the listing agrees with freshly
 * built views. Sessions are made and changed straight through the store, past the checks of the
 * HTTP routes. The periodic flush is set an hour apart, so what reaches the disk during a test
 * comes from the calls the test makes.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include "base/atomicfile.h"
#include "base/testutil/files.h"
#include "handler/handler.h"
#include "handler/session_view.h"
#include "internal/httpserver/testing.h"

namespace tulm::handler {
namespace {

namespace fs = std::filesystem;
using testutil::TempDir;

// Gives null after recording a failure, so each test asserts the handler before using it. The
// token set here is the one the listing test sends in its header.
std::unique_ptr<Handler> Build(const TempDir& dir) {
  // No flush on its own during a test: only the ones the test asks for.
  auto h = NewHandler(Options{.config_dir = dir.path("config"),
                              .work_root = dir.path("work"),
                              .local_api_token = "t",
                              .store = {.flush_interval = std::chrono::hours(1)}});
  EXPECT_TRUE(h) << (h ? "" : h.error().Message());
  return h ? std::move(*h) : nullptr;
}

// A file that cannot be opened reads as an empty string, so a search in it finds nothing and the
// caller's expectation fails.
std::string ReadAll(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(HandlerCloseTest, WaitsForTasksBeforeTheLastFlush) {
  TempDir dir("sessions_test");
  auto h = Build(dir);
  ASSERT_TRUE(h);
  auto s = h->SessionStore().CreateSession({});
  ASSERT_TRUE(s);
  std::promise<void> started;
  h->StartAsync([&] {
    started.set_value();
    // Holds the task until Close has given the shutdown signal, so the merge below surely comes
    // after it. Close must signal before it waits for tasks, or the two would wait for each other.
    h->ShutdownDoneCh()->Wait();
    // A task still records after the shutdown signal; the store must take it.
    (void)h->SessionStore().MergeSessionAddition(s->ID, json::Json{{"state", "idle"}}, false);
  });
  // Makes sure the task is already running when Close is called.
  started.get_future().wait();
  ASSERT_TRUE(h->Close());
  // The file is read after Close has returned, so it shows whether the last flush came after the
  // task's late change.
  EXPECT_NE(ReadAll(fs::path(s->Workdir) / ".tulm" / "meta.json").find("\"state\": \"idle\""), std::string::npos);
}

TEST(HandlerCloseTest, ReturnsTheLastFlushError) {
  TempDir dir("sessions_test");
  auto h = Build(dir);
  ASSERT_TRUE(h);
  auto s = h->SessionStore().CreateSession({});
  ASSERT_TRUE(s);
  // Leaves a change for Close to flush; without one the missing directory would go unnoticed.
  ASSERT_TRUE(h->SessionStore().MergeSessionAddition(s->ID, json::Json{{"k", 1}}, true));
  // A flush never brings back a data directory removed from under it.
  fs::remove_all(fs::path(s->Workdir) / ".tulm");
  auto closed = h->Close();
  ASSERT_FALSE(closed);
  // The store's own error must come through Close in a form that Is still recognises.
  EXPECT_TRUE(Is(closed.error(), sessionstore::ErrNotExist())) << closed.error().Message();
  EXPECT_FALSE(fs::exists(fs::path(s->Workdir) / ".tulm"));
  auto again = h->Close();
  ASSERT_FALSE(again) << "a second Close reports the same outcome";
}

TEST(SessionViewTest, StateFromLiveStoredAndOrchestration) {
  TempDir dir("sessions_test");
  auto h = Build(dir);
  ASSERT_TRUE(h);
  struct Case {
    json::Json stored;          // addition.state, null for none
    const char* orchestration;  // status, null for none
    const char* want;
  };
  // No turn is live in these cases, so a stored "running" counts as left over and reads "_exit".
  // An orchestration then has its say: "waiting_user" turns "_exit" into "idle", "running" turns
  // "idle" into "running", and an unknown status leaves the stored state as it was.
  const Case cases[] = {
      {nullptr, nullptr, "_exit"},
      {"idle", nullptr, "idle"},
      {"_exit", nullptr, "_exit"},
      {"running", nullptr, "_exit"},  // a turn of an earlier process
      {"requires_action", nullptr, "_exit"},
      {5, nullptr, "_exit"},
      {"_exit", "waiting_user", "idle"},
      {"idle", "completed", "idle"},
      {"idle", "failed", "idle"},
      {"idle", "cancelled", "idle"},
      {"idle", "running", "running"},
      {"_exit", "planning", "running"},
      {"idle", "something-new", "idle"},
  };
  for (const Case& tc : cases) {
    // A new session for each case, so no state or orchestration carries over from the one before.
    auto s = h->SessionStore().CreateSession({});
    ASSERT_TRUE(s);
    if (!tc.stored.is_null()) {
      ASSERT_TRUE(h->SessionStore().MergeSessionAddition(s->ID, json::Json{{"state", tc.stored}}, false));
    }
    if (tc.orchestration != nullptr) {
      json::OrderedJson record = {{"schemaVersion", 1}, {"id", "o"}, {"status", tc.orchestration}};
      auto o = sessionstore::Orchestration::FromJson(record);
      ASSERT_TRUE(o);
      ASSERT_TRUE(h->SessionStore().UpdateSession(s->ID, {{"orchestration", *o}}));
    }
    auto current = h->PublicSession(s->ID);
    ASSERT_TRUE(current);
    json::OrderedJson view = h->SessionView(*current);
    EXPECT_EQ(view["state"], tc.want) << tc.stored.dump() << " " << (tc.orchestration ? tc.orchestration : "-");
    // The view keeps its keys in insertion order, so this and the next line pin down which comes
    // first and which last.
    EXPECT_EQ(view.items().begin().key(), "id");
    EXPECT_EQ((--view.end()).key(), "state");
  }
  auto running = sessionstore::Orchestration::FromJson({{"status", "running"}});
  ASSERT_TRUE(running);
  // Here the state is passed in directly, as if live. The table expects "_exit" for a stored
  // "requires_action", so leftover states must be sorted out before this function is called.
  EXPECT_EQ(EffectiveSessionState("requires_action", &*running), "requires_action")
      << "a waiting approval shows through a running orchestration";
  EXPECT_EQ(EffectiveSessionState("requires_action", nullptr), "requires_action");
}

// The listing's views are encoded once per change of a record; after every
// kind of change they must still equal the views built afresh.
TEST(SessionListTest, CachedViewsFollowEveryChange) {
  TempDir dir("sessions_test");
  auto h = Build(dir);
  ASSERT_TRUE(h);
  sessionstore::Store& store = h->SessionStore();
  // The title holds characters that encoders may escape, so the cached text and the fresh encoding
  // must treat them alike.
  ASSERT_TRUE(store.CreateSession({.ID = "plain", .Title = "a <b> & c"}));
  ASSERT_TRUE(store.CreateSession({.ID = "actor",
                                   .Source = "orchestrator-actor",
                                   .Addition = {{"orchestrator", {{"parentSessionId", "plain"}, {"role", "worker"}}}}}));
  ASSERT_TRUE(store.CreateSession({.ID = "orchestrated"}));
  auto o = sessionstore::Orchestration::FromJson({{"schemaVersion", 1}, {"status", "waiting_user"}});
  ASSERT_TRUE(o);
  ASSERT_TRUE(store.UpdateSession("orchestrated", {{"orchestration", *o}}));

  auto check = [&](const std::string& step) {
    // The pages cover no paging, a page of one from the middle, a negative offset and an offset
    // past the end, as there are never more than four sessions. The reply must echo limit and
    // offset as sent, -3 included.
    for (auto [limit, offset] : std::vector<std::pair<int64_t, int64_t>>{{0, 0}, {1, 1}, {0, -3}, {5, 9}}) {
      auto page = h->VisibleSessions(limit, offset);
      json::OrderedJson want = json::OrderedJson::object();
      want["sessions"] = json::OrderedJson::array();
      for (const auto& s : page.sessions) want["sessions"].push_back(h->SessionView(s));
      want["total"] = page.total;
      want["limit"] = limit;
      want["offset"] = offset;
      http::testing::ResponseRecorder w;
      auto r = http::testing::NewRequest(
          "GET", "/sessions?limit=" + std::to_string(limit) + "&offset=" + std::to_string(offset));
      r.header.Set("X-Tulm-Token", "t");
      h->ServeHTTP(w, r);
      // Inside a lambda this leaves only the current check; the later steps of the test still run.
      ASSERT_EQ(w.code, 200) << step;
      // Compared byte for byte, so key order, escaping and the closing newline count too.
      EXPECT_EQ(w.body, json::Encode(want) + "\n") << step << " " << limit << " " << offset;
    }
  };
  // Also fills the cache, so that the checks after each change can catch a stale entry.
  check("start");
  ASSERT_TRUE(store.UpdateSession("plain", {{"title", json::Json("renamed")}}));
  check("update");
  ASSERT_TRUE(store.MergeSessionAddition("plain", json::Json{{"state", "idle"}}, false));
  check("merge");
  // Brings the file up to date first, so the edit below starts from a record with nothing left
  // unsaved.
  ASSERT_TRUE(store.Flush());
  auto plain = store.GetSession("plain");
  ASSERT_TRUE(plain);
  sessionstore::Session edited = *plain;
  edited.Title = "edited by hand";
  edited.UpdateTime += 1000;
  ASSERT_TRUE(WriteFileAtomic((fs::path(plain->Workdir) / ".tulm" / "meta.json").string(),
                              sessionstore::EncodeSessionFile(edited), 0600));
  ASSERT_TRUE(store.ReloadSession("plain"));
  check("reload");
  ASSERT_TRUE(store.CreateSession({.ID = "late"}));
  check("create");
}

}  // namespace
}  // namespace tulm::handler
