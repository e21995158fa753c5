// Opens the desktop application's SQLite database: a small pool of reading
// connections and, unless the database is opened read-only, a one-connection
// pool for writes. Every new connection gets the same settings, busy_timeout
// first, so a setting that fails (journal_mode on a read-only file) never
// leaves a connection without its wait for the application's writes.
#ifndef TULM_INTERNAL_SQLITE_SQLITE_H_
#define TULM_INTERNAL_SQLITE_SQLITE_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;

namespace tulm::sqlite {

// A column value: NULL, INTEGER, REAL, or TEXT/BLOB bytes.
using Value = std::variant<std::nullptr_t, int64_t, double, std::string>;
using Row = std::vector<Value>;

// The text of a value, with numbers in decimal; nullopt for NULL.
std::optional<std::string> TextOf(const Value& v);

// "sql: no rows in result set", from QueryRow.
const Error& ErrNoRows();
// "sql: database is closed".
const Error& ErrClosed();

// The SQLite result code of a failed call (SQLITE_READONLY, ...).
struct ErrorCode : ErrorPayload {
  explicit ErrorCode(int c) : code(c) {}
  int code;
};

// The statements run on every new connection, in order.
extern const std::vector<std::string_view> kConnectionPragmas;

struct PoolOptions {
  std::string path;
  bool read_only = false;
  // When not read-only: create the file when missing.
  bool create = true;
  int max_open = 1;                       // 0 or less: no limit
  int max_idle = 1;                       // 0 or less: none kept
  std::chrono::milliseconds lifetime{0};  // 0: connections never expire
};

// Connections opened on demand, reused while young enough, at most
// max_open at once; callers beyond that wait for one to come back.
class Pool {
 public:
  explicit Pool(PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  Result<std::vector<Row>> Query(std::string_view sql, std::span<const Value> args = {});
  // The first row; ErrNoRows when there is none.
  Result<Row> QueryRow(std::string_view sql, std::span<const Value> args = {});
  Status Exec(std::string_view sql, std::span<const Value> args = {});

  int max_open() const { return options_.max_open; }
  // Connections open now (in use or idle).
  int open_count();
  Status Close();

 private:
  struct Conn;
  Result<std::unique_ptr<Conn>> Acquire();
  void Return(std::unique_ptr<Conn> conn);
  Result<std::unique_ptr<Conn>> OpenConn();

  const PoolOptions options_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<std::unique_ptr<Conn>> idle_;
  int open_ = 0;
  bool closed_ = false;
};

class SQLite {
 public:
  SQLite(std::unique_ptr<Pool> read, std::unique_ptr<Pool> write)
      : read_(std::move(read)), write_(std::move(write)) {}

  // Queries run on the read pool.
  Result<std::vector<Row>> Query(std::string_view sql, std::span<const Value> args = {}) {
    return read_->Query(sql, args);
  }
  Result<Row> QueryRow(std::string_view sql, std::span<const Value> args = {}) {
    return read_->QueryRow(sql, args);
  }
  Status Exec(std::string_view sql, std::span<const Value> args = {}) {
    return read_->Exec(sql, args);
  }

  Pool& readDB() { return *read_; }
  // The write pool; null for a read-only database.
  Pool* writeDB() { return write_.get(); }

  // Closes the read pool, then the write pool; the write pool's failure wins.
  Status Close();

 private:
  std::unique_ptr<Pool> read_;
  std::unique_ptr<Pool> write_;
};

// dsn: a file path, optionally followed by "?" and URL query parameters of
// which "mode" counts ("ro", "rw" or "rwc"). The path is used as it is, so
// it may hold spaces, "#" or "?".
Result<std::unique_ptr<SQLite>> NewSqlite(std::string_view dsn, int max_idle, int max_open,
                                          std::chrono::milliseconds lifetime);

}  // namespace tulm::sqlite

#endif  // TULM_INTERNAL_SQLITE_SQLITE_H_
