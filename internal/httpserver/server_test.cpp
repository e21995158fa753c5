/*
 * Runs real servers on loopback ports and talks to them over sockets, partly with raw bytes, to
 * pin down parsing, framing, limits, timeouts and the ways a server ends. In most tests a Running
 * owns the server and its accept thread, while the test thread plays the client. Handlers run on
 * connection threads, so tests steer them with promises and atomics rather than by sleeping. What
 * a handler captures by reference is declared before the server, so that it outlives the
 * connection threads, which the server's destructor joins.
 */
#include "internal/httpserver/server.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/testutil/eventually.h"
#include "internal/httpserver/testing.h"

namespace tulm::http {
namespace {

using namespace std::chrono_literals;
using testing::Client;

// A server on 127.0.0.1 with a free port, serving on its own thread.
class Running {
 public:
  // Listen comes before the thread starts, so the address is known and clients can connect as soon
  // as the constructor returns; the kernel queues them until Serve accepts.
  explicit Running(Handler h, ServerOptions options = {}, const std::string& host = "127.0.0.1")
      : server(std::move(h), options) {
    auto addr = server.Listen(host, "0");
    EXPECT_TRUE(addr.has_value()) << (addr ? "" : addr.error().Message());
    address = addr.value_or("");
    thread = std::thread([this] { served = server.Serve(); });
  }
  // Close must precede the join, as Serve leaves its loop only on shutdown or an accept failure.
  // Close also joins the connection threads, so no handler runs once this returns.
  ~Running() {
    server.Close();
    thread.join();
  }

  Client Dial() {
    auto c = Client::Dial(address);
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  Server server;
  std::string address;
  std::thread thread;
  Status served;
};

// Sends back what the server parsed, as headers and body, so a test can compare it with the bytes
// it sent. The headers are set first because WriteHeader fixes them.
void Echo(ResponseWriter& w, Request& r) {
  w.Headers().Set("X-Path", r.path);
  w.Headers().Set("X-Raw-Path", r.raw_path);
  w.Headers().Set("X-Query", r.raw_query);
  w.Headers().Set("X-Host", r.host);
  w.Headers().Set("X-Remote", r.remote_addr);
  w.Headers().Set("X-Length", std::to_string(r.content_length));
  w.WriteHeader(201);
  (void)w.Write(r.method + " " + r.body);
}

TEST(ServerTest, ServesRequestsOnOneKeepAliveConnection) {
  Running s(Echo);
  Client c = s.Dial();
  ASSERT_TRUE(c.SendRequest("POST", "/a%20b/c?x=1&y=%2F", {}, "hello"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "POST hello");
  // "POST " and "hello" make ten bytes; so short a reply is held back until the handler returns,
  // when its length is known.
  EXPECT_EQ(r->header.Get("Content-Length"), "10");
  EXPECT_EQ(r->header.Get("X-Path"), "/a b/c");
  EXPECT_EQ(r->header.Get("X-Raw-Path"), "/a%20b/c");
  EXPECT_EQ(r->header.Get("X-Query"), "x=1&y=%2F");
  EXPECT_EQ(r->header.Get("X-Host"), s.address);
  EXPECT_EQ(r->header.Get("X-Length"), "5");
  EXPECT_TRUE(r->header.Get("X-Remote").starts_with("127.0.0.1:"));
  EXPECT_TRUE(r->header.Has("Date"));
  EXPECT_FALSE(r->header.Has("Connection"));

  // The same connection serves the next request, and two pipelined ones.
  ASSERT_TRUE(c.Send("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Both requests went out in one send, so the server must keep the bytes it read beyond the first
  // request for the second.
  auto one = c.ReadResponse();
  auto two = c.ReadResponse();
  ASSERT_TRUE(one && two);
  EXPECT_EQ(one->header.Get("X-Path"), "/one");
  EXPECT_EQ(two->header.Get("X-Path"), "/two");
  // A GET without a Content-Length keeps the field's default of -1, which tells "not given" from
  // zero.
  EXPECT_EQ(two->header.Get("X-Length"), "-1");
  // Four requests so far and still one connection: none of them was served on a new one.
  EXPECT_EQ(s.server.OpenConnections(), 1u);

  // A client that asks to close gets the reply, then the end of the connection.
  ASSERT_TRUE(c.SendRequest("GET", "/last", {{"Connection", "close"}}));
  auto last = c.ReadResponse();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->header.Get("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST(ServerTest, IdleKeepAliveConnectionsEndAfterTheIdleTimeout) {
  // Only the time between requests is cut to 50 ms, so the close after the first reply must come
  // from it.
  Running s(Echo, ServerOptions{.idle_timeout = std::chrono::milliseconds(50)});
  Client c = s.Dial();
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  ASSERT_TRUE(c.ReadResponse());
  EXPECT_TRUE(c.WaitClosed(5s));
}

TEST(ServerTest, RejectsMalformedAndOversizedRequests) {
  // Counts handler runs; it has to stay at zero, since a refused request must not reach the
  // handler.
  std::atomic<int> calls = 0;
  // The limits sit just under what the cases send: 9 body bytes against 8, and a 600-byte value
  // against 512 for the whole header.
  Running s([&](ResponseWriter& w, Request&) { ++calls; w.WriteHeader(200); },
            ServerOptions{.max_body_bytes = 8, .max_header_bytes = 512});
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  const Case cases[] = {
      {"body over the limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n123456789", 413},
      {"chunked body over the limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n9\r\n123456789\r\n0\r\n\r\n", 413},
      {"headers over the limit", "GET / HTTP/1.1\r\nHost: h\r\nX: " + std::string(600, 'a') + "\r\n\r\n", 431},
      {"bad escape in the path", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"relative target", "GET a/b HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"garbage", "HELLO\r\n\r\n", 400},
  };
  for (const Case& tc : cases) {
    // Each refusal closes its connection, so every case needs a new one.
    Client c = s.Dial();
    ASSERT_TRUE(c.Send(tc.raw));
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_EQ(r->header.Get("Connection"), "close") << tc.name;
    EXPECT_TRUE(c.WaitClosed()) << tc.name;
  }
  EXPECT_EQ(calls.load(), 0);

  // A body within the limit, chunked or not, reaches the handler whole.
  Running echo(Echo, ServerOptions{.max_body_bytes = 8});
  Client c = echo.Dial();
  // The chunked form takes 20 bytes on the wire but carries 3 + 2 = 5 bytes of data, so it passes
  // the limit of 8 only if framing is not counted.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST abcde");
}

TEST(ServerTest, AnswersExpectContinueBeforeTheBody) {
  Running s(Echo);
  Client c = s.Dial();
  ASSERT_TRUE(c.Send("PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n"));
  // The body is held back until this arrives. A server that read the body first would wait for the
  // client while the client waits for it.
  auto interim = c.ReadHead();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(c.Send("abc"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "PUT abc");
}

TEST(ServerTest, StreamsFlushedFramesBeforeTheHandlerReturns) {
  std::promise<void> release;
  // A shared future lets the handler wait through a reference without consuming the result.
  auto released = release.get_future().share();
  Running s([&](ResponseWriter& w, Request&) {
    w.Headers().Set("Content-Type", "text/event-stream");
    w.WriteHeader(200);
    w.Flush();
    (void)w.Write("data: 1\n\n");
    w.Flush();
    // The handler stops here until the client has read the first event, so that event can only
    // have arrived through Flush, not through the end of the reply.
    released.wait();
    (void)w.Write("data: 2\n\n");
  });
  Client c = s.Dial();
  ASSERT_TRUE(c.SendRequest("GET", "/events"));
  auto head = c.ReadHead();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->header.Get("Transfer-Encoding"), "chunked");
  auto first = c.ReadBodyUntil("\n\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, "data: 1\n\n");
  // The closing chunk is sent when the handler returns, which it cannot do before the release
  // below.
  EXPECT_FALSE(c.BodyDone());
  release.set_value();
  auto rest = c.ReadBodyUntil("");
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, "data: 2\n\n");
  EXPECT_TRUE(c.BodyDone());
}

// The reply head byte for byte: the status line (with a made-up reason for
// an unknown code), fields in the handler's order with repeated names kept
// together, their blanks trimmed and line breaks defused, and the framing the
// server adds.
TEST(ServerTest, WritesTheReplyHeadExactly) {
  Running s([](ResponseWriter& w, Request&) {
    w.Headers().Set("X-Padded", " \tvalue\t ");
    // CR and LF each turn into a space, hence the two blanks in the expected text; the forged
    // Set-Cookie stays inside the value of X-Forged.
    w.Headers().Set("X-Forged", "a\r\nSet-Cookie: x=1");
    // Added after X-Forged and in another case, yet expected right behind the first X-Padded and
    // in its spelling.
    w.Headers().Add("x-padded", "second");
    // A Date from the handler replaces the server's own, which also keeps the expected bytes
    // constant.
    w.Headers().Set("Date", "fixed");
    w.WriteHeader(299);
    (void)w.Write("ok");
  });
  Client c = s.Dial();
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  const std::string want =
      "HTTP/1.1 299 status code 299\r\nX-Padded: value\r\nX-Padded: second\r\n"
      "X-Forged: a  Set-Cookie: x=1\r\nDate: fixed\r\nContent-Length: 2\r\n\r\nok";
  // Reads the socket directly, because a parsed response would hide spelling, order and spacing.
  // Surplus bytes that come with the last read stay in the result and fail the comparison.
  std::string got;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (got.size() < want.size() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{c.fd(), POLLIN, 0};
    // Waiting in steps of 100 ms lets the loop check its deadline even when nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[1024];
    ssize_t n = ::recv(c.fd(), buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(got, want);

  // With many fields too.
  Running many([](ResponseWriter& w, Request&) {
    // Forty fields take the header past the 32 at which it builds its index, so the grouping is
    // checked in that state too.
    for (int i = 0; i < 40; ++i) w.Headers().Add("F" + std::to_string(i), "a");
    w.Headers().Add("f3", "b");
    w.WriteHeader(200);
  });
  auto r = testing::Do(many.address, "GET", "/");
  ASSERT_TRUE(r);
  const auto& fields = r->header.Fields();
  auto f3 = std::find_if(fields.begin(), fields.end(), [](const auto& f) { return f.first == "F3"; });
  // Makes the steps below valid: there must be one field before F3 and at least two after it. A
  // missing F3 gives a distance of zero and fails here.
  ASSERT_TRUE(f3 != fields.begin() && std::distance(f3, fields.end()) > 2);
  EXPECT_EQ(std::prev(f3)->first, "F2");
  EXPECT_EQ(f3->second, "a");
  // The "f3" added last has moved up behind F3, ahead of F4.
  EXPECT_EQ(std::next(f3)->second, "b");
  EXPECT_EQ(std::next(f3, 2)->first, "F4");
}

TEST(ServerTest, LargeRepliesAndHeadRequests) {
  const std::string big(100000, 'x');
  // Each path picks another way of framing the reply: one large write, small pieces around a large
  // one with and without a declared length, no body at all, and a short buffered body.
  Running s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/big") {
      (void)w.Write(big);
    } else if (r.path == "/mixed" || r.path == "/declared") {
      // Buffered small pieces around a large one that is sent in place.
      if (r.path == "/declared") w.Headers().Set("Content-Length", std::to_string(big.size() + 10));
      (void)w.Write("head-");
      (void)w.Write(big);
      (void)w.Write("-tail");
    } else if (r.path == "/empty") {
      w.WriteHeader(204);
      // A 204 reply has no body, so Write must return an error instead of putting bytes on the
      // connection that the client would take for the next reply.
      EXPECT_FALSE(w.Write("not allowed"));
    } else {
      (void)w.Write("short");
    }
  });
  Client c = s.Dial();
  ASSERT_TRUE(c.SendRequest("GET", "/big"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, big);
  // The declared length is 100000 + 10, for the five bytes each of "head-" and "-tail". Pieces
  // sent out of order, or a wrong length, would show in the joined body.
  for (const char* path : {"/mixed", "/declared"}) {
    ASSERT_TRUE(c.SendRequest("GET", path));
    r = c.ReadResponse();
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->body, "head-" + big + "-tail") << path;
  }

  ASSERT_TRUE(c.SendRequest("HEAD", "/short"));
  // The reader has to be told that this answers a HEAD: Content-Length says 5, but no body bytes
  // follow, and it would wait for them.
  auto head = c.ReadResponse(testing::kDefaultWait, /*head=*/true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header.Get("Content-Length"), "5");

  ASSERT_TRUE(c.SendRequest("GET", "/empty"));
  auto empty = c.ReadResponse();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status, 204);
  EXPECT_FALSE(empty->header.Has("Content-Length"));

  // HEAD left no body bytes behind: the connection still serves.
  ASSERT_TRUE(c.SendRequest("GET", "/short"));
  auto again = c.ReadResponse();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "short");
}

TEST(ServerTest, DropsTheConnectionOnAbandonOrCrash) {
  std::vector<std::string> lines;
  std::mutex mu;
  // The server logs from its connection threads, so the sink takes a lock. It refers to locals of
  // this test and must be removed before they go.
  log::Default().SetSink([&](std::string_view line) {
    std::lock_guard lock(mu);
    lines.emplace_back(line);
  });
  Running s([](ResponseWriter& w, Request& r) {
    (void)w.Write("partial");
    // "partial" is still buffered at this point. That is why a crash without a flush can yet be
    // answered with a clean 500, while AbandonReply drops it and sends nothing.
    if (r.path == "/abandon") throw AbandonReply{};
    if (r.path == "/crash-after-flush") w.Flush();
    // An int is no std::exception, so this reaches the server's handling of unknown types.
    if (r.path == "/odd") throw 42;
    throw std::runtime_error("boom");
  });
  // A crash before anything went out still gets its 500; after the reply
  // has begun, the connection is cut so that the client sees it incomplete.
  struct Case {
    const char* path;
    int status;  // 0: no whole reply
  } cases[] = {{"/abandon", 0}, {"/crash", 500}, {"/odd", 500}, {"/crash-after-flush", 0}};
  for (const Case& tc : cases) {
    Client c = s.Dial();
    ASSERT_TRUE(c.SendRequest("GET", tc.path));
    // A short wait will do, as two of the cases must not produce a whole reply.
    auto r = c.ReadResponse(1s);
    if (tc.status == 0) {
      EXPECT_FALSE(r) << tc.path;
    } else {
      ASSERT_TRUE(r) << tc.path;
      EXPECT_EQ(r->status, tc.status);
      EXPECT_EQ(r->header.Get("Connection"), "close");
    }
    EXPECT_TRUE(c.WaitClosed()) << tc.path;
  }
  log::Default().SetSink(nullptr);
  // Four cases but three lines, because abandoning a reply is not logged. The first line is from
  // /crash and the second from /odd.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("http: panic serving 127.0.0.1:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("boom"), std::string::npos);
  EXPECT_NE(lines[1].find("unknown exception"), std::string::npos) << lines[1];
}

// What a hostile client may send: each request ends its own connection
// with a refusal (or, for the last ones, nothing), and the next connection
// is served as ever.
TEST(ServerTest, HostileRequestsEndOnlyTheirConnection) {
  std::atomic<int> calls = 0;
  Running s([&](ResponseWriter& w, Request& r) {
    ++calls;
    w.Headers().Set("X-Fields", std::to_string(r.header.Fields().size()));
    w.WriteHeader(200);
  });
  // Beyond the 65,533 bytes allowed for one name or value, but far below the header limit of 1
  // MiB, so the limit on a single field is what refuses it.
  const std::string big(70'000, 'v');
  // A valid start with one good chunk; the cases append a broken or oversized rest, so the refusal
  // has to come while the body is being read.
  const std::string chunked = "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n";
  struct Case {
    const char* name;
    std::string raw;
    int status;
  };
  // The server runs with default limits, so 1200 << 10 (1,228,800) and 1100 << 10 (1,126,400)
  // bytes both exceed the header limit of 1,048,576. The endless cases never send their line
  // break: the server must refuse them without waiting for it.
  const Case cases[] = {
      {"long value", "GET / HTTP/1.1\r\nHost: h\r\nX-A: " + big + "\r\n\r\n", 431},
      {"long name", "GET / HTTP/1.1\r\nHost: h\r\n" + big + ": 1\r\n\r\n", 431},
      {"long trailer", chunked + "0\r\nX-T: " + big + "\r\n\r\n", 431},
      // Lines that Beast does not bound count against the header limit.
      {"endless trailer", chunked + "0\r\nX-T: " + std::string(1200 << 10, 'v'), 431},
      {"endless chunk line", chunked + "1;" + std::string(1200 << 10, 'e'), 431},
      {"header beyond the limit", "GET / HTTP/1.1\r\nHost: h\r\nX-A: " + std::string(1100 << 10, 'v') + "\r\n\r\n",
       431},
      {"bad chunk size", chunked + "zz\r\n\r\n", 400},
      {"space in a name", "GET / HTTP/1.1\r\nHost: h\r\nX A: 1\r\n\r\n", 400},
  };
  for (const Case& tc : cases) {
    Client c = s.Dial();
    ASSERT_TRUE(c.Send(tc.raw)) << tc.name;
    auto r = c.ReadResponse();
    ASSERT_TRUE(r) << tc.name << ": " << r.error().Message();
    EXPECT_EQ(r->status, tc.status) << tc.name;
    EXPECT_TRUE(c.WaitClosed()) << tc.name;
  }
  EXPECT_EQ(calls.load(), 0);

  // Many fields under the limit are read in linear time and all arrive.
  std::string many = "GET / HTTP/1.1\r\nHost: h\r\n";
  // These lines add up to about 814,000 bytes, still under the 1,048,576 allowed for the header.
  for (int i = 0; i < 75'000; ++i) many += "X" + std::to_string(i) + ": 0\r\n";
  many += "\r\n";
  Client c = s.Dial();
  ASSERT_TRUE(c.Send(many));
  // Generous: the sanitizer build on a busy machine is slow at this size.
  auto r = c.ReadResponse(30s);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  // The 75,000 generated fields and Host.
  EXPECT_EQ(r->header.Get("X-Fields"), "75001");
}

TEST(ServerTest, HeaderTimeoutClosesSlowRequestsOnly) {
  // The idle timeout is far longer than the header timeout, so a close after about 300 ms can only
  // come from the latter.
  Running s(Echo, ServerOptions{.idle_timeout = 5s, .header_timeout = 300ms});
  // Nothing at all, and a header that never completes: both closed.
  Client silent = s.Dial();
  Client partial = s.Dial();
  ASSERT_TRUE(partial.Send("GET / HTTP/1.1\r\nHost: h\r\n"));
  // The server counts from the start of each connection, which lies a little before this moment.
  // The check below therefore accepts 250 ms instead of the full 300.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.WaitClosed(5s));
  EXPECT_TRUE(partial.WaitClosed(5s));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);

  // A keep-alive connection may idle past the header limit: it counts from
  // the next request's first byte. A body may take longer than the limit.
  Client c = s.Dial();
  ASSERT_TRUE(c.SendRequest("GET", "/"));
  ASSERT_TRUE(c.ReadResponse());
  pollfd p{c.fd(), POLLIN, 0};
  // A close by the server would make the socket readable. Zero after 600 ms, twice the header
  // limit, means that it stayed open.
  EXPECT_EQ(::poll(&p, 1, 600), 0) << "closed while idle";
  // The header is complete here, but only one of the two body bytes is sent, so the next pause
  // falls within the body.
  ASSERT_TRUE(c.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\na"));
  EXPECT_EQ(::poll(&p, 1, 600), 0) << "closed while the body arrives";
  ASSERT_TRUE(c.Send("b"));
  auto r = c.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST ab");
}

TEST(ServerTest, RequestContextEndsWhenTheClientGoesAway) {
  std::promise<bool> ended;
  Running s([&](ResponseWriter& w, Request& r) {
    w.WriteHeader(200);
    w.Flush();
    // The handler writes nothing while it waits, so no failed write can tell it of the hang-up;
    // only the context can.
    ended.set_value(r.ctx->WaitFor(5s));
  });
  Client c = s.Dial();
  ASSERT_TRUE(c.SendRequest("GET", "/stream"));
  // Having the head shows that the handler has flushed, so the close below hits a request in
  // progress.
  ASSERT_TRUE(c.ReadHead());
  c.Close();
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(f.get()) << "the idle stream did not notice the hang-up";
  // The connection is taken off the server's list only after the handler has returned, which may
  // be later than the promise, so this polls.
  EXPECT_TRUE(testutil::Eventually([&] { return s.server.OpenConnections() == 0; }));
}

TEST(ServerTest, ShutdownClosesIdleConnectionsAndWaitsForBusyOnes) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> callbacks = 0;
  Running s([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      // Only /slow may touch the promise, as setting it a second time would throw.
      entered.set_value();
      released.wait();
    }
    (void)w.Write("done");
  });
  s.server.RegisterOnShutdown([&] { ++callbacks; });

  Client idle = s.Dial();
  ASSERT_TRUE(idle.SendRequest("GET", "/fast"));
  ASSERT_TRUE(idle.ReadResponse());
  Client busy = s.Dial();
  ASSERT_TRUE(busy.SendRequest("GET", "/slow"));
  // Shutdown must find this request in its handler; a connection still idle would be closed
  // instead of waited for.
  entered.get_future().wait();

  // Runs on another thread because it blocks until the busy request ends: the background context
  // sets no deadline.
  auto shutdown = std::async(std::launch::async, [&] { return s.server.Shutdown(Context::Background()); });
  EXPECT_TRUE(idle.WaitClosed()) << "an idle keep-alive connection stays open";
  EXPECT_EQ(shutdown.wait_for(50ms), std::future_status::timeout) << "did not wait for the busy request";
  release.set_value();
  ASSERT_EQ(shutdown.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(shutdown.get());
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  // The reply was written after the shutdown began, so it announces the close that follows.
  EXPECT_EQ(r->header.Get("Connection"), "close");
  EXPECT_TRUE(busy.WaitClosed());
  EXPECT_EQ(callbacks.load(), 1);
  EXPECT_TRUE(Client::Dial(s.address).has_value() == false) << "still accepting";
  // No connection is left, so this returns without waiting. The first call took the callbacks off
  // the list, and the count stays at 1.
  EXPECT_TRUE(s.server.Shutdown(Context::Background())) << "a second shutdown";
  EXPECT_EQ(callbacks.load(), 1);
}

TEST(ServerTest, ShutdownDeadlineLeavesBusyConnectionsAlone) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Running s([&](ResponseWriter& w, Request&) {
    entered.set_value();
    released.wait();
    (void)w.Write("late");
  });
  Client busy = s.Dial();
  ASSERT_TRUE(busy.SendRequest("GET", "/"));
  entered.get_future().wait();
  // The handler is held for longer than these 100 ms, so Shutdown has to give up and return the
  // context's error.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  Status st = s.server.Shutdown(ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "context deadline exceeded");
  // The connection was not cut: the reply still arrives.
  release.set_value();
  auto r = busy.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "late");
}

TEST(ServerTest, ShutdownWaitsForARequestStillArriving) {
  Running s(Echo);
  Client slow = s.Dial();
  // The interim reply shows that the server is reading the body.
  ASSERT_TRUE(slow.Send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = slow.ReadHead();
  ASSERT_TRUE(interim && interim->status == 100);
  ASSERT_TRUE(slow.Send("ab"));
  auto [ctx, cancel] = WithTimeout(Context::Background(), 100ms);
  // Two of four body bytes have arrived, so the connection is not idle although no handler runs
  // yet; Shutdown waits for it and runs into its deadline.
  EXPECT_FALSE(s.server.Shutdown(ctx));
  ASSERT_TRUE(slow.Send("cd"));
  // Giving up left the connection open, so the rest of the body is still read and the request
  // answered.
  auto r = slow.ReadResponse();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "POST abcd");
}

TEST(ServerTest, CloseEndsRequestContextsAndJoins) {
  std::promise<void> entered;
  Server server([&](ResponseWriter&, Request& r) {
    entered.set_value();
    // Returns only when the context ends. The client stays connected, so Close has to end it, and
    // would otherwise wait for this thread forever.
    r.ctx->Wait();
  });
  auto addr = server.Listen("127.0.0.1", "0");
  ASSERT_TRUE(addr);
  std::thread t([&] { EXPECT_TRUE(server.Serve()); });
  auto c = Client::Dial(*addr);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SendRequest("GET", "/"));
  entered.get_future().wait();
  server.Close();
  t.join();
  // No polling is needed: a connection thread removes its entry before it ends, and Close has
  // joined them all.
  EXPECT_EQ(server.OpenConnections(), 0u);
  EXPECT_TRUE(c->WaitClosed());
}

TEST(ServerTest, CloseWithinLeavesAComputingHandlerBehind) {
  std::atomic<bool> entered = false, release = false;
  auto alive = std::make_shared<int>(0);  // lives as long as the handler
  // Shows when the handler is destroyed without keeping it alive. The handler holds the one strong
  // reference, since `alive` is moved into it.
  std::weak_ptr<int> handler_alive = alive;
  auto server = std::make_unique<Server>([&, alive = std::move(alive)](ResponseWriter& w, Request& r) {
    if (r.path == "/spin") {
      entered = true;
      while (!release) std::this_thread::yield();  // computes, never looks at its context
    }
    w.WriteHeader(200);
  });
  auto addr = server->Listen("127.0.0.1", "0");
  ASSERT_TRUE(addr);
  std::thread t([&] { EXPECT_TRUE(server->Serve()); });
  auto spin = Client::Dial(*addr);
  auto idle = Client::Dial(*addr);
  ASSERT_TRUE(spin && idle);
  ASSERT_TRUE(spin->SendRequest("GET", "/spin"));
  ASSERT_TRUE(idle->SendRequest("GET", "/"));
  ASSERT_TRUE(idle->ReadResponse());
  // The handler must be spinning before the close, or its thread could still end within the grace
  // period and the count would be 0.
  ASSERT_TRUE(testutil::Eventually([&] { return entered.load(); }));

  // The idle connection's thread ends within the 100 ms; the spinning one does not and is the 1
  // returned.
  EXPECT_EQ(server->CloseWithin(100ms), 1u);
  t.join();
  EXPECT_TRUE(idle->WaitClosed());
  // The client sees the end although the handler still runs: closing a connection does not wait
  // for its thread.
  EXPECT_TRUE(spin->WaitClosed());
  // The server goes while its handler still runs; the thread keeps what it
  // needs of the server alive and ends on its own.
  server.reset();
  // The running thread shares the server's state, and that state owns the handler.
  EXPECT_FALSE(handler_alive.expired());
  release = true;
  // Also keeps this test from returning while the thread may still read `release`, which is a
  // local.
  EXPECT_TRUE(testutil::Eventually([&] { return handler_alive.expired(); }));
}

TEST(ServerTest, ListensOnTheRequestedLoopbackAddress) {
  struct Case {
    std::string host;
    std::string prefix;
  };
  // An IPv6 address must come back in brackets, so that its own colons are not confused with the
  // one before the port.
  for (const Case& tc : {Case{"127.0.0.1", "127.0.0.1:"}, Case{"::1", "[::1]:"},
                         Case{"127.1.2.3", "127.1.2.3:"}}) {
    Server server([](ResponseWriter& w, Request&) { (void)w.Write("ok"); });
    auto addr = server.Listen(tc.host, "0");
    ASSERT_TRUE(addr) << tc.host << ": " << addr.error().Message();
    EXPECT_TRUE(addr->starts_with(tc.prefix)) << *addr;
    std::thread t([&] { (void)server.Serve(); });
    auto r = testing::Do(*addr, "GET", "/");
    // Close and join come before the check of the reply: a failed ASSERT returns at once, and
    // destroying a thread that is still joinable ends the whole program.
    server.Close();
    t.join();
    ASSERT_TRUE(r) << tc.host;
    EXPECT_EQ(r->body, "ok");
  }
  Server server([](ResponseWriter&, Request&) {});
  // Five digits but above 65535, so Listen refuses it before asking the resolver, which would wrap
  // it to another port.
  auto bad = server.Listen("127.0.0.1", "99999");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("listen tcp 127.0.0.1:99999: ")) << bad.error().Message();
}

TEST(ServerTest, ServeReturnsAtOnceAfterShutdown) {
  Server server([](ResponseWriter&, Request&) {});
  ASSERT_TRUE(server.Listen("127.0.0.1", "0"));
  ASSERT_TRUE(server.Shutdown(Context::Background()));
  // Runs on the test's own thread: Serve must see the earlier shutdown and return success without
  // waiting for a connection.
  EXPECT_TRUE(server.Serve());
}

}  // namespace
}  // namespace tulm::http
