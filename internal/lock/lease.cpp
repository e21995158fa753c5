#include "internal/lock/lease.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/fileio.h"
#include "base/json.h"
#include "base/path.h"
#include "base/procinfo.h"
#include "base/uuid.h"

namespace tulm::lock {

namespace {

using namespace std::chrono_literals;
using fileio::PathError;

constexpr std::chrono::milliseconds kDefaultPoll = 100ms;
constexpr std::chrono::milliseconds kDefaultStale = 30s;
constexpr auto kSameProcessWithin = 2s;
// The zero time of files written by other implementations.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

std::string EncodeMetadata(const Metadata& m) {
  nlohmann::ordered_json j;
  j["pid"] = m.PID;
  j["processStart"] = m.ProcessStart ? FormatRFC3339Nano(*m.ProcessStart) : std::string(kZeroTime);
  j["instanceId"] = m.InstanceID;
  j["acquiredAt"] = FormatRFC3339Nano(m.AcquiredAt);
  return json::Encode(j) + "\n";
}

// A time member: null and the zero time give nullopt; a year outside what a
// time point holds gives the earliest time point (far from any real start).
Result<std::optional<SystemTime>> DecodeTime(const json::Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return std::unexpected(Error("time is not a string"));
  const std::string& s = v.get_ref<const std::string&>();
  if (s == kZeroTime) return std::nullopt;
  int year = 0;
  if (s.size() >= 4 && s[0] >= '0' && s[0] <= '9' &&
      std::from_chars(s.data(), s.data() + 4, year).ptr == s.data() + 4 &&
      (year < 1678 || year > 2261)) {
    if (auto t = ParseRFC3339("2000" + s.substr(4)); !t) return std::unexpected(t.error());
    return SystemTime::min();
  }
  auto t = ParseRFC3339(s);
  if (!t) return std::unexpected(t.error());
  return *t;
}

Result<Metadata> DecodeMetadata(std::string_view text) {
  auto parsed = json::Parse(text);
  if (!parsed) return std::unexpected(parsed.error());
  Metadata m;
  if (parsed->is_null()) return m;
  if (!parsed->is_object()) return std::unexpected(Error("lock metadata is not an object"));
  for (const auto& [key, v] : parsed->items()) {
    if (key == "pid") {
      if (auto s = json::DecodeField(v, key, m.PID); !s) return std::unexpected(s.error());
    } else if (key == "processStart") {
      auto t = DecodeTime(v);
      if (!t) return std::unexpected(t.error());
      m.ProcessStart = *t;
    } else if (key == "instanceId") {
      if (auto s = json::DecodeField(v, key, m.InstanceID); !s) return std::unexpected(s.error());
    } else if (key == "acquiredAt") {
      auto t = DecodeTime(v);
      if (!t) return std::unexpected(t.error());
      m.AcquiredAt = t->value_or(SystemTime());
    }
  }
  return m;
}

bool WithinOfEachOther(SystemTime a, SystemTime b) {
  return a < b + kSameProcessWithin && b < a + kSameProcessWithin;
}

// What a waiter saw of a file it judged stale.
struct Judged {
  dev_t dev = 0;
  ino_t ino = 0;
  struct timespec mtime = {};
  std::string content;
};

bool SameFile(const struct stat& st, const Judged& j) {
  return st.st_dev == j.dev && st.st_ino == j.ino && st.st_mtim.tv_sec == j.mtime.tv_sec &&
         st.st_mtim.tv_nsec == j.mtime.tv_nsec;
}

// Lock files are a line of a hundred bytes; a larger one is none of ours
// and is left alone.
constexpr size_t kMaxLockFileBytes = 1024 * 1024;

// The judged file, or nullopt when it is not stale; an error when it could
// not be examined (also not stale). The owner decides before the age: a
// file whose recorded process is gone, or whose pid now belongs to a
// process that started at another time, is taken over at once. Only a file
// that names no owner (empty or unreadable content, a pid of 0 or less)
// waits for the staleness limit; a live owner is never taken over.
Result<std::optional<Judged>> StaleLock(const std::string& path, std::chrono::milliseconds stale) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(PathError("stat", path, errno));
  auto content = fileio::ReadFile(path, kMaxLockFileBytes);
  if (!content) return std::unexpected(content.error());
  Judged judged{st.st_dev, st.st_ino, st.st_mtim, *content};
  auto m = DecodeMetadata(*content);
  if (m && m->PID > 0) {
    if (m->PID > INT32_MAX || !ProcessAlive(static_cast<pid_t>(m->PID))) return judged;
    auto started = ProcessStartTime(static_cast<pid_t>(m->PID));
    if (started && m->ProcessStart && !WithinOfEachOther(*started, *m->ProcessStart)) return judged;
    return std::nullopt;
  }
  auto mtime = SystemTime(std::chrono::seconds(st.st_mtim.tv_sec)) +
               std::chrono::duration_cast<SystemTime::duration>(std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  if (std::chrono::system_clock::now() - mtime <= stale) return std::nullopt;
  return judged;
}

// Removes the stale file only if it is still the one that was judged: two
// waiters may judge the same file, and the slower one must not remove the
// file the faster one created in its place. Takeovers in one directory are
// serialised with flock on the directory, and the file is compared again
// (inode numbers are reused quickly, hence mtime and content too).
void RemoveJudged(const std::string& path, const Judged& judged) {
  std::string dir = path::Dir(path);
  int dirfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirfd < 0) return;
  while (::flock(dirfd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      ::close(dirfd);
      return;
    }
  }
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && SameFile(st, judged)) {
    auto content = fileio::ReadFile(path, kMaxLockFileBytes);
    if (content && *content == judged.content) ::unlink(path.c_str());
  }
  ::close(dirfd);  // drops the flock
}

enum class Attempt { kHeld, kExists };

// The lock file appears whole: its line is written to a temporary file
// beside it, which is then linked to the lock's name (failing when that
// exists). A file created empty and written afterwards could be left empty
// by a crash, and an empty file names no owner: waiters would wait out the
// staleness limit. A file system without links gets the exclusive create.
Result<Attempt> TryCreate(const std::string& path, const std::string& line) {
  const std::string prefix = path::Join({path::Dir(path), "." + path::Base(path) + ".tmp-"});
  for (int attempt = 0;; ++attempt) {
    // Four random bytes keep the name short: it is a session id's name plus
    // a suffix, and must stay within the file system's limit.
    const std::string tmp = prefix + RandomHex(4);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno == EEXIST && attempt < 100) continue;
    if (fd < 0) return std::unexpected(PathError("open", tmp, errno));
    std::vector<Status> results;
    if (::fchmod(fd, 0600) != 0) results.push_back(std::unexpected(PathError("chmod", tmp, errno)));
    if (int err = fileio::WriteAll(fd, line); err != 0) {
      results.push_back(std::unexpected(PathError("write", tmp, err)));
    }
    if (::fsync(fd) != 0) results.push_back(std::unexpected(PathError("sync", tmp, errno)));
    if (::close(fd) != 0) results.push_back(std::unexpected(PathError("close", tmp, errno)));
    if (auto s = JoinStatus(results); !s) {
      ::unlink(tmp.c_str());
      return std::unexpected(s.error());
    }
    int rc = ::link(tmp.c_str(), path.c_str());
    int err = rc == 0 ? 0 : errno;
    ::unlink(tmp.c_str());
    if (rc == 0) return Attempt::kHeld;
    if (err == EEXIST) return Attempt::kExists;
    // Another process's start-up removed the temporary file as a leftover.
    if (err == ENOENT && attempt < 100) continue;
    if (err == EPERM || err == ENOTSUP || err == EOPNOTSUPP || err == EMLINK || err == ENOSYS) break;
    return std::unexpected(PathError("link", tmp + " " + path, err));
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return Attempt::kExists;
    return std::unexpected(PathError("open", path, errno));
  }
  std::vector<Status> results;
  if (int err = fileio::WriteAll(fd, line); err != 0) {
    results.push_back(std::unexpected(PathError("write", path, err)));
  }
  if (::fsync(fd) != 0) results.push_back(std::unexpected(PathError("sync", path, errno)));
  if (::close(fd) != 0) results.push_back(std::unexpected(PathError("close", path, errno)));
  if (auto s = JoinStatus(results); !s) {
    ::unlink(path.c_str());
    return std::unexpected(s.error());
  }
  return Attempt::kHeld;
}

// One thread touches the files of every lease this process holds, each at
// its own interval: a thread per lease would make a process that holds a
// thousand leases at once (a thousand turns) carry a thousand idle threads.
// It starts with the first lease and runs until the process ends, so that
// the process's thread count does not come and go with its leases.
class Heartbeats {
 public:
  static Heartbeats& Get() {
    static Heartbeats heartbeats;
    return heartbeats;
  }

  ~Heartbeats() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // The first touch comes one interval after this call.
  void Add(const Lease* lease, const std::string& path, std::chrono::milliseconds interval) {
    std::lock_guard lock(mu_);
    Key key{std::chrono::steady_clock::now() + interval, next_seq_++};
    auto added = due_.emplace(key, Entry{lease, path, interval}).first;
    keys_.insert_or_assign(lease, key);
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
    // The thread sleeps until the earliest touch: only a new earliest one
    // needs to wake it (a wake per lease costs every turn a switch).
    if (added == due_.begin()) cv_.notify_all();
  }

  // No touch of the lease's file comes after this returns: touches happen
  // under the same lock.
  void Remove(const Lease* lease) {
    std::lock_guard lock(mu_);
    auto it = keys_.find(lease);
    if (it == keys_.end()) return;
    due_.erase(it->second);
    keys_.erase(it);
  }

 private:
  using Key = std::pair<std::chrono::steady_clock::time_point, uint64_t>;
  struct Entry {
    const Lease* lease;
    std::string path;
    std::chrono::milliseconds interval;
  };

  void Run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy: the entry may be removed while this waits.
      const auto due = due_.begin()->first.first;
      if (cv_.wait_until(lock, due) != std::cv_status::timeout) continue;
      auto now = std::chrono::steady_clock::now();
      while (!due_.empty() && due_.begin()->first.first <= now) {
        auto node = due_.extract(due_.begin());
        // A failed touch (the file is gone) changes nothing; keep going.
        ::utimensat(AT_FDCWD, node.mapped().path.c_str(), nullptr, 0);
        Key key{now + node.mapped().interval, next_seq_++};
        keys_.insert_or_assign(node.mapped().lease, key);
        node.key() = key;
        due_.insert(std::move(node));
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<Key, Entry> due_;
  std::map<const Lease*, Key> keys_;
  uint64_t next_seq_ = 0;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Lease::Lease(std::string path, Metadata metadata)
    : path_(std::move(path)), metadata_(std::move(metadata)) {}

Lease::~Lease() {
  if (!released_) (void)Release();
}

void Lease::StartHeartbeat(std::chrono::milliseconds interval) {
  Heartbeats::Get().Add(this, path_, interval);
  beating_ = true;
}

void Lease::StopHeartbeat() {
  if (!beating_) return;
  Heartbeats::Get().Remove(this);
  beating_ = false;
}

void Lease::OnRelease(std::function<void()> action) { on_release_ = std::move(action); }

Status Lease::Release() {
  released_ = true;
  StopHeartbeat();
  if (auto action = std::exchange(on_release_, nullptr)) action();
  auto content = fileio::ReadFile(path_);
  if (!content) {
    if (Is(content.error(), fileio::ErrNotExist())) return {};
    return std::unexpected(content.error());
  }
  auto m = DecodeMetadata(*content);
  if (m && m->InstanceID != metadata_.InstanceID) {
    return std::unexpected(Errorf("lock {} ownership changed", path_));
  }
  return fileio::Remove(path_);
}

bool RemoveAbandoned(const std::string& path) {
  auto judged = StaleLock(path, kDefaultStale);
  if (!judged || !*judged) return false;
  RemoveJudged(path, **judged);
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

Status Release(Lease* lease) {
  if (lease == nullptr) return {};
  return lease->Release();
}

Result<std::unique_ptr<Lease>> Acquire(const ContextPtr& ctx, const std::string& path,
                                       std::chrono::milliseconds poll,
                                       std::chrono::milliseconds stale,
                                       std::chrono::milliseconds heartbeat,
                                       std::string instance_id) {
  if (poll <= 0ms) poll = kDefaultPoll;
  if (stale <= 0ms) stale = kDefaultStale;
  if (heartbeat <= 0ms) heartbeat = stale / 3;
  if (instance_id.empty()) instance_id = NewUUIDv7();

  if (auto s = fileio::MkdirAll(path::Dir(path), 0700); !s) {
    return std::unexpected(Wrapf(s.error(), "create lock directory"));
  }
  auto now = std::chrono::system_clock::now();
  // This process's start never changes; /proc is read once.
  static const auto own_start = ProcessStartTime(::getpid());
  SystemTime process_start =
      own_start ? std::chrono::time_point_cast<std::chrono::microseconds>(*own_start) : now;

  Metadata metadata{::getpid(), process_start, std::move(instance_id), now};
  const std::string line = EncodeMetadata(metadata);
  for (;;) {
    if (auto err = ctx->Err()) return std::unexpected(Wrapf(*err, "acquire {}", path));
    auto attempt = TryCreate(path, line);
    if (!attempt) return std::unexpected(attempt.error());
    if (*attempt == Attempt::kHeld) {
      auto lease = std::unique_ptr<Lease>(new Lease(path, std::move(metadata)));
      lease->StartHeartbeat(heartbeat);
      return lease;
    }
    auto judged = StaleLock(path, stale);
    if (judged && *judged) {
      RemoveJudged(path, **judged);
      continue;
    }
    if (ctx->WaitFor(poll)) return std::unexpected(Wrapf(*ctx->Err(), "acquire {}", path));
  }
}

}  // namespace tulm::lock
