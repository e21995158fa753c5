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
#include "base/testutil/log_capture.h"
#include "internal/sessionstore/index.h"
#include "internal/sessionstore/store.h"

namespace tulm::sessionstore::testing {

namespace fs = std::filesystem;

using testutil::LogCapture;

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
