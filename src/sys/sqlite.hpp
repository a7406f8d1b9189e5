// SQLite through its C API: one connection, its prepared statements and a
// transaction guard, with failures as the project's Error.
//
// Every failure carries SQLite's message for the connection
// (sqlite3_errmsg, "out of memory" when no connection could be allocated)
// with ErrorKind::io and no context; callers add the context that names what
// they were doing. Values are only ever passed to SQL as bound parameters.
//
// A connection and its statements belong to one thread at a time (they are
// opened with SQLITE_OPEN_NOMUTEX): run them on the blocking pool. Every
// statement must be destroyed before its connection closes.
//
// Hazard: SQLite holds POSIX locks on the database file. Closing any other
// descriptor of that file in this process drops those locks: never open and
// close a second descriptor on a database file a connection holds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace ostrel::sys {

// A prepared statement, finalized on destruction. Made by
// SqliteConnection::prepare; "*connection" must outlive it.
class SqliteStatement {
 public:
  SqliteStatement(SqliteStatement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  SqliteStatement& operator=(SqliteStatement&&) = delete;
  SqliteStatement(const SqliteStatement&) = delete;
  ~SqliteStatement();

  // Binds parameter `index` (1-based) to a value; text and blobs are copied.
  Status bind_int64(int index, std::int64_t value);
  Status bind_text(int index, std::string_view value);
  Status bind_blob(int index, std::string_view bytes);
  Status bind_null(int index);

  // Runs to the next row: true with a row, false when done.
  Result<bool> step();
  // Makes the statement ready to run again; bindings stay.
  Status reset();

  // The column of the current row. column_text reads NULL as empty text;
  // text() is the column's bytes only when it is stored as TEXT. A view
  // stays valid until the next step, reset or destruction.
  std::int64_t column_int64(int column) const;
  std::string column_text(int column) const;
  std::optional<std::string_view> text(int column) const;
  bool is_null(int column) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class SqliteConnection;
  SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// One SQLite connection, closed on destruction. An empty connection (default
// constructed, moved from or closed) has a null handle().
class SqliteConnection {
 public:
  SqliteConnection() = default;
  SqliteConnection(SqliteConnection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  SqliteConnection& operator=(SqliteConnection&& other) noexcept;
  SqliteConnection(const SqliteConnection&) = delete;
  ~SqliteConnection() { close(); }

  // Opens `filename` (a path, or a "file:" URI with SQLITE_OPEN_URI) with
  // sqlite3_open_v2 `flags`; SQLITE_OPEN_NOMUTEX is always added. The error is
  // SQLite's message for the failed open.
  static Result<SqliteConnection> open(const std::string& filename, int flags);

  // How long a statement waits for a lock held elsewhere before failing busy.
  Status set_busy_timeout(std::chrono::milliseconds timeout);
  // Runs one or more statements without results.
  Status exec(const char* sql);
  Result<SqliteStatement> prepare(const char* sql);
  // The first column of the first row as an integer; "no row from <sql>"
  // when there is none.
  Result<std::int64_t> query_int64(const char* sql);
  // The rows changed by the latest INSERT, UPDATE or DELETE that completed
  // on this connection (rows an upsert left alone are not counted).
  std::int64_t changes() const;

  sqlite3* handle() const { return db_; }
  void close();

 private:
  explicit SqliteConnection(sqlite3* db) : db_(db) {}

  sqlite3* db_ = nullptr;
};

// A transaction open until commit(); destroyed uncommitted, it rolls back.
// "*connection" must outlive it.
class SqliteTransaction {
 public:
  enum class Mode { deferred, immediate, exclusive };

  static Result<SqliteTransaction> begin(SqliteConnection& connection, Mode mode = Mode::deferred);
  SqliteTransaction(SqliteTransaction&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}
  SqliteTransaction& operator=(SqliteTransaction&&) = delete;
  ~SqliteTransaction();

  // Commits. The transaction is spent afterwards whatever the outcome: a
  // COMMIT that fails and leaves the transaction open is rolled back.
  Status commit();
  // Rolls back now and reports the rollback's own failure.
  Status rollback();

 private:
  explicit SqliteTransaction(SqliteConnection* db) : db_(db) {}

  SqliteConnection* db_;
};

}  // namespace ostrel::sys
