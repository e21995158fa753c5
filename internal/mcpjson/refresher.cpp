// One fetch of a server's tools per configuration, shared by every caller
// that asks meanwhile, and the write-back of its cache.
#include <exception>

#include "base/log.h"
#include "internal/mcpjson/mcpjson.h"

namespace tulm::mcpjson {

struct Refresher::Call {
  Mutex mu;
  CondVar cv{&mu};
  bool done GUARDED_BY(mu) = false;
  Result<std::vector<mcp::Tool>> result GUARDED_BY(mu) = std::vector<mcp::Tool>{};
  size_t waiters = 0;  // guarded by the Refresher's mu_
};

size_t Refresher::Waiting(const std::string& name, const Server& server) {
  std::string key = name + ":" + ConfigHash(server);
  MutexLock lock(&mu_);
  auto it = inflight_.find(key);
  return it == inflight_.end() ? 0 : it->second->waiters;
}

Refresher::Refresher(std::shared_ptr<Store> store, ClockFunc now) : store_(std::move(store)), now_(std::move(now)) {
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void Refresher::Complete(const std::string& key, const std::shared_ptr<Call>& call) {
  {
    MutexLock lock(&call->mu);
    call->done = true;
  }
  call->cv.SignalAll();
  MutexLock lock(&mu_);
  // A later flight under the same key is not ours to forget.
  if (auto it = inflight_.find(key); it != inflight_.end() && it->second == call) inflight_.erase(it);
}

Result<std::vector<mcp::Tool>> Refresher::Refresh(const ContextPtr& ctx, const std::string& name,
                                                  const FetchFunc& fetch, const Server& server) {
  std::string hash = ConfigHash(server);
  std::string key = name + ":" + hash;
  std::shared_ptr<Call> call;
  bool leader = false;
  {
    MutexLock lock(&mu_);
    if (auto it = inflight_.find(key); it != inflight_.end()) {
      call = it->second;
      ++call->waiters;
    } else {
      call = std::make_shared<Call>();
      inflight_.emplace(key, call);
      leader = true;
    }
  }
  if (!leader) {
    AfterFuncHandle wake = ctx->AfterFunc([call] {
      MutexLock lock(&call->mu);
      call->cv.SignalAll();
    });
    Result<std::vector<mcp::Tool>> out = std::unexpected(ErrCanceled());
    {
      MutexLock lock(&call->mu);
      while (!call->done && !ctx->IsDone()) call->cv.Wait();
      if (call->done) {
        out = call->result;
      } else {
        out = std::unexpected(ctx->Err().value_or(ErrCanceled()));
      }
    }
    wake.Stop();
    return out;
  }

  Result<std::vector<mcp::Tool>> fetched = std::unexpected(Error("no tools"));
  try {
    fetched = fetch(ctx);
  } catch (const std::exception& e) {
    // Waiters must never be left waiting on a fetch that threw.
    fetched = std::unexpected(Errorf("fetch MCP tools of {}: {}", name, e.what()));
  }
  if (fetched) {
    if (auto st = WriteCache(name, hash, *fetched); !st) {
      log::Error("write MCP tool cache failed", {{"server", name}, {"error", st.error()}});
    }
  }
  {
    MutexLock lock(&call->mu);
    call->result = fetched;
  }
  Complete(key, call);
  return fetched;
}

Status Refresher::WriteCache(const std::string& name, const std::string& hash,
                             const std::vector<mcp::Tool>& tools) {
  Cache cache;
  cache.Tools = tools;
  cache.has_tools = true;
  cache.UpdateAt = FormatUpdateAt(now_());
  cache.ConfigHash = hash;
  MutexLock lock(&write_mu_);
  // Not the caller's context: a caller that left does not make the fetched
  // list worthless to everyone else.
  return store_->UpdateRaw(Context::Background(), config::kDefaultFileMode,
                           [&](const std::optional<std::string>& bytes) { return EditCache(bytes, name, hash, cache); });
}

}  // namespace tulm::mcpjson
