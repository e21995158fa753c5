/*
 * Tests of a handler built by NewHandler: its construction, health and version replies, endpoint,
 * shutdown and, above all, its event streams. Some tests pass a request straight to ServeHTTP with
 * a recorder as the writer; others put the handler behind a real loopback server and read the
 * stream as a client would. The stream tests share one order of steps: open the stream, wait until
 * it has subscribed, broadcast, then compare the frames with exact text and cursors. Recorder
 * subclasses stall, flood or fail the stream at a chosen moment, and promises take the place of
 * sleeps.
 */
#include "handler/handler.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/testutil/eventually.h"
#include "base/testutil/files.h"
#include "base/testutil/log_capture.h"
#include "common/version.h"
#include "internal/httpserver/server.h"
#include "internal/httpserver/testing.h"

namespace tulm::handler {
namespace {

using namespace std::chrono_literals;
using http::testing::Client;
using http::testing::NewRequest;
using http::testing::ResponseRecorder;
namespace fs = std::filesystem;

using testutil::TempDir;

// A handler over a fresh configuration directory and work root, with the
// local API token "t".
class HandlerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directories are fresh for each test, so cursors start at 1 and no sessions or settings
    // carry over from another test.
    auto built = NewHandler(Options{.config_dir = dir.path("config"), .work_root = dir.path("work"), .local_api_token = "t"});
    ASSERT_TRUE(built) << built.error().Message();
    h = std::move(*built);
  }

  TempDir dir{"handler_test"};
  // Declared after the directory so that it is destroyed first, while the files it works on still
  // exist.
  std::unique_ptr<Handler> h;
};

using NewHandlerTest = HandlerFixture;
using HandlerTest = HandlerFixture;
using EventStreamTest = HandlerFixture;

// The handler behind a real server on 127.0.0.1.
class Serving {
 public:
  explicit Serving(Handler& h) : server([&h](http::ResponseWriter& w, http::Request& r) { h.ServeHTTP(w, r); }) {
    // Port "0" lets the system pick a free port. Listening comes before the thread starts, so a
    // client can dial the address as soon as the constructor returns.
    address = server.Listen("127.0.0.1", "0").value();
    thread = std::thread([this] { (void)server.Serve(); });
  }
  ~Serving() {
    // Closing makes Serve return, which lets the join finish. The handler must outlive this
    // object, because the server's callback holds a reference to it.
    server.Close();
    thread.join();
  }
  Client OpenEvents() {
    auto c = Client::Dial(address);
    EXPECT_TRUE(c);
    EXPECT_TRUE(c->SendRequest("GET", "/events", {{"X-Tulm-Token", "t"}}));
    // The head arrives with the stream's first flush, which follows its subscription. Waiting for
    // it here means that whatever a test broadcasts after this call reaches the stream.
    auto head = c->ReadHead();
    EXPECT_TRUE(head);
    if (head) {
      EXPECT_EQ(head->status, 200);
      EXPECT_EQ(head->header.Get("Content-Type"), "text/event-stream");
      EXPECT_EQ(head->header.Get("Cache-Control"), "no-cache");
    }
    return std::move(*c);
  }
  http::Server server;
  std::string address;
  std::thread thread;
};

TEST_F(NewHandlerTest, BlankTokenFailsBeforeTouchingFiles) {
  TempDir fresh("handler_test");  // the fixture's own handler has filled its directory
  // Blank covers both the empty token and one of spaces and tabs only.
  for (const char* token : {"", "  \t"}) {
    auto blank = NewHandler(Options{.config_dir = fresh.path("config"), .local_api_token = token});
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().Message(), "TULM_LOCAL_API_TOKEN is required");
  }
  EXPECT_FALSE(fs::exists(fresh.path("config")));
}

TEST_F(NewHandlerTest, ServesHealthAndVersionBehindTheToken) {
  EXPECT_FALSE(h->Agents()->List(true).empty());

  ResponseRecorder health;
  // This request carries no token and still gets 200, while the version request below presents one
  // as a bearer token.
  auto r = NewRequest("GET", "/health");
  h->ServeHTTP(health, r);
  EXPECT_EQ(health.code, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");

  ResponseRecorder version;
  auto v = NewRequest("GET", "/version");
  v.header.Set("Authorization", "Bearer t");
  h->ServeHTTP(version, v);
  EXPECT_EQ(version.code, 200);
  EXPECT_EQ(version.body, "{\"version\":\"" + std::string(common::VersionText()) + "\"}\n");
}

TEST_F(HandlerTest, EndpointDropsTrailingSlashes) {
  EXPECT_EQ(h->MCPURL(), "");
  // Both slashes go, so that appending "/mcp" gives a URL with a single slash there.
  h->SetEndpoint("http://127.0.0.1:5000//");
  EXPECT_EQ(h->Endpoint(), "http://127.0.0.1:5000");
  EXPECT_EQ(h->MCPURL(), "http://127.0.0.1:5000/mcp");
}

TEST_F(HandlerTest, CloseFiresTheShutdownContextAndWaitsForTasks) {
  std::promise<void> started;
  std::atomic<bool> finished = false;
  h->StartAsync([&] {
    started.set_value();
    h->ShutdownContext()->Wait();  // a task that ends with the shutdown
    finished = true;
  });
  // Without this wait Close could begin before the task runs, and the test would not show that a
  // running task is waited for.
  started.get_future().wait();
  EXPECT_FALSE(h->ShutdownContext()->IsDone());
  ASSERT_TRUE(h->Close());
  EXPECT_TRUE(finished);
  bool late_ran = false;
  h->StartAsync([&] { late_ran = true; });
  // A second Close succeeds as well, and the task offered between the two calls is dropped, so the
  // flag stays false.
  EXPECT_TRUE(h->Close());
  EXPECT_FALSE(late_ran);
}

// The cursors of the frames in a stream body, in order of arrival. An id counts only at the start
// of a line and with its line end present, so digits inside the data or a half-read id are
// ignored: "id: 1\ndata: {}\n\nid: 2" gives just 1.
std::vector<uint64_t> FrameIds(const std::string& body) {
  std::vector<uint64_t> ids;
  re2::StringPiece in(body);
  uint64_t id;
  while (RE2::FindAndConsume(&in, R"((?m)^id: (\d+)\n)", &id)) ids.push_back(id);
  return ids;
}

TEST_F(EventStreamTest, EveryStreamGetsTheSameFramesInCursorOrder) {
  Serving s(*h);
  Client a = s.OpenEvents();
  Client b = s.OpenEvents();  // headers came before any broadcast

  h->Broadcast("providers:update", json::OrderedJson{{"default", ""}, {"providers", json::OrderedJson::object()}});
  for (int i = 0; i < 5; ++i) h->Broadcast("session:update", json::OrderedJson{{"i", i}});
  for (Client* c : {&a, &b}) {
    std::string body;
    // One providers frame and five session frames make six. Checking BodyDone keeps a stream that
    // ended early from looping forever; the comparison below then fails instead.
    while (FrameIds(body).size() < 6 && !c->BodyDone()) {
      auto more = c->ReadBodyUntil("\n\n");
      ASSERT_TRUE(more) << more.error().Message();
      body += *more;
    }
    EXPECT_TRUE(body.starts_with(
        "id: 1\ndata: {\"type\":\"providers:update\",\"data\":{\"default\":\"\",\"providers\":{}},\"cursor\":1}\n\n"))
        << body;
    EXPECT_EQ(FrameIds(body), (std::vector<uint64_t>{1, 2, 3, 4, 5, 6}));
  }
}

// A session event goes out as the text its producer wrote, which must be
// the text that reading the event back and writing it again gives.
TEST_F(EventStreamTest, SessionEventFramesCarryTheEventAsWrittenAgain) {
  Serving s(*h);
  Client c = s.OpenEvents();
  // Ordinal, seq and an empty track are left out of the encoded event, which is why the expected
  // texts end at "time" unless a case sets a track.
  auto event = [](acp::Params params, std::string track = "") {
    return acp::SessionEvent{
        .id = "e", .method = "m", .params = std::move(params), .time = 5, .ordinal = 0, .seq = 0, .track = track};
  };
  acp::CustomParams custom;
  custom.session_id = "s";
  custom.data = "bad \xff end";
  struct Case {
    acp::SessionEvent event;
    std::string want;  // the frame's "data"
  };
  const Case cases[] = {
      {event(Json{{"sessionId", "s"}, {"text", "<b>&\u2028\n\"\\"}}),
       R"({"id":"e","method":"m","params":{"sessionId":"s","text":"\u003cb\u003e\u0026\u2028\n\"\\"},"time":5})"},
      {event(Json{{"n", 1.5e300}, {"u", "\u00e9\U0001F600"}}),
       "{\"id\":\"e\",\"method\":\"m\",\"params\":{\"n\":1.5e+300,\"u\":\"\u00e9\U0001F600\"},\"time\":5}"},
      // Bytes that are not UTF-8 stand as U+FFFD, the character itself.
      {event(custom), "{\"id\":\"e\",\"method\":\"m\",\"params\":{\"sessionId\":\"s\",\"data\":\"bad \xEF\xBF\xBD end\"},"
                      "\"time\":5}"},
      {event(acp::Params(), "t\xfe"), "{\"id\":\"e\",\"method\":\"m\",\"params\":null,\"time\":5,\"track\":\"t\xEF\xBF\xBD\"}"},
      {event(Json{{"text", "literal \\ufffd"}}),
       R"({"id":"e","method":"m","params":{"text":"literal \\ufffd"},"time":5})"},
  };
  std::string want;
  uint64_t cursor = 0;
  for (const Case& tc : cases) {
    h->BroadcastSessionEvent(tc.event);
    ++cursor;
    want += "id: " + std::to_string(cursor) + "\ndata: {\"type\":\"session:event\",\"data\":" + tc.want +
            ",\"cursor\":" + std::to_string(cursor) + "}\n\n";
  }
  std::string body;
  while (FrameIds(body).size() < std::size(cases) && !c.BodyDone()) {
    auto more = c.ReadBodyUntil("\n\n");
    ASSERT_TRUE(more) << more.error().Message();
    body += *more;
  }
  EXPECT_EQ(body, want);
}

// A writer whose first body write blocks until released, like a write to a
// client that does not read. The stream's first flush tells that it has
// subscribed.
class StalledWriter : public ResponseRecorder {
 public:
  void Flush() override {
    // A promise can be set only once and throws on a second try, so only the first flush sets it.
    if (++flushes_seen == 1) subscribed.set_value();
    ResponseRecorder::Flush();
  }
  Result<size_t> Write(std::string_view data) override {
    if (++writes == 1) {
      entered.set_value();
      release.get_future().wait();
    }
    return ResponseRecorder::Write(data);
  }
  int writes = 0;
  int flushes_seen = 0;
  std::promise<void> subscribed;
  std::promise<void> entered;
  std::promise<void> release;
};

TEST_F(EventStreamTest, AStalledStreamEndsWithTheOverflowFrameAndOthersKeepUp) {
  Serving s(*h);
  Client fast = s.OpenEvents();

  StalledWriter slow;
  auto entered = slow.entered.get_future();
  auto req = NewRequest("GET", "/events");
  req.header.Set("X-Tulm-Token", "t");
  auto subscribed = slow.subscribed.get_future();
  std::thread stream([&] { h->ServeHTTP(slow, req); });
  subscribed.wait();

  // The fast client reads each frame before the next broadcast, as a client
  // that keeps up does.
  std::string fast_body;
  auto broadcast_and_read = [&](int i) {
    uint64_t cursor = h->Broadcast("session:update", json::OrderedJson{{"i", i}});
    // Cursors start at 1 and rise by one, so the number of frames read equals the cursor of the
    // last one; reaching it means the client has caught up.
    while (FrameIds(fast_body).size() < cursor && !fast.BodyDone()) {
      auto more = fast.ReadBodyUntil("\n\n");
      ASSERT_TRUE(more) << more.error().Message();
      fast_body += *more;
    }
  };
  broadcast_and_read(0);
  entered.wait();  // the slow stream holds cursor 1 in its write
  // With cursor 1 stuck in the write, these kSubscriberQueue + 1 broadcasts fill the slow stream's
  // queue and go one past it. After the release the stream finishes frame 1, skips the queued
  // frames and names 1 as the cursor to recover from.
  for (int i = 1; i <= static_cast<int>(kSubscriberQueue) + 1; ++i) broadcast_and_read(i);
  slow.release.set_value();
  stream.join();
  EXPECT_EQ(slow.body,
            "id: 1\ndata: {\"type\":\"session:update\",\"data\":{\"i\":0},\"cursor\":1}\n\n"
            "event: overflow\nid: 1\ndata: {\"type\":\"stream_overflow\",\"data\":{\"recoverableCursor\":1},\"cursor\":1}\n\n");

  auto ids = FrameIds(fast_body);
  ASSERT_EQ(ids.size(), kSubscriberQueue + 2);
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], i + 1);
  EXPECT_EQ(fast_body.find("overflow"), std::string::npos);
}

// Overflows the stream's queue at its first flush, before any frame.
class FloodOnFirstFlush : public ResponseRecorder {
 public:
  explicit FloodOnFirstFlush(Handler& h) : h_(h) {}
  void Flush() override {
    if (!flooded_) {
      flooded_ = true;
      // The bound is inclusive, which makes one broadcast more than the queue holds. It runs on
      // the stream's own thread, inside the flush, so nothing can drain the queue meanwhile.
      for (size_t i = 0; i <= kSubscriberQueue; ++i) h_.Broadcast("session:update", nullptr);
    }
    ResponseRecorder::Flush();
  }

 private:
  Handler& h_;
  bool flooded_ = false;
};

TEST_F(EventStreamTest, AnOverflowBeforeAnyFrameCarriesCursorZero) {
  FloodOnFirstFlush w(*h);
  auto req = NewRequest("GET", "/events");
  req.header.Set("X-Tulm-Token", "t");
  h->ServeHTTP(w, req);
  // No frame was written, so the recoverable cursor is 0; the closing "cursor" key is absent here,
  // unlike in an overflow after cursor 1.
  EXPECT_EQ(w.body, "event: overflow\nid: 0\ndata: {\"type\":\"stream_overflow\",\"data\":{\"recoverableCursor\":0}}\n\n");
}

// A client that resets its connection: the broadcaster's direct write
// fails, and so does the stream's own write, with the socket's error.
class ResetWriter : public ResponseRecorder {
 public:
  void Flush() override {
    if (++flushes_seen == 1) subscribed.set_value();
    ResponseRecorder::Flush();
  }
  SendNow TrySendNow(std::string_view) override {
    Tried();
    return SendNow::kFailed;
  }
  Result<size_t> Write(std::string_view) override {
    Tried();
    return std::unexpected(Error("write: connection reset by peer"));
  }
  int flushes_seen = 0;
  std::promise<void> subscribed;
  std::promise<void> tried;  // the first write of a frame, of either kind

 private:
  // The broadcaster's thread and the stream's thread can both get here, and setting the promise
  // twice would throw.
  void Tried() { std::call_once(tried_once_, [&] { tried.set_value(); }); }
  std::once_flag tried_once_;
};

// The client's going away is seen right after the failed write, often
// before the stream's thread wakes for the queued frame: the failure must
// still reach the request log.
TEST_F(EventStreamTest, AFailedFrameWriteIsLoggedAsAServerError) {
  testutil::LogCapture logs;
  auto req = NewRequest("GET", "/events");
  req.header.Set("X-Tulm-Token", "t");
  // Cancelling this derived context plays the client's departure, and it happens only after a
  // write has failed.
  auto [ctx, client_gone] = WithCancel(req.ctx);
  req.ctx = ctx;
  ResetWriter w;
  auto subscribed = w.subscribed.get_future();
  auto tried = w.tried.get_future();
  std::thread stream([&] { h->ServeHTTP(w, req); });
  subscribed.wait();
  h->Broadcast("session:update", json::OrderedJson{{"i", 1}});
  tried.wait();
  client_gone();
  stream.join();
  auto records = logs.With("request");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_NE(records[0].find("level=ERROR"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("status=500"), std::string::npos) << records[0];
  EXPECT_NE(records[0].find("connection reset by peer"), std::string::npos) << records[0];
}

TEST_F(EventStreamTest, StreamsEndWhenTheClientLeavesOrShutdownBegins) {
  std::mutex mu;
  std::vector<std::string> records;
  log::Default().SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    records.emplace_back(line);
  });
  // The sink sees every line of the default logger and may run on server threads, hence the filter
  // on the URI and the lock.
  auto count_records = [&] {
    std::lock_guard lock(mu);
    return std::count_if(records.begin(), records.end(),
                         [](const std::string& l) { return l.find("request_uri=/events") != std::string::npos; });
  };
  {
    Serving s(*h);
    Client leaving = s.OpenEvents();
    leaving.Close();
    // The stream's request record is written once the stream has ended.
    EXPECT_TRUE(testutil::Eventually([&] { return count_records() >= 1; }));
    EXPECT_EQ(count_records(), 1);

    Client staying = s.OpenEvents();
    h->EndEventStreams();
    // The stream had no broadcasts, so reading to its end gives an empty body: shutdown closes it
    // without a farewell frame.
    auto rest = staying.ReadBodyUntil("");
    ASSERT_TRUE(rest) << rest.error().Message();
    EXPECT_EQ(*rest, "");
    EXPECT_TRUE(staying.BodyDone());
  }
  log::Default().SetSink(nullptr);
  EXPECT_EQ(count_records(), 2);
}

}  // namespace
}  // namespace tulm::handler
