/*
 * Checks the deletion of expired trace rows against a real Postgres database, both one pass at a
 * time and through the periodic loop. Rows are stored through the persistence class and then given
 * an older received_at by SQL, while the loop's ticks come from a manually driven clock. In the
 * loop tests a driver coroutine runs beside the loop: it waits until the loop is parked on a tick,
 * moves time on, and finally cancels the stop token so that the run can end.
 */
#include "request_traces/persistence/postgres/retention.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/time.hpp"
#include "json/text.hpp"
#include "request_traces/persistence/postgres/persistence.hpp"
#include "support/log_capture.hpp"
#include "support/postgres_cluster.hpp"
#include "support/run_task.hpp"
#include "support/trace_persistence_contract.hpp"

namespace ostrel::request_traces::persistence::postgres {
namespace {
namespace retention_test {

namespace asio = boost::asio;
namespace pg = ::ostrel::postgres;
using namespace boost::asio::experimental::awaitable_operators;
using namespace std::chrono_literals;
using test::PostgresCluster;
using testing::trace_event;

constexpr std::chrono::nanoseconds kThirtyDays = std::chrono::hours(24 * 30);

// The task's pass, its outcome recorded in `results` before `then` runs.
asio::awaitable<Result<std::int64_t>> recorded_pass(pg::PostgresDatabase database,
                                                    std::shared_ptr<std::vector<Result<std::int64_t>>> results,
                                                    std::function<void()> then) {
  Result<std::int64_t> pass = co_await retention_pass(std::move(database), kThirtyDays);
  results->push_back(pass);
  then();
  co_return pass;
}

class RetentionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cuts the database name out of the URL: with '/' at index 10 and '?' at 14, the 3 characters
    // from index 11. With no '?' find returns npos, the count becomes huge and substr stops at the
    // end.
    auto slash = url.rfind('/');
    database = url.substr(slash + 1, url.find('?', slash) - slash - 1);
    ASSERT_TRUE(runner.run(persistence.initialize()));
  }

  std::vector<std::vector<std::string>> sql(const std::string& statement) const {
    return PostgresCluster::shared().query(database, statement).value();
  }
  std::string scalar(const std::string& statement) const { return sql(statement).at(0).at(0); }
  std::string counters(const std::string& project) const {
    return scalar("SELECT pruned || '/' || evicted FROM ostrel_trace_projects WHERE project_id = '" + project + "'");
  }

  // Stores `n` events of `project` (positions after its head) and ages them
  // by `age` on the database clock.
  void store(const std::string& project, int n, const std::string& age = "31 days") {
    std::vector<TraceEvent> events;
    // The current row count goes into the event IDs so that a second call for the same project
    // does not repeat them: with 2500 rows present, "p" goes on with "p2500-0".
    const std::string first = scalar("SELECT count(*) FROM ostrel_traces");
    for (int i = 0; i < n; ++i)
      events.push_back(trace_event({.project = project, .event_id = project + first + "-" + std::to_string(i)}));
    ASSERT_TRUE(runner.run(persistence.append(std::move(events))));
    // Only rows received within the last day are aged, which spares those an earlier call has
    // moved back. Storing 3 rows at 29 days after 2500 at 31 days keeps the 2500 expired.
    sql("UPDATE ostrel_traces SET received_at = now() - interval '" + age + "' WHERE project_id = '" + project +
        "' AND received_at > now() - interval '1 day'");
  }

  Result<std::int64_t> pass() { return runner.run(retention_pass(persistence.database(), kThirtyDays)); }

  // Runs the retention loop until `passes` passes have finished and the loop
  // waits for its next tick; then moves time on by one period for each of
  // `ticks`, each followed by the one pass it causes. Returns every pass.
  std::vector<Result<std::int64_t>> run_loop(std::size_t passes, int ticks = 0) {
    auto results = std::make_shared<std::vector<Result<std::int64_t>>>();
    async::CancellationToken stop;
    auto reached = std::make_shared<async::CancellationToken>();
    auto wanted = std::make_shared<std::size_t>(passes);
    RetentionOptions options{.period = 60s};
    RetentionPass recorded = [this, results, reached, wanted] {
      return recorded_pass(persistence.database(), results, [results, reached, wanted] {
        // The token serves as a signal: cancelling it wakes the driver once enough passes are
        // recorded.
        if (results->size() >= *wanted) reached->cancel();
      });
    };
    auto drive = [&]() -> asio::awaitable<void> {
      const auto start = time.now();
      co_await reached->cancelled();
      for (int tick = 1; tick <= ticks; ++tick) {
        // Parked on the tick after its back-to-back passes, none of them extra.
        co_await time.wait_armed_at(start + tick * 60s);
        EXPECT_EQ(results->size(), *wanted);
        *reached = async::CancellationToken();
        // The fresh token and the higher target must both be in place before time moves. The old
        // token is already cancelled, so waiting on it would return before this tick's pass has
        // run.
        ++*wanted;
        co_await time.advance(60s);
        co_await reached->cancelled();
      }
      // Waiting for the next timer shows that the loop is idle again; with ticks = 0 that is the
      // first tick, start + 60 s. Stopping only then keeps a pass from being cut off.
      co_await time.wait_armed_at(start + (ticks + 1) * 60s);
      stop.cancel();
    };
    runner.run([&]() -> asio::awaitable<void> {
      co_await (run_retention(recorded, stop, options) && drive());
    }());
    return std::move(*results);
  }

  // Declaration order matters from here on: the clock attaches to the runner's context and
  // persistence is built from url, so each must come after what it uses.
  testing::TaskRunner runner;
  async::ManualTime& time = async::ManualTime::attach(runner.context());
  std::string url = PostgresCluster::shared().create_database();
  std::string database;
  PostgresTracePersistence persistence{pg::PostgresDatabase::lazy(url).value(), kThirtyDays};
};

std::vector<std::int64_t> counts(const std::vector<Result<std::int64_t>>& passes) {
  std::vector<std::int64_t> out;
  for (const auto& pass : passes) out.push_back(pass ? *pass : -1);
  return out;
}

TEST_F(RetentionTest, ABacklogIsDeletedInFullBatchesBackToBack) {
  struct Case {
    int expired;
    std::vector<std::int64_t> passes;  // up to the first wait for a tick, then one per tick
  };
  // A full batch is 1000 rows and is followed at once by another pass. 2500 rows give 1000, 1000
  // and 500, and the short batch ends the run; exactly 1000 rows need an extra pass that finds 0.
  // The last number in each list belongs to the single tick.
  for (const Case& c : {Case{0, {0, 0}}, Case{2500, {1000, 1000, 500, 0}}, Case{1000, {1000, 0, 0}}}) {
    SCOPED_TRACE(c.expired);
    sql("DELETE FROM ostrel_traces");
    sql("DELETE FROM ostrel_trace_projects");
    if (c.expired > 0) store("p", c.expired);
    store("p", 3, "29 days");
    EXPECT_EQ(counts(run_loop(c.passes.size() - 1, 1)), c.passes);
    EXPECT_EQ(scalar("SELECT count(*) FROM ostrel_traces"), "3");
    EXPECT_EQ(scalar("SELECT evicted FROM ostrel_trace_projects"), std::to_string(c.expired));
  }
}

TEST_F(RetentionTest, CountersFollowWhatThePassDeleted) {
  store("p", 9, "1 hour");
  // Starting from 2 shows that the pass adds to evicted: 2 + 3 deleted rows = 5. pruned becomes 9,
  // the highest deleted position, although lower positions survive.
  sql("UPDATE ostrel_trace_projects SET evicted = 2");
  // One second past the limit here, one second short of it in the next statement: positions 3, 5
  // and 9 go, 4 stays.
  sql("UPDATE ostrel_traces SET received_at = now() - interval '30 days 1 second' WHERE position IN (3, 5, 9)");
  sql("UPDATE ostrel_traces SET received_at = now() - interval '30 days' + interval '1 second' WHERE position = 4");
  auto deleted = pass();
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(*deleted, 3);
  EXPECT_EQ(counters("p"), "9/5");
  EXPECT_EQ(scalar("SELECT string_agg(position::text, ',' ORDER BY position) FROM ostrel_traces"), "1,2,4,6,7,8");
  // Nothing more to delete: the counters stay.
  EXPECT_EQ(pass().value_or(-1), 0);
  EXPECT_EQ(counters("p"), "9/5");
}

// Projects are locked and counted in ascending byte order, and only rows the
// delete removed count: here b's newest candidate is gone by the time b's
// turn comes, as when another replica's pass removed it first.
TEST_F(RetentionTest, ProjectsGoInByteOrderAndOnlyRemovedRowsCount) {
  store("b", 3);
  store("a", 2);
  store("B", 1);
  // Set up after the events are stored, so the trigger notes just the updates made by the pass. On
  // a's update it deletes b's position 3, before the pass counts b.
  sql("CREATE TABLE counted (n serial, project_id text)");
  sql("CREATE FUNCTION note_counted() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
      " INSERT INTO counted (project_id) VALUES (NEW.project_id);"
      " IF NEW.project_id = 'a' THEN DELETE FROM ostrel_traces WHERE project_id = 'b' AND position = 3; END IF;"
      " RETURN NEW; END $$");
  sql("CREATE TRIGGER note AFTER UPDATE ON ostrel_trace_projects FOR EACH ROW EXECUTE FUNCTION note_counted()");
  auto deleted = pass();
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  // B gives 1, a gives 2 and b only 2 of its 3 rows, as the trigger took the third; b's pruned is
  // therefore 2 and not 3.
  EXPECT_EQ(*deleted, 5);
  // In bytes 'B' (0x42) comes before 'a' (0x61); a language-aware collation could put it next to
  // b.
  EXPECT_EQ(scalar("SELECT string_agg(project_id, ',' ORDER BY n) FROM counted"), "B,a,b");
  EXPECT_EQ(counters("a"), "2/2");
  EXPECT_EQ(counters("b"), "2/2");
  EXPECT_EQ(counters("B"), "1/1");
  EXPECT_EQ(scalar("SELECT count(*) FROM ostrel_traces"), "0");
}

// A project row held by a long transaction makes the pass give up after the
// 2 s lock limit with nothing committed; the next tick's pass succeeds.
TEST_F(RetentionTest, ALockedProjectFailsThePassWithAWarning) {
  store("a", 2);
  store("b", 2);
  testing::LogCapture logs;
  auto holder = pg::PostgresDatabase::lazy(url).value();
  // Declared outside the coroutine so that the connection, and with it the open transaction and
  // its row lock, outlives the run that takes it.
  std::optional<pg::PooledConnection> held;
  Status locked = runner.run([&]() -> asio::awaitable<Status> {
    CO_TRY(pg::PooledConnection client, co_await holder.client());
    CO_TRY_VOID(co_await client->batch(
        "BEGIN; SELECT project_id FROM ostrel_trace_projects WHERE project_id = 'b' FOR UPDATE"));
    held = std::move(client);
    co_return Status{};
  }());
  ASSERT_TRUE(locked) << locked.error().to_string();

  auto results = std::make_shared<std::vector<Result<std::int64_t>>>();
  async::CancellationToken stop;
  RetentionOptions options{.period = 60s};
  RetentionPass recorded = [this, results] { return recorded_pass(persistence.database(), results, [] {}); };
  runner.run([&]() -> asio::awaitable<void> {
    auto drive = [&]() -> asio::awaitable<void> {
      const auto start = time.now();
      co_await time.wait_armed_at(start + 60s);
      EXPECT_EQ(results->size(), 1u);
      // a comes before b, so its rows were dealt with before the pass got stuck on b's lock. All 4
      // rows and a's zero counters show that this work was rolled back too.
      EXPECT_EQ(scalar("SELECT count(*) FROM ostrel_traces"), "4");
      EXPECT_EQ(counters("a"), "0/0");
      auto released = co_await (*held)->batch("ROLLBACK");
      EXPECT_TRUE(released);
      co_await time.advance(60s);
      co_await time.wait_armed_at(start + 120s);
      stop.cancel();
    };
    co_await (run_retention(recorded, stop, options) && drive());
  }());
  ASSERT_EQ(results->size(), 2u);
  EXPECT_FALSE((*results)[0]);
  EXPECT_EQ((*results)[1].value_or(-1), 4);
  auto warnings = logs.messages("actor analytics retention failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].value("level", ""), "WARN");
  EXPECT_NE(warnings[0].value("error", "").find("lock timeout"), std::string::npos)
      << json::dump_value(warnings[0]);
}

}  // namespace retention_test
}  // namespace
}  // namespace ostrel::request_traces::persistence::postgres
