// Many processes updating one file through the store at once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/process.h"
#include "base/testutil/files.h"
#include "internal/config/testing_counter.h"

namespace tulm::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Eight processes add 25 each, so the file must end at 200; two writers that read the same value
// would leave it lower. Each child builds its own store, so the exclusion has to work between
// processes.
TEST(StoreProcessTest, ConcurrentUpdatesLoseNothing) {
  testutil::TempDir tmp("store_process_test");
  fs::path dir = tmp.path();
  std::string path = dir / "counter.toml";
  std::ofstream(path) << "count = 0\n";
  ::chmod(path.c_str(), 0644);

  constexpr int kProcesses = 8;
  constexpr int kUpdates = 25;
  std::vector<process::Child> writers;
  for (int i = 0; i < kProcesses; ++i) {
    process::SpawnOptions opts;
    opts.argv = {STORETOOL, path, std::to_string(kUpdates)};
    auto child = process::Spawn(opts);
    ASSERT_TRUE(child) << child.error().Message();
    writers.push_back(std::move(*child));
  }

  // A reader takes no lock and must still never see a partial file.
  std::atomic<bool> done{false};
  // Only the reader thread writes these two, and the test looks at them after the join, so they
  // need no lock.
  std::vector<std::string> read_errors;
  int64_t went_backwards = 0;
  std::thread reader([&] {
    auto store = testing::CounterStore(path);
    int64_t last = 0;
    while (!done) {
      auto c = store.Read();
      if (!c) {
        read_errors.push_back(c.error().Message());
        continue;
      }
      // Repeated values are normal, since the reader may poll between two updates; a lower one
      // means that an older state came back.
      if (c->count < last) ++went_backwards;
      last = c->count;
    }
  });
  for (auto& w : writers) {
    // These checks don't return early: leaving the test here would destroy a joinable thread,
    // which ends the whole process.
    EXPECT_TRUE(w.WaitFor(60s));
    auto status = w.Wait();
    EXPECT_TRUE(status && status->Success());
  }
  // The reader loops until this is set, so it must come before the join.
  done = true;
  reader.join();

  EXPECT_THAT(read_errors, ::testing::IsEmpty());
  EXPECT_EQ(went_backwards, 0);
  EXPECT_EQ(testing::CounterStore(path).Read()->count, kProcesses * kUpdates);
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_THAT(testutil::Entries(dir), ::testing::ElementsAre("counter.toml")) << "no temporary or lock file";
}

}  // namespace
}  // namespace tulm::config
