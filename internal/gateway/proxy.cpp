#include "internal/gateway/proxy.h"

#include <algorithm>

#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/url.h"

namespace tulm::gateway {

namespace {

using namespace std::chrono_literals;

constexpr auto kConnectTimeout = 10s;
constexpr auto kHeaderTimeout = 120s;
// How long a client of the proxy may take to send a request's headers.
constexpr auto kRequestHeaderTimeout = 10s;
constexpr auto kShutdownLimit = 3s;
constexpr int kStatusClientClosed = 499;
// As many upstream connections stay open as the library runs calls at once
// to one provider: a smaller pool would close and reopen connections on
// every call under load.
constexpr size_t kMaxIdleUpstream = 256;

// Headers that describe one hop (or its framing) and never cross the proxy;
// the Host of the upstream request is the target's.
constexpr std::string_view kHopHeaders[] = {"Connection",
                                            "Keep-Alive",
                                            "Proxy-Connection",
                                            "Proxy-Authenticate",
                                            "Proxy-Authorization",
                                            "TE",
                                            "Trailer",
                                            "Transfer-Encoding",
                                            "Upgrade",
                                            "Content-Length",
                                            "Host",
                                            "Expect"};

bool IsHopHeader(std::string_view name, const std::vector<std::string>& listed) {
  for (std::string_view h : kHopHeaders) {
    if (AsciiEqualFold(name, h)) return true;
  }
  return std::any_of(listed.begin(), listed.end(), [&](const std::string& l) { return AsciiEqualFold(name, l); });
}

// Names that the Connection fields among `fields` declare hop-by-hop.
std::vector<std::string> ConnectionListed(const httpclient::Headers& fields) {
  std::vector<std::string> out;
  for (const auto& [key, value] : fields) {
    if (!AsciiEqualFold(key, "Connection")) continue;
    for (const std::string& part : Split(value, ",")) {
      std::string_view name = TrimSpace(part);
      if (!name.empty()) out.emplace_back(name);
    }
  }
  return out;
}

void PlainError(http::ResponseWriter& w, int status, std::string_view message) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(message) + "\n");
}

}  // namespace

std::string JoinUpstreamPath(std::string_view base_path, std::string_view upstream_path) {
  std::string base(base_path);
  if (base.ends_with("/")) base.pop_back();
  if (upstream_path.starts_with("/")) upstream_path.remove_prefix(1);
  size_t slash = base.rfind('/');
  std::string_view last =
      slash == std::string::npos ? std::string_view(base) : std::string_view(base).substr(slash + 1);
  if (!last.empty() && (upstream_path == last || upstream_path.starts_with(std::string(last) + "/"))) {
    base.erase(slash == std::string::npos ? 0 : std::max<size_t>(slash, 1));
  }
  return path::Join({base, upstream_path});
}

Proxy::Proxy(std::map<std::string, url::URL> upstreams, std::string secret)
    : upstreams_(std::move(upstreams)),
      secret_(std::move(secret)),
      // An upstream on this machine (a local model server) is reached over
      // plain kept-alive sockets: no proxy, TLS or redirect applies to it,
      // and libcurl's set-up per transfer would be most of the hop's cost.
      // Every other upstream goes through libcurl.
      client_(httpclient::ClientOptions{.max_idle = kMaxIdleUpstream, .plain_loopback = true}) {}

Result<std::shared_ptr<Proxy>> Proxy::New(const Config& config, std::string secret) {
  std::map<std::string, url::URL> upstreams;
  for (const auto& [name, p] : config.providers) {
    auto u = url::Parse(p.base_url);
    if (!u || u->scheme.empty() || u->host.empty()) return std::unexpected(Error("provider base_url is invalid"));
    upstreams.emplace(name, std::move(*u));
  }
  std::shared_ptr<Proxy> proxy(new Proxy(std::move(upstreams), std::move(secret)));
  http::ServerOptions options;
  options.max_body_bytes = kMaxProxyBodyBytes;
  options.idle_timeout = std::chrono::seconds(90);
  options.header_timeout = kRequestHeaderTimeout;
  Proxy* raw = proxy.get();
  proxy->server_ = std::make_unique<http::Server>(
      [raw](http::ResponseWriter& w, http::Request& r) { raw->ServeHTTP(w, r); }, options);
  auto address = proxy->server_->Listen("127.0.0.1", "0");
  if (!address) return std::unexpected(address.error());
  proxy->address_ = *address;
  proxy->serve_thread_ = std::thread([raw] {
    if (auto st = raw->server_->Serve(); !st) log::Warn("gateway proxy stopped", {{"error", st.error()}});
  });
  return proxy;
}

Proxy::~Proxy() { Close(); }

std::string Proxy::BaseURL(std::string_view provider) const {
  return "http://" + address_ + "/" + url::PathEscape(provider);
}

void Proxy::Cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  auto [first, last] = active_.equal_range(id);
  if (first == last) {
    cancelled_.insert(id);
    return;
  }
  for (auto it = first; it != last; ++it) it->second.cancel();
}

void Proxy::RemoveActive(const std::string& id, uint64_t token) {
  std::lock_guard lock(mu_);
  auto [first, last] = active_.equal_range(id);
  for (auto it = first; it != last; ++it) {
    if (it->second.token == token) {
      active_.erase(it);
      return;
    }
  }
}

void Proxy::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  cancelled_.erase(id);
  active_.erase(id);
}

void Proxy::Close() {
  std::call_once(closed_, [this] {
    {
      std::lock_guard lock(mu_);
      for (auto& [id, entry] : active_) entry.cancel();
    }
    if (server_) {
      auto [ctx, cancel] = WithTimeout(Context::Background(), kShutdownLimit);
      (void)server_->Shutdown(ctx);
      server_->Close();
    }
    if (serve_thread_.joinable()) serve_thread_.join();
    client_.CloseIdle();
  });
}

void Proxy::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // Only the engine's own library knows the secret.
  if (!ConstantTimeEqual(r.header.Get(kProxySecretHeader), secret_)) return PlainError(w, 403, "forbidden");

  std::string_view raw_path = r.raw_path;
  if (raw_path.starts_with("/")) raw_path.remove_prefix(1);
  size_t slash = raw_path.find('/');
  auto name = url::PathUnescape(raw_path.substr(0, slash));
  auto it = name ? upstreams_.find(*name) : upstreams_.end();
  if (it == upstreams_.end()) return PlainError(w, 404, "unknown provider");
  std::string upstream_path;
  if (slash != std::string_view::npos) {
    auto rest = url::PathUnescape(raw_path.substr(slash + 1));
    if (!rest) return PlainError(w, 400, rest.error().Message());
    upstream_path = std::move(*rest);
  }
  const std::string& provider = it->first;
  const std::string id = r.header.Get(kRequestIDHeader);

  auto [ctx, cancel] = WithCancel(r.ctx);
  uint64_t token = 0;
  if (!id.empty()) {
    std::lock_guard lock(mu_);
    if (cancelled_.contains(id)) {
      cancel();
    } else {
      token = ++next_token_;
      active_.emplace(id, Active{token, cancel});
    }
  }
  struct Cleanup {
    Proxy* proxy;
    std::string id;
    uint64_t token;
    CancelFunc cancel;
    ~Cleanup() {
      cancel();
      if (token != 0) proxy->RemoveActive(id, token);
    }
  } cleanup{this, id, token, cancel};

  url::URL target = it->second;
  target.path = JoinUpstreamPath(it->second.path, upstream_path);
  target.raw_path.clear();
  target.raw_query = r.raw_query;
  target.fragment.clear();
  const std::string target_url = target.String();

  const bool debug = log::Default().Enabled(log::kDebug);
  std::string logged_url;
  if (debug) {
    url::URL logged = target;
    logged.userinfo.clear();
    logged.has_userinfo = false;
    logged_url = logged.String();
    log::Debug("gateway payload", {{"direction", "request"},
                                   {"boundary", "upstream"},
                                   {"provider", provider},
                                   {"method", r.method},
                                   {"url", logged_url},
                                   {"body", r.body}});
  }

  httpclient::Request req{.method = r.method,
                          .url = target_url,
                          .headers = {},
                          .body = std::move(r.body),
                          .connect_timeout = kConnectTimeout,
                          .header_timeout = kHeaderTimeout};
  const std::vector<std::string> listed = ConnectionListed(r.header.Fields());
  for (const auto& [k, v] : r.header.Fields()) {
    if (AsciiEqualFold(k, kRequestIDHeader) || AsciiEqualFold(k, kProxySecretHeader) || IsHopHeader(k, listed)) {
      continue;
    }
    req.headers.emplace_back(k, v);
  }

  auto upstream = client_.Open(ctx, std::move(req));
  if (!upstream) return PlainError(w, ctx->IsDone() ? kStatusClientClosed : 502, upstream.error().Message());

  const std::vector<std::string> reply_listed = ConnectionListed((*upstream)->headers());
  // The body's length goes on with it when the upstream framed it by its
  // length: the library then reads a large reply into one buffer of the
  // right size, and a reply cut short still shows as cut.
  for (const auto& [k, v] : (*upstream)->headers()) {
    if (!IsHopHeader(k, reply_listed)) w.Headers().Add(k, v);
  }
  if (std::string length = (*upstream)->Header("Content-Length");
      !length.empty() && (*upstream)->Header("Transfer-Encoding").empty()) {
    w.Headers().Set("Content-Length", length);
  }
  const int status = (*upstream)->status();
  w.WriteHeader(status);

  std::string gathered;
  std::optional<Error> copy_error;
  while (true) {
    // What is written goes out before any wait for more, so a stream flows
    // at once, while a reply that is already complete leaves in one piece.
    if (!(*upstream)->Ready()) w.Flush();
    auto piece = (*upstream)->Next();
    if (!piece) {
      copy_error = piece.error();
      break;
    }
    if (!*piece) break;
    if (debug) gathered += **piece;
    if (auto written = w.Write(**piece); !written) {
      copy_error = written.error();
      break;
    }
  }
  if (debug) {
    log::Attrs attrs = {{"direction", "response"}, {"boundary", "upstream"}, {"provider", provider},
                        {"url", logged_url},       {"status", status},       {"body", gathered}};
    if (copy_error) attrs.emplace_back("error", *copy_error);
    log::Log(log::kDebug, "gateway payload", attrs);
  }
  if (copy_error) {
    // Ending the reply with its last chunk would pass the part for the
    // whole: what arrived goes out, then the connection is cut, so the
    // library sees the reply broken off.
    w.Flush();
    throw http::AbandonReply{};
  }
}

}  // namespace tulm::gateway
