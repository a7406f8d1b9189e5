/*
 * Checks how an SQLite trace database is brought to schema version 5 from an empty file, from
 * versions 1 to 4 and from an older JSON history file. The usual path is to open a connection, run
 * fixture SQL on it, call initialize and compare the result as text: helpers turn the schema, a
 * query's rows or the error into strings. Fixtures have to be in place before initialize, because
 * user_version decides what it does. Failed upgrades must leave version and schema as they were,
 * which is checked on the same connection.
 */
#include "request_traces/persistence/sqlite/database.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sys/uuid.hpp"

namespace ostrel::request_traces::persistence::sqlite {
namespace {
namespace database_test {

namespace fs = std::filesystem;

// Every schema object, described by what it is rather than by the text it
// was created with: columns of tables, key columns of indexes, trigger text.
std::string schema(sys::SqliteConnection& db) {
  std::string out;
  // The fixed order makes the result comparable with a constant. Views are included, so one that
  // an upgrade left behind would show up as an extra line.
  auto objects = db.prepare("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name").value();
  while (objects.step().value()) {
    const std::string type = objects.column_text(0), name = objects.column_text(1);
    out += type + " " + name;
    if (type == "table") {
      // A column without a type leaves a space behind its name, as in "x ". SQLite does not report
      // a TEXT PRIMARY KEY as NOT NULL, which is why project_id of trace_projects reads "TEXT key"
      // below.
      auto columns = db.prepare(("PRAGMA table_info(" + name + ")").c_str()).value();
      out += "(";
      for (bool first = true; columns.step().value(); first = false) {
        out += (first ? "" : ", ") + columns.column_text(1) + " " + columns.column_text(2);
        if (columns.column_int64(3) != 0) out += " not null";
        if (!columns.is_null(4)) out += " default " + columns.column_text(4);
        if (columns.column_int64(5) != 0) out += " key";
      }
      out += ")";
    } else if (type == "index") {
      // index_xinfo is used because index_info does not report the sort direction. It also lists
      // the rowid that SQLite appends to an index, hence the filter on key columns.
      auto keys = db.prepare(("PRAGMA index_xinfo(" + name + ")").c_str()).value();
      out += " on " + objects.column_text(2) + "(";
      for (bool first = true; keys.step().value();) {
        if (keys.column_int64(5) == 0) continue;  // not a key column
        out += (first ? "" : ", ") + keys.column_text(2) + (keys.column_int64(3) != 0 ? " desc" : "");
        first = false;
      }
      out += ")";
    } else {
      out += ": " + objects.column_text(3);
    }
    out += "\n";
  }
  return out;
}

// What schema() returns for a current database. The two autoindexes belong to the PRIMARY KEY of
// trace_projects and the UNIQUE event_id; sqlite_sequence exists because of AUTOINCREMENT. Trigger
// text is compared as stored, so even a change of spacing in the CREATE statement has to be
// repeated here.
const std::string kVersion5Schema =
    "index sqlite_autoindex_trace_projects_1 on trace_projects(project_id)\n"
    "index sqlite_autoindex_traces_1 on traces(event_id)\n"
    "index traces_actor on traces(actor_name, actor_id, started_at_ms desc, position desc)\n"
    "index traces_outcome on traces(outcome, started_at_ms desc, position desc)\n"
    "index traces_project_position on traces(project_id, position)\n"
    "index traces_project_time on traces(project_id, started_at_ms desc, position desc)\n"
    "index traces_time on traces(started_at_ms desc, position desc)\n"
    "table sqlite_sequence(name , seq )\n"
    "table trace_meta(generation TEXT not null, pruned INTEGER not null, total INTEGER not null)\n"
    "table trace_projects(project_id TEXT key, total INTEGER not null, head INTEGER not null, pruned INTEGER not "
    "null)\n"
    "table traces(position INTEGER key, event_id TEXT not null, event TEXT not null, started_at_ms INTEGER not null "
    "default 0, actor_name TEXT not null default '', actor_id TEXT not null default '', outcome TEXT not null "
    "default '', project_id TEXT not null default '')\n"
    "trigger traces_project_delete: CREATE TRIGGER traces_project_delete AFTER DELETE ON traces BEGIN UPDATE "
    "trace_projects SET pruned = MAX(pruned, OLD.position) WHERE project_id = OLD.project_id; END\n"
    "trigger traces_project_insert: CREATE TRIGGER traces_project_insert AFTER INSERT ON traces WHEN "
    "NEW.project_id <> '' BEGIN INSERT INTO trace_projects VALUES (NEW.project_id, 1, NEW.position, 0) ON "
    "CONFLICT(project_id) DO UPDATE SET total = total + 1, head = NEW.position; END\n";

// Rows of a table (or query) as "a|b|c" lines.
std::string rows(sys::SqliteConnection& db, const std::string& query) {
  std::string out;
  auto stmt = db.prepare(query.c_str()).value();
  // The column count comes from the statement, so the helper serves a whole table as well as a
  // chosen list of columns. Each row ends in a newline, and a query without rows gives an empty
  // string.
  const int n = sqlite3_column_count(stmt.handle());
  while (stmt.step().value()) {
    for (int i = 0; i < n; ++i) out += (i ? "|" : "") + stmt.column_text(i);
    out += "\n";
  }
  return out;
}

std::int64_t version(sys::SqliteConnection& db) { return db.query_int64("PRAGMA user_version").value(); }

// The statements a connection runs while `body` runs.
template <class Body>
std::vector<std::string> statements_of(sys::SqliteConnection& db, Body body) {
  std::vector<std::string> seen;
  // The callback has no captures, so it converts to the C function pointer SQLite expects; the
  // vector reaches it as the context pointer. The statement text is copied into a string at once.
  sqlite3_trace_v2(
      db.handle(), SQLITE_TRACE_STMT,
      [](unsigned, void* out, void*, void* sql) {
        static_cast<std::vector<std::string>*>(out)->push_back(static_cast<const char*>(sql));
        return 0;
      },
      &seen);
  body();
  // The hook holds the address of a local variable and has to be removed before the function
  // returns.
  sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
  return seen;
}

std::string event(const std::string& id, const std::string& project, int started) {
  // An empty project leaves the member out altogether, so the upgrade meets an event lacking
  // projectId. Nothing is escaped: arguments must be free of quotes.
  std::string project_member = project.empty() ? "" : R"("projectId":")" + project + R"(",)";
  return R"({"eventId":")" + id + R"(",)" + project_member + R"("startedAtMs":)" + std::to_string(started) +
         R"(,"actorName":"A","actorId":")" + id + R"(","outcome":"completed"})";
}

// Four stored events as a version-1 database holds them: "p1" twice, "p2"
// once, and one without a project.
std::string version1_rows() {
  std::string sql;
  const std::pair<std::string, int> rows[] = {{"p1", 10}, {"p2", 20}, {"p1", 30}, {"", 40}};
  int n = 0;
  for (const auto& [project, started] : rows) {
    const std::string id = "e" + std::to_string(++n);
    // AUTOINCREMENT numbers the rows 1 to 4, so e1 has position 1 and p1's events sit at 1 and 3.
    sql += "INSERT INTO traces (event_id, event) VALUES ('" + id + "', '" + event(id, project, started) + "');";
  }
  return sql;
}

// A version-2 database: the event columns filled, the first indexes, and the
// meta row with a known generation.
std::string version2() {
  // The stored counters 2 and 9 cannot be derived from the four rows, so a recount during the
  // upgrade would be noticed.
  std::string sql =
      "CREATE TABLE traces (position INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE, "
      "event TEXT NOT NULL, started_at_ms INTEGER NOT NULL DEFAULT 0, actor_name TEXT NOT NULL DEFAULT '', "
      "actor_id TEXT NOT NULL DEFAULT '', outcome TEXT NOT NULL DEFAULT '');" +
      version1_rows() +
      "UPDATE traces SET started_at_ms = json_extract(event, '$.startedAtMs'), actor_name = 'A', "
      "actor_id = event_id, outcome = 'completed';"
      "CREATE INDEX traces_time ON traces(started_at_ms DESC, position DESC);"
      "CREATE INDEX traces_actor ON traces(actor_name, actor_id, started_at_ms DESC, position DESC);"
      "CREATE INDEX traces_outcome ON traces(outcome, started_at_ms DESC, position DESC);"
      "CREATE TABLE trace_meta (generation TEXT NOT NULL, pruned INTEGER NOT NULL, total INTEGER NOT NULL);"
      "INSERT INTO trace_meta VALUES ('fixed-generation', 2, 9);";
  return sql;
}

// Gives each test its own directory, with a random name so that parallel runs do not meet. open
// only runs fixture SQL; the upgrade happens in error_of, which lets a test prepare an old
// database first.
class TraceDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-trace-db-" + sys::random_uuid_text());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(const std::string& name = "request-traces.sqlite3") const { return (dir_ / name).string(); }
  void write(const std::string& name, const std::string& text) const { std::ofstream(dir_ / name) << text; }
  sys::SqliteConnection open(const std::string& fixture_sql = "", const std::string& name = "request-traces.sqlite3") {
    sys::SqliteConnection db = open_connection(path(name)).value();
    EXPECT_TRUE(db.exec(fixture_sql.c_str())) << fixture_sql;
    return db;
  }
  std::string error_of(sys::SqliteConnection& db, const std::string& name = "request-traces.sqlite3") {
    Status done = initialize(db, path(name));
    return done ? "ok" : done.error().to_string();
  }

  fs::path dir_;
};

TEST_F(TraceDatabaseTest, EveryOlderVersionReachesTheSameSchema) {
  // Versions 3 and 4 have these views and the expected schema has none, so the upgrade must drop
  // them.
  const std::string views =
      "CREATE VIEW request_events AS SELECT position, event FROM traces;"
      "CREATE VIEW request_history AS SELECT position, event_id FROM traces;";
  const std::string v1_table =
      "CREATE TABLE traces (position INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE, "
      "event TEXT NOT NULL);";
  const std::string filled =
      "1|e1|p1|10|A|e1|completed\n2|e2|p2|20|A|e2|completed\n3|e3|p1|30|A|e3|completed\n4|e4||40|A|e4|completed\n";
  struct Case {
    int from;
    std::string fixture;
    std::string rows;      // position|event_id|project_id|started_at_ms|actor_name|actor_id|outcome
    // p1 owns positions 1 and 3: total 2, head 3, pruned 0. e4 has no project and so no row here.
    std::string projects;  // project_id|total|head|pruned
    // Version 1 has no trace_meta, so total is counted from its 4 rows; from version 2 on the
    // existing 2 and 9 are kept.
    std::string meta_pruned_total;
  } cases[] = {
      {0, "", "", "", "0|0\n"},
      {1, v1_table + version1_rows() + "PRAGMA user_version = 1;", filled, "p1|2|3|0\np2|1|2|0\n", "0|4\n"},
      {2, version2() + "PRAGMA user_version = 2;", filled, "p1|2|3|0\np2|1|2|0\n", "2|9\n"},
      {3, version2() + views + "PRAGMA user_version = 3;", filled, "p1|2|3|0\np2|1|2|0\n", "2|9\n"},
      {4, version2() + views + "PRAGMA user_version = 4;", filled, "p1|2|3|0\np2|1|2|0\n", "2|9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("from version " + std::to_string(c.from));
    const std::string name = "v" + std::to_string(c.from) + ".sqlite3";
    sys::SqliteConnection db = open(c.fixture, name);
    ASSERT_EQ(version(db), c.from);
    ASSERT_EQ(error_of(db, name), "ok");
    EXPECT_EQ(version(db), 5);
    EXPECT_EQ(schema(db), kVersion5Schema);
    EXPECT_EQ(rows(db, "SELECT position, event_id, project_id, started_at_ms, actor_name, actor_id, outcome "
                       "FROM traces ORDER BY position"),
              c.rows);
    EXPECT_EQ(rows(db, "SELECT * FROM trace_projects ORDER BY project_id"), c.projects);
    EXPECT_EQ(rows(db, "SELECT pruned, total FROM trace_meta"), c.meta_pruned_total);
    const std::string generation = rows(db, "SELECT generation FROM trace_meta");
    // A generation that exists must survive the upgrade. Otherwise a UUID is created: 36
    // characters plus the newline from rows() make 37.
    if (c.from >= 2) {
      EXPECT_EQ(generation, "fixed-generation\n");
    } else {
      EXPECT_EQ(generation.size(), 37u);
      EXPECT_TRUE(sys::parse_uuid(generation.substr(0, 36))) << generation;
    }
  }
}

TEST_F(TraceDatabaseTest, CountersFollowInsertsAndDeletes) {
  sys::SqliteConnection db = open();
  ASSERT_EQ(error_of(db), "ok");
  // a, b, c and d get positions 1 to 4. p has 1 and 3, which gives total 2 and head 3; d has an
  // empty project, so the insert trigger's WHEN clause skips it.
  ASSERT_TRUE(db.exec(
      "INSERT INTO traces (event_id, event, project_id) VALUES ('a', '{}', 'p'), ('b', '{}', 'q'), ('c', '{}', 'p');"
      "INSERT INTO traces (event_id, event, project_id) VALUES ('d', '{}', '');"));
  EXPECT_EQ(rows(db, "SELECT * FROM trace_projects ORDER BY project_id"), "p|2|3|0\nq|1|2|0\n");

  // Deleting raises the watermark and never lowers it; positions are not reused.
  ASSERT_TRUE(db.exec("DELETE FROM traces WHERE event_id IN ('c', 'd'); DELETE FROM traces WHERE event_id = 'a';"));
  // Deleting c raised p's pruned to 3, and a at position 1 left it there because of MAX. Only b at
  // 2 remains, yet e gets 5: AUTOINCREMENT remembers that d held 4. total counts inserts and does
  // not fall with deletes, so it becomes 2 + 1 = 3.
  ASSERT_TRUE(db.exec("INSERT INTO traces (event_id, event, project_id) VALUES ('e', '{}', 'p');"));
  EXPECT_EQ(rows(db, "SELECT * FROM trace_projects ORDER BY project_id"), "p|3|5|3\nq|1|2|0\n");
  EXPECT_EQ(rows(db, "SELECT position FROM traces WHERE event_id = 'e'"), "5\n");
}

TEST_F(TraceDatabaseTest, CurrentVersionIsLeftAloneAndNewerIsRefused) {
  sys::SqliteConnection db = open();
  ASSERT_EQ(error_of(db), "ok");
  const std::string before = rows(db, "SELECT * FROM trace_meta");
  // A single read of user_version is expected: no transaction and no write when there is nothing
  // to upgrade.
  std::vector<std::string> run = statements_of(db, [&] { EXPECT_EQ(error_of(db), "ok"); });
  EXPECT_EQ(run, std::vector<std::string>{"PRAGMA user_version"});
  EXPECT_EQ(rows(db, "SELECT * FROM trace_meta"), before);

  struct Case {
    std::string pragma, want;
  } refused[] = {
      {"PRAGMA user_version = 6", "unsupported request trace database version"},
      {"PRAGMA user_version = -1", "integer -1 out of range for the request trace database version"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.pragma);
    // The part after "= " names the file, giving newer6.sqlite3 and newer-1.sqlite3, so the cases
    // do not share a database.
    const std::string name = "newer" + c.pragma.substr(c.pragma.find('=') + 2) + ".sqlite3";
    sys::SqliteConnection newer = open("CREATE TABLE kept (x);" + c.pragma, name);
    run = statements_of(newer, [&] { EXPECT_EQ(error_of(newer, name), c.want); });
    EXPECT_EQ(run, std::vector<std::string>{"PRAGMA user_version"});
    EXPECT_EQ(schema(newer), "table kept(x )\n");
  }
}

TEST_F(TraceDatabaseTest, FailingStepRollsBackToTheOldVersion) {
  // A stored event without startedAtMs cannot fill its NOT NULL column.
  const std::string fixture =
      "CREATE TABLE traces (position INTEGER PRIMARY KEY AUTOINCREMENT, event_id TEXT NOT NULL UNIQUE, "
      "event TEXT NOT NULL);"
      "INSERT INTO traces (event_id, event) VALUES ('a', '{\"actorName\":\"A\",\"actorId\":\"1\",\"outcome\":\"x\"}');"
      "PRAGMA user_version = 1;";
  sys::SqliteConnection db = open(fixture);
  const std::string before = schema(db);
  EXPECT_EQ(error_of(db), "NOT NULL constraint failed: traces.started_at_ms");
  // SQLite keeps user_version in the database file and changes it within the transaction, so a
  // rollback restores it together with the tables.
  EXPECT_EQ(version(db), 1);
  EXPECT_EQ(schema(db), before);
  EXPECT_EQ(rows(db, "SELECT * FROM traces"), "1|a|{\"actorName\":\"A\",\"actorId\":\"1\",\"outcome\":\"x\"}\n");

  // The transaction is over: once the event is mended, the same connection upgrades.
  ASSERT_TRUE(db.exec("UPDATE traces SET event = json_set(event, '$.startedAtMs', 7)"));
  EXPECT_EQ(error_of(db), "ok");
  EXPECT_EQ(rows(db, "SELECT started_at_ms FROM traces"), "7\n");
}

TEST_F(TraceDatabaseTest, LegacyHistoryIsImportedOnce) {
  // Unknown members (extra, more, z) must not stop the import. The three records cover a usable
  // eventId, a missing one and a number in its place.
  write("request-traces.json",
        R"({"version":1,"extra":[1],"history":{"more":{},"records":[)"
        R"({"z":1,"eventId":"keep-me","projectId":"p","startedAtMs":5,"actorName":"A","actorId":"1",)"
        R"("outcome":"failed","durationMs":1.5},)"
        R"({"startedAtMs":6,"actorName":"A","actorId":"2","outcome":"completed"},)"
        R"({"eventId":7,"projectId":"p","startedAtMs":8,"actorName":"A","actorId":"3","outcome":"rejected"}]}})");
  sys::SqliteConnection db = open();
  ASSERT_EQ(error_of(db), "ok");
  EXPECT_EQ(schema(db), kVersion5Schema);

  auto stored = db.prepare("SELECT event_id, event, project_id FROM traces ORDER BY position").value();
  std::vector<std::string> ids, events, projects;
  while (stored.step().value()) {
    ids.push_back(stored.column_text(0));
    events.push_back(stored.column_text(1));
    projects.push_back(stored.column_text(2));
  }
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[0], "keep-me");
  // The text is rewritten with its keys in alphabetical order; the unknown z and the fraction in
  // durationMs survive.
  EXPECT_EQ(events[0],
            R"({"actorId":"1","actorName":"A","durationMs":1.5,"eventId":"keep-me","outcome":"failed",)"
            R"("projectId":"p","startedAtMs":5,"z":1})");
  // Without a string eventId a record gets a new random one, also in its text.
  for (int i : {1, 2}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(sys::parse_uuid(ids[i]) && ids[i].size() == 36) << ids[i];
    EXPECT_NE(events[i].find(R"("eventId":")" + ids[i] + "\""), std::string::npos) << events[i];
  }
  EXPECT_NE(ids[1], ids[2]);
  EXPECT_EQ(events[1], R"({"actorId":"2","actorName":"A","eventId":")" + ids[1] +
                           R"(","outcome":"completed","startedAtMs":6})");
  // The second record has no projectId, so it is stored with an empty one and counts towards
  // trace_meta's total of 3 but not towards p's 2.
  EXPECT_EQ(projects, (std::vector<std::string>{"p", "", "p"}));
  EXPECT_EQ(rows(db, "SELECT * FROM trace_projects"), "p|2|3|0\n");
  EXPECT_EQ(rows(db, "SELECT pruned, total FROM trace_meta"), "0|3\n");
  EXPECT_TRUE(fs::exists(dir_ / "request-traces.json")) << "the legacy file stays";
}

TEST_F(TraceDatabaseTest, LegacyHistoryForms) {
  const std::string record = R"({"eventId":"a","startedAtMs":1,"actorName":"A","actorId":"1","outcome":"failed"})";
  // The second text is the positional form: version 1, then a history whose first element is the
  // list of records. The third case shows that a database name without an extension gets .json
  // added. In the last, .json follows the full database name; that file is not read, since its
  // version 2 would be refused. The extension is thus replaced, not appended to.
  struct Case {
    std::string database, file, text;
    std::string imported;  // event IDs, one per line
  } cases[] = {
      {"request-traces.sqlite3", "request-traces.json", R"({"version":1,"history":{"records":[]}})", ""},
      {"request-traces.sqlite3", "request-traces.json", "[1,[[" + record + "]]]", "a\n"},
      {"request-traces", "request-traces.json", R"({"version":1,"history":{"records":[)" + record + "]}}", "a\n"},
      {"request-traces.sqlite3", "request-traces.sqlite3.json", R"({"version":2})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.database + " " + c.text);
    // The cases share file names, so the directory is emptied; a database left at version 5 would
    // not import again.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write(c.file, c.text);
    sys::SqliteConnection db = open("", c.database);
    ASSERT_EQ(error_of(db, c.database), "ok");
    EXPECT_EQ(version(db), 5);
    EXPECT_EQ(rows(db, "SELECT event_id FROM traces"), c.imported);
  }
}

TEST_F(TraceDatabaseTest, BadLegacyHistoryKeepsTheDatabaseAtVersionZero) {
  const std::string fields = R"("startedAtMs":1,"actorName":"A","actorId":"1","outcome":"failed")";
  auto history = [](const std::string& records) { return R"({"version":1,"history":{"records":[)" + records + "]}}"; };
  struct Case {
    // Only the beginning is compared, so a parser message may go on with more detail.
    std::string text, want;  // the error's beginning
  } cases[] = {
      {R"({"version":2,"history":{"records":[]}})", "unsupported legacy request history version"},
      {history(R"([1],{"eventId":"b",)" + fields + "}"), "invalid legacy trace record"},
      {history(R"("record")"), "invalid legacy trace record"},
      {history("3"), "invalid legacy trace record"},
      {history(R"({"eventId":"d",)" + fields + R"(},{"eventId":"d",)" + fields + "}"),
       "UNIQUE constraint failed: traces.event_id"},
      {history(R"({"eventId":"n","actorName":"A","actorId":"1","outcome":"failed"})"),
       "NOT NULL constraint failed: traces.started_at_ms"},
      {R"({"version":1})", "parse legacy request history: missing field `history`"},
      {R"({"version":1,"history":5})",
       "parse legacy request history: invalid type: integer `5`, expected struct LegacyHistory"},
      {R"({"version":"1","history":{"records":[]}})", "parse legacy request history: invalid type: string"},
      {R"([1])", "parse legacy request history: invalid length 1, expected struct LegacySnapshot with 2 elements"},
      {R"({"version":1,"version":1,"history":{"records":[]}})", "parse legacy request history: duplicate field `version`"},
      {R"({"version":1,"history":{"records":{}}})", "parse legacy request history: invalid type: map, expected a sequence"},
      {"{", "parse legacy request history: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write("request-traces.json", c.text);
    // The cases share one database file. That works because each failure must leave it at version
    // 0 and empty, ready for the next import.
    sys::SqliteConnection db = open();
    const std::string error = error_of(db);
    EXPECT_TRUE(error.starts_with(c.want)) << error;
    EXPECT_EQ(version(db), 0);
    // The duplicate "d" fails on its second insert, when the table and a first row are already
    // there; an empty schema shows that all of it was rolled back.
    EXPECT_EQ(schema(db), "");
    // Every later open fails the same way until the file is mended.
    EXPECT_EQ(error_of(db), error);
  }

  write("request-traces.json", history(R"({"eventId":"ok",)" + fields + "}"));
  sys::SqliteConnection db = open();
  EXPECT_EQ(error_of(db), "ok");
  EXPECT_EQ(rows(db, "SELECT event_id FROM traces"), "ok\n");
}

TEST_F(TraceDatabaseTest, LegacyFileThatCannotBeReadFailsTheOpen) {
  // A directory with the file's name exists but cannot be read as a file (error 21, EISDIR).
  // Treating that like a missing file would move the database to version 5 without its history.
  fs::create_directories(dir_ / "request-traces.json");
  sys::SqliteConnection db = open();
  EXPECT_EQ(error_of(db), "open legacy request history: Is a directory (os error 21)");
  EXPECT_EQ(version(db), 0);
  EXPECT_EQ(schema(db), "");
}

TEST_F(TraceDatabaseTest, InMemoryDatabaseLooksForNoLegacyFile) {
  // A relative ":memory:" file name would find this one in the working directory.
  write(":memory:.json", R"({"version":2})");
  // The working directory belongs to the whole process, so it has to be restored. The checks in
  // the loop are EXPECTs, which carry on after a failure, so control still reaches the line that
  // does it. Reading the JSON file would show as an error, since version 2 is refused.
  const fs::path previous = fs::current_path();
  fs::current_path(dir_);
  std::vector<std::string> generations;
  for (int i = 0; i < 2; ++i) {
    // The database disappears with its connection, so the second round starts from nothing and
    // must create a new generation.
    sys::SqliteConnection db = open_connection(kInMemoryPath).value();
    Status done = initialize(db, kInMemoryPath);
    EXPECT_TRUE(done) << done.error().to_string();
    EXPECT_EQ(version(db), 5);
    EXPECT_EQ(rows(db, "SELECT pruned, total FROM trace_meta"), "0|0\n");
    generations.push_back(rows(db, "SELECT generation FROM trace_meta"));
  }
  fs::current_path(previous);
  EXPECT_NE(generations[0], generations[1]) << "every in-memory database has its own generation";
  EXPECT_FALSE(fs::exists(dir_ / ":memory:")) << "nothing was written beside it";
}

}  // namespace database_test
}  // namespace
}  // namespace ostrel::request_traces::persistence::sqlite
