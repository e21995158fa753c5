/*
 * Runs a store over one JSON file in a fresh directory and checks what reads yield, which
 * permission bits writes leave, what the update callbacks see and how writers wait for the lock
 * file. The steps of a test share that file and build on each other, so their order matters. A
 * file dated far in the past serves as proof that an operation wrote nothing.
 */
#include "internal/config/store.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/fileio.h"
#include "base/testutil/files.h"

namespace tulm::config {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::Entries;
using testutil::ModeOf;
using testutil::ReadAll;
using ::testing::ElementsAre;
using ::testing::StartsWith;

struct Servers {
  std::string name;
  int count = 0;
};
template <typename J>
void to_json(J& j, const Servers& s) {
  // Tests compare the file byte for byte, which works because the ordered JSON type keeps "name"
  // before "count". The template lets the same function serve that type.
  j = J{{"name", s.name}, {"count", s.count}};
}
// An absent key leaves the field as the caller had it, so the result also shows which value
// decoding started from. A value of the wrong type makes get_to throw, which the store reports as
// a decode error.
template <typename J>
void from_json(const J& j, Servers& s) {
  if (j.contains("name")) j.at("name").get_to(s.name);
  if (j.contains("count")) j.at("count").get_to(s.count);
}

// The count 7 differs from the struct's own 0, so a test can tell a default from an empty record.
Servers DefaultServers() { return Servers{"default", 7}; }

class StoreTest : public ::testing::Test {
 protected:
  Store<Servers> MakeStore() {
    return NewStoreWithCodec<Servers>(dir_ / "mcp.json", DefaultServers,
                                      JSONCodec<Servers, nlohmann::ordered_json>());
  }
  // Sets access and modification time to one fixed past second. A later write moves the
  // modification time to the present, even if it stores the same bytes.
  static void Backdate(const fs::path& p) {
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  // A file that cannot be examined counts as not backdated, so a vanished file fails the check
  // too.
  static bool Backdated(const fs::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && st.st_mtim.tv_sec == 1000000000;
  }

  testutil::TempDir tmp_{"store_test"};
  // A fixed mask keeps the modes of new files independent of the environment the tests run in.
  testutil::ScopedUmask umask_{022};
  // Initialized from tmp_, so it has to be declared after it.
  const fs::path dir_ = tmp_.path();
};

// One path goes through each state in turn: missing, partial, empty, mistyped, and finally a
// directory.
TEST_F(StoreTest, ReadOutcomes) {
  auto store = MakeStore();
  std::string path = dir_ / "mcp.json";

  auto missing = store.Read();
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->name, "default");

  // Without a default function a missing file yields a zero record: count is 0 here, where the
  // other store gives 7.
  auto no_default = NewStore<Servers>(path, nullptr);
  EXPECT_EQ(no_default.Read()->count, 0);

  std::ofstream(path) << R"({"name":"only name"})";
  EXPECT_EQ(store.Read()->count, 0) << "missing keys stay empty, not default";

  std::ofstream(path, std::ios::trunc) << "";
  EXPECT_EQ(store.Read().error().Message(), "config " + path + " is empty");

  std::ofstream(path, std::ios::trunc) << R"({"count":"seven"})";
  EXPECT_THAT(store.Read().error().Message(), StartsWith("decode " + path + ": "));

  fs::remove(path);
  fs::create_directory(path);
  auto unreadable = store.Read();
  ASSERT_FALSE(unreadable);
  // The path stands twice because the store puts its own prefix before an error that already names
  // it.
  EXPECT_EQ(unreadable.error().Message(), "read " + path + ": read " + path + ": is a directory");
}

TEST_F(StoreTest, WriteKeepsPermissionAndLeavesNothingBehind) {
  auto store = MakeStore();
  fs::path path = dir_ / "mcp.json";
  ASSERT_TRUE(store.Write(Context::Background(), Servers{"a", 1}));
  EXPECT_EQ(ReadAll(path), "{\n  \"name\": \"a\",\n  \"count\": 1\n}\n");
  EXPECT_EQ(ModeOf(path), 0600u) << "new file";

  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(store.Write(Context::Background(), Servers{"b", 2}));
  EXPECT_EQ(ModeOf(path), 0644u);
  ::chmod(path.c_str(), 0);
  // A mode of 0 is not kept like 0644 above: the rewritten file gets 0600, as a new one does.
  ASSERT_TRUE(store.Write(Context::Background(), Servers{"c", 3}));
  EXPECT_EQ(ModeOf(path), 0600u) << "no permission bits";
  EXPECT_THAT(Entries(dir_), ElementsAre("mcp.json")) << "no temp or lock file";
}

// The first callback changes the value before it is written; the second runs once the file is in
// place but before the lease is released. Here the default 7 becomes 8 in the file, in the second
// callback's argument and in the returned value.
TEST_F(StoreTest, UpdateReadsUnderTheLeaseAndStopsOnError) {
  auto store = MakeStore();
  fs::path path = dir_ / "mcp.json";
  bool seen_written = false;
  auto updated = store.Update(
      Context::Background(),
      [&](Servers* s) {
        EXPECT_TRUE(fs::exists(dir_ / "mcp.json.lock")) << "callback runs under the lease";
        EXPECT_EQ(s->name, "default") << "missing file starts from the default";
        s->count++;
        return Status();
      },
      [&](const Servers& s) {
        seen_written = true;
        EXPECT_EQ(s.count, 8);
        EXPECT_EQ(ReadAll(path), "{\n  \"name\": \"default\",\n  \"count\": 8\n}\n");
        EXPECT_TRUE(fs::exists(dir_ / "mcp.json.lock")) << "still held";
      });
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->count, 8);
  EXPECT_TRUE(seen_written);

  // Backdated after the successful update, so that a write by the refused one would show.
  Backdate(path);
  Error refusal("no change");
  auto refused = store.Update(Context::Background(), [&](Servers* s) -> Status {
    s->count = 100;
    return std::unexpected(refusal);
  });
  ASSERT_FALSE(refused);
  // The callback's error comes back as the same error, so callers can recognize their own refusal.
  // The 100 set before it is dropped and the file still holds 8.
  EXPECT_TRUE(refused.error().SameAs(refusal));
  EXPECT_TRUE(Backdated(path));
  EXPECT_EQ(store.Read()->count, 8);

  // An empty file is an error, unlike a missing one: starting from the default here would replace
  // a damaged file without notice.
  std::ofstream(path, std::ios::trunc) << "";
  EXPECT_EQ(
      store.Update(Context::Background(), [](Servers*) { return Status(); }).error().Message(),
      "config " + path.string() + " is empty");
}

TEST_F(StoreTest, UpdateRawTellsNoBytesFromEmptyBytes) {
  auto store = MakeStore();
  fs::path path = dir_ / "mcp.json";

  // Starts with a value, so finding nullopt afterwards proves that the callback ran and was given
  // no bytes.
  std::optional<std::string> seen = "unset";
  ASSERT_TRUE(store.UpdateRaw(Context::Background(), 0640, [&](const auto& current) {
    seen = current;
    return Result<std::optional<std::string>>(std::nullopt);
  }));
  EXPECT_EQ(seen, std::nullopt);
  EXPECT_FALSE(fs::exists(path)) << "no bytes: nothing written";

  ASSERT_TRUE(store.UpdateRaw(Context::Background(), 0640, [](const auto&) {
    return Result<std::optional<std::string>>(std::string("{}"));
  }));
  EXPECT_EQ(ModeOf(path), 0640u) << "the given mode for a new file";

  ::chmod(path.c_str(), 0644);
  Backdate(path);
  // Returning nullopt means leave the file alone: neither the time nor the mode changes, although
  // 0600 is passed.
  ASSERT_TRUE(store.UpdateRaw(Context::Background(), 0600, [&](const auto& current) {
    seen = current;
    return Result<std::optional<std::string>>(std::nullopt);
  }));
  EXPECT_EQ(seen, "{}");
  EXPECT_TRUE(Backdated(path)) << "mtime untouched";
  EXPECT_EQ(ModeOf(path), 0644u);

  // An empty string, unlike nullopt, is content: the file is rewritten with zero bytes and keeps
  // its 0644.
  ASSERT_TRUE(store.UpdateRaw(Context::Background(), 0600, [](const auto&) {
    return Result<std::optional<std::string>>(std::string());
  }));
  EXPECT_EQ(ReadAll(path), "");
  EXPECT_EQ(ModeOf(path), 0644u) << "existing mode kept";
  EXPECT_FALSE(Backdated(path));
}

// With a context canceled beforehand, all three writing calls fail with the same message and run
// no callback, so the lease comes before any work on the file.
TEST_F(StoreTest, WritersFailOnTheLeaseBeforeReading) {
  auto store = MakeStore();
  std::string lock_path = dir_ / "mcp.json.lock";
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  std::string want = "acquire " + lock_path + ": context canceled";
  bool called = false;
  EXPECT_EQ(store.Write(ctx, Servers{}).error().Message(), want);
  EXPECT_EQ(store
                .Update(ctx,
                        [&](Servers*) {
                          called = true;
                          return Status();
                        })
                .error()
                .Message(),
            want);
  EXPECT_EQ(store
                .UpdateRaw(ctx, 0600,
                           [&](const auto&) {
                             called = true;
                             return Result<std::optional<std::string>>(std::nullopt);
                           })
                .error()
                .Message(),
            want);
  EXPECT_FALSE(called);

  // A writer in another task holds the lease: this one waits for it.
  auto held = lock::Acquire(Context::Background(), lock_path, 0ms, 0ms, 0ms, "");
  ASSERT_TRUE(held);
  auto [timed, cancel_timed] = WithTimeout(Context::Background(), 150ms);
  EXPECT_TRUE(Is(store.Write(timed, Servers{}).error(), ErrDeadlineExceeded()));
  cancel_timed();
  std::thread releaser([&] {
    std::this_thread::sleep_for(50ms);
    (void)(*held)->Release();
  });
  // Not an ASSERT, so that a failure still reaches the join below.
  EXPECT_TRUE(store.Write(Context::Background(), Servers{"after", 1}));
  releaser.join();
  EXPECT_EQ(store.Read()->name, "after");
}

}  // namespace
}  // namespace tulm::config
