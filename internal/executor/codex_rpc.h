// The line JSON-RPC peer over a child's standard streams, one JSON object per
// line, shared by both executors: requests with numeric ids and their
// answers, answers to the child's requests, notifications, and a bounded
// queue of everything that is not an answer for the owner's one dispatcher.
// The peer knows no method names and adds no "jsonrpc" member; the kernel
// executor frames its own messages and uses the lower operations.
#ifndef TULM_INTERNAL_EXECUTOR_CODEX_RPC_H_
#define TULM_INTERNAL_EXECUTOR_CODEX_RPC_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "internal/executor/line_io.h"

namespace tulm::executor {

// Capacity of the queue of messages for the dispatcher.
inline constexpr size_t kIncomingCapacity = 256;
// Nesting deeper than this ends reading, as an over-long line does.
inline constexpr int kMaxMessageDepth = 1000;

// "unexpected EOF": the child's output ended while a call waited.
const Error& ErrUnexpectedEOF();

struct RPCErrorObject {
  int64_t code = 0;
  std::string message;
};

// One message as read from the child.
struct CodexRPCEnvelope {
  std::string id;  // raw JSON text of the id as it stood; empty when missing
  std::string method;
  std::optional<Json> params;  // absent when the member is missing
  size_t params_bytes = 0;     // the length of the params' text as it stood
  std::optional<Json> result;
  std::optional<RPCErrorObject> error;
  // Queued by the owner itself (QueueLocal), never read from the child, so a
  // child cannot forge one.
  bool local = false;
};

// Decodes one line: nullopt for a line that does not decode as a message
// (skipped by the reader), an error for one nested deeper than
// kMaxMessageDepth.
Result<std::optional<CodexRPCEnvelope>> DecodeEnvelope(std::string_view line);

// The queue of messages for the dispatcher: a monitor of its own, so that a
// producer waiting for room holds no lock the consumer needs.
class IncomingQueue {
 public:
  enum class PushResult { kQueued, kClosed, kTimedOut };
  explicit IncomingQueue(size_t capacity) : capacity_(capacity) {}
  // Waits for room until `deadline` (none: no limit); never queues once closed.
  PushResult Push(CodexRPCEnvelope env, std::optional<Clock::time_point> deadline = std::nullopt);
  // The next message; nullopt once closed and empty. The consumer counts as
  // handling the message it took until its next call.
  std::optional<CodexRPCEnvelope> Pop();
  // Runs `handle` on the calling producer's thread instead of queueing,
  // when nothing is queued, the consumer waits in Pop and the queue is
  // open: the message then needs no hand-off to another thread, and is
  // still handled after everything queued before it and before anything
  // queued while it runs (the consumer waits for it). False, with nothing
  // run, otherwise.
  template <typename Handle>
  bool RunInline(Handle&& handle) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || !items_.empty() || consumer_busy_ || inline_busy_) return false;
      inline_busy_ = true;
    }
    struct Release {
      IncomingQueue& q;
      ~Release() { q.EndInline(); }
    } release{*this};
    handle();
    return true;
  }
  void Close();
  bool Closed() const;
  size_t Size() const;
  // When the consumer (or an inline producer) last finished a message;
  // the queue's creation until then. A large message the consumer is
  // handling counts as progress for one second per MiB of its params: on a
  // loaded machine one update of megabytes may take seconds, while a
  // handler stuck on a small one must still look stuck.
  Clock::time_point LastHandled() const;

 private:
  void EndInline();

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::deque<CodexRPCEnvelope> items_;
  bool closed_ = false;
  bool consumer_busy_ = false;  // the consumer handles what it took last
  bool inline_busy_ = false;    // a producer runs a message itself
  Clock::time_point last_handled_ = Clock::now();
  Clock::time_point busy_until_;  // the taken message's allowance
};

class CodexRPC : public std::enable_shared_from_this<CodexRPC> {
 public:
  // The owner starts Read on a thread of its own right after.
  static std::shared_ptr<CodexRPC> New(std::unique_ptr<LineWriter> writer,
                                       std::shared_ptr<LineSource> reader);
  ~CodexRPC();
  CodexRPC(const CodexRPC&) = delete;
  CodexRPC& operator=(const CodexRPC&) = delete;

  // The reading loop, until the child's output ends or the reader fails.
  void Read();
  // Notifications (a method and no id) that `accepts` takes go to `handle`
  // on the reading thread whenever the dispatcher is idle
  // (IncomingQueue::RunInline), saving a thread hand-off per message;
  // otherwise they are queued as before, so the dispatcher must handle them
  // the same way. Answers are not read while `handle` runs: it must be quick
  // and must never wait for the child. Set before Read starts.
  void SetNotificationHandler(std::function<bool(const CodexRPCEnvelope&)> accepts,
                              std::function<void(CodexRPCEnvelope&)> handle) {
    inline_accepts_ = std::move(accepts);
    inline_handle_ = std::move(handle);
  }

  // Sends {"id", "method", "params"} and waits for the answer, the end of
  // reading or the end of ctx. The answer's result lands in `result` unless
  // it is missing or null.
  Status Call(const ContextPtr& ctx, std::string_view method, Json params, Json* result);
  // Answers a request of the child; `id` is that request's raw id text.
  Status Respond(std::string_view id, Json result);
  Status Notify(std::string_view method, Json params);
  // One message as one line, in one write.
  Status Write(const Json& message);
  // Closes the child's standard input; reading goes on.
  void Close();
  void CloseIncoming();

  // Lower operations for owners that frame their own messages.
  uint64_t NextID() { return next_id_.fetch_add(1) + 1; }

  // A request on its way: it stays registered for its answer until the
  // handle goes, so an owner can stop waiting and wait again.
  class PendingCall {
   public:
    ~PendingCall();
    PendingCall(const PendingCall&) = delete;
    PendingCall& operator=(const PendingCall&) = delete;
    // The call's outcome as Call reports it, once the answer came or reading
    // ended; nullopt when ctx (may be null) ended or `deadline` passed first.
    std::optional<Status> Wait(const ContextPtr& ctx, std::optional<Clock::time_point> deadline,
                               Json* result);

   private:
    friend class CodexRPC;
    PendingCall(std::shared_ptr<CodexRPC> peer, std::string key, std::shared_ptr<void> call)
        : peer_(std::move(peer)), key_(std::move(key)), call_(std::move(call)) {}
    std::shared_ptr<CodexRPC> peer_;
    std::string key_;
    std::shared_ptr<void> call_;
  };
  // Registers a waiter under `id` (from NextID) and writes `message`; a
  // write error is returned.
  Result<std::unique_ptr<PendingCall>> Send(uint64_t id, const Json& message);
  // Send, then Wait for the answer or the end of ctx.
  Status Exchange(const ContextPtr& ctx, uint64_t id, const Json& message, Json* result);
  // The raw id text of a child's request as the plain JSON value to write
  // back: a number passes through a double, as the child's peers read it.
  static Result<Json> DecodeID(std::string_view raw_id);

  // The dispatcher's side: the next message, nullopt once the queue is
  // closed and empty.
  std::optional<CodexRPCEnvelope> NextIncoming() { return incoming_.Pop(); }
  size_t IncomingSize() const { return incoming_.Size(); }

  // A local round trip through the dispatcher (the kernel executor's update
  // barrier): registers a waiter under a fresh id and queues a local message
  // with that id and `method`, waiting for room until `deadline`. kClosed
  // means the dispatcher already has everything that arrived.
  IncomingQueue::PushResult QueueLocal(uint64_t id, std::string_view method,
                                       Clock::time_point deadline);
  // When the dispatcher last finished a message (IncomingQueue::LastHandled).
  Clock::time_point LastHandled() const { return incoming_.LastHandled(); }
  // The dispatcher hands a local message back; false when nobody waits.
  bool DeliverLocal(const CodexRPCEnvelope& env);
  // Waits until the local message of `id` came back (true) or `deadline`.
  bool AwaitLocal(uint64_t id, Clock::time_point deadline);
  void Forget(uint64_t id);

  bool Done() const;
  // The error that ended reading; nullopt for the normal end (or not ended).
  std::optional<Error> ReadErr() const;

 private:
  struct Pending {
    std::optional<CodexRPCEnvelope> answer;
  };
  enum class Wake { kAnswer, kDone, kContext, kTimeout };

  CodexRPC(std::unique_ptr<LineWriter> writer, std::shared_ptr<LineSource> reader);
  std::shared_ptr<Pending> Register(const std::string& key);
  Wake Await(const std::shared_ptr<Pending>& call, const ContextPtr& ctx,
             std::optional<Clock::time_point> deadline);
  Status WriteText(std::string text);

  std::unique_ptr<LineWriter> writer_;
  std::shared_ptr<LineSource> reader_;
  std::function<bool(const CodexRPCEnvelope&)> inline_accepts_;
  std::function<void(CodexRPCEnvelope&)> inline_handle_;
  std::mutex write_mu_;
  mutable std::mutex mu_;
  std::condition_variable changed_;  // an answer arrived, reading ended, a context ended
  std::atomic<uint64_t> next_id_{0};
  std::map<std::string, std::shared_ptr<Pending>, std::less<>> pending_;
  IncomingQueue incoming_{kIncomingCapacity};
  bool done_ = false;
  std::optional<Error> read_err_;
};

}  // namespace tulm::executor

#endif  // TULM_INTERNAL_EXECUTOR_CODEX_RPC_H_
