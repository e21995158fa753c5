// Executor kinds and the per-server registry that gives each agent its one
// executor instance.
//
// Kinds are registered by explicit calls at program start (Register), never
// by static initialisers. NewRegistry copies the kinds registered so far.
#ifndef TULM_INTERNAL_EXECUTOR_REGISTRY_H_
#define TULM_INTERNAL_EXECUTOR_REGISTRY_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/singleflight.h"
#include "internal/executor/executor.h"

namespace tulm::executor {

using Constructor = std::function<Result<std::shared_ptr<Executor>>(const Options&)>;

struct Registration {
  std::string name;  // trimmed, lower case
  std::string description;
  bool is_default = false;  // exactly one kind must be the default
  Constructor constructor;
};

// A table of kinds by name. The program has one (Kinds()); tests build their
// own.
class KindTable {
 public:
  // Stops the program on an empty name, a missing constructor or a name
  // registered before.
  void Register(std::string_view name, std::string description, bool is_default,
                Constructor constructor);
  std::map<std::string, Registration> Snapshot() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, Registration> kinds_;
};

KindTable& Kinds();

// Adds a kind to the program's table; called from start-up code only.
void Register(std::string_view name, std::string description, bool is_default,
              Constructor constructor);

enum class RuntimeState { kStarting, kReady, kFailed, kStopping, kStopped };
std::string_view RuntimeStateName(RuntimeState state);

class Registry {
 public:
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The agent's executor instance, constructed on first use. Agent id and
  // kind are compared trimmed and in lower case. Concurrent first calls for
  // one agent share one construction; no caller receives an instance of
  // another kind than it asked for. A failed construction is retried by the
  // next call.
  Result<std::shared_ptr<Executor>> GetRuntime(std::string_view agent_id, std::string_view kind);

  // Closes every instance; the errors of their Close are joined. Later calls
  // do nothing.
  Status Close();

  // The state of an agent's runtime entry, if it has one.
  std::optional<RuntimeState> StateOf(std::string_view agent_id) const;

 private:
  friend Result<std::unique_ptr<Registry>> NewRegistry(const KindTable&, Options);

  struct Runtime {
    std::string executor;
    RuntimeState state = RuntimeState::kStarting;
    std::shared_ptr<Executor> instance;
  };
  struct Started {
    std::shared_ptr<Executor> instance;
    std::string executor;
  };

  Registry(std::map<std::string, Registration> entries, Options options);
  Result<Started> Start(const std::string& agent_id, const std::string& kind);

  const std::map<std::string, Registration> entries_;
  const Options options_;
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<Runtime>> runtimes_;
  bool closed_ = false;
  SingleFlight<std::string, Started> starts_;
};

// A registry over the kinds registered so far (a copy: later registrations
// never reach it). Fails unless exactly one kind is the default.
Result<std::unique_ptr<Registry>> NewRegistry(const KindTable& kinds, Options options);
Result<std::unique_ptr<Registry>> NewRegistry(Options options);

}  // namespace tulm::executor

#endif  // TULM_INTERNAL_EXECUTOR_REGISTRY_H_
