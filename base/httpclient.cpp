/*
 * Sends HTTP requests through libcurl's multi interface and hands the responses back as streams.
 * Opening a request parses its URL, then either passes it to the plain loopback transport or takes
 * a lane from the pool, configures it and drives it until the headers are in. After that libcurl
 * runs only while the consumer asks for more or closes the stream, so the response state needs no
 * lock. The pool's lists and the waker, which other threads may touch, have their own mutexes.
 * Finishing a transfer gives its lane back, for reuse only after a clean end.
 */
#include "base/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <mutex>
#include <unordered_map>

#include "base/httpclient_plain.h"
#include "base/strings.h"
#include "base/url.h"

namespace tulm::httpclient {

namespace {

using namespace std::chrono_literals;

// Upper bound on one wait inside the transfer loop; cancellation wakes it
// earlier.
constexpr auto kMaxPollWait = 1000ms;

// The local static makes curl_global_init run once, even when several threads build clients at the
// same moment.
void GlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// What the client needs to know about a request URL.
struct Target {
  std::string origin;    // scheme://host:port, the key of reusable connections
  std::string safe_url;  // without user information and query, for error texts
  bool loopback = false;
  // Plain HTTP to a loopback address without user information: what the
  // plain transport may carry, with where it goes.
  std::optional<plain::Endpoint> plain;
};

// The authority and the request target as the URL writes them.
std::optional<plain::Endpoint> PlainEndpoint(const std::string& url, std::string_view host, std::string port,
                                             std::string safe_url) {
  size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(url).substr(scheme_end + 3);
  size_t authority_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authority_end);
  // User information is left to libcurl, which turns it into credentials.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view target = authority_end == std::string_view::npos ? "" : rest.substr(authority_end);
  target = target.substr(0, target.find('#'));
  plain::Endpoint ep;
  ep.host = std::string(host);
  ep.port = std::move(port);
  ep.host_header = std::string(authority);
  ep.request_target = target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  ep.safe_url = std::move(safe_url);
  return ep;
}

// Copies libcurl's string and frees the original. A missing part and an empty one both come back
// as "".
std::string UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(u, part, &out, flags) != CURLUE_OK || out == nullptr) return {};
  std::string s(out);
  curl_free(out);
  return s;
}

Result<Target> ParseTarget(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::unexpected(Errorf("invalid URL {}", Quote(url)));
  }
  std::string scheme = AsciiLower(UrlPart(u.get(), CURLUPART_SCHEME));
  std::string host = UrlPart(u.get(), CURLUPART_HOST);
  if ((scheme != "http" && scheme != "https") || host.empty()) {
    return std::unexpected(Errorf("unsupported URL {}: only http and https are allowed", Quote(url)));
  }
  Target t;
  t.origin = scheme + "://" + AsciiLower(host) + ":" + UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  // libcurl gives an IPv6 host in brackets.
  std::string_view bare = host;
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  t.loopback = url::IsLoopbackHost(bare);
  // Setting a part to null removes it from the handle; the request itself still uses the caller's
  // URL.
  curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_QUERY, nullptr, 0);
  curl_url_set(u.get(), CURLUPART_FRAGMENT, nullptr, 0);
  t.safe_url = UrlPart(u.get(), CURLUPART_URL);
  if (scheme == "http" && t.loopback) {
    t.plain = PlainEndpoint(url, bare, UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT), t.safe_url);
  }
  return t;
}

// A colon would end the name early, and a space or control character would break the header line;
// bytes from 0x7f up are refused too.
bool ValidHeaderName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// CR or LF would start a new header line, and a NUL would cut the C string handed to libcurl. The
// explicit length 3 keeps the NUL in the searched set.
bool ValidHeaderValue(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return AsciiEqualFold(h.first, name); });
}

// A multi handle with one easy handle: the unit that is reused, together with
// the connection that its multi handle keeps open, for one origin.
struct Lane {
  // A Lane is a plain value whose copies share the same handles, so just one holder may destroy it
  // or pass it on.
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;
  Clock::time_point idle_since;

  void Destroy() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    easy = nullptr;
    multi = nullptr;
  }
};

// Lets a context's end interrupt a transfer blocked in curl_multi_poll; the
// multi handle is detached before it goes back to the pool.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;

  // The lock is held during the wakeup, so once Detach has returned no wakeup can still be using
  // the handle.
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

}  // namespace

// The first match wins; an absent header and one with an empty value both give "".
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (AsciiEqualFold(k, name)) return v;
  }
  return {};
}

const TransportFailure* AsTransportFailure(const Error& err) { return err.As<TransportFailure>(); }

struct Client::Pool {
  // Without plain_loopback there is no plain pool, and OpenRequest then sends everything through
  // libcurl.
  explicit Pool(ClientOptions o)
      : options(o), plain_pool(o.plain_loopback ? plain::NewPool(o.max_idle, o.idle_timeout) : nullptr) {}
  ~Pool() { CloseIdle(); }

  // Parsing a URL through libcurl costs more than the rest of preparing a
  // transfer, and a client mostly calls the same few URLs.
  Result<Target> TargetOf(const std::string& url) {
    {
      std::lock_guard lock(mu);
      if (auto it = targets.find(url); it != targets.end()) return it->second;
    }
    // Parsed without the lock, so two threads may parse the same new URL; the second emplace then
    // changes nothing. Failures are not kept.
    auto target = ParseTarget(url);
    if (!target) return target;
    std::lock_guard lock(mu);
    // Emptying the whole cache at 256 entries bounds its memory when URLs keep changing, at the
    // price of parsing the common ones again.
    if (targets.size() >= kMaxTargets) targets.clear();
    targets.emplace(url, *target);
    return target;
  }

  // Hands out an idle lane of the same origin or makes a new one. The caller owns it until it goes
  // back through Release.
  Result<Lane> Acquire(const std::string& origin) {
    std::vector<Lane> expired;
    std::optional<Lane> found;
    {
      std::lock_guard lock(mu);
      // Oldest first: the expired ones are at the front.
      auto now = Clock::now();
      while (!idle.empty() && now - idle.front().idle_since >= options.idle_timeout) {
        expired.push_back(idle.front());
        idle.pop_front();
      }
      // Newest first, since the connection idle for the shortest time is the likeliest to be still
      // open at the other end.
      for (auto it = idle.rbegin(); it != idle.rend(); ++it) {
        if (it->origin == origin) {
          found = *it;
          // A reverse iterator's base is one element further on, so the base of the next one is
          // the element just found.
          idle.erase(std::next(it).base());
          break;
        }
      }
    }
    // Closing connections can take time, so it happens after the lock is released.
    for (Lane& l : expired) l.Destroy();
    if (found) {
      // Clears the last transfer's options, among them pointers into a Transfer that may be gone.
      // The open connection belongs to the multi handle and stays.
      curl_easy_reset(found->easy);
      return *found;
    }
    Lane lane;
    lane.origin = origin;
    lane.multi = curl_multi_init();
    lane.easy = curl_easy_init();
    if (lane.multi == nullptr || lane.easy == nullptr) {
      lane.Destroy();
      return std::unexpected(Error("http client: out of memory"));
    }
    // A lane carries one transfer at a time, so one kept connection is enough.
    curl_multi_setopt(lane.multi, CURLMOPT_MAXCONNECTS, 1L);
    return lane;
  }

  // Takes the lane over in either case. The time is stamped under the lock, which keeps the deque
  // in the age order that Acquire relies on.
  void Release(Lane lane, bool reusable) {
    if (!reusable || options.max_idle == 0) {
      lane.Destroy();
      return;
    }
    std::vector<Lane> evicted;
    {
      std::lock_guard lock(mu);
      lane.idle_since = Clock::now();
      idle.push_back(lane);
      while (idle.size() > options.max_idle) {
        evicted.push_back(idle.front());
        idle.pop_front();
      }
    }
    for (Lane& l : evicted) l.Destroy();
  }

  // Reaches idle lanes only; one still in use comes back through Release later and may be kept
  // again.
  void CloseIdle() {
    if (plain_pool) plain::CloseIdle(*plain_pool);
    std::deque<Lane> all;
    {
      std::lock_guard lock(mu);
      all.swap(idle);
    }
    for (Lane& l : all) l.Destroy();
  }

  static constexpr size_t kMaxTargets = 256;

  const ClientOptions options;
  const std::shared_ptr<plain::Pool> plain_pool;
  std::mutex mu;
  std::deque<Lane> idle;  // oldest first
  std::unordered_map<std::string, Target> targets;  // by URL
};

struct Stream::Transfer {
  // Early returns in OpenRequest rely on this to give their lane back.
  ~Transfer() { Finish(); }

  // Set while the transfer holds a lane, and null before and after. It also keeps the pool alive
  // when the Client goes first.
  std::shared_ptr<Client::Pool> pool;
  Lane lane;
  ContextPtr ctx;
  // Shared with the callback registered on the context, so a late call finds a valid object even
  // if the transfer is gone.
  std::shared_ptr<Waker> waker = std::make_shared<Waker>();
  AfterFuncHandle on_ctx_end;
  bool added = false;

  std::string method;
  std::string safe_url;
  // libcurl reads the body through a pointer, so it has to stay here unchanged until the handle is
  // removed.
  std::string body;
  curl_slist* header_list = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  std::chrono::milliseconds header_timeout{0};
  std::chrono::milliseconds stall_timeout{0};
  bool follow_redirects = false;

  Clock::time_point start;
  Clock::time_point last_byte;
  // When the consumer last began to wait; Drive sets it.
  Clock::time_point wait_start;

  // Response state, filled by libcurl's callbacks on the consumer's thread.
  int block_status = 0;
  // Headers of the block being read. An interim response or a followed redirect has its own block,
  // and only the final one moves to `headers`.
  Headers block_headers;
  int status = 0;
  Headers headers;
  bool headers_done = false;
  std::deque<std::string> pending;
  bool finished = false;
  bool aborted = false;
  std::optional<Error> error;

  Error MakeError(TransportFailure::Kind kind, std::string_view detail, std::vector<Error> causes = {}) {
    return Error::WithPayload(fmt::format("{} {}: {}", method, safe_url, detail),
                              std::make_shared<TransportFailure>(kind), std::move(causes));
  }

  // Keeps the first error. Setting finished ends Drive's loop, and aborted keeps the lane from
  // being reused.
  void Fail(Error err) {
    if (!error) error = std::move(err);
    finished = true;
    aborted = true;
  }

  // Called by libcurl once per header line. A status line opens a block and an empty line closes
  // it, at which point the block is either skipped or taken as the response.
  void OnHeaderLine(std::string_view line) {
    last_byte = Clock::now();
    if (headers_done) return;  // trailers
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      block_headers.clear();
      block_status = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // "HTTP/1.1 200 OK" gives 2, 20, 200; reading stops at the first character that is no
        // digit.
        for (size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
          block_status = block_status * 10 + (line[i] - '0');
        }
      }
      return;
    }
    if (line.empty()) {
      if (block_status < 200) return;  // an interim response; the final one follows
      bool redirect = block_status == 301 || block_status == 302 || block_status == 303 || block_status == 307 ||
                      block_status == 308;
      // libcurl will follow this one, so its headers are dropped. A redirect without Location is
      // the final response.
      if (follow_redirects && redirect && HasHeader(block_headers, "Location")) return;
      status = block_status;
      headers = std::move(block_headers);
      headers_done = true;
      return;
    }
    // A folded line continues the value before it and is joined to it with a single space.
    if ((line.front() == ' ' || line.front() == '\t') && !block_headers.empty()) {
      block_headers.back().second += ' ';
      block_headers.back().second += TrimSpace(line);
      return;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return;
    block_headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
  }

  void OnBody(std::string_view data) {
    last_byte = Clock::now();
    if (!headers_done) TakeStatusFromCurl();
    // Copied, because libcurl's buffer is valid only during the callback.
    if (!data.empty()) pending.emplace_back(data);
  }

  // Fallback for a body or a clean end that comes before a header block was accepted: the status
  // is the one libcurl recorded, with the header lines gathered so far.
  void TakeStatusFromCurl() {
    long code = 0;
    curl_easy_getinfo(lane.easy, CURLINFO_RESPONSE_CODE, &code);
    status = static_cast<int>(code);
    if (headers.empty()) headers = std::move(block_headers);
    headers_done = true;
  }

  void OnDone(CURLcode code) {
    finished = true;
    if (code == CURLE_OK) {
      if (!headers_done) TakeStatusFromCurl();
      return;
    }
    // errbuf holds the more specific text when libcurl wrote one; otherwise the code's general
    // description serves.
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(code);
    TransportFailure::Kind kind = TransportFailure::Kind::kOther;
    // Failures to resolve, connect or complete the TLS handshake become kConnect; the rest, a body
    // cut short included, stay kOther.
    switch (code) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_OPERATION_TIMEDOUT:  // only the connect timeout is set
      case CURLE_SSL_CONNECT_ERROR:
        kind = TransportFailure::Kind::kConnect;
        break;
      default:
        break;
    }
    Fail(MakeError(kind, detail));
  }

  // Lets libcurl handle what the socket holds, without waiting.
  CURLMcode TakeWhatHasArrived() {
    int running = 0;
    CURLMcode mc = curl_multi_perform(lane.multi, &running);
    if (mc != CURLM_OK) return mc;
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(lane.multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) OnDone(msg->data.result);
    }
    return CURLM_OK;
  }

  // Runs libcurl until `ready` holds or the transfer has ended.
  void Drive(const std::function<bool()>& ready) {
    // Starts the stall clock anew, so time the consumer spent elsewhere is not held against the
    // server.
    wait_start = Clock::now();
    while (!ready() && !finished) {
      // Checked on each round, so a poll ended by the Waker leads straight here.
      if (auto err = ctx->Err()) {
        Fail(MakeError(TransportFailure::Kind::kCanceled, err->Message(), {*err}));
        return;
      }
      auto now = Clock::now();
      std::optional<Clock::time_point> limit;
      if (!headers_done && header_timeout > 0ms) {
        // Counted from the start of the request, connecting and redirects included; header lines
        // do not extend it.
        limit = start + header_timeout;
        if (now >= *limit) {
          Fail(MakeError(TransportFailure::Kind::kHeaderTimeout, "timeout awaiting response headers"));
          return;
        }
      } else if (headers_done && stall_timeout > 0ms) {
        // With a stall limit of 30 s, a last byte at 0 s and a consumer coming back at 40 s, the
        // limit is 70 s, not 30 s.
        limit = std::max(last_byte, wait_start) + stall_timeout;
        if (now >= *limit) {
          Fail(MakeError(TransportFailure::Kind::kStall,
                         fmt::format("no data received for {} ms", stall_timeout.count())));
          return;
        }
      }
      if (CURLMcode mc = TakeWhatHasArrived(); mc != CURLM_OK) {
        Fail(MakeError(TransportFailure::Kind::kOther, curl_multi_strerror(mc)));
        return;
      }
      // Checked again after libcurl ran: data it just took in would otherwise sit through a
      // needless poll.
      if (ready() || finished) return;
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kMaxPollWait);
      if (limit) {
        // Rounded up, since 0.4 ms cut to 0 would make the loop spin until the limit. The clamp
        // turns a limit already past into a wait of 0.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*limit - Clock::now());
        wait = std::clamp(left, 0ms, wait);
      }
      // Returns early on socket activity, on a wakeup or when one of libcurl's own timers is due.
      curl_multi_poll(lane.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    }
  }

  // Ends the transfer and gives the lane back. The steps run in this order because each one drops
  // a use of the handles before they can reach another transfer. Later calls return at once, as
  // pool is null by then.
  void Finish() {
    if (pool == nullptr) return;
    // A body whose end has already arrived, unread, still leaves its
    // connection reusable: a stream is often closed at its last event, just
    // before the end of the body is taken in.
    if (added && !finished) (void)TakeWhatHasArrived();  // a failure only costs the reuse
    // Must come before Release: a late wakeup would otherwise hit a destroyed handle or another
    // request's wait.
    waker->Detach();
    on_ctx_end.Stop();
    // Before the header list is freed, since libcurl uses the list without copying it.
    if (added) curl_multi_remove_handle(lane.multi, lane.easy);
    added = false;
    if (header_list != nullptr) curl_slist_free_all(header_list);
    header_list = nullptr;
    // A connection with part of a response still to come cannot carry the next request.
    bool reusable = finished && !aborted && !error;
    pool->Release(lane, reusable);
    lane = Lane{};
    pool.reset();
  }
};

namespace {

// A return value other than the size received would make libcurl abort the transfer.
size_t HeaderCallback(char* data, size_t size, size_t n, void* user) {
  static_cast<Stream::Transfer*>(user)->OnHeaderLine(std::string_view(data, size * n));
  return size * n;
}

size_t WriteCallback(char* data, size_t size, size_t n, void* user) {
  static_cast<Stream::Transfer*>(user)->OnBody(std::string_view(data, size * n));
  return size * n;
}

// Runs before a transport is chosen, so it covers both. The error names the header but leaves its
// value out.
Status ValidateHeaders(const Request& req, const Target& target) {
  for (const auto& [name, value] : req.headers) {
    if (!ValidHeaderName(name) || !ValidHeaderValue(value)) {
      return std::unexpected(Errorf("{} {}: invalid header {}", req.method, target.safe_url, Quote(name)));
    }
  }
  return {};
}

// `body` is the request's body, moved or copied in by the caller.
Status Configure(Stream::Transfer& t, const Request& req, std::string body, const Target& target,
                 const ClientOptions& options) {
  CURL* e = t.lane.easy;
  // libcurl copies string options such as this one, but keeps bare pointers to the error buffer,
  // the header list and the body. Those live in the Transfer, which stays at one address behind
  // its unique_ptr.
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, HeaderCallback);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, WriteCallback);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Keeps a redirect from leading to another scheme, such as file.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  // Without this, libcurl would shorten "/a/../b" to "/b" before sending.
  curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
  // Otherwise a proxy's reply to CONNECT would reach OnHeaderLine and its 200 would pass for the
  // final response.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // Zero does not mean unlimited here: libcurl then uses its default of 300 seconds.
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_timeout.count()));
  // libcurl takes proxies from the environment; a loopback target is never
  // proxied (a local service is not reachable through a remote proxy).
  if (target.loopback) curl_easy_setopt(e, CURLOPT_PROXY, "");

  for (const auto& [name, value] : req.headers) {
    // "Name;" is libcurl's spelling of a header with an empty value.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    t.header_list = curl_slist_append(t.header_list, line.c_str());
  }
  // These methods go the body way even when it is empty, so that a length of 0 is sent.
  const bool has_body = !body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  // "Name:" with nothing after it tells libcurl to leave out a header it would add itself; Expect
  // can hold back a large body until the server answers.
  for (std::string_view suppressed : {"Accept", "Expect"}) {
    if (!HasHeader(req.headers, suppressed)) {
      t.header_list = curl_slist_append(t.header_list, (std::string(suppressed) + ":").c_str());
    }
  }
  // libcurl would otherwise label the body as a submitted form.
  if (has_body && !HasHeader(req.headers, "Content-Type")) {
    t.header_list = curl_slist_append(t.header_list, "Content-Type:");
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);

  // NOBODY keeps libcurl from waiting for the body that a HEAD response's Content-Length
  // announces. A request body given with HEAD is not sent.
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body) {
    t.body = std::move(body);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.body.size()));
    // The pointer is taken after the move, because moving a short string changes where its bytes
    // are. The explicit size lets the body contain NULs.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body.data());
    // POSTFIELDS implies POST; this replaces only the word in the request line.
    if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  return {};
}

// Capital letters only, so neither a space nor a line break can get into the request line; "get"
// is refused too.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  return std::all_of(m.begin(), m.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

// Each constructor fills one of t_ and p_, and the methods below choose the transport by whether
// p_ is set.
Stream::Stream(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
Stream::Stream(std::unique_ptr<plain::Transfer, plain::TransferDeleter> t) : p_(std::move(t)) {}
Stream::~Stream() { Close(); }

int Stream::status() const { return p_ ? plain::StatusOf(*p_) : t_->status; }
const Headers& Stream::headers() const { return p_ ? plain::HeadersOf(*p_) : t_->headers; }

// Gives pending pieces first, then the error, then an empty optional for the end, so what arrived
// before a failure is not lost. Asking again after the end or an error gives the same answer.
Result<std::optional<std::string>> Stream::Next() {
  if (p_) return plain::Next(*p_);
  Transfer& t = *t_;
  if (t.pending.empty() && !t.finished) t.Drive([&t] { return !t.pending.empty(); });
  if (!t.pending.empty()) {
    std::string piece = std::move(t.pending.front());
    t.pending.pop_front();
    return piece;
  }
  if (t.error) {
    t.Finish();
    return std::unexpected(*t.error);
  }
  // The lane goes back as soon as the end is seen, without waiting for Close.
  t.Finish();
  return std::optional<std::string>();
}

// True when Next would return without waiting. It does not run libcurl, so bytes still in the
// socket do not count.
bool Stream::Ready() const {
  if (p_) return plain::Ready(*p_);
  return !t_ || !t_->pending.empty() || t_->finished;
}

Result<std::string> Stream::ReadAll() {
  // The body is made in place once: at its announced size, or, without an
  // announcement, from its pieces joined at the end. Growing it piece by
  // piece would copy a large body again at every doubling and fault in
  // fresh pages each time. An absurd announcement is not trusted that far.
  constexpr int64_t kMaxReserve = 64 << 20;
  std::string out;
  std::vector<std::string> pieces;
  size_t total = 0;
  const auto length = ParseInt64(Header("Content-Length"));
  const bool announced = length && *length > 0 && *length <= kMaxReserve;
  if (announced) out.reserve(static_cast<size_t>(*length));
  while (true) {
    auto piece = Next();
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) break;
    if (announced) {
      out += **piece;
    } else {
      total += (*piece)->size();
      pieces.push_back(std::move(**piece));
    }
  }
  // A lone piece is moved out whole, without a copy.
  if (pieces.size() == 1) return std::move(pieces.front());
  if (!pieces.empty()) {
    out.reserve(total);
    for (const std::string& p : pieces) out += p;
  }
  return out;
}

void Stream::Close() {
  if (p_) plain::Close(*p_);
  if (t_) t_->Finish();
}

Client::Client(ClientOptions options) : pool_(std::make_shared<Pool>(options)) { GlobalInit(); }
Client::~Client() = default;

void Client::CloseIdle() { pool_->CloseIdle(); }

Result<std::unique_ptr<Stream>> Client::Open(const ContextPtr& ctx, const Request& req) {
  return OpenRequest(ctx, req, nullptr);
}

// Lets the body be moved out of the request, while the const overload has to copy it.
Result<std::unique_ptr<Stream>> Client::Open(const ContextPtr& ctx, Request&& req) {
  return OpenRequest(ctx, req, &req.body);
}

Result<std::unique_ptr<Stream>> Client::OpenRequest(const ContextPtr& ctx, const Request& req,
                                                    std::string* movable_body) {
  if (!ValidMethod(req.method)) return std::unexpected(Errorf("invalid method {}", Quote(req.method)));
  auto target = pool_->TargetOf(req.url);
  if (!target) return std::unexpected(target.error());
  if (auto st = ValidateHeaders(req, *target); !st) return std::unexpected(st.error());
  // The plain transport takes only requests that do not follow redirects, since a redirect may
  // lead away from loopback.
  if (pool_->plain_pool && target->plain && !req.follow_redirects) {
    auto t = plain::Open(pool_->plain_pool, ctx, req, *target->plain);
    if (!t) return std::unexpected(t.error());
    return std::make_unique<Stream>(std::move(*t));
  }
  auto t = std::make_unique<Stream::Transfer>();
  t->method = req.method;
  t->safe_url = target->safe_url;
  t->ctx = ctx;
  t->header_timeout = req.header_timeout;
  t->stall_timeout = req.stall_timeout;
  t->follow_redirects = req.follow_redirects;
  // An already ended context is caught before a lane is taken.
  if (auto err = ctx->Err()) {
    return std::unexpected(t->MakeError(TransportFailure::Kind::kCanceled, err->Message(), {*err}));
  }
  auto lane = pool_->Acquire(target->origin);
  if (!lane) return std::unexpected(lane.error());
  t->lane = *lane;
  // From here on the Transfer's destructor returns the lane, whichever way this function is left.
  t->pool = pool_;
  std::string body = movable_body != nullptr ? std::move(*movable_body) : req.body;
  if (auto st = Configure(*t, req, std::move(body), *target, pool_->options); !st) {
    return std::unexpected(st.error());
  }

  // Set before the callback is registered, so a context that ends at once already finds a handle
  // to wake.
  t->waker->multi = t->lane.multi;
  t->on_ctx_end = ctx->AfterFunc([w = t->waker] { w->Wake(); });
  t->start = t->last_byte = Clock::now();
  if (CURLMcode mc = curl_multi_add_handle(t->lane.multi, t->lane.easy); mc != CURLM_OK) {
    return std::unexpected(t->MakeError(TransportFailure::Kind::kOther, curl_multi_strerror(mc)));
  }
  t->added = true;
  // Body pieces that arrive along with the headers wait in pending for Next.
  t->Drive([&t] { return t->headers_done; });
  // A failure after the headers (a body cut short) comes from Next, after
  // the pieces that did arrive.
  if (t->error && !t->headers_done) return std::unexpected(*t->error);
  return std::make_unique<Stream>(std::move(t));
}

// Reads the whole response into memory. An HTTP error status such as 404 is an ordinary Response;
// only a failed transfer gives an error.
Result<Response> Client::Do(const ContextPtr& ctx, const Request& req) {
  auto stream = Open(ctx, req);
  if (!stream) return std::unexpected(stream.error());
  Response resp;
  resp.status = (*stream)->status();
  resp.headers = (*stream)->headers();
  auto body = (*stream)->ReadAll();
  if (!body) return std::unexpected(body.error());
  resp.body = std::move(*body);
  return resp;
}

// Built at first use and shared by the free functions below, so their callers reuse each other's
// connections.
Client& DefaultClient() {
  static Client client;
  return client;
}

Result<Response> Do(const ContextPtr& ctx, const Request& req) { return DefaultClient().Do(ctx, req); }

Result<std::unique_ptr<Stream>> Open(const ContextPtr& ctx, const Request& req) {
  return DefaultClient().Open(ctx, req);
}

}  // namespace tulm::httpclient
