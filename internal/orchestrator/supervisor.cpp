#include "internal/orchestrator/supervisor.h"

#include <chrono>

namespace tulm::orchestrator {

EffectSupervisor::EffectSupervisor() {
  auto [ctx, cancel] = WithCancel(Context::Background());
  root_ = std::move(ctx);
  root_cancel_ = std::move(cancel);
}

EffectSupervisor::~EffectSupervisor() { Close(); }

EffectSupervisor::Supervised& EffectSupervisor::SessionLocked(const std::string& session_id) {
  auto it = sessions_.find(session_id);
  if (it != sessions_.end()) return it->second;
  auto [ctx, cancel] = WithCancel(root_);
  Supervised& s = sessions_[session_id];
  s.ctx = std::move(ctx);
  s.cancel = std::move(cancel);
  return s;
}

std::optional<ContextPtr> EffectSupervisor::BeginSessionWork(const std::string& session_id) {
  MutexLock lock(&mu_);
  if (closed_) return std::nullopt;
  Supervised& s = SessionLocked(session_id);
  if (s.stopped) return std::nullopt;
  s.active += 1;
  return s.ctx;
}

void EffectSupervisor::FinishSessionWork(const std::string& session_id) {
  MutexLock lock(&mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second.active <= 0) return;
  if (--it->second.active == 0) {
    it->second.drains += 1;
    drained_.SignalAll();
  }
}

bool EffectSupervisor::IsStopped(const std::string& session_id) {
  MutexLock lock(&mu_);
  if (closed_) return true;
  auto it = sessions_.find(session_id);
  return it != sessions_.end() && it->second.stopped;
}

void EffectSupervisor::StopSession(const std::string& session_id) {
  MutexLock lock(&mu_);
  Supervised& s = SessionLocked(session_id);
  if (s.stopped) return;
  s.stopped = true;
  s.cancel();
}

Status EffectSupervisor::DrainSession(const ContextPtr& ctx, const std::string& session_id) {
  MutexLock lock(&mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || it->second.active <= 0) return {};
  const uint64_t drains = it->second.drains;
  for (;;) {
    it = sessions_.find(session_id);
    if (it == sessions_.end() || it->second.active <= 0 || it->second.drains != drains) return {};
    if (auto err = ctx->Err()) return std::unexpected(*err);
    // The caller's context has no hook into this condition: look again
    // now and then.
    drained_.WaitFor(std::chrono::milliseconds(50));
  }
}

void EffectSupervisor::RemoveSession(const std::string& session_id) {
  MutexLock lock(&mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || !it->second.stopped || it->second.active > 0) return;
  sessions_.erase(it);
}

bool EffectSupervisor::UnstopSession(const std::string& session_id) {
  MutexLock lock(&mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end() || !it->second.stopped) return false;
  if (it->second.active > 0) {
    // The work still running keeps its ended context; new work gets a
    // fresh one.
    auto [ctx, cancel] = WithCancel(root_);
    it->second.ctx = std::move(ctx);
    it->second.cancel = std::move(cancel);
    it->second.stopped = false;
  } else {
    it->second.cancel();
    sessions_.erase(it);
  }
  return true;
}

void EffectSupervisor::Close() {
  MutexLock lock(&mu_);
  if (closed_) return;
  closed_ = true;
  root_cancel_();
}

}  // namespace tulm::orchestrator
