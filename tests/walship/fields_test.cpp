/*
 * Puts rows into a `__pelto_fields` table, reads them back as one JSON object and checks the exact
 * text of the failures. The first three tests capture a live database into a chain of files with
 * `chain_after`, then restore and parse that chain with `read`; the last test calls the inspection
 * functions on a plain database instead. The three chain tests end by counting `ostrel-fields-`
 * entries in the test's private TMPDIR, so a read that leaves scratch data behind fails them.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "walship/internal/inspection.hpp"
#include "walship/state_fixture.hpp"

namespace ostrel::walship::test {
namespace {

class FieldsTest : public StateTest {
 protected:
  // The chain of a capture after `sql` ran through a writer.
  std::pair<std::vector<TxfFile>, std::uint64_t> chain_after(const std::string& sql) {
    // The capture has to be open before the writer: `Writer` opens without the create flag, and
    // the tests insert into `__pelto_fields` without creating it.
    SqliteCapture capture = run(SqliteCapture::open(walship_)).value();
    Writer writer(capture.database());
    if (!sql.empty()) writer.exec(sql);
    // The sync comes after the SQL, so the TXID handed to `commit` covers it. With empty `sql` the
    // chain holds the database as the capture set it up.
    const std::uint64_t txid = run(walship_->sync(capture.database())).value();
    return {run(capture.commit({txid, {}})).value(), txid};
  }
  Result<nlohmann::json> read(const std::vector<TxfFile>& files, std::uint64_t txid) {
    return run(read_state(restorer_, files, txid));
  }
  std::shared_ptr<Walship> walship_ = make_walship();
  std::shared_ptr<DatabaseRestore> restorer_ = std::make_shared<EmbeddedRestore>();
};

TEST_F(FieldsTest, ReadsFieldsOfAStoredState) {
  const auto [files, txid] =
      chain_after("INSERT INTO __pelto_fields VALUES ('b', '[1,2]'); INSERT INTO __pelto_fields VALUES ('a', '{\"x\":1}')");
  const nlohmann::json fields = read(files, txid).value();
  // The rows went in as b, then a; nlohmann's objects keep their keys sorted, so the text does not
  // depend on row order.
  EXPECT_EQ(json::dump_value(fields), R"({"a":{"x":1},"b":[1,2]})");
  EXPECT_TRUE(fields["a"].is_object());
  EXPECT_TRUE(fields["b"].is_array());

  // An untouched table gives `{}`, not null and not an error.
  const auto [empty_files, empty_txid] = chain_after("");
  EXPECT_EQ(read(empty_files, empty_txid).value(), nlohmann::json::object());
  EXPECT_EQ(count_entries(tmp_, "ostrel-fields-"), 0u);
}

TEST_F(FieldsTest, BrokenChainsLeaveNothingBehind) {
  const auto [files, txid] = chain_after("INSERT INTO __pelto_fields VALUES ('a', '1')");
  EXPECT_FALSE(read({}, txid));
  std::vector<TxfFile> late = files;
  // Renumbered to [2,2], the first file leaves nothing to supply transaction 1.
  late[0].first = 2;
  late[0].last = 2;
  EXPECT_FALSE(read(late, 2));
  EXPECT_EQ(count_entries(tmp_, "ostrel-fields-"), 0u);
}

TEST_F(FieldsTest, RefusesAFieldsTableReplacedByCustomerCode) {
  // SQLite ignores case in table names, so the view in capitals still answers to the lower-case
  // name. The generated column case is a real table, so checking for a view is not enough to
  // refuse it.
  const std::string refused = "actor fields table is not an ordinary table";
  const struct {
    const char* name;
    std::string sql;
  } cases[] = {
      {"view", "DROP TABLE __pelto_fields; CREATE TABLE t(name TEXT, value TEXT);"
               "CREATE VIEW __pelto_fields AS SELECT name, value FROM t"},
      {"view in capitals", "DROP TABLE __pelto_fields; CREATE VIEW __PELTO_FIELDS AS SELECT 'a' AS name, '1' AS value"},
      {"generated column", "DROP TABLE __pelto_fields;"
                           "CREATE TABLE __pelto_fields (name TEXT, raw TEXT, value TEXT GENERATED ALWAYS AS (raw))"},
  };
  for (const auto& c : cases) {
    const auto [files, txid] = chain_after(c.sql);
    EXPECT_EQ(error_of(read(files, txid)), refused) << c.name;
  }
  // A missing table is SQLite's own error.
  const auto [files, txid] = chain_after("DROP TABLE __pelto_fields");
  EXPECT_EQ(error_of(read(files, txid)), "read actor fields: no such table: __pelto_fields");
  EXPECT_EQ(count_entries(tmp_, "ostrel-fields-"), 0u);
}

TEST_F(FieldsTest, ReadFieldsFailsWhole) {
  const fs::path db = tmp_ / "plain.sqlite";
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    // Row a is valid and row b is not; the whole read must fail rather than return a alone.
    sqlite3_exec(raw,
                 "CREATE TABLE __pelto_fields (name TEXT PRIMARY KEY, value TEXT NOT NULL);"
                 "INSERT INTO __pelto_fields VALUES ('a', '1'), ('b', 'not json')",
                 nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  sys::SqliteConnection conn = internal::open_inspection_connection(db).value();
  const auto bad = internal::read_fields(conn);
  ASSERT_FALSE(bad);
  // `not json` begins like `null`, so the parser stops at the second character.
  EXPECT_EQ(bad.error().to_string(), "read actor field b: expected ident at line 1 column 2");
  conn.close();
  {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    // A blob keeps its storage class in a TEXT column. Its single byte `2` would parse as JSON, so
    // the refusal below is about the type and not the content.
    sqlite3_exec(raw, "UPDATE __pelto_fields SET value = CAST('2' AS BLOB) WHERE name = 'b'", nullptr, nullptr, nullptr);
    sqlite3_close(raw);
  }
  conn = internal::open_inspection_connection(db).value();
  EXPECT_EQ(error_of(internal::read_fields(conn)), "actor field b is not text");
  // The inspection connection cannot write.
  EXPECT_NE(sqlite3_exec(conn.handle(), "DELETE FROM __pelto_fields", nullptr, nullptr, nullptr), SQLITE_OK);
  EXPECT_FALSE(internal::open_inspection_connection(tmp_ / "missing.sqlite"));
  // A plain read-write-create open would have left an empty database here.
  EXPECT_FALSE(fs::exists(tmp_ / "missing.sqlite"));
}

}  // namespace
}  // namespace ostrel::walship::test
