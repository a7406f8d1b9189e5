/*
 * Runs the SQLite wrapper against a real database file and checks values, change counts, error
 * texts and transaction outcomes. The fixture gives each test its own directory, an open
 * connection and one table, and its insert() and rows() helpers go through that same connection,
 * so they take part in whatever transaction the test has open on it. Where locks or committed data
 * matter, a test opens a second connection to the same path.
 */
#include "sys/sqlite.hpp"

#include <sqlite3.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "sys/uuid.hpp"

namespace ostrel::sys {
namespace {

namespace fs = std::filesystem;

constexpr int kCreate = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-sqlite-" + random_uuid_text());
    fs::create_directories(dir_);
    // The directory has to exist by now, because SQLite creates the database file but not its
    // parent directories.
    db_ = SqliteConnection::open(path().string(), kCreate).value();
    ASSERT_TRUE(db_.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v)"));
  }
  void TearDown() override {
    // The connection is closed before its directory is deleted, so no open handle outlives the
    // file.
    db_.close();
    fs::remove_all(dir_);
  }
  fs::path path() const { return dir_ / "test.sqlite"; }

  // TRY returns the first failure to the caller, so a duplicate key comes back as an error Status.
  // step() yields true for a row and false when done, and an insert without RETURNING has no row
  // to give.
  Status insert(std::string_view key, std::int64_t value) {
    SqliteStatement stmt = TRY(db_.prepare("INSERT INTO t(k, v) VALUES(?1, ?2)"));
    TRY(stmt.bind_text(1, key));
    TRY(stmt.bind_int64(2, value));
    if (TRY(stmt.step())) return fail("a row from an insert");
    return {};
  }
  std::int64_t rows() { return db_.query_int64("SELECT count(*) FROM t").value(); }

  fs::path dir_;
  SqliteConnection db_;
};

// The key is built with an explicit length of 30, which counts the NUL and the "end" after it.
// Without the length the string would stop at 26 characters and the NUL would go untested.
TEST_F(SqliteTest, BoundValuesRoundTripAsTheyAre) {
  // A value with quotes and a NUL reaches the table as bytes, never as SQL.
  const std::string key = std::string("it's \"x\"; DROP TABLE t; --\0end", 30);
  ASSERT_TRUE(insert(key, 7));
  // The columns cover text, integer, NULL and blob. text() gives a value just for the text one,
  // while column_text() turns NULL into an empty string.
  SqliteStatement read = db_.prepare("SELECT k, v, NULL, CAST(x'0102' AS BLOB) FROM t").value();
  ASSERT_TRUE(read.step().value());
  EXPECT_EQ(read.column_text(0), key);
  EXPECT_EQ(read.text(0), std::optional<std::string_view>(key));
  EXPECT_EQ(read.column_int64(1), 7);
  EXPECT_EQ(read.text(1), std::nullopt);  // an integer is not text
  EXPECT_TRUE(read.is_null(2));
  EXPECT_EQ(read.column_text(2), "");
  EXPECT_EQ(read.text(3), std::nullopt);
  EXPECT_FALSE(read.step().value());

  // length() counts bytes for a blob but stops at the first NUL for text, so 3 shows that the
  // value was bound as a blob.
  SqliteStatement blob = db_.prepare("SELECT length(?1)").value();
  ASSERT_TRUE(blob.bind_blob(1, std::string_view("a\0b", 3)));
  ASSERT_TRUE(blob.step().value());
  EXPECT_EQ(blob.column_int64(0), 3);
  // SQLite refuses new bindings on a stepped statement until it is reset.
  ASSERT_TRUE(blob.reset());
  ASSERT_TRUE(blob.bind_null(1));
  ASSERT_TRUE(blob.step().value());
  EXPECT_TRUE(blob.is_null(0));
}

TEST_F(SqliteTest, ChangesCountsTheRowsOfTheLatestWrite) {
  ASSERT_TRUE(insert("a", 1));
  ASSERT_TRUE(insert("b", 2));
  EXPECT_EQ(db_.changes(), 1);
  ASSERT_TRUE(db_.exec("UPDATE t SET v = v + 1"));
  EXPECT_EQ(db_.changes(), 2);
  // The conflicting insert succeeds but writes nothing, so the count falls from 2 to 0 instead of
  // keeping the UPDATE's value.
  ASSERT_TRUE(db_.exec("INSERT INTO t(k, v) VALUES('a', 9) ON CONFLICT(k) DO NOTHING"));
  EXPECT_EQ(db_.changes(), 0);
  ASSERT_TRUE(db_.exec("DELETE FROM t WHERE k = 'none'"));
  EXPECT_EQ(db_.changes(), 0);
}

TEST_F(SqliteTest, FailuresCarrySqlitesMessage) {
  const auto bad = db_.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "near \"SELEC\": syntax error");
  EXPECT_TRUE(bad.error().is(ErrorKind::io));

  ASSERT_TRUE(insert("a", 1));
  const Status duplicate = insert("a", 2);
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().to_string(), "UNIQUE constraint failed: t.k");

  EXPECT_EQ(db_.exec("INSERT INTO missing VALUES(1)").error().to_string(), "no such table: missing");
  EXPECT_EQ(db_.query_int64("SELECT v FROM t WHERE k = 'b'").error().to_string(),
            "no row from SELECT v FROM t WHERE k = 'b'");
  // SQLITE_OPEN_CREATE can make the file but not the absent directory "no", so the open fails.
  const auto unopened = SqliteConnection::open((dir_ / "no" / "such.sqlite").string(), kCreate);
  ASSERT_FALSE(unopened);
  EXPECT_EQ(unopened.error().to_string(), "unable to open database file");
}

TEST_F(SqliteTest, TransactionKeepsWhatItCommitsAndDropsTheRest) {
  {
    auto tx = SqliteTransaction::begin(db_, SqliteTransaction::Mode::immediate).value();
    ASSERT_TRUE(insert("dropped", 1));
  }  // destroyed uncommitted
  EXPECT_EQ(rows(), 0);
  // Nonzero autocommit means that no transaction is open, so the destructor has rolled back.
  EXPECT_NE(sqlite3_get_autocommit(db_.handle()), 0);

  {
    auto tx = SqliteTransaction::begin(db_).value();
    ASSERT_TRUE(insert("kept", 1));
    ASSERT_TRUE(tx.commit());
    EXPECT_EQ(tx.commit().error().to_string(), "SQLite transaction already finished");
  }
  {
    auto tx = SqliteTransaction::begin(db_).value();
    ASSERT_TRUE(insert("undone", 1));
    ASSERT_TRUE(tx.rollback());
  }
  EXPECT_EQ(rows(), 1);

  // Another connection sees only what was committed.
  SqliteConnection other = SqliteConnection::open(path().string(), SQLITE_OPEN_READONLY).value();
  EXPECT_EQ(other.query_int64("SELECT count(*) FROM t WHERE k = 'kept'").value(), 1);
}

TEST_F(SqliteTest, ABusyCommitEndsTheTransaction) {
  // Rollback-journal mode is needed here: in WAL mode a reader would not block the writer's
  // commit.
  ASSERT_TRUE(db_.exec("PRAGMA journal_mode=DELETE"));
  SqliteConnection reader = SqliteConnection::open(path().string(), SQLITE_OPEN_READWRITE).value();
  // With zero timeouts the blocked commit fails at once instead of waiting for the reader.
  ASSERT_TRUE(reader.set_busy_timeout(std::chrono::milliseconds(0)));
  ASSERT_TRUE(db_.set_busy_timeout(std::chrono::milliseconds(0)));
  ASSERT_TRUE(insert("a", 1));
  // The reader holds a shared lock, so the writer's commit cannot take the
  // exclusive one it needs.
  auto reading = SqliteTransaction::begin(reader).value();
  // A deferred BEGIN takes no lock by itself; it is this read that makes the reader hold its
  // shared lock.
  EXPECT_EQ(reader.query_int64("SELECT count(*) FROM t").value(), 1);
  auto writing = SqliteTransaction::begin(db_).value();
  ASSERT_TRUE(insert("b", 2));
  // The insert could proceed beside the reader, but the commit cannot. SQLite leaves a transaction
  // open after a busy COMMIT, so commit() has to roll back itself.
  const Status committed = writing.commit();
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().to_string(), "database is locked");
  EXPECT_NE(sqlite3_get_autocommit(db_.handle()), 0);  // rolled back, not left open
  ASSERT_TRUE(reading.commit());
  EXPECT_EQ(rows(), 1);
}

}  // namespace
}  // namespace ostrel::sys
