/*
 * Checks the SQLite trace persistence from two sides: through its awaitable operations, which a
 * runner drives to their end, and through direct reads of the same connection. The shared contract
 * suite is run against it too, and the tests here add pruning at capacity, the range of start
 * times, opening on first use, reopening after trouble and the text of the history statement.
 * Apart from one test with a file path, the databases are in memory, so a persistence starts empty
 * and a new connection means a new database.
 */
#include "request_traces/persistence/sqlite/persistence.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "request_traces/persistence/sqlite/database.hpp"
#include "request_traces/persistence/sqlite/internal/queries.hpp"
#include "support/run_task.hpp"
#include "support/trace_persistence_contract.hpp"
#include "sys/uuid.hpp"

namespace ostrel::request_traces::persistence::sqlite {
namespace {
namespace persistence_test {

namespace fs = std::filesystem;
using cursor::ReplayRequest;
using cursor::TracePage;
using testing::TracePersistenceContract;
using testing::trace_event;

INSTANTIATE_TEST_SUITE_P(Sqlite, TracePersistenceContract,
                         ::testing::Values(testing::TracePersistenceHarness{
                             "Sqlite", [] { return std::make_shared<SqliteTracePersistence>(kInMemoryPath); }}),
                         testing::harness_name);

// Runs `work` on the persistence's connection, as its operations do.
template <class Work>
auto on_connection(SqliteTracePersistence& persistence, Work work) {
  // The result comes back directly, not as an awaitable, so callers need no runner. An exception
  // thrown by `work` reaches the caller.
  return internal::with_connection(*persistence.slot(), work);
}

std::vector<std::int64_t> positions(SqliteTracePersistence& persistence) {
  // The return type is spelled out because TRY can return an error where the last line returns a
  // vector.
  auto read = [](sys::SqliteConnection& db) -> Result<std::vector<std::int64_t>> {
    sys::SqliteStatement rows = TRY(db.prepare("SELECT position FROM traces ORDER BY position"));
    std::vector<std::int64_t> out;
    while (TRY(rows.step())) out.push_back(rows.column_int64(0));
    return out;
  };
  // A failed query makes value() throw, which fails the test instead of passing for an empty
  // table.
  return on_connection(persistence, read).value();
}

cursor::TraceMeta meta(SqliteTracePersistence& persistence, const std::string& project) {
  auto read = [&](sys::SqliteConnection& db) { return internal::read_meta(db, project); };
  return on_connection(persistence, read).value();
}

// Ids depend only on the project and the number, so a repeated call builds duplicates on purpose:
// events_of("p", 10001, 1) is the last event of events_of("p", 1, 10001) again.
std::vector<TraceEvent> events_of(const std::string& project, int first, int n) {
  std::vector<TraceEvent> out;
  for (int i = first; i < first + n; ++i)
    out.push_back(trace_event({.project = project, .event_id = project + std::to_string(i)}));
  return out;
}

class SqliteTracePersistenceTest : public ::testing::Test {
 protected:
  testing::TaskRunner runner;
};

// The capacity is one limit for the whole table, not one for each project. Appending 10001 events
// leaves positions 2 to 10001, and from then on each new event, whatever its project, pushes out
// the oldest one.
TEST_F(SqliteTracePersistenceTest, KeepsTheNewestEventsOverAllProjects) {
  SqliteTracePersistence persistence(kInMemoryPath);
  ASSERT_TRUE(runner.run(persistence.append(events_of("p", 1, 10001))));
  std::vector<std::int64_t> kept = positions(persistence);
  ASSERT_EQ(kept.size(), kTraceCapacity);
  EXPECT_EQ(kept.front(), 2);
  EXPECT_EQ(kept.back(), 10001);
  cursor::TraceMeta p = meta(persistence, "p");
  EXPECT_EQ(p.head, 10001u);
  EXPECT_EQ(p.pruned, 1u);
  EXPECT_EQ(p.evicted, 1u);

  // The pruned event is new again; a second project shares the sequence.
  ASSERT_TRUE(runner.run(persistence.append(events_of("p", 1, 1))));
  ASSERT_TRUE(runner.run(persistence.append(events_of("q", 1, 1))));
  ASSERT_TRUE(runner.run(persistence.append(events_of("p", 10001, 1)))) << "a kept event is skipped";
  kept = positions(persistence);
  EXPECT_EQ(std::vector<std::int64_t>(kept.end() - 2, kept.end()), (std::vector<std::int64_t>{10002, 10003}));
  // Two of the three appends were new, so positions 2 and 3 went. The skipped duplicate took no
  // position and pushed nothing out.
  EXPECT_EQ(kept.front(), 4);
  EXPECT_EQ(meta(persistence, "q").head, 10003u);
  EXPECT_EQ(meta(persistence, "p").head, 10002u);
  // One of these evictions was caused by q's event: p's counters follow the loss of p's events,
  // not p's own appends.
  EXPECT_EQ(meta(persistence, "p").evicted, 3u);
  EXPECT_EQ(meta(persistence, "p").pruned, 3u);
}

// With a capacity of 2, the two messages push out the connect event, and the session has to be
// built from the messages alone. They carry metadata as well, so its absence below shows that a
// message's metadata does not stand in for that of the connect event.
TEST_F(SqliteTracePersistenceTest, SessionWhoseConnectEventWasPrunedHasNoOpening) {
  SqliteTracePersistence persistence(kInMemoryPath, 2);
  auto socket = [](std::string id, std::string operation, std::uint64_t at, std::string host) {
    return trace_event({.event_id = std::move(id), .started_at_ms = at, .kind = RequestKind::websocket,
                        .operation = std::move(operation), .connection_id = "c1", .host_id = std::move(host),
                        .metadata = nlohmann::json{{"user", "u"}}});
  };
  ASSERT_TRUE(runner.run(persistence.append({socket("connect", "onConnect", 100, "h1")})));
  // The later start time goes in first, so order of storage and order of time disagree. The host
  // must come from m2, at 200, although m1 was stored before it.
  ASSERT_TRUE(runner.run(persistence.append({socket("m1", "onMessage", 300, "h3"), socket("m2", "onMessage", 200, "h2")})));
  auto sessions = runner.run(persistence.websockets("p", {}));
  ASSERT_TRUE(sessions) << sessions.error().to_string();
  ASSERT_EQ(sessions->size(), 1u);
  const metrics::SocketSession& s = sessions->front();
  EXPECT_FALSE(s.opened_at_ms);
  EXPECT_FALSE(s.metadata);
  EXPECT_EQ(s.host_id, "h2") << "from the earliest retained event";
  EXPECT_EQ(s.last_seen_ms, 300);
  EXPECT_EQ(s.messages, 2);
}

TEST_F(SqliteTracePersistenceTest, RefusesStartTimesBeyondSignedRange) {
  SqliteTracePersistence persistence(kInMemoryPath);
  std::vector<TraceEvent> batch = events_of("p", 1, 2);
  // This is 2^63, one more than the signed 64-bit integers of SQLite can hold. The first event of
  // the batch is valid, so an empty table afterwards proves that it was undone too.
  batch[1].trace.started_at_ms = 9223372036854775808u;
  Status refused = runner.run(persistence.append(batch));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "out of range integral type conversion attempted");
  EXPECT_TRUE(positions(persistence).empty()) << "the whole batch is rolled back";
  batch[1].trace.started_at_ms = 9223372036854775807u;
  EXPECT_TRUE(runner.run(persistence.append(batch)));
}

TEST_F(SqliteTracePersistenceTest, DefaultStoreIsPreparedOnFirstUse) {
  TraceStore store = default_trace_store();
  // No initialize() comes before this append; the operation itself has to open the database and
  // create its tables.
  ASSERT_TRUE(runner.run(store.append("p", events_of("p", 1, 2), 3)));
  EXPECT_EQ(runner.run(store.persistence()->status("p")).value(), (TraceStatus{3, false}));
  auto page = runner.run(store.persistence()->replay("p", ReplayRequest{}));
  ASSERT_TRUE(page) << page.error().to_string();
  EXPECT_EQ(page->records.size(), 2u);
  EXPECT_EQ(page->epoch.size(), 36u) << "a random UUID";

  // Each in-memory store is a database of its own.
  TraceStore other = default_trace_store();
  // The cursor belongs to the first store's epoch. The other store cannot continue from it, so it
  // reports a reset and, having no events, an empty page.
  auto elsewhere = runner.run(other.persistence()->replay("p", ReplayRequest{page->resume_cursor, 500}));
  ASSERT_TRUE(elsewhere) << elsewhere.error().to_string();
  EXPECT_TRUE(elsewhere->reset);
  EXPECT_TRUE(elsewhere->records.empty());
}

// After an operation ends abnormally or leaves its transaction open, the
// connection is not trusted again: the next operation opens a new one, which
// for ":memory:" is a new database that readers see as a reset.
TEST_F(SqliteTracePersistenceTest, UncertainConnectionIsReopened) {
  SqliteTracePersistence persistence(kInMemoryPath);
  ASSERT_TRUE(runner.run(persistence.append(events_of("p", 1, 1))));
  TracePage before = runner.run(persistence.replay("p", ReplayRequest{})).value();

  // Combines both kinds of trouble: the exception leaves while the transaction is still open.
  auto throws = [](sys::SqliteConnection& db) -> Status {
    TRY(db.exec("BEGIN"));
    throw std::runtime_error("lost the thread");
  };
  EXPECT_THROW((void)on_connection(persistence, throws), std::runtime_error);
  // The old cursor is presented again, so the reset shows that the event and epoch from before the
  // exception are gone.
  TracePage after = runner.run(persistence.replay("p", ReplayRequest{before.resume_cursor, 500})).value();
  EXPECT_TRUE(after.reset);
  EXPECT_NE(after.epoch, before.epoch);

  // This work reports success, so only the open transaction can tell that the connection must be
  // replaced.
  auto leaves_open = [](sys::SqliteConnection& db) { return db.exec("BEGIN"); };
  ASSERT_TRUE(on_connection(persistence, leaves_open));
  EXPECT_NE(runner.run(persistence.replay("p", ReplayRequest{})).value().epoch, after.epoch);

}

TEST_F(SqliteTracePersistenceTest, FailedOpenIsRetriedByTheNextOperation) {
  // The directory does not exist yet, and SQLite creates a missing file but not its directory, so
  // opening fails. The random name keeps runs apart.
  const fs::path dir = fs::temp_directory_path() / ("ostrel-traces-" + sys::random_uuid_text());
  SqliteTracePersistence persistence((dir / "request-traces.sqlite3").string());
  Status refused = runner.run(persistence.initialize());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "open request trace database: unable to open database file");
  EXPECT_FALSE(runner.run(persistence.status("p")));

  fs::create_directories(dir);
  // The same object recovers without another initialize(), so a failed open must not be remembered
  // as final.
  EXPECT_TRUE(runner.run(persistence.record_status("p", 2, false)));
  EXPECT_EQ(runner.run(persistence.status("p")).value(), (TraceStatus{2, false}));
  fs::remove_all(dir);
}

// The statement joins only fixed conditions and binds every value, the
// limit last.
TEST(SqliteHistoryStatement, JoinsFixedConditionsAndBindsEveryValue) {
  cursor::HistoryPlan plan;
  plan.watermark = 9;
  history::HistoryQuery none;
  // The quote and comment marks would change the statement if joined into its text; they must come
  // back unchanged as the first parameter.
  internal::HistoryStatement bare = internal::history_statement("p'; --", plan, none);
  EXPECT_EQ(bare.sql,
            "SELECT position, event FROM traces WHERE project_id = ? AND position <= ? "
            "ORDER BY started_at_ms DESC, position DESC LIMIT ?");
  EXPECT_EQ(bare.parameters, (std::vector<std::variant<std::int64_t, std::string>>{std::string("p'; --"),
                                                                                   std::int64_t{9}, std::int64_t{101}}));

  plan.cursor = cursor::HistoryCursor{"p", "g", 9, 0, 77, 8, "f"};
  history::HistoryQuery all{"r'", "c", "A", "a", RequestOutcome::failed, 1, 2, 5, "tok"};
  internal::HistoryStatement full = internal::history_statement("p", plan, all);
  // Project and watermark give two conditions, the seven filters one each, and the cursor the
  // tenth. The cursor binds two values and the limit one more, hence 9 + 2 + 1 = 12 parameters.
  EXPECT_EQ(full.conditions.size(), 10u);
  EXPECT_EQ(full.parameters.size(), 12u);
  EXPECT_EQ(full.sql.find("r'"), std::string::npos);
  // One more than the query's limit of 5; the extra row can show that another page follows.
  EXPECT_EQ(full.parameters.back(), (std::variant<std::int64_t, std::string>{std::int64_t{6}}));
  // The pair is compared in the order of the sort keys, so rows with equal start times are split
  // by position: after (50, 4) comes (50, 3), neither repeated nor lost.
  EXPECT_EQ(full.conditions.back(), "(started_at_ms, position) < (?, ?)");
}

}  // namespace persistence_test
}  // namespace
}  // namespace ostrel::request_traces::persistence::sqlite
