/*
 * Runs the shared persistence contract against PostgreSQL and adds tests for what depends on the
 * database itself: how positions are given out, rollback, concurrent writers, byte-exact values
 * and notifications. Each fixture test has its own database. It writes through the persistence or
 * a TraceStore on top of it, then reads the tables with plain SQL, so a wrong write cannot be
 * hidden by a matching wrong read. Where two replicas are needed, open() gives a second
 * persistence on the same database. The coroutines run to their end through one task runner.
 */
#include "request_traces/persistence/postgres/persistence.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "json/value.hpp"
#include "postgres/notifications/change_feed.hpp"
#include "request_traces/store.hpp"
#include "support/postgres_cluster.hpp"
#include "support/run_task.hpp"
#include "support/trace_persistence_contract.hpp"

namespace ostrel::request_traces::persistence::postgres {
namespace {
namespace persistence_test {

namespace asio = boost::asio;
namespace pg = ::ostrel::postgres;
using namespace boost::asio::experimental::awaitable_operators;
using cursor::ReplayRequest;
using cursor::TracePage;
using test::PostgresCluster;
using testing::trace_event;
using testing::TracePersistenceContract;

constexpr std::chrono::nanoseconds kThirtyDays = std::chrono::hours(24 * 30);

// The factory creates a new database at each call, so one contract case does not see the rows of
// another.
INSTANTIATE_TEST_SUITE_P(Postgres, TracePersistenceContract,
                         ::testing::Values(testing::TracePersistenceHarness{
                             "Postgres",
                             [] {
                               return std::make_shared<PostgresTracePersistence>(
                                   pg::PostgresDatabase::lazy(PostgresCluster::shared().create_database()).value(),
                                   kThirtyDays);
                             }}),
                         testing::harness_name);

std::string database_of(const std::string& url) {
  auto slash = url.rfind('/');
  // Without a "?" find returns npos, and the count becomes a huge unsigned number that substr cuts
  // at the end of the string. With one, "x/db?y" gives slash 1 and mark 4, so two characters:
  // "db".
  return url.substr(slash + 1, url.find('?', slash) - slash - 1);
}

class PostgresTracePersistenceTest : public ::testing::Test {
 protected:
  // A failed assertion here also keeps the test body from running, so no test works on tables that
  // were not set up.
  void SetUp() override { ASSERT_TRUE(runner.run(persistence->initialize())); }

  // The new object has its own database handle but the same URL, and is not initialised again, as
  // SetUp has done that for this database.
  std::shared_ptr<PostgresTracePersistence> open() const {
    return std::make_shared<PostgresTracePersistence>(pg::PostgresDatabase::lazy(url).value(), kThirtyDays);
  }
  // The rows of one statement on this test's database, as text ("" for NULL).
  std::vector<std::vector<std::string>> sql(const std::string& statement) const {
    // Goes through the test cluster and not the persistence under test, so it shows what has been
    // committed.
    return PostgresCluster::shared().query(database, statement).value();
  }
  std::vector<std::string> column(const std::string& statement) const {
    std::vector<std::string> out;
    for (const auto& row : sql(statement)) out.push_back(row.at(0));
    return out;
  }
  Status append(std::vector<TraceEvent> events) { return runner.run(persistence->append(std::move(events))); }

  // Members are initialised in the order of declaration: `database` and open() both read `url`, so
  // it must stay above them. The runner comes first and is therefore destroyed last.
  testing::TaskRunner runner;
  std::string url = PostgresCluster::shared().create_database();
  std::string database = database_of(url);
  std::shared_ptr<PostgresTracePersistence> persistence = open();
};

std::vector<TraceEvent> events(const std::string& project, const std::vector<std::string>& event_ids) {
  std::vector<TraceEvent> out;
  for (const std::string& id : event_ids) out.push_back(trace_event({.project = project, .event_id = id}));
  return out;
}

TEST_F(PostgresTracePersistenceTest, KnownEventIdsUseUpTheirPositions) {
  ASSERT_TRUE(append(events("p", {"a", "b", "c"})));
  ASSERT_TRUE(append(events("q", {"x"})));
  // "b" is already stored, "x" in another project: both positions are gaps.
  ASSERT_TRUE(append(events("p", {"d", "b", "x", "e"})));
  // The third call takes positions 4 to 7 for its four events: "d" 4, "b" 5, "x" 6, "e" 7. The two
  // known IDs are not stored again, so 5 and 6 stay empty while head is 7. Readers must not expect
  // positions without gaps.
  EXPECT_EQ(column("SELECT event_id || ':' || position FROM ostrel_traces WHERE project_id = 'p' ORDER BY position"),
            (std::vector<std::string>{"a:1", "b:2", "c:3", "d:4", "e:7"}));
  EXPECT_EQ(column("SELECT head FROM ostrel_trace_projects WHERE project_id = 'p'"), std::vector<std::string>{"7"});
  // Nothing new: the head stays, and the next event follows it.
  ASSERT_TRUE(append(events("p", {"a", "e"})));
  EXPECT_EQ(column("SELECT head FROM ostrel_trace_projects WHERE project_id = 'p'"), std::vector<std::string>{"7"});
  ASSERT_TRUE(append(events("p", {"f"})));
  // A call that stores nothing uses up no positions, so "f" gets 8 and not 10.
  EXPECT_EQ(column("SELECT position FROM ostrel_traces WHERE event_id = 'f'"), std::vector<std::string>{"8"});

  auto meta = runner.run(persistence->meta("p"));
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->generation, "postgres");
  EXPECT_EQ(meta->head, 8u);
  // A project without events is not an error: its counters are all 0.
  auto unseen = runner.run(persistence->meta("never"));
  ASSERT_TRUE(unseen);
  EXPECT_EQ(unseen->head + unseen->pruned + unseen->evicted, 0u);
}

TEST_F(PostgresTracePersistenceTest, AFailingProjectGroupCommitsNothingOfTheCall) {
  // Groups go in byte order of the project ID: "a" is stored first, then
  // "b", whose operation text PostgreSQL cannot hold.
  std::vector<TraceEvent> batch = events("b", {"b1"});
  // The length is given because a plain C string would end at the NUL. Setting the field directly
  // also bypasses the JSON reader, which replaces such bytes.
  batch.front().trace.operation = std::string("in\0c", 4);
  batch.push_back(trace_event({.project = "a", .event_id = "a1"}));
  EXPECT_FALSE(append(batch));
  // Project "a" had been stored without trouble before "b" failed. Zero rows in both tables show
  // that its events and its head were undone too.
  EXPECT_EQ(column("SELECT count(*) FROM ostrel_traces"), std::vector<std::string>{"0"});
  EXPECT_EQ(column("SELECT count(*) FROM ostrel_trace_projects"), std::vector<std::string>{"0"});

  std::vector<TraceEvent> late = events("a", {"a2"});
  // This is 2^63, one above the largest signed 64-bit value. It must be refused, not wrapped to a
  // negative time.
  late.front().trace.started_at_ms = 9223372036854775808ull;
  Status refused = append(late);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "out of range integral type conversion attempted");
  EXPECT_EQ(column("SELECT count(*) FROM ostrel_traces"), std::vector<std::string>{"0"});
}

TEST_F(PostgresTracePersistenceTest, ConcurrentAppendsToOneProjectSerialise) {
  // Two replicas, each with its own pool, append at the same time.
  auto other = open();
  std::vector<std::string> first_ids, second_ids;
  for (int i = 0; i < 50; ++i) {
    first_ids.push_back("f" + std::to_string(i));
    second_ids.push_back("s" + std::to_string(i));
  }
  // The lambda captures by reference and is called at once. Its closure lives to the end of this
  // statement, and run() finishes the coroutine within it, so the captures stay valid across each
  // co_await.
  auto both = runner.run([&]() -> asio::awaitable<std::pair<Status, Status>> {
    // The && starts both appends and waits for both, so they are in progress at the same time.
    auto [a, b] = co_await (persistence->append(events("p", first_ids)) && other->append(events("p", second_ids)));
    co_return std::pair{std::move(a), std::move(b)};
  }());
  ASSERT_TRUE(both.first) << both.first.error().to_string();
  ASSERT_TRUE(both.second) << both.second.error().to_string();
  // Positions 1..100, each batch in one unbroken run.
  std::vector<std::string> order = column("SELECT substr(event_id, 1, 1) FROM ostrel_traces ORDER BY position");
  ASSERT_EQ(order.size(), 100u);
  // Either batch may win, so the first letter found sets what to expect. If the batches were
  // interleaved, fewer than 50 of the first 50 would share it.
  EXPECT_EQ(std::count(order.begin(), order.begin() + 50, order.front()), 50);
  // A hundred rows between 1 and 100 leave no room for a gap, so neither writer lost or wasted a
  // position.
  EXPECT_EQ(column("SELECT min(position) || '-' || max(position) FROM ostrel_traces"),
            std::vector<std::string>{"1-100"});
}

// Texts that look like array syntax or NULL, request IDs with NUL bytes and
// absent optional values reach both the columns and the stored event intact.
TEST_F(PostgresTracePersistenceTest, AwkwardValuesRoundTrip) {
  // The explicit length keeps the NUL. The four bytes r, NUL, quote and backslash are 72, 00, 22
  // and 5c, the "7200225c" expected below.
  const std::string nul_request("r\0\"\\", 4);
  std::vector<TraceEvent> batch = {
      trace_event({.event_id = "e1", .started_at_ms = 1, .kind = RequestKind::websocket, .operation = "NULL",
                   .connection_id = std::string(",{}\"\\"), .request_id = nul_request}),
      trace_event({.event_id = "e2", .started_at_ms = 2, .queue_wait_ms = 0.25, .operation = ",{}\"\\",
                   .connection_id = std::string("NULL"), .request_id = "plain"}),
      trace_event({.event_id = "e3", .started_at_ms = 3})};
  ASSERT_TRUE(append(batch));
  // The "<absent>" marks tell a real NULL from the text "NULL", which the plain text output would
  // leave ambiguous. The request ID is read as hex because it may hold bytes that text cannot.
  EXPECT_EQ(sql("SELECT operation, coalesce(connection_id, '<absent>'), coalesce(queue_wait_ms::text, '<absent>'),"
                " encode(request_id, 'hex'), kind FROM ostrel_traces ORDER BY position"),
            (std::vector<std::vector<std::string>>{{"NULL", ",{}\"\\", "<absent>", "7200225c", "websocket"},
                                                   {",{}\"\\", "NULL", "0.25", "706c61696e", "method"},
                                                   {"increment", "<absent>", "<absent>", "72", "method"}}));
  auto page = runner.run(persistence->replay("p", ReplayRequest{std::nullopt, 10}));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->records.size(), 3u);
  // A replay without a cursor lists the newest event first, so the first event of the batch is the
  // last record.
  EXPECT_EQ(page->records[2].event, batch[0]);
  EXPECT_EQ(page->records[1].event, batch[1]);

  // The request ID filter compares the bytes.
  auto found = runner.run(persistence->history("p", history::HistoryQuery{.request_id = nul_request, .limit = 5}));
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->records.size(), 1u);
  EXPECT_EQ(found->records[0].event.event_id, "e1");
  // The filter must match the four-letter text "NULL" and not the third event, whose connection ID
  // is absent.
  auto by_connection =
      runner.run(persistence->history("p", history::HistoryQuery{.connection_id = "NULL", .limit = 5}));
  ASSERT_TRUE(by_connection);
  ASSERT_EQ(by_connection->records.size(), 1u);
  EXPECT_EQ(by_connection->records[0].event.event_id, "e2");
}

TEST_F(PostgresTracePersistenceTest, AnUnreadableStoredEventFailsThePage) {
  ASSERT_TRUE(append(events("p", {"a", "b"})));
  // Changes just the stored event and leaves its columns intact, so the row is still found and the
  // failure comes from reading it back. The readable "b" does not save the page: both calls fail
  // instead of skipping a row.
  sql("UPDATE ostrel_traces SET event = 'not json' WHERE event_id = 'a'");
  EXPECT_FALSE(runner.run(persistence->history("p", history::HistoryQuery{.limit = 5})));
  EXPECT_FALSE(runner.run(persistence->replay("p", ReplayRequest{std::nullopt, 5})));
}

// A batch stored through one replica's store is listed by another replica's
// persistence, and the shared change feed wakes the other replica.
TEST_F(PostgresTracePersistenceTest, AnotherReplicaSeesTheBatchAndIsWoken) {
  async::CancellationToken stop;
  auto other = open();
  auto outcome = runner.run([&]() -> asio::awaitable<Result<TracePage>> {
    CO_TRY(pg::ChangeFeed local_feed, co_await pg::ChangeFeed::postgres(persistence->database(), url, stop));
    CO_TRY(pg::ChangeFeed other_feed, co_await pg::ChangeFeed::postgres(other->database(), url, stop));
    // The subscription is made before the append, so that the notification cannot come before
    // there is a receiver.
    pg::ChangeReceiver woken = other_feed.subscribe();
    // The store knows just the local feed. A wake-up on the other one must therefore have come
    // through the database.
    TraceStore store = TraceStore(persistence).with_changes(local_feed);
    std::vector<TraceEvent> batch = events("p", std::vector<std::string>(1, "a"));
    CO_TRY_VOID(co_await store.append("p", std::move(batch), 0));
    const bool changed = co_await woken.changed();
    if (!changed) co_return fail(std::string("not woken"));
    auto page = co_await other->history("p", history::HistoryQuery{.limit = 10});
    // Both listeners share this token, so one cancel ends them. Their end is awaited before the
    // feeds go out of scope.
    stop.cancel();
    co_await local_feed.listener_ended();
    co_await other_feed.listener_ended();
    co_return page;
  }());
  ASSERT_TRUE(outcome) << outcome.error().to_string();
  ASSERT_EQ(outcome->records.size(), 1u);
  EXPECT_EQ(outcome->records[0].event.event_id, "a");
  EXPECT_EQ(outcome->epoch, "postgres");
}

// A host's batch one of whose traces carries NUL bytes in its texts, read as
// the control plane reads the command: the batch is stored whole, with
// U+FFFD for each NUL of the operation and the connection ID (the request
// ID and the metadata keep theirs), the project is not marked failed, and
// the next batch is stored as well.
TEST_F(PostgresTracePersistenceTest, NulBytesInAHostsTraceDoNotFailItsBatch) {
  auto sent = request_trace_from_json(
      R"({"projectId":"p","requestId":"r\u0000q","actorName":"counter","actorId":"a1","kind":"websocket",)"
      R"("operation":"on\u0000Message","connectionId":"c\u0000","startedAtMs":5,"routingMs":0,"durationMs":1,)"
      R"("outcome":"completed","metadata":{"k\u0000":"v\u0000"}})");
  ASSERT_TRUE(sent) << sent.error().to_string();
  ASSERT_TRUE(sent->validate());
  // EF BF BD is U+FFFD in UTF-8. The hex escape ends before "Message" because "M" is no hex digit.
  EXPECT_EQ(sent->operation, "on\xEF\xBF\xBDMessage");
  EXPECT_EQ(sent->connection_id, std::optional<std::string>("c\xEF\xBF\xBD"));
  EXPECT_EQ(sent->request_id, std::string("r\0q", 3));
  EXPECT_EQ(ostrel::json::dump(*sent->metadata), R"({"k\u0000":"v\u0000"})");

  TraceStore store(persistence);
  std::vector<TraceEvent> batch = events("p", {"plain"});
  batch.push_back(TraceEvent{"nul", "h1", "s1", *sent});
  // The copy is taken before the batch is moved into the store, as the moved-from vector can no
  // longer be relied on.
  const TraceEvent stored_nul = batch.back();
  Status appended = runner.run(store.append("p", std::move(batch), 0));
  ASSERT_TRUE(appended) << appended.error().to_string();
  // "720071" is r, NUL, q: the request ID keeps its zero byte, while the two text columns hold the
  // replacement.
  EXPECT_EQ(sql("SELECT event_id, operation, coalesce(connection_id, '<absent>'), encode(request_id, 'hex')"
                " FROM ostrel_traces ORDER BY position"),
            (std::vector<std::vector<std::string>>{{"plain", "increment", "<absent>", "72"},
                                                   {"nul", "on\xEF\xBF\xBDMessage", "c\xEF\xBF\xBD", "720071"}}));
  auto page = runner.run(persistence->history("p", history::HistoryQuery{.limit = 5}));
  ASSERT_TRUE(page) << page.error().to_string();
  ASSERT_EQ(page->records.size(), 2u);
  // The event was stored last but is listed second, since history goes by start time and this one
  // started at 5.
  EXPECT_EQ(page->records[1].event, stored_nul) << "the older one, read back as stored";

  // Uses the same store object, so a failure remembered from the first batch would show up here or
  // in the status below.
  ASSERT_TRUE(runner.run(store.append("p", events("p", {"after"}), 0)));
  auto status = runner.run(persistence->status("p"));
  ASSERT_TRUE(status) << status.error().to_string();
  EXPECT_FALSE(status->persistence_failed);
  EXPECT_EQ(column("SELECT count(*) FROM ostrel_traces"), std::vector<std::string>{"3"});
}

}  // namespace persistence_test
}  // namespace
}  // namespace ostrel::request_traces::persistence::postgres
