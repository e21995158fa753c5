/*
 * Keeps one executor per agent, made on first request by a constructor registered under a name.
 * Constructors gather in a KindTable, which NewRegistry copies, insisting on exactly one default.
 * GetRuntime answers from the ready runtimes under a shared lock or goes through Start, which
 * records the runtime, runs the constructor unlocked and then publishes the instance. Close sets
 * closed_ first, so a start that finishes later closes its own instance. The lock mu_ guards
 * closed_, the runtime map and the state and instance of its entries.
 */
#include "internal/executor/registry.h"

#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "base/strings.h"

namespace tulm::executor {

namespace {

// Agent ids and executor names both pass through here on their way in, so " Main " and "main"
// reach the same entry.
std::string Normalize(std::string_view text) { return FoldCase(TrimSpace(text)); }

// Registration mistakes are programming errors found at start-up.
[[noreturn]] void Fatal(std::string_view message) {
  // The precision bounds the output, since a string_view need not end in a null byte.
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::abort();
}

Error KindMismatch(std::string_view agent_id, std::string_view executor) {
  return Errorf("agent {} runtime already uses executor {}", Quote(agent_id), Quote(executor));
}

Error ErrRegistryClosed() { return Error("executor registry is closed"); }

}  // namespace

void KindTable::Register(std::string_view name, std::string description, bool is_default,
                         Constructor constructor) {
  std::string normalized = Normalize(name);
  if (normalized.empty() || !constructor) {
    Fatal("executor registration requires name and constructor");
  }
  std::unique_lock lock(mu_);
  if (kinds_.contains(normalized)) {
    lock.unlock();
    Fatal("executor already registered: " + normalized);
  }
  kinds_.emplace(normalized, Registration{normalized, std::move(description), is_default,
                                          std::move(constructor)});
}

std::map<std::string, Registration> KindTable::Snapshot() const {
  std::shared_lock lock(mu_);
  return kinds_;
}

KindTable& Kinds() {
  // Made on first use, so registrations from static initializers in other source files find it
  // whatever their order, and never deleted, so it is still there during static destruction.
  static KindTable* table = new KindTable();
  return *table;
}

void Register(std::string_view name, std::string description, bool is_default,
              Constructor constructor) {
  Kinds().Register(name, std::move(description), is_default, std::move(constructor));
}

std::string_view RuntimeStateName(RuntimeState state) {
  switch (state) {
    case RuntimeState::kStarting:
      return "starting";
    case RuntimeState::kReady:
      return "ready";
    case RuntimeState::kFailed:
      return "failed";
    case RuntimeState::kStopping:
      return "stopping";
    case RuntimeState::kStopped:
      return "stopped";
  }
  return "";
}

Result<std::unique_ptr<Registry>> NewRegistry(const KindTable& kinds, Options options) {
  // A copy: kinds registered later do not reach this registry.
  std::map<std::string, Registration> entries = kinds.Snapshot();
  std::string default_name;
  for (const auto& [name, registration] : entries) {
    if (!registration.is_default) continue;
    if (!default_name.empty()) {
      return std::unexpected(
          Errorf("multiple default executors configured: {} and {}", default_name, name));
    }
    default_name = name;
  }
  if (default_name.empty()) return std::unexpected(Error("no default executor is registered"));
  return std::unique_ptr<Registry>(new Registry(std::move(entries), std::move(options)));
}

Result<std::unique_ptr<Registry>> NewRegistry(Options options) {
  return NewRegistry(Kinds(), std::move(options));
}

Registry::Registry(std::map<std::string, Registration> entries, Options options)
    : entries_(std::move(entries)), options_(std::move(options)) {}

Registry::~Registry() { (void)Close(); }

Result<std::shared_ptr<Executor>> Registry::GetRuntime(std::string_view agent_id_in,
                                                       std::string_view kind_in) {
  std::string agent_id = Normalize(agent_id_in);
  std::string kind = Normalize(kind_in);
  if (agent_id.empty() || kind.empty()) {
    return std::unexpected(Error("agent id and executor are required"));
  }
  {
    std::shared_lock lock(mu_);
    if (closed_) return std::unexpected(ErrRegistryClosed());
    auto it = runtimes_.find(agent_id);
    if (it != runtimes_.end() && it->second->state == RuntimeState::kReady) {
      if (it->second->executor != kind)
        return std::unexpected(KindMismatch(agent_id, it->second->executor));
      return it->second->instance;
    }
  }

  // Concurrent callers for one agent share a single Start. The key is the agent id alone, which
  // keeps two kinds from starting side by side for the same agent.
  auto outcome = starts_.Do(agent_id, [&] { return Start(agent_id, kind); });
  if (!outcome.result) {
    return std::unexpected(Wrapf(outcome.result.error(), "start agent runtime {}", agent_id));
  }
  // A shared start may have been made for another kind.
  if (outcome.result->executor != kind) {
    return std::unexpected(KindMismatch(agent_id, outcome.result->executor));
  }
  return outcome.result->instance;
}

Result<Registry::Started> Registry::Start(const std::string& agent_id, const std::string& kind) {
  std::shared_ptr<Runtime> runtime;
  const Registration* registration = nullptr;
  {
    std::unique_lock lock(mu_);
    if (closed_) return std::unexpected(ErrRegistryClosed());
    auto it = runtimes_.find(agent_id);
    // Another start may have finished between GetRuntime's lookup and this lock. The result
    // carries that runtime's own kind, not the one asked for, so that GetRuntime can report a
    // mismatch.
    if (it != runtimes_.end() && it->second->state == RuntimeState::kReady) {
      return Started{it->second->instance, it->second->executor};
    }
    auto entry = entries_.find(kind);
    if (entry == entries_.end()) {
      return std::unexpected(Errorf("executor {} is not registered", Quote(kind)));
    }
    // Used after the lock is released: map elements stay in place, and nothing here changes
    // entries_ once the registry is built.
    registration = &entry->second;
    runtime = std::make_shared<Runtime>(Runtime{kind, RuntimeState::kStarting, nullptr});
    // Replaces the entry a failed start left behind, so the agent can be tried again, even with
    // another executor.
    runtimes_[agent_id] = runtime;
  }

  // Outside the lock: starts of other agents and lookups of ready ones go on.
  Result<std::shared_ptr<Executor>> created = registration->constructor(options_);
  if (created && *created == nullptr) {
    created = std::unexpected(Errorf("executor {} constructor returned no instance", Quote(kind)));
  }

  std::unique_lock lock(mu_);
  if (!created) {
    runtime->state = RuntimeState::kFailed;
    return std::unexpected(created.error());
  }
  // Close ran during the constructor and found no instance to close, so the new executor has to be
  // closed here.
  if (closed_) {
    runtime->state = RuntimeState::kStopped;
    lock.unlock();
    (void)(*created)->Close();
    return std::unexpected(ErrRegistryClosed());
  }
  runtime->instance = *created;
  runtime->state = RuntimeState::kReady;
  return Started{runtime->instance, kind};
}

Status Registry::Close() {
  std::vector<std::shared_ptr<Runtime>> runtimes;
  {
    std::unique_lock lock(mu_);
    // A repeated call, such as the destructor's after an explicit Close, succeeds without doing
    // anything.
    if (closed_) return {};
    closed_ = true;
    for (auto& [agent_id, runtime] : runtimes_) {
      runtime->state = RuntimeState::kStopping;
      runtimes.push_back(runtime);
    }
  }
  // Side by side: each executor may give its child a grace period to end
  // what it runs, and those periods need not add up.
  std::vector<Status> results(runtimes.size());
  auto close_one = [&](size_t i) {
    std::shared_ptr<Executor> instance;
    {
      std::shared_lock lock(mu_);
      // Null when the start failed or is still under way.
      instance = runtimes[i]->instance;
    }
    // Runs without the lock, so StateOf can answer meanwhile. Each call writes only its own
    // element of the presized results.
    if (instance) results[i] = instance->Close();
    std::unique_lock lock(mu_);
    runtimes[i]->state = RuntimeState::kStopped;
  };
  std::vector<std::thread> closers;
  // Starts at 1 because the calling thread closes runtime 0 itself: three runtimes take two extra
  // threads.
  for (size_t i = 1; i < runtimes.size(); ++i) {
    try {
      closers.emplace_back(close_one, i);
    } catch (const std::system_error&) {
      close_one(i);  // no thread to spare: in turn, then
    }
  }
  if (!runtimes.empty()) close_one(0);
  // The results may be read only after every closer has ended.
  for (std::thread& t : closers) t.join();
  std::vector<Error> errors;
  for (const Status& st : results) {
    if (!st) errors.push_back(st.error());
  }
  if (std::optional<Error> joined = Join(errors)) return std::unexpected(*joined);
  return {};
}

std::optional<RuntimeState> Registry::StateOf(std::string_view agent_id) const {
  std::shared_lock lock(mu_);
  auto it = runtimes_.find(Normalize(agent_id));
  if (it == runtimes_.end()) return std::nullopt;
  return it->second->state;
}

}  // namespace tulm::executor
