/*
 * Drives a CodexRPC peer with scripted child output and checks what it writes, what its calls
 * return and what reaches its incoming queue. In most tests a LinePipe stands for the child's
 * output, a reader thread runs Read over it, and a MemoryWriter records the requests; two tests
 * use real pipes instead, and two call DecodeEnvelope directly. Call blocks until its answer, so
 * calls run on threads of their own while the test feeds lines. A new peer numbers its requests
 * from 1, which is why scripted answers can name their ids in advance.
 */
#include "internal/executor/codex_rpc.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testutil/eventually.h"
#include "base/testutil/status.h"
#include "internal/executor/line_pipe_test_util.h"

namespace tulm::executor {
namespace {

using namespace std::chrono_literals;
using testing::LinePipe;
using testutil::Eventually;

// Collects what the peer writes, one entry per Write call.
class MemoryWriter : public LineWriter {
 public:
  // Fails once closed, so a write after Close shows up as an error, not as a recorded line. The
  // lock is needed because calls write from their own threads while the test polls Writes.
  Status Write(std::string_view bytes) override {
    std::lock_guard lock(mu_);
    if (closed_) return std::unexpected(Error("write: file already closed"));
    writes_.emplace_back(bytes);
    return {};
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Hands out a copy made under the lock, so the test can inspect it while the peer goes on
  // writing.
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
  bool closed_ = false;
};

// A peer over an in-memory writer and a line pipe the test feeds, with its
// reader running.
struct PeerFixture {
  // Owned by the peer, which got it as a unique_ptr; valid only while the peer lives.
  MemoryWriter* writer = nullptr;
  std::shared_ptr<LinePipe> child_out = std::make_shared<LinePipe>();
  std::shared_ptr<CodexRPC> peer;
  std::thread reader;

  // `before_read` sets the peer up before its reader starts.
  explicit PeerFixture(const std::function<void(CodexRPC&)>& before_read = {}) {
    auto w = std::make_unique<MemoryWriter>();
    // The raw pointer must be taken before the move below, which leaves `w` empty.
    writer = w.get();
    peer = CodexRPC::New(std::move(w), child_out);
    // Handlers are stored in plain members without a lock, so they must be set before the reader
    // thread exists.
    if (before_read) before_read(*peer);
    // The thread keeps its own reference, so the peer outlives its reading loop.
    reader = std::thread([p = peer] { p->Read(); });
  }
  // Closing the pipe is what makes Read return; joining first would wait forever. Some tests close
  // the pipe themselves, so this may be the second close.
  ~PeerFixture() {
    child_out->CloseWrite();
    reader.join();
  }
  // A line from the child; returns once the peer's reader took it.
  void Child(std::string line) { ASSERT_TRUE(child_out->Put(std::move(line))); }
  // Starts a call on a thread of its own.
  std::future<Status> CallAsync(std::string method, Json* result = nullptr,
                                ContextPtr ctx = Context::Background()) {
    // Counted before the call starts, so the wait below notices this call's request and not an
    // earlier one.
    size_t before = writer->Writes().size();
    // A future from std::async joins in its destructor, so a test must answer, cancel or otherwise
    // end the call before the future goes out of scope. `result` must stay alive until then too.
    auto f = std::async(std::launch::async, [this, method, result, ctx] {
      return peer->Call(ctx, method, Json::object(), result);
    });
    // Returning only after the request was written means its waiter is registered: an answer fed
    // next finds it, and calls started one after another take their ids in that order.
    EXPECT_TRUE(Eventually([&] { return writer->Writes().size() > before; }));
    return f;
  }
};

using testutil::ErrorText;

TEST(CodexRPCTest, AnswersMatchTheExactTextOfTheirId) {
  PeerFixture f;
  // A marker value: it tells an answer that set the result from one that left it alone.
  Json result = "untouched";
  auto call = f.CallAsync("first", &result);
  EXPECT_EQ(f.writer->Writes()[0], "{\"id\":1,\"method\":\"first\",\"params\":{}}\n");

  // The text "1" is not the number 1.
  f.Child(R"({"id":"1","result":{"wrong":true}})");
  // Still waiting after 50 ms means the answer with the text id was dropped and did not use up the
  // waiter.
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);
  f.Child(R"({"id":1,"result":{"ok":true}})");
  EXPECT_EQ(ErrorText(call.get()), "");
  EXPECT_EQ(result, Json({{"ok", true}}));
}

TEST(CodexRPCTest, ResultsAndErrorsOfAnswers) {
  // A null or missing result counts as success and leaves the caller's value alone. An error wins
  // over a result in the same answer: the 5 is never stored, and code and message are joined into
  // the error text.
  struct Case {
    const char* answer;  // with id 1
    const char* want_error;
    Json want_result;
  } cases[] = {
      {R"({"id":1,"result":null})", "", "untouched"},
      {R"({"id":1})", "", "untouched"},
      {R"({"id":1,"result":[1,2]})", "", Json::array({1, 2})},
      {R"({"id":1,"error":{"code":-32601,"message":"no such method"},"result":5})",
       "json-rpc -32601: no such method", "untouched"},
      {R"({"ID":1,"Result":7})", "", 7},  // members match as the system's decoding does
  };
  for (const Case& c : cases) {
    // A new peer for each case starts its counter again, so every answer can carry id 1.
    PeerFixture f;
    Json result = "untouched";
    auto call = f.CallAsync("m", &result);
    f.Child(c.answer);
    EXPECT_EQ(ErrorText(call.get()), c.want_error) << c.answer;
    EXPECT_EQ(result, c.want_result) << c.answer;
  }
}

TEST(CodexRPCTest, EverythingButAnswersGoesToTheDispatcherInOrder) {
  PeerFixture f;
  f.Child(R"({"id":3,"method":"ask","result":1})");  // a request, even with a result
  f.Child("plain text between JSON lines");
  f.Child(R"({"params":{"a":1}})");  // neither id nor method
  f.Child("[1,2]");
  f.Child(R"({"method":7})");  // a method that is no text does not decode
  f.Child(R"({"method":"note","params":{"b":2}})");
  f.Child(R"({"id":99,"result":{}})");  // an answer nobody waits for
  // The end of output closes the queue once the lines before it are handled, which lets the loop
  // below stop with nullopt instead of waiting.
  f.child_out->CloseWrite();

  std::vector<std::pair<std::string, std::string>> got;
  while (auto env = f.peer->NextIncoming()) got.emplace_back(env->id, env->method);
  // Three of the seven lines arrive. The plain text, the array and the numeric method are skipped
  // as undecodable, and the answer to 99 is dropped. A message without id or method is still
  // queued, with both fields empty.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"3", "ask"}, {"", ""}, {"", "note"}}));
}

TEST(CodexRPCTest, TheEndOfOutputFailsWaitingAndLaterCalls) {
  PeerFixture f;
  auto first = f.CallAsync("a");
  auto second = f.CallAsync("b");
  f.child_out->CloseWrite();
  EXPECT_EQ(ErrorText(first.get()), "unexpected EOF");
  EXPECT_EQ(ErrorText(second.get()), "unexpected EOF");

  size_t writes = f.writer->Writes().size();
  // A null result pointer is allowed for a caller that does not want the value. The call must fail
  // at once here, since no reader is left to wake it.
  EXPECT_EQ(ErrorText(f.peer->Call(Context::Background(), "c", Json::object(), nullptr)),
            "unexpected EOF");
  // The later call still wrote its request.
  EXPECT_EQ(f.writer->Writes().size(), writes + 1);
  EXPECT_TRUE(f.peer->Done());
  EXPECT_FALSE(f.peer->NextIncoming().has_value());
}

TEST(CodexRPCTest, AReaderFailureFailsCallsWithItsError) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto writer = std::make_unique<MemoryWriter>();
  auto peer = CodexRPC::New(std::move(writer),
                            std::make_shared<FdLineReader>(fds[0], -1, 64, 1024));
  std::thread reader([peer] { peer->Read(); });
  // Nothing waits for the request to be written first, so the call may begin before or after
  // reading fails; the same error is expected either way.
  auto call = std::async(std::launch::async,
                         [&] { return peer->Call(Context::Background(), "m", Json::object(), nullptr); });
  // 2020 characters before the newline, well over the limit of 1024. The line would answer the
  // call if it were accepted, so the error proves it was not.
  std::string line = "{\"id\":1,\"result\":\"" + std::string(2000, 'x') + "\"}\n";
  ASSERT_EQ(::write(fds[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  EXPECT_EQ(ErrorText(call.get()), "line longer than 1024 bytes");
  reader.join();
  ::close(fds[1]);
  // Read after the join, when the reading loop has certainly stored its error.
  EXPECT_EQ(peer->ReadErr()->Message(), "line longer than 1024 bytes");
}

TEST(CodexRPCTest, NestingBeyondTheLimitEndsReading) {
  PeerFixture f;
  auto call = f.CallAsync("m");
  // Arrays nested n deep inside the message's own object.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  // At the limit a message still decodes...
  f.Child(R"({"method":"deep","params":)" + nested(kMaxMessageDepth - 1) + "}");
  // 999 arrays plus the message's own object make exactly 1000 levels.
  auto env = f.peer->NextIncoming();
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->method, "deep");
  // ...one level more ends reading, as an over-long line does.
  f.Child(R"({"id":1,"result":)" + nested(kMaxMessageDepth) + "}");
  // 1000 arrays plus the object make 1001 levels. The line carries the id of the waiting call, yet
  // the call gets the reader's error and not an answer.
  EXPECT_EQ(ErrorText(call.get()), "json-rpc message nested deeper than 1000 levels");
}

TEST(CodexRPCTest, IdsComeFromOneCounter) {
  PeerFixture f;
  auto first = f.CallAsync("one");
  f.Child(R"({"id":1,"result":{}})");
  ASSERT_TRUE(first.get().has_value());
  // A local round trip (the kernel's update barrier) takes the next id.
  uint64_t barrier = f.peer->NextID();
  EXPECT_EQ(barrier, 2u);
  // Id 2 was taken without writing anything, so the next request on the wire is 3.
  auto third = f.CallAsync("three");
  EXPECT_EQ(f.writer->Writes().back(), "{\"id\":3,\"method\":\"three\",\"params\":{}}\n");
  f.Child(R"({"id":3,"result":{}})");
  EXPECT_TRUE(third.get().has_value());
}

TEST(CodexRPCTest, ACallWhoseContextEndsGivesUpAndItsAnswerIsDropped) {
  PeerFixture f;
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto call = f.CallAsync("m", nullptr, ctx);
  // CallAsync has seen the request written, so this cancels a call in flight and not one yet to
  // start.
  cancel();
  EXPECT_EQ(ErrorText(call.get()), "context canceled");
  f.Child(R"({"id":1,"result":{}})");
  f.child_out->CloseWrite();
  // The answer found no waiter and was not queued either. The output is closed first so that an
  // empty queue gives nullopt instead of blocking.
  EXPECT_FALSE(f.peer->NextIncoming().has_value());
}

TEST(CodexRPCTest, AFullQueueHoldsTheReaderBackWithoutBlockingAnswersOfOthers) {
  PeerFixture f;
  // No consumer: 256 messages fill the queue, the 257th holds the reader.
  std::thread feeder([&] {
    // `<=` sends one message more than fits, 257 in all. A thread of its own is needed because Put
    // returns only once the reader took the line, and the reader stops here.
    for (size_t i = 0; i <= kIncomingCapacity; ++i) {
      (void)f.child_out->Put(R"({"method":"n","params":)" + std::to_string(i) + "}");
    }
    (void)f.child_out->Put(R"({"id":1,"result":"late"})");
  });
  Json result;
  std::future<Status> call = std::async(std::launch::async, [&] {
    return f.peer->Call(Context::Background(), "m", Json::object(), &result);
  });
  ASSERT_TRUE(Eventually([&] { return f.peer->IncomingSize() == kIncomingCapacity; }));
  // The request must be out, and its waiter registered, before room is made: otherwise the answer
  // could be read with nobody waiting and be dropped.
  ASSERT_TRUE(Eventually([&] { return f.writer->Writes().size() == 1; }));
  // The answer sits in the pipe behind the held message, so the call cannot end yet.
  EXPECT_EQ(call.wait_for(50ms), std::future_status::timeout);

  // The consumer takes one: the held message goes in and the answer behind
  // it reaches its call.
  auto first = f.peer->NextIncoming();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->params, Json(0));
  EXPECT_TRUE(call.get().has_value());
  EXPECT_EQ(result, "late");
  feeder.join();
  // Starts at 1 for the message taken above; the 256 left bring it to 257, so the held one was not
  // lost.
  size_t taken = 1;
  f.child_out->CloseWrite();
  while (f.peer->NextIncoming()) ++taken;
  EXPECT_EQ(taken, kIncomingCapacity + 1);
}

TEST(CodexRPCTest, ClosingTheQueueReleasesAReaderWaitingForRoom) {
  PeerFixture f;
  std::thread feeder([&] {
    for (size_t i = 0; i <= kIncomingCapacity; ++i) (void)f.child_out->Put(R"({"method":"n"})");
    (void)f.child_out->Put(R"({"method":"after close"})");
  });
  ASSERT_TRUE(Eventually([&] { return f.peer->IncomingSize() == kIncomingCapacity; }));
  // Wakes the reader's blocked Push, which gives up its message instead of queueing it.
  f.peer->CloseIncoming();
  feeder.join();  // the reader went on: every later message was dropped
  size_t taken = 0;
  while (f.peer->NextIncoming()) ++taken;
  // Closing keeps what was already queued: the 256 messages can still be taken, while the held one
  // and the one after it are gone.
  EXPECT_EQ(taken, kIncomingCapacity);
}

TEST(CodexRPCTest, NotificationsRunOnTheReaderOnlyWhileTheDispatcherIsIdle) {
  std::mutex mu;
  std::condition_variable cv;
  bool open_gate = false;
  std::vector<int> inline_runs;
  PeerFixture f([&](CodexRPC& peer) {
    peer.SetNotificationHandler([](const CodexRPCEnvelope& env) { return env.method == "fast"; },
                                [&](CodexRPCEnvelope& env) {
                                  int n = env.params->at("n").get<int>();
                                  std::unique_lock lock(mu);
                                  inline_runs.push_back(n);
                                  // Parks the reading thread inside the handler. The wait releases
                                  // `mu`, so `runs` can still take it.
                                  if (n == 1) cv.wait(lock, [&] { return open_gate; });
                                });
  });
  auto runs = [&] {
    std::lock_guard lock(mu);
    return inline_runs;
  };

  // Nothing queued, the dispatcher idle: handled on the reading thread.
  f.Child(R"({"method":"fast","params":{"n":0}})");
  // Polled, because Child returns when the reader took the line, which may be before the handler
  // ran. No NextIncoming has happened yet; a new queue counts its consumer as idle.
  ASSERT_TRUE(Eventually([&] { return runs() == std::vector<int>{0}; }));
  EXPECT_EQ(f.peer->IncomingSize(), 0u);

  // While a message runs inline, what is queued behind it waits for it.
  f.Child(R"({"method":"fast","params":{"n":1}})");
  ASSERT_TRUE(Eventually([&] { return runs().size() == 2; }));
  // Queued from the test's thread while the reader is parked. This also registers a waiter under
  // 7, which DeliverLocal finds below.
  ASSERT_EQ(f.peer->QueueLocal(7, "_barrier", Clock::now() + 5s), IncomingQueue::PushResult::kQueued);
  auto barrier = std::async(std::launch::async, [&] { return f.peer->NextIncoming(); });
  // The barrier is in the queue already, but Pop holds it back until the inline handler has
  // returned.
  EXPECT_EQ(barrier.wait_for(50ms), std::future_status::timeout);
  {
    std::lock_guard lock(mu);
    open_gate = true;
  }
  cv.notify_all();
  auto taken = barrier.get();
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(taken->local);
  EXPECT_TRUE(f.peer->DeliverLocal(*taken));

  // The dispatcher counts as busy until it asks again: later notifications
  // queue behind what it handles, in arrival order.
  f.Child(R"({"method":"fast","params":{"n":2}})");
  f.Child(R"({"method":"other","params":{"n":3}})");
  // The handler would accept "fast", but taking the barrier marked the consumer busy, so it is
  // queued; "other" is refused by the handler in any case.
  ASSERT_TRUE(Eventually([&] { return f.peer->IncomingSize() == 2; }));
  // Message 2 did not run inline, or it would have overtaken what the dispatcher still handles.
  EXPECT_EQ(runs(), (std::vector<int>{0, 1}));
  for (int want : {2, 3}) {
    auto env = f.peer->NextIncoming();
    ASSERT_TRUE(env.has_value());
    EXPECT_EQ(env->params->at("n"), want);
  }
}

TEST(CodexRPCTest, RespondWritesTheIdBackAsItsJsonValue) {
  struct Case {
    const char* raw_id;
    const char* want;  // the written line; "" when nothing may be written
  } cases[] = {
      {"12", "{\"id\":12,\"result\":{\"ok\":1}}\n"},
      {"\"abc\"", "{\"id\":\"abc\",\"result\":{\"ok\":1}}\n"},
      {"1.50", "{\"id\":1.5,\"result\":{\"ok\":1}}\n"},
      {"not json", ""},
  };
  for (const Case& c : cases) {
    PeerFixture f;
    // The raw id is decoded before anything is written: 1.50 passes through a double and comes
    // back as 1.5, while text that is not JSON fails the call and leaves the output untouched.
    Status st = f.peer->Respond(c.raw_id, {{"ok", 1}});
    EXPECT_EQ(st.has_value(), *c.want != '\0') << c.raw_id;
    std::vector<std::string> writes = f.writer->Writes();
    if (*c.want == '\0') {
      EXPECT_TRUE(writes.empty()) << c.raw_id;
    } else {
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0], c.want);
    }
  }
}

TEST(CodexRPCTest, EnvelopeIdsKeepTheirText) {
  struct Case {
    const char* line;
    const char* want_id;
  } cases[] = {
      {R"({"id":7,"result":1})", "7"},
      {R"({"id":"7","result":1})", "\"7\""},
      {R"({"id":7.0,"result":1})", "7.0"},
      {R"({"id":1e2,"id":3,"result":1})", "3"},  // the last of a repeated member
      {R"({"id":null,"result":1})", "null"},
      {R"({"result":1})", ""},
  };
  // The id is kept as raw text, so 7, "7" and 7.0 stay three different keys, and an explicit null
  // differs from a missing id, which is empty.
  for (const Case& c : cases) {
    auto env = DecodeEnvelope(c.line);
    ASSERT_TRUE(env.has_value() && env->has_value()) << c.line;
    EXPECT_EQ((*env)->id, c.want_id) << c.line;
  }
  for (const char* undecodable : {"{", "null", R"({"error":"x","id":1})",
                                  R"({"error":{"code":1.5},"id":1})", R"({"id":1} x)"}) {
    auto env = DecodeEnvelope(undecodable);
    // The outer result holds a value and the inner optional is empty: such a line is skipped and
    // reading goes on. An error here would end reading, as too deep nesting does.
    ASSERT_TRUE(env.has_value()) << undecodable;
    EXPECT_FALSE(env->has_value()) << undecodable;
  }
}

// Brackets and escaped quotes inside a string do not end the params, spaces around the value are
// not counted but those within it are, and the last of repeated top-level members wins: `true`
// gives 4, whatever a nested `params` holds. When the member's name is spelled with an escape, the
// length of the whole line is expected.
TEST(CodexRPCTest, EnvelopesKnowTheLengthOfTheirParamsText) {
  struct Case {
    const char* line;
    const char* params;  // the raw text whose length is wanted
  } cases[] = {
      {R"({"method":"m","params":{"a":"}\"{["},"id":1})", R"({"a":"}\"{["})"},
      {R"({ "params" : [1, {"b":[]}] , "method":"m"})", R"([1, {"b":[]}])"},
      {R"({"params":"x,}","method":"m"})", R"("x,}")"},
      {R"({"params":12.5e3})", "12.5e3"},
      {R"({"params":{},"x":{"params":[1,2,3]},"params":true})", "true"},
      {R"({"\u0070arams":{"a":1},"method":"m"})", R"({"\u0070arams":{"a":1},"method":"m"})"},
  };
  for (const Case& c : cases) {
    auto env = DecodeEnvelope(c.line);
    ASSERT_TRUE(env.has_value() && env->has_value()) << c.line;
    EXPECT_EQ((*env)->params_bytes, std::string_view(c.params).size()) << c.line;
  }
}

TEST(CodexRPCTest, ConcurrentMessagesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // Read is never started here, so the pipe given as the child's output stays unused.
  auto peer = CodexRPC::New(std::make_unique<FdWriter>(fds[1]), std::make_shared<LinePipe>());
  // Messages far longer than the pipe's atomic write size.
  const std::string big(200000, 'y');
  std::string collected;
  // Must run while the writers do: about 8 MB go through the pipe, and with nobody reading, the
  // writers would block once it is full.
  std::thread drain([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) collected.append(buf, static_cast<size_t>(n));
  });
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        EXPECT_TRUE(peer->Notify("n", {{"t", t}, {"pad", big}}).has_value());
      }
    });
  }
  for (auto& w : writers) w.join();
  // Closes the write end after the last writer is done, so `read` returns 0 and the drain thread
  // ends. `collected` is touched again only after that join and needs no lock.
  peer->Close();
  drain.join();
  ::close(fds[0]);
  size_t lines = 0;
  for (size_t start = 0; start < collected.size();) {
    size_t end = collected.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    // Two messages mixed within a line would break its JSON or its padding, so each line is parsed
    // and its padding compared in full.
    auto message = json::Parse(std::string_view(collected).substr(start, end - start));
    ASSERT_TRUE(message.has_value()) << "line " << lines << " is torn";
    EXPECT_EQ((*message)["params"]["pad"], big);
    ++lines;
    start = end + 1;
  }
  // Four threads with ten messages each.
  EXPECT_EQ(lines, 40u);
}

}  // namespace
}  // namespace tulm::executor
