/*
 * Exercises PostgresDatabase against a real PostgreSQL cluster: connection strings, typed
 * parameters, TLS modes and, above all, the migrations that run before a handle's first statement.
 * Handles are created without connecting; the first call connects, takes an advisory lock, applies
 * what is missing and then runs its statement. LockHolder occupies that lock from outside, which
 * lets tests freeze the migration at a known point and observe concurrent processes, concurrent
 * callers or a cancelled caller. The cluster is shared, so tests work in databases of their own,
 * and the one that stops the server starts it again.
 */
#include "postgres/database.hpp"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "postgres/async_test.hpp"
#include "postgres/test_db.hpp"
#include "support/scoped_env.hpp"

// POSIX leaves it to the program to declare this variable; spawn_migrating_child copies the
// environment from it.
extern char** environ;

namespace ostrel::postgres {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::database_of;
using test::eventually;
using test::PostgresCluster;
using test::run;
using test::scalar;

// A blocking session that holds the migration lock until released.
class LockHolder {
 public:
  // Uses plain blocking libpq, so the lock is held without the test io_context running and can be
  // released from another thread.
  explicit LockHolder(const std::string& database)
      : conn_(PQconnectdb(PostgresCluster::shared().socket_conninfo(database).c_str())) {
    PGresult* r = PQexec(conn_, test::kMigrationLockSql);
    EXPECT_EQ(PQresultStatus(r), PGRES_TUPLES_OK) << PQerrorMessage(conn_);
    PQclear(r);
  }
  ~LockHolder() { release(); }
  // Closing the session makes the server drop its advisory lock. Clearing the pointer lets the
  // destructor follow an explicit release without closing the connection twice.
  void release() {
    if (conn_) PQfinish(conn_);
    conn_ = nullptr;
  }

 private:
  PGconn* conn_;
};

// Races the handle's initialisation against a timer. If the timer wins, the pending pool() call is
// cancelled, which is how a test abandons a migration halfway.
boost::asio::awaitable<Result<Pool>> pool_or_give_up(PostgresDatabase db, std::chrono::milliseconds after) {
  auto first = co_await (db.pool() || test::sleep_for(after));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return fail("gave up", ErrorKind::cancelled);
}

// The && operator starts both statements before waiting for either, so they meet inside the
// handle's initialisation.
boost::asio::awaitable<bool> two_statements(PostgresDatabase db) {
  auto [x, y] = co_await (db.execute("SELECT 1") && db.execute("SELECT 2"));
  co_return x && y;
}

// Sorting by h.version uses the numeric column. A bare version would mean the text output column,
// which puts "10" before "2".
std::vector<std::vector<std::string>> history(const std::string& database) {
  return PostgresCluster::shared()
      .query(database, "SELECT version::text, name FROM ostrel_schema_history h ORDER BY h.version")
      .value();
}

TEST(PostgresDatabase, LazyRejectsBadConnectionStrings) {
  struct Case {
    const char* url;
    const char* message;
  };
  // Messages are compared as prefixes, so a case may stop before the part that lists the accepted
  // values.
  const Case cases[] = {
      {"postgresql://localhost/db?sslmode=verify-full",
       "parse PostgreSQL connection URL: invalid sslmode \"verify-full\" (expected disable, prefer or require)"},
      {"postgresql://localhost/db?sslmode=allow", "parse PostgreSQL connection URL: invalid sslmode \"allow\""},
      {"host=localhost bogus_option=1", "parse PostgreSQL connection URL: invalid connection option \"bogus_option\""},
      {"postgresql://localhost/db?connect_timeout=soon", "parse PostgreSQL connection URL: invalid connect_timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto db = PostgresDatabase::lazy(c.url);
    ASSERT_FALSE(db);
    EXPECT_TRUE(db.error().to_string().starts_with(c.message)) << db.error().to_string();
  }
  // Nothing is contacted here, so the hosts need not exist. An empty string is valid too and
  // leaves everything to defaults.
  for (const char* ok : {"postgresql://localhost/db", "postgresql://u:p@h1:5433,h2/db?sslmode=require",
                         "host=/tmp port=1 dbname=x sslmode=disable", ""}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(PostgresDatabase::lazy(ok));
  }
}

TEST(PostgresDatabase, LazyNeedsATrustStoreOnlyWhenTlsMayBeUsed) {
  // The default mode may use TLS, so lazy() already reads the trust store and fails on this path;
  // with sslmode=disable the file is not needed.
  const testing::ScopedEnv missing_bundle("SSL_CERT_FILE", "/nonexistent/ca.pem");
  auto with_tls = PostgresDatabase::lazy("postgresql://localhost/db");
  auto plain = PostgresDatabase::lazy("postgresql://localhost/db?sslmode=disable");
  ASSERT_FALSE(with_tls);
  EXPECT_TRUE(with_tls.error().to_string().starts_with("build PostgreSQL TLS connector: read trust store "))
      << with_tls.error().to_string();
  EXPECT_TRUE(plain);
}

TEST(PostgresDatabase, EmptyDatabaseReceivesEveryMigrationInOrder) {
  auto url = PostgresCluster::shared().create_database();
  auto db = PostgresDatabase::lazy(url).value();
  // Creating the handle applies nothing; the query below triggers the migrations and returns its
  // own row afterwards.
  EXPECT_FALSE(db.migrated());
  auto one = run(db.query_opt("SELECT 1::int8"));
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_TRUE(db.migrated());

  auto rows = history(database_of(url));
  const auto& embedded = embedded_migrations();
  ASSERT_EQ(rows.size(), 17u);
  // Versions run from 1 without gaps, so row i must hold version i + 1 and the name of the
  // embedded migration at index i.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], std::to_string(i + 1));
    EXPECT_EQ(rows[i][1], embedded[i].stored_name());
  }
  EXPECT_EQ(rows.front()[1], "V1__initial");
  EXPECT_EQ(rows.back()[1], "V17__socket_gateways");

  // A second handle (a restarted replica) applies nothing and succeeds.
  auto again = PostgresDatabase::lazy(url).value();
  ASSERT_TRUE(run(again.execute("SELECT 1")));
  EXPECT_EQ(history(database_of(url)).size(), 17u);
}

TEST(PostgresDatabase, StatementsBindTypedParameters) {
  auto db = PostgresDatabase::lazy(PostgresCluster::shared().create_database()).value();
  ASSERT_TRUE(run(db.execute("CREATE TABLE t (id int8, name text, raw bytea, ok bool, f float8, tags text[])")));
  // The explicit length keeps the bytes after the NUL: a, NUL, b, quote and backslash make 5.
  std::string raw("a\0b'\\", 5);
  // Each parameter is used in both rows, which get the ids -7 and -6, so the affected count is 2.
  auto inserted = run(db.execute(
      "INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6), ($1 + 1, $2, $3, $4, $5, $6)",
      {Param::int64(-7), Param::text("x'); DROP TABLE t; --"), Param::bytea(raw), Param::boolean(true),
       Param::float64(0.1), Param::text_array({"a,b", "c\"d", ""})}));
  ASSERT_TRUE(inserted) << inserted.error().to_string();
  EXPECT_EQ(*inserted, 2u);

  // PostgreSQL arrays count from 1, so tags[2] is the element with the quote; the empty third
  // element still counts towards the length of 3.
  auto row = run(db.query_opt("SELECT id, name, raw, ok, f, tags[2], array_length(tags, 1) FROM t WHERE id = $1",
                              {Param::int64(-7)}));
  ASSERT_TRUE(row && *row) << (row ? "no row" : row.error().to_string());
  const Row& r = **row;
  EXPECT_EQ(r.int64(0).value(), -7);
  EXPECT_EQ(r.text(1).value(), "x'); DROP TABLE t; --");
  EXPECT_EQ(r.text(2).value(), raw);
  EXPECT_TRUE(r.boolean(3).value());
  EXPECT_DOUBLE_EQ(r.float64(4).value(), 0.1);
  EXPECT_EQ(r.text(5).value(), "c\"d");
  EXPECT_EQ(r.int64(6).value(), 3);

  // query_opt treats no row as success with an empty optional, while more than one row is an
  // error.
  auto none = run(db.query_opt("SELECT id FROM t WHERE id = $1", {Param::int64(99)}));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto two = run(db.query_opt("SELECT id FROM t"));
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().to_string(), "query returned an unexpected number of rows");
  // A NULL column is visible through is_null; reading it as plain text fails instead of giving an
  // empty string.
  auto null = run(db.query_opt("SELECT $1::text", {Param::null()}));
  ASSERT_TRUE(null && *null);
  EXPECT_TRUE((*null)->is_null(0));
  EXPECT_FALSE((*null)->text(0));

  auto updated = run(db.execute("UPDATE t SET ok = $1", {Param::boolean(false)}));
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, 2u);
  auto bad = run(db.execute("SELECT * FROM missing_table"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "relation \"missing_table\" does not exist");
}

// Every array element comes back as it was sent: texts that look like array
// syntax or like NULL, bytes with NUL, and absent elements as SQL NULL.
TEST(PostgresDatabase, ArrayParametersRoundTripEveryElement) {
  auto db = PostgresDatabase::lazy(PostgresCluster::shared().create_database()).value();
  const std::vector<std::optional<std::string>> texts = {"NULL", ",{}\"\\", std::nullopt, "", " a b "};
  // Explicit lengths again, since the literals contain NUL bytes. The empty string and the absent
  // element must stay distinct on the way back.
  const std::vector<std::optional<std::string>> bytes = {std::string("r\0\\\"x", 5), std::nullopt, std::string(),
                                                         std::string("\xff\x00\x01", 3)};
  const std::vector<std::optional<std::int64_t>> numbers = {INT64_MIN, std::nullopt, 0, INT64_MAX};
  const std::vector<std::optional<double>> reals = {-0.5, std::nullopt, 1e300, 0.1};
  ASSERT_TRUE(run(db.execute("CREATE TABLE arrays (i int, t text, b bytea, n int8, f float8)")));
  // Ordinality starts at 1, so the offsets give texts the keys 1 to 5, bytes 101 to 104, numbers
  // 201 to 204 and reals 301 to 304. One sorted query can then recover every array in its original
  // order.
  auto stored = run(db.execute(
      "INSERT INTO arrays SELECT ordinality, t, NULL::bytea, NULL::int8, NULL::float8 FROM unnest($1::text[]) WITH ORDINALITY AS u(t) "
      "UNION ALL SELECT 100 + ordinality, NULL, b, NULL, NULL FROM unnest($2::bytea[]) WITH ORDINALITY AS u(b) "
      "UNION ALL SELECT 200 + ordinality, NULL, NULL, n, NULL FROM unnest($3::bigint[]) WITH ORDINALITY AS u(n) "
      "UNION ALL SELECT 300 + ordinality, NULL, NULL, NULL, f "
      "FROM unnest($4::double precision[]) WITH ORDINALITY AS u(f)",
      {Param::optional_text_array(texts), Param::bytea_array(bytes), Param::int64_array(numbers),
       Param::float64_array(reals)}));
  ASSERT_TRUE(stored) << stored.error().to_string();
  EXPECT_EQ(*stored, texts.size() + bytes.size() + numbers.size() + reals.size());

  // Takes a client from the handle because query_opt refuses results of several rows.
  auto client = run(db.client()).value();
  auto rows = run(client->query("SELECT i, t, b, n, f FROM arrays ORDER BY i", {})).value();
  std::vector<std::optional<std::string>> got_texts, got_bytes;
  std::vector<std::optional<std::int64_t>> got_numbers;
  std::vector<std::optional<double>> got_reals;
  for (const Row& row : rows) {
    const std::int64_t i = row.int64(0).value();
    // The key range tells which array a row came from. An array of 100 or more elements would run
    // into the next range.
    if (i < 100) got_texts.push_back(row.optional_text(1).value());
    else if (i < 200) got_bytes.push_back(row.optional_text(2).value());
    else if (i < 300) got_numbers.push_back(row.is_null(3) ? std::nullopt : std::optional(row.int64(3).value()));
    else got_reals.push_back(row.is_null(4) ? std::nullopt : std::optional(row.float64(4).value()));
  }
  EXPECT_EQ(got_texts, texts);
  EXPECT_EQ(got_bytes, bytes);
  EXPECT_EQ(got_numbers, numbers);
  EXPECT_EQ(got_reals, reals);
}

TEST(PostgresDatabase, DivergentOrMissingMigrationFailsEveryCall) {
  auto url = PostgresCluster::shared().create_database();
  ASSERT_TRUE(run(PostgresDatabase::lazy(url).value().execute("SELECT 1")));

  DatabaseOptions changed;
  // Index 2 is version 3, which the database has already applied with different SQL.
  changed.migrations[2].sql = "CREATE TABLE ostrel_contracts (project_id TEXT);";
  auto divergent = PostgresDatabase::lazy(url, changed).value();
  // The second round shows that a failed check does not leave the handle usable.
  for (int call = 0; call < 2; ++call) {
    auto r = run(divergent.execute("SELECT 1"));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().to_string().starts_with(
        "run ostrel PostgreSQL migrations: applied migration V3__public_actor_contracts differs from embedded "
        "migration V3__public_actor_contracts"))
        << r.error().to_string();
  }
  EXPECT_FALSE(divergent.migrated());

  DatabaseOptions fewer;
  // Without version 17 in the list, the database is ahead of the program; that is refused as well,
  // and the history stays as it was.
  fewer.migrations.pop_back();
  auto r = run(PostgresDatabase::lazy(url, fewer).value().query_opt("SELECT 1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "run ostrel PostgreSQL migrations: applied migration V17__socket_gateways (version 17) is missing from "
            "the embedded migrations");
  EXPECT_EQ(history(database_of(url)).size(), 17u);
}

TEST(PostgresDatabase, FailingMigrationRollsBackAloneAndTheNextAttemptContinues) {
  auto url = PostgresCluster::shared().create_database();
  auto database = database_of(url);
  DatabaseOptions broken;
  // The table is created before the division fails, so its absence afterwards proves that the
  // migration was rolled back as a whole. The 17 before it stay recorded, because each is kept on
  // its own.
  broken.migrations.push_back({18, "broken", "CREATE TABLE t18 (x int); SELECT 1 / 0;"});
  auto db = PostgresDatabase::lazy(url, broken).value();
  auto r = run(db.execute("SELECT 1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "run ostrel PostgreSQL migrations: apply migration V18__broken: division by zero");
  EXPECT_EQ(history(database).size(), 17u);
  EXPECT_EQ(scalar(database, "SELECT to_regclass('t18') IS NULL"), "t");
  // A failed attempt must also give up the lock, or the next one would wait for it.
  EXPECT_EQ(scalar(database, test::kHeldLockSql), "0");

  DatabaseOptions fixed;
  // Version 18 was not recorded, so the same number and name may now carry different SQL without
  // counting as divergent.
  fixed.migrations.push_back({18, "broken", "CREATE TABLE t18 (x int);"});
  auto again = PostgresDatabase::lazy(url, fixed).value();
  ASSERT_TRUE(run(again.execute("INSERT INTO t18 VALUES (1)")));
  EXPECT_EQ(history(database).size(), 18u);
}

// Re-executed by the test below in child processes: migrates the database
// named by OSTREL_TEST_MIGRATE_URL.
TEST(PostgresDatabaseChild, Migrate) {
  // The variable is set for spawned children; a normal run of the whole binary skips this test.
  const char* url = std::getenv("OSTREL_TEST_MIGRATE_URL");
  if (!url) GTEST_SKIP() << "runs only as a child of ConcurrentProcessesMigrateOnce";
  auto db = PostgresDatabase::lazy(url).value();
  auto r = run(db.execute("SELECT 1"));
  ASSERT_TRUE(r) << r.error().to_string();
}

pid_t spawn_migrating_child(const std::string& url) {
  // On Linux this path leads back to the running test binary, so the child executes the same code
  // with a filter for one test.
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=PostgresDatabaseChild.Migrate";
  std::string env_url = "OSTREL_TEST_MIGRATE_URL=" + url;
  // The array holds pointers into the named strings above, so those have to live until the spawn
  // call has returned. Both arrays end with a null pointer.
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env_url.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()), 0);
  return pid;
}

int wait_exit(pid_t pid) {
  int status = 0;
  // A signal can interrupt the wait before the child ends, in which case it is repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by signal n becomes 128 + n, for example 137 for signal 9, so it cannot pass for a
  // successful exit.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PostgresDatabase, ConcurrentProcessesMigrateOnce) {
  auto url = PostgresCluster::shared().create_database();
  auto database = database_of(url);
  // Taken before the children start, so that neither can migrate before both are waiting.
  LockHolder lock(database);
  pid_t a = spawn_migrating_child(url);
  pid_t b = spawn_migrating_child(url);
  // Both wait on the advisory lock, having applied nothing.
  ASSERT_TRUE(eventually([&] { return scalar(database, test::kWaitingOnLockSql) == "2"; }, 60s));
  EXPECT_EQ(scalar(database, "SELECT to_regclass('ostrel_deployment') IS NULL"), "t");
  lock.release();
  EXPECT_EQ(wait_exit(a), 0);
  EXPECT_EQ(wait_exit(b), 0);
  auto rows = history(database);
  // One child applied all 17 and the other, getting the lock second, found nothing left to do;
  // both exit with 0.
  ASSERT_EQ(rows.size(), 17u);
  EXPECT_EQ(scalar(database, "SELECT count(DISTINCT applied_on) > 0 FROM ostrel_schema_history"), "t");
  EXPECT_EQ(scalar(database, test::kHeldLockSql), "0");
}

TEST(PostgresDatabase, CallersOfOneHandleShareOneAttempt) {
  auto url = PostgresCluster::shared().create_database();
  auto database = database_of(url);
  auto db = PostgresDatabase::lazy(url).value();
  LockHolder lock(database);
  // The main thread stays inside run() until the lock is free, so watching and releasing it must
  // happen on another thread.
  std::thread release([&] {
    // Both statements are inside the handle's initialisation: one runs the
    // attempt and waits for the lock, the other waits for that attempt.
    EXPECT_TRUE(eventually([&] {
      return db.initialisation_waiters() == 1 && scalar(database, test::kWaitingOnLockSql) == "1";
    }));
    // Only one connection of this handle waits for the lock.
    EXPECT_EQ(scalar(database, test::kWaitingOnLockSql), "1");
    lock.release();
  });
  EXPECT_TRUE(run(two_statements(db)));
  // The thread refers to locals of this test, so it must end before they do.
  release.join();
  EXPECT_EQ(history(database).size(), 17u);
}

TEST(PostgresDatabase, CancelledInitialisationLeavesLockFreeAndCellUnset) {
  auto url = PostgresCluster::shared().create_database();
  auto database = database_of(url);
  auto db = PostgresDatabase::lazy(url).value();
  {
    LockHolder lock(database);
    // The lock is held throughout, so the timer is certain to win and the attempt is abandoned
    // while it waits.
    auto r = run(pool_or_give_up(db, 300ms));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "gave up");
    EXPECT_FALSE(db.migrated());
  }
  // The abandoned connection's request is cancelled and its session ends.
  EXPECT_TRUE(eventually([&] {
    return scalar(database, "SELECT count(*) FROM pg_locks WHERE locktype = 'advisory'") == "0";
  }));
  // This query's own text contains the pattern it searches for, so its session is excluded.
  EXPECT_EQ(scalar(database, "SELECT count(*) FROM pg_stat_activity WHERE query LIKE '%pg_advisory_lock%' AND pid <> "
                             "pg_backend_pid()"),
            "0");
  // The abandoned attempt left no result behind: the same handle starts afresh and succeeds.
  ASSERT_TRUE(run(db.execute("SELECT 1")));
  EXPECT_TRUE(db.migrated());
}

TEST(PostgresDatabase, UnreachableDatabaseFailsThenMigratesOnceItIsUp) {
  auto& pg = PostgresCluster::shared();
  auto url = pg.create_database();
  // The database has to be created first, since that needs a running server.
  ASSERT_TRUE(pg.stop());
  auto db = PostgresDatabase::lazy(url);
  ASSERT_TRUE(db);
  auto down = run(db->execute("SELECT 1"));
  // Restarted before the outcome is checked, because a failed assertion leaves the test at once
  // and would leave the shared cluster down.
  ASSERT_TRUE(pg.start());
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().to_string().starts_with("connect to PostgreSQL: ")) << down.error().to_string();
  ASSERT_EQ(url, pg.url(database_of(url))) << "the cluster came back on another port";
  // Uses the handle that failed before, so a failed connection must not be remembered.
  auto up = run(db->execute("SELECT 1"));
  ASSERT_TRUE(up) << up.error().to_string();
  EXPECT_EQ(history(database_of(url)).size(), 17u);
}

TEST(PostgresDatabase, TlsModesAgainstAServerWithoutTls) {
  auto& pg = PostgresCluster::shared();
  auto database = database_of(pg.create_database());
  // "prefer" (also the default) asks, is declined, and goes plain.
  for (const char* options : {"", "sslmode=prefer"}) {
    SCOPED_TRACE(options);
    auto db = PostgresDatabase::lazy(pg.url(database, options)).value();
    auto r = run(db.execute("SELECT 1"));
    EXPECT_TRUE(r) << r.error().to_string();
  }
  // Here the server's refusal of TLS is final: there is no fallback to a plain connection, and the
  // error has to mention SSL.
  auto required = PostgresDatabase::lazy(pg.url(database, "sslmode=require")).value();
  auto r = run(required.execute("SELECT 1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with("connect to PostgreSQL: ")) << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("SSL"), std::string::npos) << r.error().to_string();
}

TEST(PostgresDatabase, HostNamesAreResolvedAndUnixSocketsWork) {
  auto& pg = PostgresCluster::shared();
  auto database = database_of(pg.create_database());
  // The first form needs a name lookup and goes over TCP, the second is a key=value string for the
  // Unix socket. Asking for current_database() proves that each reached the intended database.
  for (std::string url : {"postgresql://postgres@localhost:" + std::to_string(pg.port()) + "/" + database +
                              "?sslmode=disable",
                          pg.socket_conninfo(database)}) {
    SCOPED_TRACE(url);
    auto db = PostgresDatabase::lazy(url).value();
    auto r = run(db.query_opt("SELECT current_database()"));
    ASSERT_TRUE(r && *r) << (r ? "no row" : r.error().to_string());
    EXPECT_EQ((*r)->text(0).value(), database);
  }
}

}  // namespace
}  // namespace ostrel::postgres
