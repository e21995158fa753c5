/*
 * Serves tools to MCP clients, with the protocol rules kept apart from the connection. ServerCore
 * holds weak references to its sessions. Each Session checks and runs requests, tracks the calls
 * in flight and remembers whether a changed tool list is still to be announced. Server::Connect
 * binds a Session to a transport: a reader thread decodes messages and handles them in order, but
 * gives tools/call a thread of its own so that later messages, cancellations among them, are still
 * read. A notifier thread sends the announcements. Ending a session closes its connection before
 * cancelling its calls; ServerSession::Close also joins the threads.
 */
#include <condition_variable>
#include <exception>
#include <thread>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/thread_set.h"
#include "base/uuid.h"
#include "internal/mcp/mcp.h"
#include "internal/mcp/session.h"

namespace tulm::mcp {

namespace {

// Calls at once on one session served over a transport; each runs on a
// thread of its own.
constexpr size_t kMaxSessionCalls = 256;

}  // namespace

namespace detail {

namespace {

std::unexpected<Error> RpcFailure(int64_t code, std::string message) {
  return std::unexpected(NewRpcError(code, std::move(message)));
}

// An RpcError keeps its own code and message. Another error goes out as kInternalError with its
// message, so the client sees that text; text from a thrown exception is only logged.
RpcError AsAnswerError(const Error& err) {
  if (const RpcError* e = AsRpcError(err)) return *e;
  return RpcError{kInternalError, err.Message(), std::nullopt};
}

}  // namespace

std::string NewSessionID() { return RandomHex(16); }

// Returns null once the core is closed, which Connect turns into an error. The core must be owned
// by a shared_ptr, as shared_from_this needs one.
std::shared_ptr<Session> ServerCore::NewSession(std::string id) {
  std::lock_guard lock(mu);
  if (closed) return nullptr;
  uint64_t key = next_key++;
  auto session = std::make_shared<Session>(shared_from_this(), key, std::move(id));
  sessions[key] = session;
  return session;
}

void ServerCore::Forget(uint64_t key) {
  std::lock_guard lock(mu);
  sessions.erase(key);
}

namespace {

// Takes strong references under the lock and hands them back after releasing it. Callers need
// that: End calls Forget, which locks core.mu again, and a hook may take its time.
std::vector<std::shared_ptr<Session>> LiveSessions(ServerCore& core) {
  std::vector<std::shared_ptr<Session>> out;
  std::lock_guard lock(core.mu);
  for (auto& [key, weak] : core.sessions) {
    if (auto s = weak.lock()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace

void ServerCore::NotifyToolListChanged() {
  for (auto& s : LiveSessions(*this)) s->MarkToolListChanged();
}

void ServerCore::Close() {
  {
    // NewSession tests closed under the same mutex, so a session is either in the map before
    // LiveSessions looks or is refused.
    std::lock_guard lock(mu);
    closed = true;
  }
  for (auto& s : LiveSessions(*this)) s->End();
}

Session::Session(std::shared_ptr<ServerCore> core, uint64_t key, std::string id)
    : core_(std::move(core)), key_(key), id_(std::move(id)) {}

void Session::SetHooks(std::function<void()> on_ready, std::function<void()> on_end) {
  std::lock_guard lock(mu_);
  on_ready_ = std::move(on_ready);
  on_end_ = std::move(on_end);
}

bool Session::Ended() const {
  std::lock_guard lock(mu_);
  return ended_;
}

// Counts requests inside Handle, ping included; notifications and responses do not make a session
// busy.
bool Session::Busy() const {
  std::lock_guard lock(mu_);
  return active_ > 0;
}

// Runs its work once, whoever comes first: the reader at the end of the connection,
// ServerSession::Close or ServerCore::Close. It cancels calls but does not wait for them.
void Session::End() {
  std::vector<CancelFunc> cancels;
  std::function<void()> on_end;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
    // Only copies are taken here; CallTool erases its own entry when the tool returns.
    for (auto& [id, call] : calls_) cancels.push_back(call.cancel);
    on_end = std::move(on_end_);
    on_ready_ = nullptr;
  }
  // The connection goes first, so that no answer of a call cut short here
  // reaches a client that would take it for the call's outcome.
  if (on_end) on_end();
  for (auto& cancel : cancels) cancel();
  core_->Forget(key_);
}

void Session::MarkToolListChanged() {
  std::function<void()> wake;
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    list_changed_ = true;
    // Before the client is ready only the flag is kept, and Handle wakes the sender when
    // notifications/initialized arrives. Both sides work under mu_, so whichever comes second sees
    // the other's flag and wakes.
    if (client_ready_) wake = on_ready_;
  }
  if (wake) wake();
}

// Clears the flag before the caller sends, so a change made during that send sets it again and
// leads to one more announcement.
bool Session::TakeToolListChanged() {
  std::lock_guard lock(mu_);
  if (!list_changed_ || !client_ready_ || ended_) return false;
  list_changed_ = false;
  return true;
}

// Notifications and responses give an empty Outcome. A request gets an answer even if it failed;
// cancelled tells the caller that the client gave up the call and the answer should not be sent.
Session::Outcome Session::Handle(const ContextPtr& ctx, Message msg, const http::Header* headers) {
  if (msg.kind == MessageKind::kResponse) return {};  // this server sends no requests
  if (msg.kind == MessageKind::kNotification) {
    if (msg.method == "notifications/initialized") {
      std::function<void()> wake;
      {
        std::lock_guard lock(mu_);
        client_ready_ = true;
        if (list_changed_) wake = on_ready_;
      }
      if (wake) wake();
    } else if (msg.method == "notifications/cancelled") {
      CancelCall(msg);
    }
    return {};
  }
  {
    std::lock_guard lock(mu_);
    ++active_;
  }
  Outcome out;
  Result<Json> result;
  try {
    result = Dispatch(ctx, msg, headers, &out.cancelled);
  } catch (const std::exception& e) {
    log::Error("MCP request failed", {{"method", msg.method}, {"error", e.what()}});
    result = std::unexpected(NewRpcError(kInternalError, "internal error"));
  }
  {
    std::lock_guard lock(mu_);
    --active_;
  }
  out.answer = result ? Message::Response(std::move(msg.id), std::move(*result)).ToJson()
                      : Message::ErrorResponse(std::move(msg.id), AsAnswerError(result.error())).ToJson();
  return out;
}

// The order of checks decides the error: an unknown method is reported as not found even before
// initialize, while tools/list and tools/call are then refused as uninitialized.
Result<Json> Session::Dispatch(const ContextPtr& ctx, const Message& msg, const http::Header* headers,
                               bool* cancelled) {
  bool initialized;
  {
    std::lock_guard lock(mu_);
    if (ended_) return RpcFailure(kInvalidRequest, "the MCP session has ended");
    initialized = initialize_answered_;
  }
  if (msg.method == "ping") return Json::object();
  if (msg.method == "initialize") return Initialize(msg);
  if (msg.method != "tools/list" && msg.method != "tools/call") {
    return RpcFailure(kMethodNotFound, "method not found: " + msg.method);
  }
  if (!initialized) return RpcFailure(kInvalidRequest, "the MCP session is not initialized");
  if (msg.params && !msg.params->is_object()) return RpcFailure(kInvalidParams, msg.method + " params must be an object");
  if (msg.method == "tools/list") return ListTools(msg);
  return CallTool(ctx, msg, headers, cancelled);
}

Result<Json> Session::Initialize(const Message& msg) {
  if (!msg.params || !msg.params->is_object()) return RpcFailure(kInvalidParams, "initialize params must be an object");
  std::string requested = json::TextMember(*msg.params, "protocolVersion");
  std::string version = NegotiateProtocolVersion(requested);
  {
    // Params were checked first, so a malformed initialize does not use up the session's one
    // chance. Test and set share a lock, so one of two simultaneous requests wins.
    std::lock_guard lock(mu_);
    if (initialize_answered_) return RpcFailure(kInvalidRequest, "the MCP session is already initialized");
    initialize_answered_ = true;
  }
  const ServerOptions& o = core_->options;
  return Json{{"protocolVersion", version},
              {"capabilities", o.capabilities.is_object() ? o.capabilities : Json::object()},
              {"serverInfo", o.implementation.ToJson()}};
}

Result<Json> Session::ListTools(const Message& msg) {
  if (msg.params) {
    auto cursor = msg.params->find("cursor");
    // Every tool goes in the first page, so no cursor was ever handed out.
    if (cursor != msg.params->end() && !cursor->is_null()) return RpcFailure(kInvalidParams, "invalid cursor");
  }
  Json tools = Json::array();
  for (const Tool& t : core_->tools.ListTools()) tools.push_back(t.ToJson());
  return Json{{"tools", std::move(tools)}};
}

Result<Json> Session::CallTool(const ContextPtr& ctx, const Message& msg, const http::Header* headers,
                               bool* cancelled) {
  CallToolRequest req;
  const Json empty = Json::object();
  // Missing params count as an empty object, so the call fails on the missing name.
  const Json& params = msg.params ? *msg.params : empty;
  auto name = params.find("name");
  if (name == params.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return RpcFailure(kInvalidParams, "tools/call needs a tool name");
  }
  req.name = name->get<std::string>();
  if (auto a = params.find("arguments"); a != params.end() && !a->is_null()) {
    if (!a->is_object()) return RpcFailure(kInvalidParams, "tools/call arguments must be an object");
    req.arguments = *a;
  }
  if (auto m = params.find("_meta"); m != params.end() && !m->is_null()) {
    if (!m->is_object()) return RpcFailure(kInvalidParams, "tools/call _meta must be an object");
    req.meta = *m;
  }
  if (headers) req.headers = *headers;

  // The encoded id keeps its JSON type: number 1 becomes 1 and string "1" keeps its quotes, so the
  // two are different calls.
  std::string key = json::Encode(msg.id);
  auto [call_ctx, cancel] = WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    // Checked again because the session may have ended since Dispatch looked. End sets ended_
    // under this lock, so a call is either registered in time to be cancelled or refused here.
    if (ended_) return RpcFailure(kInvalidRequest, "the MCP session has ended");
    if (calls_.contains(key)) return RpcFailure(kInvalidRequest, "request id " + key + " is already in use");
    calls_[key] = Call{cancel, false};
  }
  Result<CallToolResult> result = std::unexpected(Error("no result"));
  // An exception must not skip the cleanup below, or the entry would stay in calls_ and its id
  // would remain in use.
  try {
    result = core_->tools.CallTool(call_ctx, req);
  } catch (const std::exception& e) {
    log::Error("MCP tool call failed", {{"tool", req.name}, {"error", e.what()}});
    result = std::unexpected(NewRpcError(kInternalError, "internal error"));
  }
  cancel();
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(key);
    if (it != calls_.end()) {
      *cancelled = it->second.cancelled_by_client;
      calls_.erase(it);
    }
  }
  if (!result) return std::unexpected(result.error());
  return std::move(*result).ToJson();
}

// Marks the call before cancelling it, so that CallTool finds the mark when the tool returns and
// reports it through cancelled. Calls cut short by End do not get this mark.
void Session::CancelCall(const Message& msg) {
  if (!msg.params || !msg.params->is_object()) return;
  auto id = msg.params->find("requestId");
  if (id == msg.params->end()) return;
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = calls_.find(json::Encode(*id));
    if (it == calls_.end()) return;  // finished already, or never ours
    it->second.cancelled_by_client = true;
    cancel = it->second.cancel;
  }
  cancel();
}

}  // namespace detail

// ---- sessions over a transport ------------------------------------------------

// Wakes the sender of a session's announcements; shared with the session's
// hooks, which may run on another thread while the session closes.
struct SessionWaker {
  std::mutex mu;
  std::condition_variable cv;
  bool wake = false;
  bool stop = false;

  // The flag stays set until NotifyLoop takes it, so a wake that comes while the loop is busy
  // sending is not lost, and several become one.
  void Wake() {
    {
      std::lock_guard lock(mu);
      wake = true;
    }
    cv.notify_one();
  }
  void Stop() {
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
  }
};

// A std::thread still joinable when destroyed ends the process, so Close must have joined reader
// and notifier before this goes.
struct ServerSession::Impl {
  std::shared_ptr<detail::Session> session;
  std::shared_ptr<Transport> transport;
  ContextWithCancel life = WithCancel(Context::Background());
  std::shared_ptr<SessionWaker> waker = std::make_shared<SessionWaker>();

  std::mutex close_mu;
  bool closed = false;

  std::thread reader;
  std::thread notifier;
  ThreadSet calls;

  // Called from the reader, the notifier and call threads, so the transport must accept concurrent
  // sends. A failed send is logged and does not end the session.
  void Send(const Json& message) {
    if (auto st = transport->Send(life.ctx, message); !st) {
      log::Debug("MCP server could not send", {{"session", session->id()}, {"error", st.error()}});
    }
  }

  void ReadLoop() {
    for (;;) {
      // An error and an empty frame both end the loop; only the error is logged. An exception from
      // one message leaves the loop running.
      auto frame = transport->Receive();
      if (!frame) {
        log::Debug("MCP server connection failed", {{"session", session->id()}, {"error", frame.error()}});
        break;
      }
      if (!*frame) break;
      try {
        Dispatch(std::move(**frame));
      } catch (const std::exception& e) {
        log::Error("MCP server message failed", {{"session", session->id()}, {"error", e.what()}});
      }
    }
    // The client is gone: its calls are of no use any more.
    session->End();
  }

  void Dispatch(Json value) {
    if (value.is_array()) {
      Send(Message::ErrorResponse(nullptr, {kInvalidRequest, "batch requests are not supported", std::nullopt}).ToJson());
      return;
    }
    bool has_method = value.is_object() && value.contains("method");
    // Read before value is moved into the decoder, since the id is still needed if decoding fails.
    Json id = IdForError(value);
    auto msg = DecodeMessage(std::move(value));
    if (!msg) {
      // A broken answer is dropped: answering it could start an endless
      // exchange of errors.
      if (has_method || id.is_null()) Send(Message::ErrorResponse(std::move(id), msg.error()).ToJson());
      return;
    }
    if (msg->kind == MessageKind::kRequest && msg->method == "tools/call") {
      // With 256 calls running the next one is refused. Only the reader thread starts calls, so
      // the count cannot grow between this test and Start.
      if (calls.Running() >= kMaxSessionCalls) {
        Send(Message::ErrorResponse(std::move(msg->id), {kInternalError, "too many MCP calls in flight", std::nullopt})
                 .ToJson());
        return;
      }
      calls.Start([this, m = std::move(*msg)]() mutable {
        auto out = session->Handle(life.ctx, std::move(m), nullptr);
        if (out.answer && !out.cancelled) Send(*out.answer);
      });
      return;
    }
    // Runs on the reader thread, so initialize is finished before the next message is looked at.
    auto out = session->Handle(life.ctx, std::move(*msg), nullptr);
    if (out.answer) Send(*out.answer);
  }

  void NotifyLoop() {
    for (;;) {
      {
        std::unique_lock lock(waker->mu);
        waker->cv.wait(lock, [&] { return waker->wake || waker->stop; });
        // Stop wins over a pending wake, so nothing more is announced once the session is closing.
        if (waker->stop) return;
        waker->wake = false;
      }
      // Sent without waker->mu held, so a slow connection does not block whoever calls Wake.
      if (session->TakeToolListChanged()) Send(Message::Notification("notifications/tools/list_changed").ToJson());
    }
  }
};

ServerSession::ServerSession(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ServerSession::~ServerSession() { Close(); }

const std::string& ServerSession::id() const { return impl_->session->id(); }

// Must not be called from the session's own reader, notifier or call threads, which would then
// wait for themselves. The transport may see Close twice, here and in the end hook.
void ServerSession::Close() {
  {
    std::lock_guard lock(impl_->close_mu);
    if (impl_->closed) return;
    impl_->closed = true;
  }
  impl_->session->End();
  impl_->life.cancel();
  (void)impl_->transport->Close();
  impl_->waker->Stop();
  // The reader goes before the calls: it is the one that starts them, so after this join JoinAll
  // has no newcomers to miss.
  if (impl_->reader.joinable()) impl_->reader.join();
  if (impl_->notifier.joinable()) impl_->notifier.join();
  impl_->calls.JoinAll();
}

// ---- server -----------------------------------------------------------------------

Server::Server(ToolProvider& tools, ServerOptions options)
    : core_(std::make_shared<detail::ServerCore>(tools, std::move(options))) {}

Server::~Server() { Close(); }

Result<std::unique_ptr<ServerSession>> Server::Connect(std::unique_ptr<Transport> transport) {
  auto session = core_->NewSession(detail::NewSessionID());
  if (!session) {
    (void)transport->Close();
    return std::unexpected(Error("MCP server is closed"));
  }
  auto impl = std::make_unique<ServerSession::Impl>();
  impl->session = session;
  impl->transport = std::move(transport);
  ServerSession::Impl* raw = impl.get();
  // The hooks hold the waker, the transport and the cancel function themselves rather than raw, so
  // they stay usable if Impl is destroyed while one runs.
  session->SetHooks([waker = raw->waker] { waker->Wake(); },
                    [cancel = raw->life.cancel, transport = raw->transport] {
                      // Closed first: a call cut short answers into nothing.
                      (void)transport->Close();
                      cancel();
                    });
  // Started last, as both loops use the session and transport set above. The raw pointer stays
  // good because moving the unique_ptr does not move the Impl.
  raw->reader = std::thread([raw] { raw->ReadLoop(); });
  raw->notifier = std::thread([raw] { raw->NotifyLoop(); });
  return std::make_unique<ServerSession>(std::move(impl));
}

void Server::NotifyToolListChanged() { core_->NotifyToolListChanged(); }

// Returns without waiting for cancelled calls to finish; the threads are joined by each
// ServerSession.
void Server::Close() { core_->Close(); }

}  // namespace tulm::mcp
