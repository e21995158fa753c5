// Inter-process leases on lock files. Whoever created the file holds the
// lease; the holder's heartbeat keeps the file's mtime fresh. A waiter takes
// over at once a file whose recorded owner process is gone (or whose pid a
// later process reuses); a file that names no owner, once it is older than
// the staleness limit; never one of a live owner.
// Tasks of one process exclude each other through the file as processes do.
#ifndef TULM_INTERNAL_LOCK_LEASE_H_
#define TULM_INTERNAL_LOCK_LEASE_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/timeutil.h"

namespace tulm::lock {

// The one JSON line of a lock file.
struct Metadata {
  int64_t PID = 0;
  // nullopt when the file has none (the zero time).
  std::optional<SystemTime> ProcessStart;
  std::string InstanceID;
  SystemTime AcquiredAt;
};

class Lease {
 public:
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  // Releases a lease its holder forgot, so no heartbeat outlives it.
  ~Lease();

  // Stops the heartbeat and removes the lock file if it is still this
  // lease's; "lock <path> ownership changed" (file left alone) when another
  // instance's file stands there.
  Status Release();

  // Runs `action` once, when the lease is released (or dropped unreleased):
  // for bookkeeping of the holder's that lasts as long as the lease.
  void OnRelease(std::function<void()> action);

  const std::string& path() const { return path_; }
  const Metadata& metadata() const { return metadata_; }

 private:
  friend Result<std::unique_ptr<Lease>> Acquire(const ContextPtr&, const std::string&,
                                                std::chrono::milliseconds,
                                                std::chrono::milliseconds,
                                                std::chrono::milliseconds, std::string);
  Lease(std::string path, Metadata metadata);
  void StartHeartbeat(std::chrono::milliseconds interval);
  void StopHeartbeat();

  const std::string path_;
  const Metadata metadata_;
  bool released_ = false;
  std::function<void()> on_release_;

  bool beating_ = false;
};

// Blocks until the lease on path is held, ctx ends ("acquire <path>: <ctx
// error>"), or an error occurs. Zero or negative intervals take the defaults:
// poll 100 ms, stale 30 s, heartbeat stale/3. An empty instance id takes a
// fresh UUID v7.
Result<std::unique_ptr<Lease>> Acquire(const ContextPtr& ctx, const std::string& path,
                                       std::chrono::milliseconds poll,
                                       std::chrono::milliseconds stale,
                                       std::chrono::milliseconds heartbeat,
                                       std::string instance_id);

// Removes the lock file at path when a waiter would take it over (default
// staleness limit); whether it is gone now. For tidying leftovers at start.
bool RemoveAbandoned(const std::string& path);

// Release that accepts a null lease.
Status Release(Lease* lease);

}  // namespace tulm::lock

#endif  // TULM_INTERNAL_LOCK_LEASE_H_
