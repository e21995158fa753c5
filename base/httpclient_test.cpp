#include "base/httpclient.h"

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "base/testutil/env.h"

namespace tulm::httpclient {
namespace {

using namespace std::chrono_literals;

// A one-shot signal that test code and server handlers wait on with a limit.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct RawRequest {
  std::string method, target;
  Headers headers;
  std::string body;
  std::string Header(std::string_view name) const { return HeaderValue(headers, name); }
};

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// True once the peer has closed its side of the connection.
bool WaitForHangup(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 20) > 0) {
      char c;
      if (recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return true;
    }
  }
  return false;
}

// A tiny HTTP/1.1 server whose handlers write raw bytes, so that tests can
// shape delays, stalls and framing exactly. A handler returns whether the
// connection stays open for another request.
class RawServer {
 public:
  using Handler = std::function<bool(int fd, const RawRequest&)>;

  explicit RawServer(Handler handler) : handler_(std::move(handler)) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    listen(listen_fd_, 64);
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~RawServer() {
    stopping_ = true;
    shutdown(listen_fd_, SHUT_RDWR);
    accept_thread_.join();
    close(listen_fd_);
    {
      std::lock_guard lock(mu_);
      for (int fd : open_fds_) shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : conn_threads_) t.join();
  }

  int port() const { return port_; }
  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int accepted() const { return accepted_; }

 private:
  void AcceptLoop() {
    while (!stopping_) {
      int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      accepted_++;
      std::lock_guard lock(mu_);
      open_fds_.push_back(fd);
      conn_threads_.emplace_back([this, fd] { Serve(fd); });
    }
  }

  void Serve(int fd) {
    std::string buf;
    while (true) {
      size_t end;
      while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
        if (!Fill(fd, buf)) return Done(fd);
      }
      RawRequest req;
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      auto lines = Split(head, "\r\n");
      auto first = Split(lines[0], " ");
      req.method = first[0];
      req.target = first.size() > 1 ? first[1] : "";
      for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        req.headers.emplace_back(lines[i].substr(0, colon), std::string(TrimSpace(lines[i].substr(colon + 1))));
      }
      size_t length = req.Header("Content-Length").empty() ? 0 : std::stoul(req.Header("Content-Length"));
      while (buf.size() < length) {
        if (!Fill(fd, buf)) return Done(fd);
      }
      req.body = buf.substr(0, length);
      buf.erase(0, length);
      if (!handler_(fd, req)) return Done(fd);
    }
  }

  static bool Fill(int fd, std::string& buf) {
    char tmp[4096];
    ssize_t n = recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf.append(tmp, static_cast<size_t>(n));
    return true;
  }

  void Done(int fd) {
    std::lock_guard lock(mu_);
    std::erase(open_fds_, fd);
    close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread accept_thread_;
  std::mutex mu_;
  std::vector<int> open_fds_;
  std::list<std::thread> conn_threads_;
};

std::string Reply(int status, std::string_view body, std::string_view extra_headers = "") {
  return fmt::format("HTTP/1.1 {} X\r\nContent-Length: {}\r\n{}\r\n{}", status, body.size(), extra_headers, body);
}

std::string Chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

constexpr std::string_view kChunkedHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-Kind: stream\r\n\r\n";

// The request line, then each header as "name=value", then the body.
bool EchoHandler(int fd, const RawRequest& req) {
  std::string out = req.method + " " + req.target + " HTTP/1.1\n";
  for (const auto& [k, v] : req.headers) out += AsciiLower(k) + "=" + v + "\n";
  out += "\n" + req.body;
  return WriteAll(fd, Reply(200, out, "X-Reply: yes\r\n"));
}

// Every case runs over both transports: libcurl and, for loopback targets,
// the plain kept-alive client.
class HttpClientTest : public ::testing::TestWithParam<bool> {
 protected:
  ClientOptions Options(ClientOptions o = {}) const {
    o.plain_loopback = GetParam();
    return o;
  }
  Result<Response> Do(const ContextPtr& ctx, const Request& req) { return client_.Do(ctx, req); }
  Result<std::unique_ptr<Stream>> Open(const ContextPtr& ctx, const Request& req) { return client_.Open(ctx, req); }

  Client client_{Options()};
};

INSTANTIATE_TEST_SUITE_P(Transports, HttpClientTest, ::testing::Values(false, true),
                         [](const auto& transport) { return transport.param ? "Plain" : "Curl"; });

TEST_P(HttpClientTest, SendsRequestsAsGiven) {
  RawServer server(EchoHandler);
  struct Case {
    std::string method, body;
    std::string want_line;
    bool want_length;
  };
  const Case cases[] = {
      {"GET", "", "GET /p?q=1", false}, {"POST", R"({"a":1})", "POST /p?q=1", true}, {"POST", "", "POST /p?q=1", true},
      {"PUT", "x", "PUT /p?q=1", true}, {"DELETE", "", "DELETE /p?q=1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    Request req{
        .method = c.method, .url = server.Url("/p?q=1"), .headers = {{"X-Test", "1"}, {"X-Empty", ""}}, .body = c.body};
    auto resp = Do(Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().Message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->Header("x-reply"), "yes");
    const std::string& b = resp->body;
    EXPECT_TRUE(b.starts_with(c.want_line + " HTTP/1.1\n")) << b;
    EXPECT_NE(b.find("\nx-test=1\n"), std::string::npos) << b;
    EXPECT_NE(b.find("\nx-empty=\n"), std::string::npos) << b;
    EXPECT_TRUE(b.ends_with("\n\n" + c.body)) << b;
    EXPECT_EQ(b.find("content-length=") != std::string::npos, c.want_length) << b;
    // Nothing the caller did not ask for.
    for (std::string_view unwanted : {"accept=", "expect=", "content-type=", "user-agent="}) {
      EXPECT_EQ(b.find(unwanted), std::string::npos) << unwanted << " in " << b;
    }
  }
  // One kept-alive connection served every request.
  EXPECT_EQ(server.accepted(), 1);

  Request head{.method = "HEAD", .url = server.Url("/h")};
  auto resp = Do(Context::Background(), head);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "");
}

TEST_P(HttpClientTest, RefusesBadRequestsWithoutNetwork) {
  RawServer server(EchoHandler);
  const Request cases[] = {
      {.url = "not a url"},
      {.url = "ftp://127.0.0.1/x"},
      {.url = "file:///etc/passwd"},
      {.method = "GET\r\nX", .url = server.Url("/")},
      {.url = server.Url("/"), .headers = {{"X-Bad", "a\r\nInjected: 1"}}},
      {.url = server.Url("/"), .headers = {{"Bad Name", "1"}}},
  };
  for (const Request& req : cases) {
    auto resp = Do(Context::Background(), req);
    EXPECT_FALSE(resp) << req.url;
  }
  EXPECT_EQ(server.accepted(), 0);
}

TEST_P(HttpClientTest, StreamReturnsAfterHeadersAndYieldsPiecesInOrder) {
  Gate first_read, finish;
  RawServer server([&](int fd, const RawRequest&) {
    WriteAll(fd, kChunkedHead);
    WriteAll(fd, Chunk("one"));
    finish.Wait(5s);
    WriteAll(fd, Chunk("two"));
    WriteAll(fd, "0\r\n\r\n");
    return true;
  });
  auto stream = Open(Context::Background(), {.url = server.Url("/s")});
  ASSERT_TRUE(stream) << stream.error().Message();
  EXPECT_EQ((*stream)->status(), 200);
  EXPECT_EQ((*stream)->Header("X-KIND"), "stream");
  auto piece = (*stream)->Next();
  ASSERT_TRUE(piece && *piece);
  EXPECT_EQ(**piece, "one");
  finish.Open();
  piece = (*stream)->Next();
  ASSERT_TRUE(piece && *piece);
  EXPECT_EQ(**piece, "two");
  piece = (*stream)->Next();
  ASSERT_TRUE(piece);
  EXPECT_FALSE(*piece);
  piece = (*stream)->Next();  // the end repeats
  ASSERT_TRUE(piece);
  EXPECT_FALSE(*piece);
}

// A body cut short is an error after the pieces that arrived, also when
// the cut arrives together with the headers; only a proper end is an end.
TEST_P(HttpClientTest, ABodyCutShortIsAnError) {
  RawServer server([&](int fd, const RawRequest& r) {
    if (r.target == "/length") {
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    } else {
      WriteAll(fd, std::string(kChunkedHead) + Chunk("one") + Chunk("two"));
    }
    return false;  // the connection closes here
  });
  for (const char* path : {"/chunked", "/length"}) {
    auto stream = Open(Context::Background(), {.url = server.Url(path)});
    ASSERT_TRUE(stream) << path << ": " << stream.error().Message();
    std::string got;
    Result<std::optional<std::string>> piece;
    while ((piece = (*stream)->Next()) && *piece) got += **piece;
    EXPECT_EQ(got, path == std::string_view("/length") ? "abc" : "onetwo") << path;
    EXPECT_FALSE(piece) << path;
    EXPECT_FALSE((*stream)->Next()) << path << ": the error repeats";
    EXPECT_FALSE(Do(Context::Background(), {.url = server.Url(path)})) << path;
  }
}

// A whole body is its pieces joined in order, whether its length is
// announced, it comes in chunks or it runs to the end of the connection.
TEST_P(HttpClientTest, AWholeBodyJoinsItsPiecesInOrder) {
  std::string body;
  for (int i = 0; i < 200; ++i) body += "piece " + std::to_string(i) + ";";
  RawServer server([&](int fd, const RawRequest& r) {
    if (r.target == "/chunked") {
      std::string reply(kChunkedHead);
      for (size_t at = 0; at < body.size(); at += 97) reply += Chunk(body.substr(at, 97));
      WriteAll(fd, reply + "0\r\n\r\n");
      return true;
    }
    if (r.target == "/length") {
      WriteAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
      return true;
    }
    WriteAll(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    return false;
  });
  for (const char* path : {"/chunked", "/length", "/to-the-end"}) {
    auto resp = Do(Context::Background(), {.url = server.Url(path)});
    ASSERT_TRUE(resp) << path << ": " << resp.error().Message();
    EXPECT_EQ(resp->body, body) << path;
  }
}

TEST_P(HttpClientTest, ContextEndAbortsPromptly) {
  Gate release, hung_up, arrived;
  RawServer server([&](int fd, const RawRequest& req) {
    arrived.Open();
    if (req.target == "/stream") {
      WriteAll(fd, kChunkedHead);
      WriteAll(fd, Chunk("first"));
    }
    if (WaitForHangup(fd, 5s)) hung_up.Open();
    release.Wait(5s);
    return false;
  });

  // While waiting for the headers.
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    // Cancelled once the server holds the request, so that the hang-up it
    // waits for is the client's doing, however slow the machine.
    std::atomic<Clock::time_point> cancelled_at{};
    std::thread canceller([&, c = cancel] {
      arrived.Wait(10s);
      cancelled_at = Clock::now();
      c();
    });
    auto resp = Do(ctx, {.url = server.Url("/headers")});
    canceller.join();
    ASSERT_FALSE(resp);
    EXPECT_LT(Clock::now() - cancelled_at.load(), 900ms);
    EXPECT_TRUE(resp.error().Is(ErrCanceled()));
    ASSERT_NE(AsTransportFailure(resp.error()), nullptr);
    EXPECT_EQ(AsTransportFailure(resp.error())->kind, TransportFailure::Kind::kCanceled);
    EXPECT_TRUE(hung_up.Wait(2s));
  }

  // In the middle of a body, by deadline.
  Gate hung_up2;
  RawServer server2([&](int fd, const RawRequest&) {
    WriteAll(fd, kChunkedHead);
    WriteAll(fd, Chunk("first"));
    if (WaitForHangup(fd, 5s)) hung_up2.Open();
    return false;
  });
  auto [ctx, cancel] = WithTimeout(Context::Background(), 300ms);
  auto stream = Open(ctx, {.url = server2.Url("/stream")});
  ASSERT_TRUE(stream) << stream.error().Message();
  auto piece = (*stream)->Next();
  ASSERT_TRUE(piece && *piece);
  auto start = Clock::now();
  piece = (*stream)->Next();
  ASSERT_FALSE(piece);
  EXPECT_LT(Clock::now() - start, 900ms);
  EXPECT_TRUE(piece.error().Is(ErrDeadlineExceeded()));
  EXPECT_TRUE(hung_up2.Wait(2s));
  // A context that has already ended sends nothing.
  auto again = Do(ctx, {.url = server2.Url("/x")});
  EXPECT_FALSE(again);
  release.Open();
}

TEST_P(HttpClientTest, HeaderTimeoutBoundsOnlyTheWaitForHeaders) {
  Gate release;
  RawServer server([&](int fd, const RawRequest& req) {
    if (req.target == "/slow-headers") {
      release.Wait(5s);
      return false;
    }
    WriteAll(fd, kChunkedHead);
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(500ms);
      WriteAll(fd, Chunk("p"));
    }
    WriteAll(fd, "0\r\n\r\n");
    return true;
  });
  auto start = Clock::now();
  auto resp = Do(Context::Background(), {.url = server.Url("/slow-headers"), .header_timeout = 100ms});
  ASSERT_FALSE(resp);
  EXPECT_LT(Clock::now() - start, 4s);  // the time-out, not the server's five seconds
  ASSERT_NE(AsTransportFailure(resp.error()), nullptr);
  EXPECT_EQ(AsTransportFailure(resp.error())->kind, TransportFailure::Kind::kHeaderTimeout);
  release.Open();

  // A body that takes longer than the header limit is read whole (the limit
  // leaves a loaded machine time to send the headers themselves).
  resp = Do(Context::Background(), {.url = server.Url("/slow-body"), .header_timeout = 1s});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "ppp");
}

TEST_P(HttpClientTest, StallTimeoutEndsASilentBody) {
  Gate release;
  RawServer server([&](int fd, const RawRequest&) {
    WriteAll(fd, kChunkedHead);
    WriteAll(fd, Chunk("a"));
    release.Wait(5s);
    return false;
  });
  auto stream = Open(Context::Background(), {.url = server.Url("/"), .stall_timeout = 150ms});
  ASSERT_TRUE(stream);
  auto piece = (*stream)->Next();
  ASSERT_TRUE(piece && *piece);
  auto start = Clock::now();
  piece = (*stream)->Next();
  ASSERT_FALSE(piece);
  EXPECT_GE(Clock::now() - start, 140ms);
  EXPECT_LT(Clock::now() - start, 900ms);
  EXPECT_EQ(AsTransportFailure(piece.error())->kind, TransportFailure::Kind::kStall);
  release.Open();
}

TEST_P(HttpClientTest, ConnectFailureIsReportedAsSuch) {
  int port;
  {
    RawServer closed(EchoHandler);
    port = closed.port();
  }
  auto resp = Do(Context::Background(), {.url = fmt::format("http://user:secret@127.0.0.1:{}/x?key=k", port)});
  ASSERT_FALSE(resp);
  ASSERT_NE(AsTransportFailure(resp.error()), nullptr);
  EXPECT_EQ(AsTransportFailure(resp.error())->kind, TransportFailure::Kind::kConnect);
  // Credentials in the URL never reach the error text.
  EXPECT_EQ(resp.error().Message().find("secret"), std::string::npos) << resp.error().Message();
  EXPECT_EQ(resp.error().Message().find("key=k"), std::string::npos) << resp.error().Message();
}

TEST_P(HttpClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  RawServer server([](int fd, const RawRequest& req) {
    if (req.target == "/from") return WriteAll(fd, Reply(302, "moved", "Location: /to\r\n"));
    return WriteAll(fd, Reply(200, "arrived"));
  });
  auto resp = Do(Context::Background(), {.url = server.Url("/from")});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->body, "moved");
  EXPECT_EQ(resp->Header("location"), "/to");
  resp = Do(Context::Background(), {.url = server.Url("/from"), .follow_redirects = true});
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "arrived");
}

TEST_P(HttpClientTest, ProxiesComeFromTheEnvironmentExceptForLoopback) {
  RawServer proxy(EchoHandler);
  RawServer direct(EchoHandler);
  std::string proxy_url = proxy.Url("");
  testutil::ScopedEnv env({{"http_proxy", proxy_url.c_str()}, {"no_proxy", ""}, {"NO_PROXY", ""}});
  // The name is never resolved: the request goes to the proxy in full form.
  auto resp = Do(Context::Background(), {.url = "http://upstream.invalid/v1/x"});
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_TRUE(resp->body.starts_with("GET http://upstream.invalid/v1/x HTTP/1.1\n")) << resp->body;
  int direct_hits = 0;
  for (const char* host : {"127.0.0.1", "[::ffff:127.0.0.1]", "LocalHost"}) {
    resp = Do(Context::Background(), {.url = fmt::format("http://{}:{}/local", host, direct.port())});
    ASSERT_TRUE(resp) << host << ": " << resp.error().Message();
    EXPECT_TRUE(resp->body.starts_with("GET /local HTTP/1.1\n")) << host << ": " << resp->body;
    EXPECT_EQ(direct.accepted(), ++direct_hits) << host;
  }
  EXPECT_EQ(proxy.accepted(), 1);
}

TEST_P(HttpClientTest, ConsumerThatLeavesClosesTheConnection) {
  Gate hung_up;
  RawServer server([&](int fd, const RawRequest&) {
    WriteAll(fd, kChunkedHead);
    // An endless body; the writes fail once the client has gone.
    while (WriteAll(fd, Chunk(std::string(1000, 'x')))) {
      if (WaitForHangup(fd, 1ms)) break;
    }
    hung_up.Open();
    return false;
  });
  {
    auto stream = Open(Context::Background(), {.url = server.Url("/")});
    ASSERT_TRUE(stream);
    auto piece = (*stream)->Next();
    ASSERT_TRUE(piece && *piece);
  }
  EXPECT_TRUE(hung_up.Wait(3s));
}

// Closing a stream at its last piece, when the end of the body has come in
// but was not read yet, still returns the connection for reuse.
TEST_P(HttpClientTest, StreamClosedAtItsLastPieceKeepsTheConnection) {
  Gate piece_read, end_delivered;
  RawServer server([&](int fd, const RawRequest& req) {
    if (req.target == "/next") return WriteAll(fd, Reply(200, "ok"));
    WriteAll(fd, kChunkedHead);
    WriteAll(fd, Chunk("last"));
    piece_read.Wait(5s);
    WriteAll(fd, "0\r\n\r\n");
    // Acknowledged bytes sit in the client's socket.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    int unacked = 1;
    while (unacked > 0 && std::chrono::steady_clock::now() < deadline) {
      if (ioctl(fd, SIOCOUTQ, &unacked) != 0) break;
      if (unacked > 0) std::this_thread::sleep_for(1ms);
    }
    end_delivered.Open();
    return true;
  });
  Client client(Options());
  auto stream = client.Open(Context::Background(), {.url = server.Url("/stream")});
  ASSERT_TRUE(stream) << stream.error().Message();
  auto piece = (*stream)->Next();
  ASSERT_TRUE(piece && *piece);
  EXPECT_EQ(**piece, "last");
  piece_read.Open();
  ASSERT_TRUE(end_delivered.Wait(5s));
  (*stream)->Close();

  auto next = client.Do(Context::Background(), {.url = server.Url("/next")});
  ASSERT_TRUE(next) << next.error().Message();
  EXPECT_EQ(next->body, "ok");
  EXPECT_EQ(server.accepted(), 1) << "the connection was not reused";
}

TEST_P(HttpClientTest, ConcurrentCallersShareTheClient) {
  RawServer server(EchoHandler);
  Client client(Options({.max_idle = 4}));
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        auto resp = client.Do(Context::Background(),
                              {.method = "POST", .url = server.Url("/c"), .body = fmt::format("{}-{}", i, j)});
        if (resp && resp->body.ends_with(fmt::format("\n\n{}-{}", i, j))) ok++;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 160);
  // Connections were reused rather than opened per call.
  EXPECT_LE(server.accepted(), 40);
  client.CloseIdle();
}

TEST_P(HttpClientTest, AKeptConnectionThePeerClosedIsNotUsedAgain) {
  // The server closes each connection after its reply without saying so,
  // as a peer past its idle limit does.
  RawServer server([](int fd, const RawRequest& req) {
    (void)WriteAll(fd, Reply(200, req.body));
    return false;
  });
  for (int i = 0; i < 5; ++i) {
    auto resp = Do(Context::Background(), {.method = "POST", .url = server.Url("/x"), .body = std::to_string(i)});
    ASSERT_TRUE(resp) << i << ": " << resp.error().Message();
    EXPECT_EQ(resp->body, std::to_string(i));
  }
  EXPECT_EQ(server.accepted(), 5);
}

// A kept connection is reused only while it has been idle for less than the
// idle limit; with no limit to speak of, every call connects anew.
TEST_P(HttpClientTest, IdleConnectionsPastTheLimitAreNotReused) {
  struct Case {
    std::chrono::seconds idle_timeout;
    int want_connections;
  };
  for (const Case& c : {Case{0s, 3}, Case{90s, 1}}) {
    RawServer server([](int fd, const RawRequest& req) {
      (void)WriteAll(fd, Reply(200, req.body));
      return true;
    });
    Client client(Options({.idle_timeout = c.idle_timeout}));
    for (int i = 0; i < 3; ++i) {
      auto resp = client.Do(Context::Background(), {.method = "POST", .url = server.Url("/x"), .body = "b"});
      ASSERT_TRUE(resp) << resp.error().Message();
    }
    EXPECT_EQ(server.accepted(), c.want_connections) << "idle limit " << c.idle_timeout.count() << " s";
  }
}

}  // namespace
}  // namespace tulm::httpclient
