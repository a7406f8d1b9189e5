/*
 * Tests how change notifications reach receivers, both inside one process and between feeds that
 * share a PostgreSQL database. Each database-backed feed keeps a background listener on the shared
 * test io_context, so it makes progress only while a helper such as run() drives that context. The
 * fixture captures log output for the tests to search, and it cancels and awaits the listeners it
 * has recorded before the capture buffer goes away.
 */
#include "postgres/notifications/change_feed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/log.hpp"
#include "postgres/async_test.hpp"
#include "postgres/test_db.hpp"

namespace ostrel::postgres {
namespace {

using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using test::database_of;
using test::eventually;
using test::PostgresCluster;
using test::run;
using test::scalar;

constexpr const char* kDisconnected = "PostgreSQL change listener disconnected; polling remains active";
constexpr const char* kNotifyFailed = "change notification failed; polling remains active";

// Whether the receiver sees a change within `limit`.
boost::asio::awaitable<bool> changed_within(ChangeReceiver* r, std::chrono::milliseconds limit) {
  // Whichever side finishes first cancels the other. Index 0 means changed() won, and its own
  // result must be true as well, so neither a timeout nor a false result counts as a change.
  auto first = co_await (r->changed() || test::sleep_for(limit));
  co_return first.index() == 0 && std::get<0>(first);
}

std::size_t count_of(const std::string& text, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class ChangeFeedTest : public ::testing::Test {
 protected:
  // Captured at debug level so that tests can also assert that a message is absent.
  void SetUp() override { log::capture_for_tests(&logs_, false, "ostrel=debug"); }
  void TearDown() override {
    // Cancelling comes first, or the waits below would not finish. Capture ends last because a
    // listener may still log into logs_ while it winds down.
    cancel_.cancel();
    for (const auto& feed : feeds_) test::run_void(feed.listener_ended());
    log::capture_for_tests(nullptr, false, "ostrel=info");
  }

  // A migrated database and a feed on it.
  ChangeFeed postgres_feed(const std::string& url, ChangeFeedOptions options = {}) {
    // The handle is lazy: this first statement connects and applies the migrations before the feed
    // starts.
    auto db = PostgresDatabase::lazy(url).value();
    EXPECT_TRUE(run(db.execute("SELECT 1")));
    auto feed = run(ChangeFeed::postgres(db, url, cancel_, options));
    EXPECT_TRUE(feed) << feed.error().to_string();
    // The stored copy lets TearDown wait for this listener after the test's own feed is gone.
    feeds_.push_back(*feed);
    return std::move(*feed);
  }

  std::string listeners(const std::string& database) {
    // A session's query column keeps its latest statement, so an idle listener still shows its
    // LISTEN. The comparison is exact, which keeps this counting query from matching itself.
    return scalar(database,
                  "SELECT count(*) FROM pg_stat_activity WHERE datname = $1 AND query = 'LISTEN ostrel_changes'",
                  {database});
  }

  std::string logs_;
  async::CancellationToken cancel_;
  std::vector<ChangeFeed> feeds_;  // whose listeners end with the test
};

TEST_F(ChangeFeedTest, LocalFeedWakesReceiversAndCollapsesBursts) {
  auto feed = ChangeFeed::local();
  auto early = feed.subscribe();
  test::run_void(feed.notify());
  auto late = feed.subscribe();
  EXPECT_TRUE(early.has_changed());
  EXPECT_FALSE(late.has_changed()) << "a receiver subscribed after a change does not see it";
  // Waiting consumes the change, so the second wait runs into its 20 ms limit.
  EXPECT_TRUE(run(changed_within(&early, 1000ms)));
  EXPECT_FALSE(run(changed_within(&early, 20ms)));

  for (int i = 0; i < 10; ++i) test::run_void(feed.notify());
  EXPECT_TRUE(run(changed_within(&late, 1000ms)));
  EXPECT_FALSE(late.has_changed()) << "ten changes while busy are seen as one";
  EXPECT_FALSE(feed.database());
}

TEST_F(ChangeFeedTest, NotificationFromOneReplicaWakesTheOther) {
  auto url = PostgresCluster::shared().create_database();
  auto a = postgres_feed(url);
  auto b = postgres_feed(url);
  auto on_b = b.subscribe();
  auto on_a = a.subscribe();
  test::run_void(a.notify());
  EXPECT_TRUE(run(changed_within(&on_b, 10000ms)));
  // A's own receivers were woken at once, and once more through PostgreSQL.
  EXPECT_TRUE(run(changed_within(&on_a, 10000ms)));

  // Any payload from any session is only a wake-up.
  ASSERT_EQ(scalar(database_of(url), "SELECT pg_notify('ostrel_changes', 'deployments changed')"), "");
  EXPECT_TRUE(run(changed_within(&on_b, 10000ms)));
  // Neither feed fell back to polling, so the wake-ups came through working listeners.
  EXPECT_EQ(count_of(logs_, "polling remains active"), 0u) << logs_;
}

TEST_F(ChangeFeedTest, TerminatedListenerIsReportedAndResubscribes) {
  auto url = PostgresCluster::shared().create_database();
  auto database = database_of(url);
  ChangeFeedOptions options;
  options.reconnect_delay = 100ms;  // the real pause is 1 s
  auto feed = postgres_feed(url, options);
  auto receiver = feed.subscribe();
  // Makes sure there is exactly one listener to kill, so the count of 1 below refers to it.
  ASSERT_EQ(listeners(database), "1");
  ASSERT_EQ(PostgresCluster::shared().terminate_backends_of("LISTEN ostrel_changes").value(), 1);

  // The new subscription wakes local receivers once.
  EXPECT_TRUE(run(changed_within(&receiver, 10000ms)));
  EXPECT_EQ(count_of(logs_, kDisconnected), 1u) << logs_;
  EXPECT_NE(logs_.find("PostgreSQL change connection closed"), std::string::npos) << logs_;
  EXPECT_TRUE(eventually([&] { return listeners(database) == "1"; }));

  // Notifications from elsewhere arrive again.
  auto other = PostgresDatabase::lazy(url).value();
  // Sent through a separate handle, so the wake-up has to travel over the new listener connection
  // and cannot be the feed's local one.
  ASSERT_TRUE(run(other.execute("SELECT pg_notify('ostrel_changes', '')")));
  EXPECT_TRUE(run(changed_within(&receiver, 10000ms)));
}

TEST_F(ChangeFeedTest, FailedNotificationStillWakesLocalReceivers) {
  auto url = PostgresCluster::shared().create_database();
  // The pool's database is unreachable; the listener's is not.
  DatabaseOptions quick;
  // Bounds how long notify() can spend on a connection that will not come up.
  quick.pool.connect_timeout = 200ms;
  auto unreachable =
      PostgresDatabase::lazy("postgresql://postgres@127.0.0.1:1/none?sslmode=disable", quick).value();
  auto feed = run(ChangeFeed::postgres(unreachable, url, cancel_));
  ASSERT_TRUE(feed) << feed.error().to_string();
  feeds_.push_back(*feed);
  auto receiver = feed->subscribe();
  test::run_void(feed->notify());
  // Checked without waiting: the local wake-up does not depend on PostgreSQL accepting the
  // notification.
  EXPECT_TRUE(receiver.has_changed());
  EXPECT_EQ(count_of(logs_, kNotifyFailed), 1u) << logs_;
  EXPECT_NE(logs_.find("connect to PostgreSQL"), std::string::npos) << logs_;
}

TEST_F(ChangeFeedTest, StartupFailsWhenTheListenerCannotSubscribe) {
  auto db = PostgresDatabase::lazy("postgresql://postgres@127.0.0.1:1/none?sslmode=disable").value();
  ChangeFeedOptions options;
  options.startup_timeout = 300ms;  // the real limit is 10 s
  // Short enough for several attempts within the 300 ms limit, which is why the log check below
  // accepts more than one report.
  options.reconnect_delay = 50ms;
  auto feed = run(ChangeFeed::postgres(db, "postgresql://postgres@127.0.0.1:1/none?sslmode=disable", cancel_, options));
  ASSERT_FALSE(feed);
  EXPECT_EQ(feed.error().to_string(), "PostgreSQL change listener startup timed out");
  EXPECT_GE(count_of(logs_, kDisconnected), 1u) << logs_;
  // The listener needs the context to run before it can stop, so the check drives it instead of
  // looking once.
  EXPECT_TRUE(test::drive_until([] { return ChangeFeed::running_listeners() == 0; }, 10s))
      << "the listener was stopped with the failed start-up";

  // A connection string that cannot be parsed is reported as such and not as a startup timeout.
  auto parse = run(ChangeFeed::postgres(db, "postgresql://h/db?sslmode=bogus", cancel_, options));
  ASSERT_FALSE(parse);
  EXPECT_TRUE(parse.error().to_string().starts_with("invalid sslmode \"bogus\"")) << parse.error().to_string();

  // A separate token, so that cancel_ stays usable for the fixture. With it cancelled beforehand,
  // start-up ends at once with its own error.
  async::CancellationToken cancelled;
  cancelled.cancel();
  auto closed = run(ChangeFeed::postgres(db, "postgresql://postgres@127.0.0.1:1/none", cancelled, options));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().to_string(), "channel closed");
}

TEST_F(ChangeFeedTest, CancellationEndsTheListenerAndClosesItsConnection) {
  auto url = PostgresCluster::shared().create_database();
  auto database = database_of(url);
  auto feed = postgres_feed(url);
  ASSERT_EQ(listeners(database), "1");
  cancel_.cancel();
  // TearDown cancels and awaits this same listener again, so both operations have to tolerate
  // being repeated.
  test::run_void(feed.listener_ended());
  // The server notices the closed connection on its own time.
  EXPECT_TRUE(eventually([&] { return listeners(database) == "0"; }));
  // A requested stop is not logged as a lost connection.
  EXPECT_EQ(count_of(logs_, "polling remains active"), 0u) << logs_;
  // Notifying still works locally and through the pool.
  auto receiver = feed.subscribe();
  test::run_void(feed.notify());
  EXPECT_TRUE(receiver.has_changed());
}

}  // namespace
}  // namespace ostrel::postgres
