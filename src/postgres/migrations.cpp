/*
 * Brings a database schema up to a given list of migrations and records each one in a history
 * table. run_migrations indexes the list by version, reads the history, has verify compare the
 * two, and then calls apply for each version not yet recorded. The comparison rests on stored_name
 * and checksum, so changing what either produces makes databases that are already migrated fail
 * with a conflict.
 */
#include "postgres/migrations.hpp"

#include <algorithm>
#include <map>

namespace asio = boost::asio;

namespace ostrel::postgres {
namespace {

constexpr const char* kCreateHistory =
    "CREATE TABLE IF NOT EXISTS ostrel_schema_history ("
    "version INTEGER PRIMARY KEY, "
    "name VARCHAR(255) NOT NULL, "
    "applied_on VARCHAR(255) NOT NULL, "
    "checksum VARCHAR(255) NOT NULL)";

constexpr const char* kReadHistory = "SELECT version, name, checksum FROM ostrel_schema_history ORDER BY version";

// clock_timestamp() gives the time of the insert itself, where now() would give the start of the
// transaction.
constexpr const char* kRecord =
    "INSERT INTO ostrel_schema_history (version, name, applied_on, checksum) "
    "VALUES ($1, $2, to_char(clock_timestamp() AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"'), $3)";

// Folds bytes into a running hash, so successive calls act as one hash over the joined input. The
// unsigned char keeps bytes above 0x7f from being sign-extended into the upper bits, and the
// product wraps modulo 2^64.
void fnv1a(std::uint64_t& h, std::string_view bytes) {
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
}

struct Applied {
  std::string name;
  std::string checksum;
};

// Checks the recorded history against the embedded migrations.
Status verify(const std::map<int, Applied>& history, const std::map<int, const Migration*>& embedded) {
  // With an empty history this stays 0, so versions from 1 upwards count as pending.
  int highest = 0;
  for (const auto& [version, applied] : history) {
    highest = std::max(highest, version);
    auto it = embedded.find(version);
    if (it == embedded.end())
      return fail("applied migration " + applied.name + " (version " + std::to_string(version) +
                      ") is missing from the embedded migrations",
                  ErrorKind::conflict);
    const Migration& m = *it->second;
    // Checksums are compared as decimal text, the form in which apply stores them.
    if (applied.name != m.stored_name() || applied.checksum != std::to_string(m.checksum()))
      return fail("applied migration " + applied.name + " differs from embedded migration " + m.stored_name() +
                      " (checksum " + applied.checksum + " applied, " + std::to_string(m.checksum()) +
                      " embedded)",
                  ErrorKind::conflict);
  }
  // With 1, 2 and 3 embedded, a history of 1 and 3 fails on 2, while a history of 1 and 2 leaves 3
  // pending.
  for (const auto& [version, m] : embedded) {
    if (version <= highest && !history.contains(version))
      return fail("migration " + m->stored_name() + " was never applied although version " +
                      std::to_string(highest) + " was",
                  ErrorKind::conflict);
  }
  return {};
}

asio::awaitable<Status> apply(Connection& conn, const Migration& m) {
  CO_TRY_VOID(co_await conn.batch("BEGIN"));
  auto applied = co_await conn.batch(std::string(m.sql));
  if (applied) {
    Params row;
    row.push_back(Param::int32(m.version));
    row.push_back(Param::text(m.stored_name()));
    row.push_back(Param::text(std::to_string(m.checksum())));
    auto recorded = co_await conn.execute(kRecord, std::move(row));
    // A failed history insert is treated like failed migration SQL, so both take the rollback path
    // below.
    if (!recorded) applied = fail(std::move(recorded).error());
  }
  if (!applied) {
    // The connection may be gone; the server then rolls back on its own.
    (void)co_await conn.batch("ROLLBACK");
    co_return fail(std::move(applied).error());
  }
  // The COMMIT result is the result of the migration, so a failed commit isn't reported as
  // applied.
  co_return co_await conn.batch("COMMIT");
}

}  // namespace

std::string Migration::stored_name() const { return "V" + std::to_string(version) + "__" + std::string(name); }

std::uint64_t Migration::checksum() const {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  fnv1a(h, name);
  // The zero byte separates the fields: without it, name "a1" with version 2 and name "a" with
  // version 12 would both hash "a12". The explicit length is needed because the literal alone
  // would give an empty view.
  fnv1a(h, std::string_view("\0", 1));
  fnv1a(h, std::to_string(version));
  fnv1a(h, std::string_view("\0", 1));
  fnv1a(h, sql);
  return h;
}

asio::awaitable<Result<MigrationReport>> run_migrations(Connection& conn, std::vector<Migration> migrations) {
  // The pointers refer into the by-value parameter, which lives in the coroutine frame; the vector
  // must not be changed while they are in use.
  std::map<int, const Migration*> embedded;
  for (const auto& m : migrations) {
    // emplace refuses a version already present, so duplicates are caught before any SQL is sent.
    if (!embedded.emplace(m.version, &m).second)
      co_return fail("two embedded migrations share version " + std::to_string(m.version), ErrorKind::internal);
  }
  CO_TRY_VOID(with_context(co_await conn.batch(kCreateHistory), "create migration history"));
  CO_TRY(auto rows, with_context(co_await conn.query(kReadHistory, {}), "read migration history"));
  std::map<int, Applied> history;
  for (const auto& row : rows) {
    CO_TRY(auto version, row.int64(0));
    CO_TRY(auto name, row.text(1));
    CO_TRY(auto checksum, row.text(2));
    history.emplace(static_cast<int>(version), Applied{std::move(name), std::move(checksum)});
  }
  CO_TRY_VOID(verify(history, embedded));

  MigrationReport report;
  // The map iterates by ascending version, which fixes the order of application and of the report
  // whatever order the caller used.
  for (const auto& [version, m] : embedded) {
    if (history.contains(version)) continue;
    CO_TRY_VOID(with_context(co_await apply(conn, *m), "apply migration " + m->stored_name()));
    report.applied.push_back(version);
  }
  co_return report;
}

}  // namespace ostrel::postgres
