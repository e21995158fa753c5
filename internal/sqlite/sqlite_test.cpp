/*
 * Exercises the SQLite wrapper against real files: access modes, error codes, connection settings,
 * pool limits and the retirement of old connections. The fixture builds a fresh two-row database
 * for each test with the sqlite3 command-line program, which must therefore be installed, and Open
 * turns a failed NewSqlite into a test failure and a null pointer. As pools connect lazily, a test
 * has to run a query before it can see how a connection behaves.
 */
#include "internal/sqlite/sqlite.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "base/testutil/files.h"

namespace tulm::sqlite {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class SqliteTest : public testing::Test {
 protected:
  void SetUp() override {
    // Made by the sqlite3 program, as the desktop application's file is made
    // by another program; then copied under a name with a space and a "#".
    std::string src = root_ + "/src.db";
    auto made = process::RunCapture(
        Context::Background(),
        {.argv = {"sqlite3", src,
                  "CREATE TABLE setting(key TEXT PRIMARY KEY, value TEXT);"
                  "INSERT INTO setting VALUES('theme','dark'),('count','42');"}});
    ASSERT_TRUE(made.has_value()) << made.error().Message();
    ASSERT_TRUE(made->status.Success()) << made->stderr_text;
    fs::create_directory(root_ + "/Application Support #2");
    db_path_ = root_ + "/Application Support #2/tulm.db";
    fs::copy_file(src, db_path_);
  }

  std::unique_ptr<SQLite> Open(const std::string& dsn, int idle, int open,
                               std::chrono::milliseconds lifetime = 5s) {
    auto db = NewSqlite(dsn, idle, open, lifetime);
    EXPECT_TRUE(db.has_value()) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }

  // Declared before root_, whose initializer reads its path; the other order would use tmp_ before
  // it is constructed.
  testutil::TempDir tmp_{"sqlite_test"};
  const std::string root_ = tmp_.path();
  std::string db_path_;
};

TEST_F(SqliteTest, ReadOnlyOpenReadsRefusesWritesAndKeepsSettings) {
  // The bytes are compared again after Close, to show that neither the refused write nor the
  // connection settings changed the file.
  std::string before = testutil::ReadAll(db_path_);
  auto db = Open(db_path_ + "?mode=ro", 1, 1);
  ASSERT_TRUE(db);
  EXPECT_EQ(db->writeDB(), nullptr);

  std::vector<Value> args = {std::string("theme")};
  auto row = db->QueryRow("SELECT value FROM setting WHERE key = ?", args);
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(TextOf((*row)[0]), "dark");
  auto none = db->QueryRow("SELECT value FROM setting WHERE key = 'absent'");
  EXPECT_TRUE(Is(none, ErrNoRows()));

  // SQLite::Exec runs on the read pool, here opened read-only, so the UPDATE reaches SQLite and is
  // refused there with a result code.
  auto write = db->Exec("UPDATE setting SET value = 'light'");
  ASSERT_FALSE(write.has_value());
  ASSERT_NE(write.error().As<ErrorCode>(), nullptr);
  EXPECT_EQ(write.error().As<ErrorCode>()->code, SQLITE_READONLY) << write.error().Message();

  // journal_mode cannot be switched on a read-only file; the settings around
  // it still hold.
  auto timeout = db->QueryRow("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout.has_value()) << timeout.error().Message();
  EXPECT_EQ(TextOf((*timeout)[0]), "5000");
  // busy_timeout comes before journal_mode in the list and foreign_keys after it, so the two
  // checks together show that a failure in the middle does not stop the rest.
  auto fk = db->QueryRow("PRAGMA foreign_keys");
  ASSERT_TRUE(fk.has_value());
  EXPECT_EQ(TextOf((*fk)[0]), "1");

  EXPECT_TRUE(db->Close().has_value());
  EXPECT_TRUE(Is(db->Query("SELECT 1"), ErrClosed()));
  EXPECT_EQ(testutil::ReadAll(db_path_), before);
}

TEST_F(SqliteTest, WritableModesHaveAWriterPool) {
  auto rw = Open(db_path_ + "?mode=rw", 1, 1);
  ASSERT_TRUE(rw && rw->writeDB());
  EXPECT_EQ(rw->writeDB()->max_open(), 1);
  ASSERT_TRUE(rw->writeDB()->Exec("UPDATE setting SET value = 'light' WHERE key = 'theme'"));
  // The write went through the write pool and this read goes through the other one, so the value
  // has crossed between two connections.
  auto row = rw->QueryRow("SELECT value FROM setting WHERE key = 'theme'");
  ASSERT_TRUE(row.has_value()) << row.error().Message();
  EXPECT_EQ(TextOf((*row)[0]), "light");
  EXPECT_TRUE(rw->Close().has_value());

  // Without a mode the dsn counts as rwc, so the writer's first statement creates the file.
  auto created = Open(root_ + "/new.db", 1, 1);
  ASSERT_TRUE(created && created->writeDB());
  EXPECT_TRUE(created->writeDB()->Exec("CREATE TABLE t(x)").has_value());
  EXPECT_TRUE(fs::exists(root_ + "/new.db"));

  // A missing file is reported by the first query, not by the open.
  auto missing = Open(root_ + "/absent.db?mode=ro", 1, 1);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->Query("SELECT 1").has_value());
}

TEST_F(SqliteTest, MalformedDsnIsRefused) {
  // The first value holds a broken percent escape; the second decodes well but names no known
  // mode.
  for (std::string dsn : {db_path_ + "?mode=%zz", db_path_ + "?mode=bogus"}) {
    EXPECT_FALSE(NewSqlite(dsn, 1, 1, 5s).has_value()) << dsn;
  }
}

TEST_F(SqliteTest, PoolBoundsAndConnectionLifetime) {
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  EXPECT_EQ(Open(db_path_ + "?mode=ro", 1, 1)->readDB().max_open(), 1);
  EXPECT_EQ(Open(db_path_ + "?mode=ro", 1, 16)->readDB().max_open(), std::min(16, cores));

  // Slow queries from several threads never hold more than max_open.
  auto db = Open(db_path_ + "?mode=ro", 1, 2);
  ASSERT_TRUE(db);
  // The main thread samples open_count into most while the workers run. done goes up after a
  // failed query too, so the sampling loop ends either way.
  std::atomic<int> done{0}, failures{0}, most{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      auto r = db->Query(
          "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM c WHERE n < 200000) "
          "SELECT count(*) FROM c");
      if (!r) ++failures;
      ++done;
    });
  }
  while (done < 6) most = std::max(most.load(), db->readDB().open_count());
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_LE(most, 2);
  // With max_idle at 1, Return keeps one connection and closes another that comes back while that
  // one is idle.
  EXPECT_LE(db->readDB().open_count(), 1);  // one idle kept

  // A connection retires after its lifetime; its successor gets the settings.
  // (A lifetime long enough that a loaded machine still runs the first
  // query on the connection that made the table.)
  auto short_lived = Open(db_path_ + "?mode=ro", 1, 1, 2s);
  ASSERT_TRUE(short_lived);
  // A temporary table belongs to the connection that made it, which makes it a marker: while
  // scratch can be read, the pool is still using the same connection. With max_open at 1 there is
  // no second one to pick by chance.
  ASSERT_TRUE(short_lived->Exec("CREATE TEMP TABLE scratch(x)").has_value());
  EXPECT_TRUE(short_lived->Query("SELECT * FROM scratch").has_value());
  auto deadline = Clock::now() + 30s;
  // Queries succeed until one finds the idle connection 2s old; Acquire then drops it and opens
  // another, where scratch does not exist. The 30s deadline keeps the loop from running forever if
  // that does not happen.
  while (short_lived->Query("SELECT * FROM scratch").has_value() && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(short_lived->Query("SELECT * FROM scratch").has_value());
  auto timeout = short_lived->QueryRow("PRAGMA busy_timeout");
  ASSERT_TRUE(timeout.has_value());
  EXPECT_EQ(TextOf((*timeout)[0]), "5000");
}

}  // namespace
}  // namespace tulm::sqlite
