/*
 * Carries received messages between threads and reads HTTP replies within size limits. Push and
 * Pop share one mutex and condition variable, so a full queue holds producers back and Close
 * releases both sides. Next and the body readers pull pieces from a stream until it ends, fails or
 * a limit is met. The other functions prepare headers, errors and URLs for the transports.
 */
#include "internal/mcp/http_util.h"

#include "base/strings.h"
#include "base/url.h"

namespace tulm::mcp::detail {

bool InboundQueue::Push(const ContextPtr& ctx, Json message) {
  std::shared_ptr<State> s = state_;
  // The callback owns a reference to the state, so it may run after the queue is gone. Taking the
  // mutex before notifying keeps a cancellation from falling between a waiter's check and its
  // sleep, where the wake-up would be lost.
  AfterFuncHandle wake = ctx->AfterFunc([s] {
    { std::lock_guard lock(s->mu); }
    s->cv.notify_all();
  });
  bool ok;
  {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->closed || s->messages.size() < kCapacity || ctx->IsDone(); });
    ok = !s->closed && !ctx->IsDone();
    if (ok) s->messages.push_back(std::move(message));
  }
  wake.Stop();
  // Producers and consumers wait on the same variable, so waking just one could pick the wrong
  // side.
  s->cv.notify_all();
  return ok;
}

std::optional<Json> InboundQueue::Pop() {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->closed || !state_->messages.empty(); });
  if (state_->closed) return std::nullopt;
  Json m = std::move(state_->messages.front());
  state_->messages.pop_front();
  lock.unlock();
  state_->cv.notify_all();
  return m;
}

void InboundQueue::Close() {
  {
    std::lock_guard lock(state_->mu);
    state_->closed = true;
    state_->messages.clear();
  }
  state_->cv.notify_all();
}

Result<std::optional<SSEEvent>> EventReader::Next() {
  std::vector<SSEEvent> found;
  // A piece may complete no event or several; the surplus waits in ready_ for later calls.
  while (ready_.empty() && !done_) {
    auto piece = stream_.Next();
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) {
      done_ = true;
    } else if (auto st = decoder_.Feed(**piece, found); !st) {
      return std::unexpected(TransportError(st.error().Message()));
    }
    for (SSEEvent& e : found) ready_.push_back(std::move(e));
    found.clear();
  }
  if (ready_.empty()) return std::optional<SSEEvent>();
  SSEEvent e = std::move(ready_.front());
  ready_.pop_front();
  return std::optional<SSEEvent>(std::move(e));
}

Result<std::string> ReadBodyLimited(httpclient::Stream& stream, size_t max) {
  std::string body;
  for (;;) {
    auto piece = stream.Next();
    if (!piece) return std::unexpected(piece.error());
    if (!*piece) return body;
    // The limit is inclusive: with max 10 and 8 bytes held, 2 more pass and 3 close the stream.
    if (body.size() + (*piece)->size() > max) {
      stream.Close();
      return std::unexpected(TransportError(fmt::format("the reply exceeds {} bytes", max)));
    }
    body += **piece;
  }
}

std::string ReadBodyPrefix(httpclient::Stream& stream, size_t max) {
  std::string body;
  while (body.size() < max) {
    auto piece = stream.Next();
    if (!piece || !*piece) break;
    body += **piece;
  }
  if (body.size() > max) body.resize(max);
  // The cut at max can split a multi-byte character, so the text is made valid UTF-8 last.
  return ToValidUtf8(TrimSpace(body));
}

std::string MediaType(std::string_view content_type) {
  return AsciiLower(TrimSpace(content_type.substr(0, content_type.find(';'))));
}

httpclient::Headers MergeHeaders(httpclient::Headers own, const httpclient::Headers& fixed) {
  for (const auto& [name, value] : fixed) {
    // Only own is searched, so a name that fixed holds twice is sent twice.
    std::erase_if(own, [&](const auto& h) { return AsciiEqualFold(h.first, name); });
  }
  own.insert(own.end(), fixed.begin(), fixed.end());
  return own;
}

Error HTTPFailure(const ContextPtr& ctx, std::string_view step, const Error& cause) {
  if (auto err = ctx->Err()) return *err;
  if (cause.Is(ErrTransport())) return Wrapf(cause, "{}", step);
  return TransportError(fmt::format("{}: {}", step, cause.Message()));
}

std::string RedactedURL(std::string_view raw) {
  auto u = url::Parse(raw);
  return u ? u->Redacted() : std::string("(invalid URL)");
}

}  // namespace tulm::mcp::detail
