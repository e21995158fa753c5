// One client session per server of mcp.json, shared by every caller.
#include <algorithm>

#include "base/log.h"
#include "base/strings.h"
#include "internal/mcpclient/mcpclient.h"

namespace tulm::mcpclient {

namespace {

constexpr auto kDefaultIdleTimeout = std::chrono::minutes(10);
constexpr auto kMaxJanitorPeriod = std::chrono::seconds(60);

}  // namespace

const Error& ErrPoolClosed() {
  static const Error err("external MCP connection pool is closed");
  return err;
}

// One connect and its outcome. Session creates it under mu_ before connecting and fills it through
// Finish; other callers wait in Await, and whoever closes it waits in AwaitSession. Lock order is
// mu_ first, then this mu, because ReapIdle calls IsReady with mu_ held, so code holding mu must
// not take mu_.
struct Pool::Entry {
  explicit Entry(std::string k, Clock::time_point now) : key(std::move(k)), last_used(now) {}

  const std::string key;  // name ":" configuration hash
  Clock::time_point last_used;  // guarded by the pool's mu_

  Mutex mu;
  CondVar cv{&mu};
  bool ready GUARDED_BY(mu) = false;
  ClientSession session GUARDED_BY(mu);
  std::optional<Error> err GUARDED_BY(mu);

  bool IsReady() {
    MutexLock lock(&mu);
    return ready;
  }
  // Publishes the outcome: a session and no error, or a null session and an error. Session calls
  // it after letting go of mu_.
  void Finish(ClientSession s, std::optional<Error> e) {
    {
      MutexLock lock(&mu);
      session = std::move(s);
      err = std::move(e);
      ready = true;
    }
    cv.SignalAll();
  }
  // The connect's outcome, or the context's error once ctx ends first.
  Result<ClientSession> Await(const ContextPtr& ctx) {
    // The callback takes mu before signalling so that the wake-up can't fall between a waiter's
    // IsDone check and its Wait, where it would be lost.
    AfterFuncHandle wake = ctx->AfterFunc([this] {
      MutexLock lock(&mu);
      cv.SignalAll();
    });
    Result<ClientSession> out = std::unexpected(ErrCanceled());
    {
      MutexLock lock(&mu);
      while (!ready && !ctx->IsDone()) cv.Wait();
      // Readiness is tested before the context, so an outcome that has arrived is returned even if
      // ctx has ended meanwhile.
      if (!ready) {
        out = std::unexpected(ctx->Err().value_or(ErrCanceled()));
      } else if (err) {
        out = std::unexpected(*err);
      } else {
        out = session;
      }
    }
    wake.Stop();
    return out;
  }
  // Null when the connect failed. It takes no context, so it returns only after Finish has run.
  ClientSession AwaitSession() {
    MutexLock lock(&mu);
    while (!ready) cv.Wait();
    return session;
  }
};

Pool::Pool(Options options, std::chrono::milliseconds idle_timeout, PoolHooks hooks)
    : options_(std::move(options)),
      idle_timeout_(idle_timeout.count() == 0 ? std::chrono::milliseconds(kDefaultIdleTimeout) : idle_timeout),
      now_(std::move(hooks.now)),
      connect_(std::move(hooks.connect)),
      closing_(WithCancel(Context::Background())) {
  if (!now_) now_ = [] { return Clock::now(); };
  if (!connect_) {
    connect_ = [this](const ContextPtr& ctx, const std::string& name, const mcpjson::Server& server) {
      return Connect(ctx, name, server, options_);
    };
  }
  if (idle_timeout_.count() > 0) {
    // A time-out of 5 s is checked every 5 s, one of 10 min every 60 s; with the latter a session
    // may stay open for about a minute past its time-out.
    auto period = std::min(idle_timeout_, std::chrono::milliseconds(kMaxJanitorPeriod));
    janitor_ = std::thread([this, period] { RunJanitor(period); });
  }
}

Pool::~Pool() { (void)Close(); }

void Pool::CloseEntry(const std::string& name, const std::shared_ptr<Entry>& entry) {
  ClientSession session = entry->AwaitSession();
  if (!session) return;
  if (auto st = session->Close(); !st) {
    log::Debug("close external MCP session failed", {{"server", name}, {"error", st.error()}});
  }
}

Result<ClientSession> Pool::Session(const ContextPtr& ctx, const std::string& name, const mcpjson::Server& server) {
  std::string key = name + ":" + mcpjson::ConfigHash(server);
  std::shared_ptr<Entry> entry;
  std::shared_ptr<Entry> shared;
  std::shared_ptr<Entry> replaced;
  {
    MutexLock lock(&mu_);
    if (closed_) return std::unexpected(ErrPoolClosed());
    // The key carries the configuration hash: an equal key shares the entry, a different one under
    // the same name takes the old entry out of the map so that the new one can go in.
    if (auto it = entries_.find(name); it != entries_.end() && it->second->key == key) {
      shared = it->second;
      // Only handing a session out counts as use.
      shared->last_used = now_();
    } else if (it != entries_.end()) {
      replaced = it->second;
      entries_.erase(it);
    }
    if (!shared) {
      // Entering it in the map before the connect starts, still unready, is what makes later
      // callers wait on it instead of connecting again.
      entry = std::make_shared<Entry>(key, now_());
      entries_.emplace(name, entry);
    }
  }
  // The settings changed: the old session goes, off this caller's path.
  if (replaced) closers_.Start([name, replaced] { CloseEntry(name, replaced); });
  if (shared) return shared->Await(ctx);

  // The connect ends with the caller's context or with the pool.
  auto [connect_ctx, cancel] = WithCancel(ctx);
  AfterFuncHandle on_close = closing_.ctx->AfterFunc([c = cancel] { c(ErrPoolClosed()); });
  Result<ClientSession> connected = std::unexpected(ErrCanceled());
  try {
    connected = connect_(connect_ctx, name, server);
  } catch (const std::exception& e) {
    connected = std::unexpected(Errorf("external MCP server {} is unavailable: {}", Quote(name), e.what()));
  }
  on_close.Stop();
  cancel();

  ClientSession late;
  {
    MutexLock lock(&mu_);
    if (connected && closed_) {
      // Close has begun: nobody would ever close this session.
      late = std::move(*connected);
      connected = std::unexpected(ErrPoolClosed());
    }
    if (!connected) {
      // Evict or changed settings may have put another entry under this name meanwhile, so only
      // this call's own entry goes. It goes before Finish wakes the waiters, so one that retries
      // starts a new connect.
      if (auto it = entries_.find(name); it != entries_.end() && it->second == entry) entries_.erase(it);
    }
  }
  // Closed before Finish, so that a pool Close waiting on this entry returns after the session has
  // been closed.
  if (late) (void)late->Close();
  if (connected) {
    entry->Finish(*connected, std::nullopt);
  } else {
    entry->Finish(nullptr, connected.error());
  }
  return connected;
}

void Pool::Evict(const std::string& name, std::string_view config_hash) {
  std::shared_ptr<Entry> entry;
  {
    MutexLock lock(&mu_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return;
    if (!config_hash.empty() && it->second->key != name + ":" + std::string(config_hash)) return;
    entry = it->second;
    entries_.erase(it);
  }
  CloseEntry(name, entry);
}

void Pool::ReapIdle() {
  if (idle_timeout_.count() <= 0) return;
  std::vector<std::pair<std::string, std::shared_ptr<Entry>>> idle;
  {
    MutexLock lock(&mu_);
    Clock::time_point cutoff = now_() - idle_timeout_;
    for (auto it = entries_.begin(); it != entries_.end();) {
      // An entry still connecting stays, since closing it would block the janitor until the
      // connect ended.
      if (it->second->IsReady() && it->second->last_used <= cutoff) {
        idle.emplace_back(it->first, it->second);
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& [name, entry] : idle) {
    log::Debug("closing idle external MCP connection", {{"server", name}});
    CloseEntry(name, entry);
  }
}

void Pool::RunJanitor(std::chrono::milliseconds period) {
  for (;;) {
    {
      MutexLock lock(&mu_);
      // The wait runs on the real clock, not on now_; a wake-up before next goes back to waiting
      // unless the pool has closed.
      auto next = Clock::now() + period;
      while (!closed_ && Clock::now() < next) janitor_wake_.WaitUntil(next);
      if (closed_) return;
    }
    ReapIdle();
  }
}

Status Pool::Close() {
  std::map<std::string, std::shared_ptr<Entry>> taken;
  {
    MutexLock lock(&mu_);
    if (closed_) return {};
    closed_ = true;
    taken.swap(entries_);
  }
  janitor_wake_.SignalAll();
  // Cancelled before waiting on the entries: CloseEntry blocks until each connect has finished,
  // and this is what tells running ones to stop.
  closing_.cancel(ErrPoolClosed());
  if (janitor_.joinable()) janitor_.join();
  for (const auto& [name, entry] : taken) CloseEntry(name, entry);
  closers_.JoinAll();
  return {};
}

}  // namespace tulm::mcpclient
