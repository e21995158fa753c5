/*
 * Carries JSON-RPC over a pair of line streams. Read runs until the input ends: DecodeEnvelope
 * turns lines into envelopes, answers go to the entry of pending_ with the same id, and requests
 * and notifications go to the inline handler or through IncomingQueue to its consumer. Outgoing
 * calls sleep in Await on changed_ until their answer, the end of the stream, their context or a
 * deadline wakes them. mu_ guards pending_, read_err_ and done_; write_mu_ separately guards
 * writing, and the queue has a lock of its own.
 */
#include "internal/executor/codex_rpc.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <utility>

#include <nlohmann/detail/input/json_sax.hpp>

#include "base/jsonfast.h"
#include "base/strings.h"

namespace tulm::executor {

namespace {

// Builds the value as nlohmann's own builder does, refusing nesting deeper
// than the limit before any deeper value exists, and keeping the raw text of
// top-level numbers written with a fraction or an exponent (an id must be
// compared as written).
class DepthLimitedBuilder {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  explicit DepthLimitedBuilder(Json& root) : dom_(root, false) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(number_unsigned_t v) { return dom_.number_unsigned(v); }
  // Depth 1 is directly inside the outermost object: {"id":1.50} keeps the text 1.50 under id,
  // while the same number inside a nested object is at depth 2 and keeps none.
  bool number_float(number_float_t v, const string_t& raw) {
    if (depth_ == 1) raw_floats_[key_] = raw;
    return dom_.number_float(v, raw);
  }
  bool string(string_t& v) { return dom_.string(v); }
  bool binary(binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return Enter() && dom_.start_object(n); }
  bool key(string_t& k) {
    if (depth_ == 1) {
      // A repeated member takes its last value, and with it its last text.
      key_ = k;
      raw_floats_.erase(k);
    }
    return dom_.key(k);
  }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }

  bool too_deep() const { return too_deep_; }
  const std::map<std::string, std::string>& raw_floats() const { return raw_floats_; }

 private:
  // Counts a level before dom_ creates it; returning false makes the parser stop there. With a
  // limit of 3, [[[ passes and a fourth bracket is refused. too_deep_ lets the caller tell this
  // from a syntax error, which also ends the parse with false.
  bool Enter() {
    if (++depth_ > kMaxMessageDepth) {
      too_deep_ = true;
      return false;
    }
    return true;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  int depth_ = 0;
  bool too_deep_ = false;
  std::string key_;
  std::map<std::string, std::string> raw_floats_;
};

// A member by the decoding rule of the whole system: the exact name, else
// the first one equal to it without regard to letter case.
Json::iterator FindMemberIt(Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it != object.end()) return it;
  for (it = object.begin(); it != object.end(); ++it) {
    if (EqualFold(it.key(), key)) return it;
  }
  return object.end();
}

}  // namespace

const Error& ErrUnexpectedEOF() {
  static const Error err("unexpected EOF");
  return err;
}

namespace {

// The length of the raw text of the top-level member `key` of `text`, a
// valid JSON object; 0 when no member is spelled exactly so.
size_t RawMemberBytes(std::string_view text, std::string_view key) {
  // One forward scan that steps over strings and nested values without decoding them. In
  // {"a":1,"params":{"x":2}} the answer for params is 7, the length of {"x":2}. Brackets are
  // counted without checking that they pair up, which is enough only because the text has already
  // parsed.
  size_t i = 0;
  const size_t n = text.size();
  auto skip_space = [&] {
    while (i < n && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  };
  // Past the closing quote of the string whose opening quote is at i; a
  // string's quotes are found by a block search, not byte by byte.
  auto skip_string = [&] {
    const size_t start = ++i;
    for (;;) {
      const void* q = i < n ? std::memchr(text.data() + i, '"', n - i) : nullptr;
      if (q == nullptr) {
        i = n;
        return;
      }
      i = static_cast<size_t>(static_cast<const char*>(q) - text.data());
      // A quote closes the string only after an even number of backslashes: in \\" the backslashes
      // are a pair and the quote ends it, in \" the quote belongs to the text. The count stops at
      // the string's start.
      size_t backslashes = 0;
      while (i - backslashes > start && text[i - backslashes - 1] == '\\') ++backslashes;
      ++i;
      if (backslashes % 2 == 0) return;
    }
  };
  auto skip_value = [&] {
    if (i < n && text[i] == '"') return skip_string();
    int depth = 0;
    while (i < n) {
      char c = text[i];
      if (c == '"') {
        skip_string();
        continue;
      }
      if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        // A closing bracket met at depth 0 belongs to the enclosing object, so a bare number or
        // word ends before it.
        if (depth == 0) return;
        if (--depth == 0) {
          ++i;
          return;
        }
      } else if (depth == 0 && (c == ',' || c == ' ' || c == '\t' || c == '\n' || c == '\r')) {
        return;
      }
      ++i;
    }
  };
  skip_space();
  if (i >= n || text[i] != '{') return 0;
  ++i;
  size_t found = 0;
  while (true) {
    skip_space();
    if (i >= n || text[i] != '"') break;
    size_t key_start = i;
    skip_string();
    std::string_view name = text.substr(key_start + 1, i - key_start - 2);
    skip_space();
    if (i < n && text[i] == ':') ++i;
    skip_space();
    size_t value_start = i;
    skip_value();
    if (name == key) found = i - value_start;  // the last one counts, as for the parser
    skip_space();
    if (i >= n || text[i] != ',') break;
    ++i;
  }
  return found;
}

}  // namespace

namespace {

Error TooDeepError() {
  return Errorf("json-rpc message nested deeper than {} levels", kMaxMessageDepth);
}

// The value of one line by the parser that keeps the raw text of top-level
// numbers with a fraction or an exponent, which only an id written so needs.
Result<std::optional<Json>> ParseWithRawFloats(std::string_view line,
                                               std::map<std::string, std::string>& raw_floats) {
  Json value;
  DepthLimitedBuilder builder(value);
  bool ok = false;
  try {
    ok = Json::sax_parse(line.begin(), line.end(), &builder, Json::input_format_t::json, true);
  } catch (const std::exception&) {
    ok = false;
  }
  // Asked first, because a refusal for depth also leaves ok false and would pass for a line that
  // is no message.
  if (builder.too_deep()) return std::unexpected(TooDeepError());
  if (!ok) return std::optional<Json>();
  raw_floats = builder.raw_floats();
  return std::optional<Json>(std::move(value));
}

}  // namespace

// Has three results: an envelope, an empty optional for a line that is no usable message, which
// Read skips, and an error for nesting too deep, which ends Read.
Result<std::optional<CodexRPCEnvelope>> DecodeEnvelope(std::string_view line) {
  static_assert(kMaxMessageDepth == json::kMaxDepth, "the fast reader refuses at the same depth");
  std::optional<CodexRPCEnvelope> none;
  // Updates of megabytes come this way: the block-searching reader first.
  // A line it refuses is no message (or too deep); a float id needs the
  // slower reader, which keeps its text.
  std::map<std::string, std::string> raw_floats;
  Json value;
  if (auto fast = jsonfast::Parse(line)) {
    value = std::move(*fast);
  } else if (fast.error().Is(json::ErrTooDeep())) {
    return std::unexpected(TooDeepError());
  } else {
    return none;
  }
  if (!value.is_object()) return none;
  // An id sent as 1.50 must stay 1.50, where encoding the parsed number again could change its
  // text. Only lines with such an id are parsed a second time.
  if (auto id = FindMemberIt(value, "id"); id != value.end() && id->is_number_float()) {
    auto slow = ParseWithRawFloats(line, raw_floats);
    if (!slow) return std::unexpected(slow.error());
    if (!*slow || !(*slow)->is_object()) return none;
    value = std::move(**slow);
  }

  CodexRPCEnvelope env;
  const auto end = value.end();
  if (auto id = FindMemberIt(value, "id"); id != end) {
    // Looked up by the member's own spelling, since FindMemberIt may have matched ID or Id. Other
    // ids are encoded again, so a string keeps its quotes: "7" and 7 are different keys in
    // pending_.
    auto raw = raw_floats.find(id.key());
    env.id = raw != raw_floats.end() ? raw->second : json::Encode(*id);
  }
  if (auto method = FindMemberIt(value, "method"); method != end) {
    if (!json::DecodeField(*method, "method", env.method)) return none;
  }
  if (auto params = FindMemberIt(value, "params"); params != end) {
    env.params = std::move(*params);
    // A key spelled with escapes is not found: the whole line stands for it.
    env.params_bytes = RawMemberBytes(line, "params");
    if (env.params_bytes == 0) env.params_bytes = line.size();
  }
  if (auto result = FindMemberIt(value, "result"); result != end) env.result = std::move(*result);
  // A null error counts as none, so an answer with a result and a null error is a success.
  if (auto error = FindMemberIt(value, "error"); error != end && !error->is_null()) {
    if (!error->is_object()) return none;
    RPCErrorObject e;
    if (auto code = FindMemberIt(*error, "code"); code != error->end()) {
      if (!json::DecodeField(*code, "code", e.code)) return none;
    }
    if (auto message = FindMemberIt(*error, "message"); message != error->end()) {
      if (!json::DecodeField(*message, "message", e.message)) return none;
    }
    env.error = std::move(e);
  }
  return std::optional<CodexRPCEnvelope>(std::move(env));
}

// Waits for room until the deadline, or without limit when none is given. Close also ends the
// wait, and the message is then dropped even if there is room.
IncomingQueue::PushResult IncomingQueue::Push(CodexRPCEnvelope env,
                                              std::optional<Clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  auto room = [&] { return closed_ || items_.size() < capacity_; };
  if (deadline) {
    if (!not_full_.wait_until(lock, *deadline, room)) return PushResult::kTimedOut;
  } else {
    not_full_.wait(lock, room);
  }
  if (closed_) return PushResult::kClosed;
  items_.push_back(std::move(env));
  not_empty_.notify_one();
  return PushResult::kQueued;
}

// Hands the consumer the oldest message. Calling it again is what marks the previous message as
// handled, so the consumer must finish its work before the next call. After Close the messages
// still queued are handed out first; nullopt comes only when none is left.
std::optional<CodexRPCEnvelope> IncomingQueue::Pop() {
  std::unique_lock lock(mu_);
  if (consumer_busy_) last_handled_ = Clock::now();
  consumer_busy_ = false;
  // A message run inline is older than anything queued meanwhile.
  not_empty_.wait(lock, [&] { return (closed_ && items_.empty()) || (!items_.empty() && !inline_busy_); });
  if (items_.empty()) return std::nullopt;
  CodexRPCEnvelope env = std::move(items_.front());
  items_.pop_front();
  consumer_busy_ = true;
  busy_until_ = Clock::now() + std::chrono::microseconds(env.params_bytes);
  not_full_.notify_one();
  return env;
}

// Ends an inline run. Pop may be asleep with messages queued, held back by inline_busy_ alone, so
// it has to be woken here.
void IncomingQueue::EndInline() {
  std::lock_guard lock(mu_);
  inline_busy_ = false;
  last_handled_ = Clock::now();
  if (!items_.empty()) not_empty_.notify_one();
}

void IncomingQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  not_empty_.notify_all();
  not_full_.notify_all();
}

bool IncomingQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t IncomingQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// The time up to which the consumer counts as making progress. A message with 500,000 bytes of
// params popped at T gives the present time until T + 0.5 s and then stays at T + 0.5 s, so a
// consumer stuck on it shows as an ageing value. An inline run that ends later moves it on.
Clock::time_point IncomingQueue::LastHandled() const {
  std::lock_guard lock(mu_);
  if (!consumer_busy_) return last_handled_;
  // (A microsecond per byte: about a second per MiB.)
  return std::max(last_handled_, std::min(Clock::now(), busy_until_));
}

std::shared_ptr<CodexRPC> CodexRPC::New(std::unique_ptr<LineWriter> writer,
                                        std::shared_ptr<LineSource> reader) {
  return std::shared_ptr<CodexRPC>(new CodexRPC(std::move(writer), std::move(reader)));
}

CodexRPC::CodexRPC(std::unique_ptr<LineWriter> writer, std::shared_ptr<LineSource> reader)
    : writer_(std::move(writer)), reader_(std::move(reader)) {}

CodexRPC::~CodexRPC() = default;

void CodexRPC::Read() {
  std::optional<Error> err;
  try {
    for (;;) {
      auto line = reader_->Next();
      if (!line) {
        err = line.error();
        break;
      }
      // An ordinary end of the stream leaves err empty; calls still waiting then get
      // ErrUnexpectedEOF from Wait.
      if (!*line) break;
      auto decoded = DecodeEnvelope(**line);
      if (!decoded) {
        err = decoded.error();
        break;
      }
      if (!*decoded) continue;
      CodexRPCEnvelope& env = **decoded;
      // An id without a method is an answer to one of our calls. No id means a notification, and
      // both together a request from the peer. Only notifications may run inline, and those that
      // RunInline does not take are queued.
      if (env.id.empty() || !env.method.empty()) {
        if (env.id.empty() && inline_handle_ && inline_accepts_(env) &&
            incoming_.RunInline([&] { inline_handle_(env); })) {
          continue;
        }
        // Dropped once the queue is closed; waits for room without mu_.
        (void)incoming_.Push(std::move(env));
        continue;
      }
      std::lock_guard lock(mu_);
      auto it = pending_.find(env.id);
      // The first answer to an id counts. One for an unknown id, such as a call already given up,
      // is dropped.
      if (it != pending_.end() && !it->second->answer) {
        it->second->answer = std::move(env);
        changed_.notify_all();
      }
    }
  } catch (const std::exception& e) {
    err = Errorf("read: {}", e.what());
  }
  reader_->Close();
  {
    // The order matters: read_err_ is in place and the queue closed before done_ is set, so a
    // waiter woken by done_ reads the final error.
    std::lock_guard lock(mu_);
    read_err_ = std::move(err);
  }
  CloseIncoming();
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  changed_.notify_all();
}

std::shared_ptr<CodexRPC::Pending> CodexRPC::Register(const std::string& key) {
  auto call = std::make_shared<Pending>();
  std::lock_guard lock(mu_);
  pending_[key] = call;
  return call;
}

CodexRPC::Wake CodexRPC::Await(const std::shared_ptr<Pending>& call, const ContextPtr& ctx,
                               std::optional<Clock::time_point> deadline) {
  AfterFuncHandle on_done;
  if (ctx) {
    // Registered without mu_ held: it runs at once when ctx has ended.
    std::weak_ptr<CodexRPC> weak = weak_from_this();
    // Taking mu_ before notifying keeps the wake-up from falling between a waiter's check of ready
    // and its going to sleep, where it would be lost. The weak pointer keeps the callback from
    // prolonging the object's life.
    on_done = ctx->AfterFunc([weak] {
      if (auto self = weak.lock()) {
        std::lock_guard lock(self->mu_);
        self->changed_.notify_all();
      }
    });
  }
  Wake wake = Wake::kTimeout;
  {
    std::unique_lock lock(mu_);
    auto ready = [&] { return call->answer || done_ || (ctx && ctx->IsDone()); };
    bool woke = true;
    if (deadline) {
      woke = changed_.wait_until(lock, *deadline, ready);
    } else {
      changed_.wait(lock, ready);
    }
    // An answer that is there wins over a closed stream or an ended ctx, so a reply that arrived
    // in time is not thrown away.
    if (call->answer) {
      wake = Wake::kAnswer;
    } else if (done_) {
      wake = Wake::kDone;
    } else if (woke) {
      wake = Wake::kContext;
    }
  }
  on_done.Stop();
  return wake;
}

// Registers the call before writing it, since the answer may reach Read before Write returns. If
// the write fails, destroying pending removes the entry again.
Result<std::unique_ptr<CodexRPC::PendingCall>> CodexRPC::Send(uint64_t id, const Json& message) {
  std::string key = std::to_string(id);
  auto call = Register(key);
  std::unique_ptr<PendingCall> pending(new PendingCall(shared_from_this(), key, call));
  if (auto st = Write(message); !st) return std::unexpected(st.error());
  return pending;
}

CodexRPC::PendingCall::~PendingCall() {
  std::lock_guard lock(peer_->mu_);
  peer_->pending_.erase(key_);
}

// nullopt means that ctx or the deadline ended the wait; the call stays registered and can be
// waited on again, as RunTurn does after turn/start. A returned status is final, whether success,
// an error from the peer or the end of the stream. The answer is moved out, so it can be taken
// only once.
std::optional<Status> CodexRPC::PendingCall::Wait(const ContextPtr& ctx,
                                                  std::optional<Clock::time_point> deadline,
                                                  Json* result) {
  auto call = std::static_pointer_cast<Pending>(call_);
  switch (peer_->Await(call, ctx, deadline)) {
    case Wake::kAnswer:
      break;
    case Wake::kDone: {
      std::lock_guard lock(peer_->mu_);
      return Status(std::unexpected(peer_->read_err_.value_or(ErrUnexpectedEOF())));
    }
    case Wake::kContext:
    case Wake::kTimeout:
      return std::nullopt;
  }
  CodexRPCEnvelope answer;
  {
    std::lock_guard lock(peer_->mu_);
    answer = std::move(*call->answer);
  }
  if (answer.error) {
    return Status(
        std::unexpected(Errorf("json-rpc {}: {}", answer.error->code, answer.error->message)));
  }
  if (result != nullptr && answer.result && !answer.result->is_null()) {
    *result = std::move(*answer.result);
  }
  return Status();
}

Status CodexRPC::Exchange(const ContextPtr& ctx, uint64_t id, const Json& message, Json* result) {
  auto call = Send(id, message);
  if (!call) return std::unexpected(call.error());
  if (auto outcome = (*call)->Wait(ctx, std::nullopt, result)) return *outcome;
  return std::unexpected(ctx->Err().value_or(ErrCanceled()));
}

Status CodexRPC::Call(const ContextPtr& ctx, std::string_view method, Json params, Json* result) {
  uint64_t id = NextID();
  Json message = Json::object();
  message["id"] = id;
  message["method"] = method;
  message["params"] = std::move(params);
  return Exchange(ctx, id, message, result);
}

Result<Json> CodexRPC::DecodeID(std::string_view raw_id) {
  auto id = json::Parse(raw_id);
  if (!id) return std::unexpected(id.error());
  if (id->is_number()) *id = id->get<double>();
  return id;
}

// id is the JSON text kept in the envelope, so a string id comes with its quotes and parses back
// to a string.
Status CodexRPC::Respond(std::string_view id, Json result) {
  auto decoded = DecodeID(id);
  if (!decoded) return std::unexpected(decoded.error());
  Json message = Json::object();
  message["id"] = std::move(*decoded);
  message["result"] = std::move(result);
  return Write(message);
}

Status CodexRPC::Notify(std::string_view method, Json params) {
  Json message = Json::object();
  message["method"] = method;
  message["params"] = std::move(params);
  return Write(message);
}

Status CodexRPC::Write(const Json& message) {
  std::string text = json::Encode(message);
  text += '\n';
  return WriteText(std::move(text));
}

Status CodexRPC::WriteText(std::string text) {
  // One lock for the whole line, newline included, so that messages from several threads do not
  // mix.
  std::lock_guard lock(write_mu_);
  if (!writer_) return std::unexpected(Error("write: no writer"));
  return writer_->Write(text);
}

void CodexRPC::Close() {
  // Not under write_mu_: a writer blocked on a child that does not read
  // holds it.
  if (writer_) writer_->Close();
}

void CodexRPC::CloseIncoming() { incoming_.Close(); }

// Sends a marker through the queue to its consumer: an envelope with local set is pushed,
// DeliverLocal stores it as the answer, and AwaitLocal waits for that. As the queue is first in,
// first out, delivery shows that what was queued earlier has been popped. The id is registered
// before the push because the consumer may deliver at once.
IncomingQueue::PushResult CodexRPC::QueueLocal(uint64_t id, std::string_view method,
                                               Clock::time_point deadline) {
  std::string key = std::to_string(id);
  (void)Register(key);
  CodexRPCEnvelope env;
  env.id = key;
  env.method = method;
  env.local = true;
  auto pushed = incoming_.Push(std::move(env), deadline);
  if (pushed != IncomingQueue::PushResult::kQueued) Forget(id);
  return pushed;
}

bool CodexRPC::DeliverLocal(const CodexRPCEnvelope& env) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(env.id);
  if (it == pending_.end() || it->second->answer) return false;
  it->second->answer = env;
  changed_.notify_all();
  return true;
}

// The shared_ptr keeps the entry alive if Forget runs during the wait. Whatever the result, the
// entry is not removed here; that is left to Forget.
bool CodexRPC::AwaitLocal(uint64_t id, Clock::time_point deadline) {
  std::shared_ptr<Pending> call;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(std::to_string(id));
    if (it == pending_.end()) return false;
    call = it->second;
  }
  std::unique_lock lock(mu_);
  return changed_.wait_until(lock, deadline, [&] { return call->answer.has_value(); });
}

void CodexRPC::Forget(uint64_t id) {
  std::lock_guard lock(mu_);
  pending_.erase(std::to_string(id));
}

bool CodexRPC::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::optional<Error> CodexRPC::ReadErr() const {
  std::lock_guard lock(mu_);
  return read_err_;
}

}  // namespace tulm::executor
