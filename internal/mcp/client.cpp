/*
 * Runs the client side of one MCP connection over a Transport. A dispatcher thread reads the
 * frames, answers the requests the server makes, and hands each answer to the call registered
 * under its id. Callers enter themselves in a shared map, send, and sleep on one condition
 * variable until an answer, the end of the connection or the end of their context wakes them. One
 * mutex guards that map and the flags that mark the end; sending happens outside it. The
 * initialize handshake has to succeed before a client is handed out, and closing shuts the
 * transport before it joins the dispatcher.
 */
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "internal/mcp/mcp.h"

namespace tulm::mcp {

namespace {

// Time given to a courtesy message (an answer to the server, a notice of
// cancellation) that nobody waits for.
constexpr auto kCourtesyTimeout = std::chrono::seconds(5);

// Shared by the map and the waiting caller, so it outlives its map entry. The value is written
// under the Impl's mutex, and the first outcome stays.
struct PendingCall {
  std::optional<Result<Json>> value;
};

// An error already of the transport kind passes unchanged, which keeps any narrower kind it
// carries, such as an expired session.
Error AsTransportFailure(const Error& err) {
  return err.Is(ErrTransport()) ? err : TransportError(err.Message());
}

}  // namespace

struct Client::Impl : std::enable_shared_from_this<Client::Impl> {
  explicit Impl(std::unique_ptr<Transport> t) : transport(std::move(t)) {}

  std::unique_ptr<Transport> transport;
  // Parent of the courtesy sends: cancelling it in Close cuts short one that the dispatcher is in,
  // which would otherwise delay the join.
  ContextWithCancel life = WithCancel(Context::Background());

  std::mutex mu;
  std::condition_variable cv;
  int64_t next_id = 0;
  // An entry is added before its request is sent and removed when its caller leaves Call.
  std::map<int64_t, std::shared_ptr<PendingCall>> pending;
  std::optional<Error> dead;  // why the connection ended
  bool closed = false;
  std::thread dispatcher;

  // The thread holds a plain pointer, so it must be joined before the Impl dies; the Client's
  // destructor does so through Close.
  void Start() {
    dispatcher = std::thread([this] { Dispatch(); });
  }

  void Dispatch() {
    for (;;) {
      auto frame = transport->Receive();
      if (!frame) {
        Fail(AsTransportFailure(frame.error()));
        return;
      }
      // Success without a frame is the orderly end of the stream; calls still waiting must fail
      // here too, or they would wait on.
      if (!*frame) {
        Fail(TransportError("MCP connection closed"));
        return;
      }
      try {
        if ((*frame)->is_array()) {
          for (Json& m : **frame) Incoming(std::move(m));
        } else {
          Incoming(std::move(**frame));
        }
      } catch (const std::exception& e) {
        log::Error("MCP client message failed", {{"error", e.what()}});
      }
    }
  }

  // A "method" member marks the server's own traffic; anything else is tried as an answer to one
  // of our calls.
  void Incoming(Json value) {
    if (!value.is_object()) return;
    if (value.contains("method")) {
      if (!value.contains("id")) return;  // notifications need no answer
      // Taken before the value is moved from, so that a request that does not decode can still be
      // answered under its id.
      Json id = IdForError(value);
      auto msg = DecodeMessage(std::move(value));
      Message answer;
      if (!msg) {
        answer = Message::ErrorResponse(std::move(id), msg.error());
      } else if (msg->method == "ping") {
        answer = Message::Response(std::move(msg->id), Json::object());
      } else {
        answer = Message::ErrorResponse(std::move(msg->id),
                                        RpcError{kMethodNotFound, "method not found: " + msg->method, std::nullopt});
      }
      Courtesy(answer.ToJson());
      return;
    }
    auto id = value.find("id");
    if (id == value.end() || !id->is_number_integer()) return;  // not an answer to us
    int64_t key = id->get<int64_t>();
    auto msg = DecodeMessage(std::move(value));
    if (!msg) {
      // The id was readable, so just this call fails; the connection and the other calls go on.
      Deliver(key, std::unexpected(TransportError(fmt::format("invalid answer to request {}: {}", key, msg.error().message))));
    } else if (msg->error) {
      Deliver(key, std::unexpected(NewRpcError(std::move(*msg->error))));
    } else {
      Deliver(key, std::move(*msg->result));
    }
  }

  void Deliver(int64_t id, Result<Json> value) {
    {
      std::lock_guard lock(mu);
      auto it = pending.find(id);
      // Drops answers to unknown or forgotten ids, and a second answer to the same id.
      if (it == pending.end() || it->second->value) return;
      it->second->value = std::move(value);
    }
    // The callers share one condition variable, so waking a single one could pick the wrong
    // caller.
    cv.notify_all();
  }

  // Marks the connection dead and fills the waiting calls under one lock. A call therefore either
  // sees the mark when it registers or is in the map and gets the error.
  void Fail(const Error& err) {
    {
      std::lock_guard lock(mu);
      if (!dead) dead = err;
      for (auto& [id, call] : pending) {
        if (!call->value) call->value = std::unexpected(err);
      }
    }
    cv.notify_all();
  }

  // Sends a message nobody waits for.
  void Courtesy(const Json& message) {
    auto [ctx, cancel] = WithTimeout(life.ctx, kCourtesyTimeout);
    if (auto st = transport->Send(ctx, message); !st) {
      log::Debug("MCP client could not send", {{"error", st.error()}});
    }
    cancel();
  }

  // Registers, sends and waits. Errors are prefixed with the method, as in "tools/call: ...".
  Result<Json> Call(const ContextPtr& ctx, std::string_view method, std::optional<Json> params) {
    if (auto err = ctx->Err()) return std::unexpected(Wrapf(*err, "{}", method));
    int64_t id;
    auto call = std::make_shared<PendingCall>();
    {
      std::lock_guard lock(mu);
      if (closed) return std::unexpected(Wrapf(TransportError("MCP client is closed"), "{}", method));
      if (dead) return std::unexpected(Wrapf(*dead, "{}", method));
      id = ++next_id;
      // Must come before the send: the dispatcher can receive the answer before Send returns.
      pending[id] = call;
    }
    auto st = transport->Send(ctx, Message::Request(id, std::string(method), std::move(params)).ToJson());
    // If the context has ended, a failed send goes on to the wait, which returns at once, so the
    // caller gets the context's error and not a transport one.
    if (!st && !ctx->IsDone()) {
      Forget(id);
      return std::unexpected(Wrapf(AsTransportFailure(st.error()), "{}", method));
    }
    std::shared_ptr<Impl> self = shared_from_this();
    // Taking the mutex before notifying closes a gap: a caller that has tested its condition but
    // does not sleep yet would miss the wake. The shared reference keeps the mutex alive for a
    // late run.
    AfterFuncHandle wake = ctx->AfterFunc([self] {
      { std::lock_guard lock(self->mu); }
      self->cv.notify_all();
    });
    std::optional<Result<Json>> value;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return call->value.has_value() || ctx->IsDone(); });
      value = std::move(call->value);
      pending.erase(id);
    }
    wake.Stop();
    // No value means that the context ended the wait. An answer that arrived by then wins over the
    // ended context.
    if (!value) {
      // The server may stop the work; an answer that still comes is dropped.
      Courtesy(Message::Notification("notifications/cancelled",
                                     Json{{"requestId", id}, {"reason", ctx->Err()->Message()}})
                   .ToJson());
      return std::unexpected(Wrapf(*ctx->Err(), "{}", method));
    }
    if (!*value) return std::unexpected(Wrapf(value->error(), "{}", method));
    return std::move(**value);
  }

  void Forget(int64_t id) {
    std::lock_guard lock(mu);
    pending.erase(id);
  }

  Status Notify(const ContextPtr& ctx, std::string_view method) {
    auto st = transport->Send(ctx, Message::Notification(std::string(method)).ToJson());
    if (st) return {};
    // An ended context takes precedence over the send's own error, as in Call.
    if (auto err = ctx->Err()) return std::unexpected(Wrapf(*err, "{}", method));
    return std::unexpected(Wrapf(AsTransportFailure(st.error()), "{}", method));
  }

  // The first call does the work and reports the transport's status; later ones return success at
  // once. It must not run on the dispatcher thread, which it joins.
  Status Close() {
    {
      std::lock_guard lock(mu);
      if (closed) return {};
      closed = true;
    }
    life.cancel();
    // Ends the Receive the dispatcher blocks in; the join below depends on it.
    Status st = transport->Close();
    if (dispatcher.joinable()) dispatcher.join();
    Fail(TransportError("MCP client is closed"));
    return st;
  }
};

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() { (void)Close(); }

Result<std::unique_ptr<Client>> Client::Connect(const ContextPtr& ctx, std::unique_ptr<Transport> transport,
                                                ClientOptions options) {
  auto impl = std::make_shared<Impl>(std::move(transport));
  // The dispatcher has to run before the first Call, since it delivers the answer.
  impl->Start();
  std::unique_ptr<Client> client(new Client(impl));
  auto fail = [&](Error err) -> Result<std::unique_ptr<Client>> {
    (void)client->Close();
    return std::unexpected(std::move(err));
  };
  Json params = {{"protocolVersion", kDefaultProtocolVersion},
                 {"capabilities", Json::object()},
                 {"clientInfo", options.implementation.ToJson()}};
  auto answer = impl->Call(ctx, "initialize", std::move(params));
  if (!answer) return fail(answer.error());
  if (!answer->is_object()) return fail(TransportError("initialize: the answer is not an object"));
  InitializeResult& init = client->init_;
  init.protocol_version = json::TextMember(*answer, "protocolVersion");
  if (!IsSupportedProtocolVersion(init.protocol_version)) {
    return fail(Errorf("initialize: the MCP server answered protocol version {}, which is not supported",
                       json::EncodeString(init.protocol_version)));
  }
  if (const Json* info = json::Member(*answer, "serverInfo")) init.server_info = Implementation::FromJson(*info);
  if (const Json* caps = json::Member(*answer, "capabilities"); caps && caps->is_object()) init.capabilities = *caps;
  init.instructions = json::TextMember(*answer, "instructions");
  // Set between the handshake's two messages, so that the transport knows the version before the
  // next one goes out.
  impl->transport->SetProtocolVersion(init.protocol_version);
  if (auto st = impl->Notify(ctx, "notifications/initialized"); !st) return fail(st.error());
  return client;
}

// Collects the pages into one list; a failure on a later page discards what was read before.
Result<std::vector<Tool>> Client::ListTools(const ContextPtr& ctx) {
  std::vector<Tool> tools;
  std::optional<std::string> cursor;
  for (int page = 0; page < kMaxToolPages; ++page) {
    std::optional<Json> params;
    if (cursor) params = Json{{"cursor", *cursor}};
    auto answer = impl_->Call(ctx, "tools/list", std::move(params));
    if (!answer) return std::unexpected(answer.error());
    const Json* list = json::Member(*answer, "tools");
    if (!list || !list->is_array()) return std::unexpected(TransportError("tools/list: the answer has no tool list"));
    for (const Json& t : *list) {
      auto tool = Tool::FromJson(t);
      if (!tool) return std::unexpected(TransportError("tools/list: " + tool.error().Message()));
      tools.push_back(std::move(*tool));
    }
    const Json* next = json::Member(*answer, "nextCursor");
    // A missing, null or empty cursor ends the list.
    if (!next || next->is_null() || (next->is_string() && next->get_ref<const std::string&>().empty())) return tools;
    if (!next->is_string()) return std::unexpected(TransportError("tools/list: nextCursor must be a string"));
    cursor = next->get<std::string>();
  }
  return std::unexpected(TransportError(fmt::format("tools/list: more than {} pages of tools", kMaxToolPages)));
}

// A tool that reports its own failure still gives a result, with is_error set; the error side is
// for RPC and transport failures and an ended context.
Result<CallToolResult> Client::CallTool(const ContextPtr& ctx, std::string_view name, Json arguments,
                                        std::optional<Json> meta) {
  Json params = {{"name", name}, {"arguments", arguments.is_null() ? Json::object() : std::move(arguments)}};
  if (meta) params["_meta"] = std::move(*meta);
  auto answer = impl_->Call(ctx, "tools/call", std::move(params));
  if (!answer) return std::unexpected(answer.error());
  auto result = CallToolResult::FromJson(*answer);
  if (!result) return std::unexpected(TransportError("tools/call: " + result.error().Message()));
  return result;
}

Status Client::Close() { return impl_->Close(); }

}  // namespace tulm::mcp
