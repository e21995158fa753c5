// The protocol state of one server session, shared by the sessions served
// over a Transport and those of the streamable-HTTP handler.
#ifndef TULM_INTERNAL_MCP_SESSION_H_
#define TULM_INTERNAL_MCP_SESSION_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/context.h"
#include "internal/mcp/mcp.h"

namespace tulm::mcp::detail {

class Session;

struct ServerCore : std::enable_shared_from_this<ServerCore> {
  ServerCore(ToolProvider& t, ServerOptions o) : tools(t), options(std::move(o)) {}

  // A registered session; nullptr once the server is closed.
  std::shared_ptr<Session> NewSession(std::string id);
  void Forget(uint64_t key);
  void NotifyToolListChanged();
  void Close();

  ToolProvider& tools;
  const ServerOptions options;

  std::mutex mu;
  bool closed = false;
  uint64_t next_key = 1;
  std::map<uint64_t, std::weak_ptr<Session>> sessions;
};

// The session id: 128 random bits in hex.
std::string NewSessionID();

class Session {
 public:
  Session(std::shared_ptr<ServerCore> core, uint64_t key, std::string id);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& id() const { return id_; }

  struct Outcome {
    std::optional<Json> answer;  // for requests
    // The client cancelled the request: the answer need not be sent.
    bool cancelled = false;
  };
  // Handles one message of the client. Calls run on the caller's thread
  // under a context that ends with ctx, with notifications/cancelled naming
  // their id, or with the session.
  Outcome Handle(const ContextPtr& ctx, Message msg, const http::Header* headers);

  // Cancels every call and refuses further requests. Idempotent.
  void End();
  bool Ended() const;
  // True while a request is being handled.
  bool Busy() const;

  // Queues a tools/list_changed announcement; never sends or waits itself.
  void MarkToolListChanged();
  // Takes the queued announcement once the client is initialized.
  bool TakeToolListChanged();
  // For sessions that can send: `on_ready` runs (without a lock of the
  // session, maybe under a lock of MarkToolListChanged's caller, so it must
  // only wake a sender) when an announcement can be taken; `on_end` when
  // the session ends.
  void SetHooks(std::function<void()> on_ready, std::function<void()> on_end);

 private:
  struct Call {
    CancelFunc cancel;
    bool cancelled_by_client = false;
  };

  Result<Json> Dispatch(const ContextPtr& ctx, const Message& msg, const http::Header* headers, bool* cancelled);
  Result<Json> Initialize(const Message& msg);
  Result<Json> ListTools(const Message& msg);
  Result<Json> CallTool(const ContextPtr& ctx, const Message& msg, const http::Header* headers, bool* cancelled);
  void CancelCall(const Message& msg);

  const std::shared_ptr<ServerCore> core_;
  const uint64_t key_;
  const std::string id_;

  mutable std::mutex mu_;
  bool initialize_answered_ = false;
  bool client_ready_ = false;  // notifications/initialized came
  bool ended_ = false;
  bool list_changed_ = false;
  int active_ = 0;
  std::map<std::string, Call> calls_;  // by the id's JSON text
  std::function<void()> on_ready_;
  std::function<void()> on_end_;
};

}  // namespace tulm::mcp::detail

#endif  // TULM_INTERNAL_MCP_SESSION_H_
