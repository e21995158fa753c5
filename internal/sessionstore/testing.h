// Test fixtures of the session store: a scratch configuration directory and
// work root, a clock the test sets, captured log records and records written
// as fixtures. Test code only.
#ifndef TULM_INTERNAL_SESSIONSTORE_TESTING_H_
#define TULM_INTERNAL_SESSIONSTORE_TESTING_H_

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/atomicfile.h"
#include "base/fileio.h"
#include "base/log.h"
#include "base/testutil/files.h"
#include "internal/sessionstore/index.h"
#include "internal/sessionstore/store.h"

namespace tulm::sessionstore::testing {

namespace fs = std::filesystem;

// Collects the process logger's records for the object's lifetime.
class LogCapture {
 public:
  LogCapture() {
    log::Default().SetSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { log::Default().SetSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // The records whose message is msg.
  std::vector<std::string> With(std::string_view msg) const {
    std::string needle = " msg=";
    log::AppendText(needle, msg);
    needle += ' ';
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      std::string padded = l;
      if (padded.ends_with('\n')) padded.pop_back();
      padded += ' ';
      if (padded.find(needle) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A scratch configuration directory and work root, and a clock that moves
// only when told.
class StoreTest : public ::testing::Test {
 protected:
  static constexpr int64_t kStart = 1700000000000;

  std::unique_ptr<Store> Open(StoreOptions options = {}) {
    if (!options.clock) options.clock = [this] { return FromUnixMilli(now_.load()); };
    auto store = Store::New(config_.string(), root_.string(), std::move(options));
    EXPECT_TRUE(store) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }

  // A record as a fixture: `<dir>/.tulm/meta.json`.
  static void WriteMeta(const fs::path& dir, const Session& s) {
    ASSERT_TRUE(WriteFileAtomic(dir / ".tulm" / "meta.json", EncodeSessionFile(s), 0600));
  }
  static void WriteText(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    ASSERT_TRUE(fileio::WriteFile(file, text, 0600));
  }
  static Session Record(std::string id, const fs::path& workdir, int64_t update_time) {
    Session s;
    s.ID = std::move(id);
    s.Agent = "codex";
    s.Type = "task";
    s.Workdir = workdir.string();
    s.CreateTime = update_time;
    s.UpdateTime = update_time;
    s.Source = "local";
    s.TaskKind = "manual";
    s.PermissionMode = "full-access";
    return s;
  }
  static std::vector<std::string> Ids(const std::vector<Session>& sessions) {
    std::vector<std::string> ids;
    for (const Session& s : sessions) ids.push_back(s.ID);
    return ids;
  }

  testutil::TempDir tmp_{"sessionstore_test"};
  testutil::ScopedUmask umask_{022};
  const fs::path config_ = fs::path(tmp_.path()) / "config";
  const fs::path root_ = fs::path(tmp_.path()) / "work";
  std::atomic<int64_t> now_{kStart};
};

}  // namespace tulm::sessionstore::testing

#endif  // TULM_INTERNAL_SESSIONSTORE_TESTING_H_
