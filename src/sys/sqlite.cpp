/*
 * Wraps SQLite's C handles in move-only owners and turns its result codes into Status or Result. A
 * connection prepares statements, which borrow its raw handle to look up error messages; a
 * statement is bound, stepped and read row by row, and reset before it runs again. A transaction
 * points at its connection and drops that pointer on commit or rollback, so a null pointer marks
 * it finished and its destructor rolls back only what is still pending.
 */
#include "sys/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <limits>

namespace ostrel::sys {

namespace {

Error sqlite_error(sqlite3* db, int rc) {
  // sqlite3_errmsg describes the latest call on the connection, so the error must be built before
  // anything else runs on it. Without a connection only the code's general text is available.
  return Error(db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc), ErrorKind::io);
}

Status checked(sqlite3* db, int rc) {
  if (rc == SQLITE_OK) return {};
  return fail(sqlite_error(db, rc));
}

}  // namespace

// ---- SqliteStatement ----

SqliteStatement::~SqliteStatement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

Status SqliteStatement::bind_int64(int index, std::int64_t value) {
  return checked(db_, sqlite3_bind_int64(stmt_, index, value));
}

Status SqliteStatement::bind_text(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite take its own copy during the call, so the view may die right
  // after. The explicit size means no terminator is needed.
  return checked(db_, sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

Status SqliteStatement::bind_blob(int index, std::string_view bytes) {
  return checked(db_, sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT));
}

Status SqliteStatement::bind_null(int index) { return checked(db_, sqlite3_bind_null(stmt_, index)); }

Result<bool> SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return fail(sqlite_error(db_, rc));
}

// sqlite3_reset repeats the error of the last step, so after a failed step this reports that
// failure again although the statement has been reset.
Status SqliteStatement::reset() { return checked(db_, sqlite3_reset(stmt_)); }

std::int64_t SqliteStatement::column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }

std::string SqliteStatement::column_text(int column) const {
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (data == nullptr) return {};
  // The size is asked for after the text, because fetching the text may convert the value and
  // change its byte count. Passing it also keeps embedded NULs.
  return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string_view> SqliteStatement::text(int column) const {
  // Checked before fetching, since sqlite3_column_text would convert: an integer 42 yields nullopt
  // here, but "42" from column_text.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  return std::string_view(data, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

bool SqliteStatement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

// ---- SqliteConnection ----

SqliteConnection& SqliteConnection::operator=(SqliteConnection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

void SqliteConnection::close() {
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

Result<SqliteConnection> SqliteConnection::open(const std::string& filename, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(filename.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  SqliteConnection conn(db);  // closed on failure too: a failed open still allocates
  // The message has to be read while conn still holds the handle, which is closed on return.
  if (rc != SQLITE_OK) return fail(sqlite_error(db, rc));
  return conn;
}

Status SqliteConnection::set_busy_timeout(std::chrono::milliseconds timeout) {
  // SQLite takes an int: 30 days is 2592000000 ms and is capped at 2147483647, while a negative
  // timeout becomes 0, which means no waiting.
  const auto ms = std::clamp<std::int64_t>(timeout.count(), 0, std::numeric_limits<int>::max());
  return checked(db_, sqlite3_busy_timeout(db_, static_cast<int>(ms)));
}

Status SqliteConnection::exec(const char* sql) {
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  Error error(message != nullptr ? message : sqlite3_errstr(rc), ErrorKind::io);
  // SQLite allocated the message, so it is released here, after the error has been built from it.
  // Freeing null does nothing.
  sqlite3_free(message);
  return fail(std::move(error));
}

Result<SqliteStatement> SqliteConnection::prepare(const char* sql) {
  sqlite3_stmt* stmt = nullptr;
  // The -1 reads up to the terminating NUL. Only the first statement in the text is compiled, and
  // the null last argument discards where the rest begins.
  const int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt != nullptr) sqlite3_finalize(stmt);
    return fail(sqlite_error(db_, rc));
  }
  return SqliteStatement(db_, stmt);
}

Result<std::int64_t> SqliteConnection::query_int64(const char* sql) {
  SqliteStatement stmt = TRY(prepare(sql));
  if (!TRY(stmt.step())) return fail(std::string("no row from ") + sql);
  return stmt.column_int64(0);
}

std::int64_t SqliteConnection::changes() const { return sqlite3_changes64(db_); }

// ---- SqliteTransaction ----

Result<SqliteTransaction> SqliteTransaction::begin(SqliteConnection& connection, Mode mode) {
  // Plain BEGIN takes no lock until the first read or write, whereas IMMEDIATE claims the write
  // lock now, so contention shows up here and not midway.
  const char* sql = mode == Mode::immediate ? "BEGIN IMMEDIATE" : mode == Mode::exclusive ? "BEGIN EXCLUSIVE" : "BEGIN";
  TRY(connection.exec(sql));
  return SqliteTransaction(&connection);
}

SqliteTransaction::~SqliteTransaction() {
  if (db_ != nullptr) (void)rollback();  // the destructor has no one to tell
}

Status SqliteTransaction::commit() {
  // Taken before the COMMIT runs, so even a failed commit counts as finished and the destructor
  // does not roll back again.
  SqliteConnection* db = std::exchange(db_, nullptr);
  if (db == nullptr) return fail("SQLite transaction already finished");
  Status committed = db->exec("COMMIT");
  // A COMMIT that fails busy leaves the transaction open: end it here.
  if (!committed && sqlite3_get_autocommit(db->handle()) == 0) (void)db->exec("ROLLBACK");
  return committed;
}

Status SqliteTransaction::rollback() {
  // A nonzero autocommit flag below means no transaction is open; a ROLLBACK would then be an
  // error of its own, so that case counts as success.
  SqliteConnection* db = std::exchange(db_, nullptr);
  if (db == nullptr) return fail("SQLite transaction already finished");
  // An error may already have rolled the transaction back (SQLITE_FULL, …).
  if (sqlite3_get_autocommit(db->handle()) != 0) return {};
  return db->exec("ROLLBACK");
}

}  // namespace ostrel::sys
