/*
 * Runs SQL through small pools of SQLite connections and turns failures into Error values.
 * NewSqlite parses the dsn and builds one pool for queries plus, unless the mode is ro, a second
 * limited to one connection; no file is opened until a query needs a connection. Query borrows one
 * through Acquire, reads the whole result into memory and gives it back with Return; QueryRow and
 * Exec build on Query. The mutex guards the idle list, the open count and the closed flag, and is
 * not held while SQL runs or connections open or close.
 */
#include "internal/sqlite/sqlite.h"

#include <sqlite3.h>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/strings.h"
#include "base/url.h"

namespace tulm::sqlite {

using Clock = std::chrono::steady_clock;

// busy_timeout first: a later setting that fails (journal_mode on a read-only
// file) must not leave the connection without its wait for the writer.
const std::vector<std::string_view> kConnectionPragmas = {
    "busy_timeout = 5000", "journal_mode = WAL",  "synchronous = NORMAL",  "cache_size = 100000000",
    "foreign_keys = true", "temp_store = memory", "mmap_size = 300000000",
};

namespace {

// Takes the connection's own message when there is a handle, else the generic text for rc. The
// mask keeps the primary code in the low byte: 2058 (0x80A) becomes 10, so callers can compare
// with plain constants such as SQLITE_READONLY.
Error SqliteError(sqlite3* db, int rc, std::string_view context = {}) {
  std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  if (!context.empty()) text = std::string(context) + ": " + text;
  return Error::WithPayload(std::move(text), std::make_shared<ErrorCode>(rc & 0xff));
}

struct Dsn {
  std::string path;
  std::optional<std::string> mode;
};

// The query is what follows the last "?" when it holds no "/", so that a "?"
// inside a directory name stays part of the path.
Result<Dsn> ParseDsn(std::string_view dsn) {
  Dsn out{std::string(dsn), std::nullopt};
  size_t q = dsn.rfind('?');
  // For "/d/a.db?mode=ro" the path becomes "/d/a.db"; for "/d?x/a.db" the slash after the "?"
  // makes the whole string the path.
  if (q == std::string_view::npos || dsn.find('/', q) != std::string_view::npos) return out;
  out.path = std::string(dsn.substr(0, q));
  for (const std::string& pair : Split(dsn.substr(q + 1), "&")) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = url::QueryUnescape(std::string_view(pair).substr(0, eq));
    auto value =
        url::QueryUnescape(eq == std::string::npos ? "" : std::string_view(pair).substr(eq + 1));
    if (!key) return std::unexpected(Wrapf(key.error(), "parse dsn {}", Quote(dsn)));
    if (!value) return std::unexpected(Wrapf(value.error(), "parse dsn {}", Quote(dsn)));
    if (*key == "mode" && !out.mode) out.mode = *value;
  }
  return out;
}

}  // namespace

std::optional<std::string> TextOf(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return std::nullopt;
}

const Error& ErrNoRows() {
  static const Error err("sql: no rows in result set");
  return err;
}

const Error& ErrClosed() {
  static const Error err("sql: database is closed");
  return err;
}

// Owns the handle. SQLite may hand one out even when opening fails, and the destructor closes that
// too; closing a null handle does nothing.
struct Pool::Conn {
  sqlite3* db = nullptr;
  Clock::time_point created = Clock::now();
  ~Conn() { sqlite3_close_v2(db); }
};

Pool::Pool(PoolOptions options) : options_(std::move(options)) {}

Pool::~Pool() { (void)Close(); }

int Pool::open_count() {
  std::lock_guard lock(mu_);
  return open_;
}

Result<std::unique_ptr<Pool::Conn>> Pool::OpenConn() {
  auto conn = std::make_unique<Conn>();
  // NOMUTEX drops SQLite's own lock on the connection, so two threads must not use one at once;
  // Acquire hands each connection to a single caller until it is returned.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options_.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE | (options_.create ? SQLITE_OPEN_CREATE : 0);
  }
  int rc = sqlite3_open_v2(options_.path.c_str(), &conn->db, flags, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(SqliteError(conn->db, rc, "open " + options_.path));
  for (std::string_view pragma : kConnectionPragmas) {
    std::string sql = "PRAGMA " + std::string(pragma);
    char* msg = nullptr;
    if (sqlite3_exec(conn->db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
      log::Debug("sqlite setting failed",
                 {{"path", options_.path}, {"pragma", pragma}, {"error", msg ? msg : ""}});
    }
    sqlite3_free(msg);
  }
  return conn;
}

// Takes the most recently returned idle connection still within its lifetime, opens a new one if
// the limit allows, or else sleeps. Each wakeup starts the loop over, because another caller may
// have been quicker or the pool may have closed.
Result<std::unique_ptr<Pool::Conn>> Pool::Acquire() {
  std::vector<std::unique_ptr<Conn>> expired;  // closed after the lock is let go
  std::unique_lock lock(mu_);
  for (;;) {
    if (closed_) return std::unexpected(ErrClosed());
    while (!idle_.empty()) {
      std::unique_ptr<Conn> conn = std::move(idle_.back());
      idle_.pop_back();
      if (options_.lifetime.count() > 0 && Clock::now() - conn->created >= options_.lifetime) {
        --open_;
        expired.push_back(std::move(conn));
        continue;
      }
      return conn;
    }
    if (options_.max_open <= 0 || open_ < options_.max_open) break;
    returned_.wait(lock);
  }
  // The slot is counted before the lock is let go, so callers arriving during the open cannot
  // exceed max_open; a failed open gives it back and wakes a waiter.
  ++open_;
  lock.unlock();
  expired.clear();
  auto conn = OpenConn();
  if (!conn) {
    lock.lock();
    --open_;
    returned_.notify_one();
  }
  return conn;
}

void Pool::Return(std::unique_ptr<Conn> conn) {
  std::unique_lock lock(mu_);
  // A connection that is not kept still frees its slot, which lets a waiter open a fresh one. It
  // closes only after the unlock.
  bool keep = !closed_ && static_cast<int>(idle_.size()) < options_.max_idle &&
              (options_.lifetime.count() <= 0 || Clock::now() - conn->created < options_.lifetime);
  if (keep) {
    idle_.push_back(std::move(conn));
  } else {
    --open_;
  }
  returned_.notify_one();
  lock.unlock();
  conn.reset();
}

// Each call may get a different connection, so a transaction or temporary table does not reliably
// carry over to the next call. Once a connection is acquired, errors are held in result rather
// than returned early, so that the finalize and Return at the end still run.
Result<std::vector<Row>> Pool::Query(std::string_view sql, std::span<const Value> args) {
  auto conn = Acquire();
  if (!conn) return std::unexpected(conn.error());
  sqlite3* db = (*conn)->db;
  sqlite3_stmt* stmt = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt, &tail);
  Result<std::vector<Row>> result = std::vector<Row>{};
  if (rc != SQLITE_OK) {
    result = std::unexpected(SqliteError(db, rc));
  } else if (stmt == nullptr) {
    result = std::unexpected(Error("sql: empty statement"));
  } else if (!TrimSpace(std::string_view(tail, sql.data() + sql.size() - tail)).empty()) {
    result = std::unexpected(Error("sql: more than one statement"));
  }
  for (size_t i = 0; result && i < args.size(); ++i) {
    // SQLite numbers parameters from 1, so args[0] binds to 1. An argument with no placeholder
    // fails with a range error; a placeholder with no argument stays NULL.
    int idx = static_cast<int>(i + 1);
    const Value& v = args[i];
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt, idx);
    } else if (const auto* n = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, idx, *d);
    } else {
      const auto& s = std::get<std::string>(v);
      rc = sqlite3_bind_text64(stmt, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) result = std::unexpected(SqliteError(db, rc));
  }
  while (result) {
    rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      result = std::unexpected(SqliteError(db, rc));
      break;
    }
    int n = sqlite3_column_count(stmt);
    Row row;
    row.reserve(static_cast<size_t>(n));
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt, c)));
          break;
        case SQLITE_FLOAT:
          row.emplace_back(sqlite3_column_double(stmt, c));
          break;
        case SQLITE_NULL:
          row.emplace_back(nullptr);
          break;
        // TEXT and BLOB both land here as raw bytes with an explicit length, so embedded zero
        // bytes survive. A zero-length BLOB comes back as a null pointer.
        default: {
          const void* p = sqlite3_column_blob(stmt, c);
          int len = sqlite3_column_bytes(stmt, c);
          row.emplace_back(
              std::string(static_cast<const char*>(p), p ? static_cast<size_t>(len) : 0));
        }
      }
    }
    result->push_back(std::move(row));
  }
  sqlite3_finalize(stmt);
  Return(std::move(*conn));
  return result;
}

Result<Row> Pool::QueryRow(std::string_view sql, std::span<const Value> args) {
  auto rows = Query(sql, args);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::unexpected(ErrNoRows());
  return std::move(rows->front());
}

Status Pool::Exec(std::string_view sql, std::span<const Value> args) {
  auto rows = Query(sql, args);
  if (!rows) return std::unexpected(rows.error());
  return {};
}

// Idle connections close after the unlock, when the local list goes out of scope. Those in use
// finish their query and close in Return, and open_ counts them until then. Waiters wake to find
// closed_ set and get ErrClosed.
Status Pool::Close() {
  std::vector<std::unique_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    idle.swap(idle_);
    returned_.notify_all();
  }
  return {};
}

Status SQLite::Close() {
  Status read = read_->Close();
  if (write_) {
    if (Status write = write_->Close(); !write) return write;
  }
  return read;
}

Result<std::unique_ptr<SQLite>> NewSqlite(std::string_view dsn, int max_idle, int max_open,
                                          std::chrono::milliseconds lifetime) {
  auto parsed = ParseDsn(dsn);
  if (!parsed) return std::unexpected(parsed.error());
  PoolOptions options{.path = parsed->path, .lifetime = lifetime};
  const std::string mode = parsed->mode.value_or("rwc");
  if (mode == "ro") {
    options.read_only = true;
  } else if (mode == "rw") {
    options.create = false;
  } else if (mode != "rwc") {
    return std::unexpected(Errorf("no such access mode: {}", mode));
  }
  // hardware_concurrency may report 0, hence the floor of 1. Asking for 16 on 8 cores gives 8,
  // while 0 stays 0 and means no limit, so max_idle is then not capped either.
  int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  options.max_open = std::min(max_open, cores);
  options.max_idle = options.max_open > 0 ? std::min(max_idle, options.max_open) : max_idle;
  auto read = std::make_unique<Pool>(options);
  std::unique_ptr<Pool> write;
  if (!options.read_only) {
    // The writer shares path, flags and lifetime with the read pool; its single connection makes
    // callers queue in Acquire.
    options.max_open = 1;
    options.max_idle = std::min(max_idle, 1);
    write = std::make_unique<Pool>(options);
  }
  return std::make_unique<SQLite>(std::move(read), std::move(write));
}

}  // namespace tulm::sqlite
