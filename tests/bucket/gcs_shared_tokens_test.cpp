/*
 * Tests a token cache that replicas share through a Postgres table, where a lease lets one of them
 * exchange while the others poll for the stored result. Two clocks are in play. Exchange bounds,
 * polls and maintenance ticks run on simulated time and move through advance(), while token
 * expiry, lease end and backoff are columns compared with the database clock and are moved by
 * UPDATE statements. The counting source shows how many exchanges took place, and its gate can
 * stop one midway so that a test can look at the state in between.
 */
#include "bucket/access/cache/shared_tokens.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>

#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "async/watch.hpp"
#include "core/log.hpp"
#include "json/text.hpp"
#include "support/postgres_cluster.hpp"

namespace ostrel::bucket::access {
namespace {
namespace shared_tokens_test {

// Mints "minted-N"; fails while `failing` is set. While held, an exchange
// waits until released (or abandoned by its caller).
class CountingSource final : public StorageTokenSource {
 public:
  asio::awaitable<Result<StorageToken>> exchange(nlohmann::json) const override {
    // Counted on entry, so an exchange that is held, fails or is abandoned still uses up a number.
    const int n = ++calls;
    auto open = gate_.subscribe();
    // Reading the current value before waiting means a gate that is already open lets the call
    // straight through; changed() turning false ends the wait.
    while (!open.borrow_and_update()) {
      if (!co_await open.changed()) break;
    }
    if (failing) co_return fail("exchange refused");
    // Real time, because the expiry is later judged by the database clock; the token lasts one
    // hour (3'600'000 ms).
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    co_return StorageToken{Secret("minted-" + std::to_string(n)), now + 3'600'000};
  }
  void hold() const { gate_.send(false); }
  void release() const { gate_.send(true); }

  mutable std::atomic<int> calls{0};
  std::atomic<bool> failing{false};

 private:
  async::WatchSender<bool> gate_ = async::watch<bool>(true).first;
};

// Scopes differ by bucket name alone, which also lets the SQL below pick out one row with LIKE.
nlohmann::json boundary(const std::string& bucket) {
  return {{"accessBoundary",
           {{"accessBoundaryRules",
             nlohmann::json::array({{{"availableResource", "//storage.googleapis.com/projects/_/buckets/" + bucket},
                                     {"availablePermissions", {"inRole:roles/storage.objectUser"}}}})}}}};
}

class SharedTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = test::PostgresCluster::shared().create_database();
    // Takes the text after the last slash and cuts it at the query: ".../db1?x=y" gives "db1".
    // Without a question mark, find returns npos and the whole rest is kept.
    database_ = url_.substr(url_.rfind('/') + 1);
    database_ = database_.substr(0, database_.find('?'));
  }
  // A replica's handle, with the production timing: its bounds, polls and
  // maintenance period are moved by advance(), never waited for.
  SharedTokens handle(std::optional<Secret> secret = Secret("cluster secret"), std::string issuer = "issuer-a") {
    // Each handle opens its own database object, so two handles meet only in the table and in the
    // counting source.
    auto db = postgres::PostgresDatabase::lazy(url_);
    EXPECT_TRUE(db) << db.error().to_string();
    return SharedTokens(std::move(issuer), std::move(*db), source_, std::move(secret), timing_);
  }
  std::vector<std::vector<std::string>> sql(const std::string& statement) {
    auto rows = test::PostgresCluster::shared().query(database_, statement);
    EXPECT_TRUE(rows) << rows.error().to_string();
    return rows ? *rows : std::vector<std::vector<std::string>>{};
  }
  // Two calls at once, on two handles (as two replicas): the exchange of
  // the one holding the lease is held until the other is parked on its poll,
  // then completes; one poll later the other call reads the stored token.
  std::pair<Result<StorageToken>, Result<StorageToken>> race(const SharedTokens& a, const SharedTokens& b,
                                                               const nlohmann::json& scope) {
    // Simulated time stands still until advance(), so both deadlines can be computed exactly from
    // this one reading.
    const auto start = now();
    source_->hold();
    auto ta = async::spawn(rt_.executor(), a.token(scope));
    auto tb = async::spawn(rt_.executor(), b.token(scope));
    // A timer at the exchange bound shows that one call holds the lease, and one at the poll
    // interval shows that the other has seen the lease and is waiting. Releasing earlier could let
    // the second call find the finished token without ever polling.
    rt_.block_on(time_.wait_armed_at(start + timing_.exchange));  // one exchanges
    rt_.block_on(time_.wait_armed_at(start + timing_.poll));      // the other polls
    source_->release();
    std::optional<Result<StorageToken>> ra, rb;
    // Either call may have won the lease, so the winner is found by which ends first; the other
    // cannot move until its poll timer fires.
    auto first = rt_.block_on(async::select(ta, tb));  // the exchanging call ends
    if (first.index() == 0) {
      ra = flat(std::get<0>(std::move(first)));
    } else {
      rb = flat(std::get<1>(std::move(first)));
    }
    advance(timing_.poll);
    if (!ra) ra = flat(rt_.block_on(ta.join()));
    if (!rb) rb = flat(rt_.block_on(tb.join()));
    return {std::move(*ra), std::move(*rb)};
  }
  // Folds a failed join and a failed token call into one Result.
  static Result<StorageToken> flat(Result<Result<StorageToken>> r) {
    if (!r) return std::unexpected(std::move(r).error());
    return std::move(*r);
  }

  std::chrono::steady_clock::time_point now() { return async::now(rt_.executor()); }
  void advance(std::chrono::steady_clock::duration d) { rt_.block_on(time_.advance(d)); }

  std::string url_, database_;
  std::shared_ptr<CountingSource> source_ = std::make_shared<CountingSource>();
  SharedTokensTiming timing_;
  // Declared after the source, so the runtime and the tasks on it are gone before the fixture lets
  // go of the source; time_ attaches to this runtime and must follow it.
  async::Runtime rt_{{.io_threads = 4}};
  async::ManualTime& time_ = async::ManualTime::attach(rt_.context());
};

TEST_F(SharedTokensTest, TwoReplicasShareOneExchangeAndStoreItSealed) {
  auto a = handle();
  auto b = handle();
  auto [ta, tb] = race(a, b, boundary("b1"));
  ASSERT_TRUE(ta) << ta.error().to_string();
  ASSERT_TRUE(tb) << tb.error().to_string();
  EXPECT_EQ(source_->calls.load(), 1);
  EXPECT_EQ(ta->access_token.reveal(), "minted-1");
  EXPECT_EQ(tb->access_token.reveal(), "minted-1");
  auto rows = sql("SELECT token, refresh_owner IS NULL, issuer FROM ostrel_storage_tokens");
  ASSERT_EQ(rows.size(), 1u);
  // The stored text is a versioned sealed form, and the cleared owner shows that the lease was
  // given back.
  EXPECT_TRUE(rows[0][0].starts_with("v1:"));
  EXPECT_EQ(rows[0][0].find("minted"), std::string::npos);
  EXPECT_EQ(rows[0][1], "t");
  // A later call is served from the row.
  auto again = rt_.block_on(b.token(boundary("b1")));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->access_token.reveal(), "minted-1");
  EXPECT_EQ(source_->calls.load(), 1);
}

TEST_F(SharedTokensTest, AnExpiredTokenIsRefreshedOnce) {
  auto a = handle();
  auto b = handle();
  ASSERT_TRUE(rt_.block_on(a.token(boundary("b2"))));
  // Expiry is judged by the database clock, so the row is aged by SQL rather than by advance().
  sql("UPDATE ostrel_storage_tokens SET expires_at = clock_timestamp() - interval '1 second'");
  auto [ta, tb] = race(a, b, boundary("b2"));
  ASSERT_TRUE(ta && tb);
  EXPECT_EQ(source_->calls.load(), 2);
  EXPECT_EQ(ta->access_token.reveal(), "minted-2");
  EXPECT_EQ(tb->access_token.reveal(), "minted-2");
}

TEST_F(SharedTokensTest, ATokenSealedUnderAnotherSecretCountsAsNone) {
  auto a = handle(Secret("first secret"));
  ASSERT_TRUE(rt_.block_on(a.token(boundary("b3"))));
  auto b = handle(Secret("second secret"));
  auto other = rt_.block_on(b.token(boundary("b3")));
  ASSERT_TRUE(other) << other.error().to_string();
  // The row exists but cannot be opened with the second secret, so the call exchanges anew instead
  // of failing.
  EXPECT_EQ(other->access_token.reveal(), "minted-2");
  EXPECT_EQ(source_->calls.load(), 2);
}

TEST_F(SharedTokensTest, WithoutASecretNothingIsStored) {
  auto db = postgres::PostgresDatabase::lazy(url_);
  // Without a secret the handle stores nothing, so the table is created here; otherwise the last
  // query could fail on a missing table instead of returning no rows.
  ASSERT_TRUE(db && rt_.block_on(db->execute("SELECT 1")));  // the schema exists
  auto a = handle(std::nullopt);
  ASSERT_TRUE(rt_.block_on(a.token(boundary("b4"))));
  ASSERT_TRUE(rt_.block_on(a.token(boundary("b4"))));
  EXPECT_EQ(source_->calls.load(), 2);
  EXPECT_TRUE(sql("SELECT 1 FROM ostrel_storage_tokens").empty());
}

TEST_F(SharedTokensTest, AFailedExchangeBacksOffAndLogsNoToken) {
  static std::string logs;  // outlives background refreshes that may log late
  logs.clear();
  // Trace level captures the most detail, which makes the search for leaked text at the end
  // meaningful.
  log::capture_for_tests(&logs, false, "trace");
  auto a = handle();
  source_->failing = true;
  auto failed = rt_.block_on(a.token(boundary("b5")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "exchange refused");
  auto rows = sql("SELECT refresh_owner IS NULL, refresh_until > clock_timestamp() FROM ostrel_storage_tokens");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"t", "t"}));  // backing off
  source_->failing = false;
  // Moves the end of the backoff into the past, so the next call may exchange at once.
  sql("UPDATE ostrel_storage_tokens SET refresh_until = to_timestamp(0)");
  auto ok = rt_.block_on(a.token(boundary("b5")));
  ASSERT_TRUE(ok);
  // A token with 3 minutes left is returned and refreshed in the background
  // (held in its exchange here; the runtime ends it).
  sql("UPDATE ostrel_storage_tokens SET expires_at = clock_timestamp() + interval '3 minutes'");
  source_->hold();
  auto soon = rt_.block_on(a.token(boundary("b5")));
  ASSERT_TRUE(soon);
  EXPECT_EQ(soon->access_token.reveal(), ok->access_token.reveal());
  rt_.block_on(time_.wait_armed_at(now() + timing_.exchange));  // the background exchange
  // One failed exchange, one that succeeded and the one now held in the background.
  EXPECT_EQ(source_->calls.load(), 3);
  // Capture is switched off before the text is searched.
  log::capture_for_tests(nullptr, false, "info");
  EXPECT_EQ(logs.find("minted"), std::string::npos);
  EXPECT_EQ(logs.find("cluster secret"), std::string::npos);
}

TEST_F(SharedTokensTest, MaintenanceRefreshesDueScopesAndPurges) {
  auto a = handle();
  ASSERT_TRUE(rt_.block_on(a.token(boundary("b6"))));
  ASSERT_TRUE(rt_.block_on(a.token(boundary("b7"))));
  sql("UPDATE ostrel_storage_tokens SET expires_at = clock_timestamp() + interval '30 seconds'");
  sql("UPDATE ostrel_storage_tokens SET last_used_at = clock_timestamp() - interval '61 minutes' "
      "WHERE boundary::text LIKE '%b7%'");
  ASSERT_TRUE(rt_.block_on(a.maintain()));
  EXPECT_EQ(source_->calls.load(), 3);  // b6 refreshed inline, b7 left to expire
  // Now expired as well as idle, b7 is deleted by the second pass, while the row of b6 stays.
  sql("UPDATE ostrel_storage_tokens SET expires_at = clock_timestamp() - interval '1 second' "
      "WHERE boundary::text LIKE '%b7%'");
  ASSERT_TRUE(rt_.block_on(a.maintain()));
  EXPECT_EQ(sql("SELECT 1 FROM ostrel_storage_tokens").size(), 1u);
}

TEST_F(SharedTokensTest, ALeaseAlwaysHasItsEnd) {
  auto a = handle();
  source_->hold();
  // Taken before the call is spawned; as time stands still, this is exactly when its exchange
  // would be cut off.
  const auto bound = now() + timing_.exchange;
  auto pending = async::spawn(rt_.executor(), a.token(boundary("b8")));
  rt_.block_on(time_.wait_armed_at(bound));  // exchanging under the lease
  auto rows =
      sql("SELECT refresh_until - last_used_at FROM ostrel_storage_tokens WHERE refresh_owner IS NOT NULL");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "00:00:30");  // one clock reading: owner and end set together
  source_->release();
  auto got = rt_.block_on(pending.join());
  ASSERT_TRUE(got && *got);
}

TEST_F(SharedTokensTest, AHangingExchangeIsAbandonedAndTheScopeBacksOff) {
  auto a = handle(Secret("s"));
  source_->hold();  // never released
  const auto bound = now() + timing_.exchange;
  auto pending = async::spawn(rt_.executor(), a.token(boundary("b9")));
  rt_.block_on(time_.wait_armed_at(bound));
  // Stops one millisecond short, so an early cut-off would show as a missing timer or a finished
  // task.
  advance(timing_.exchange - std::chrono::milliseconds(1));
  EXPECT_EQ(time_.armed(bound), 1u) << "still within the exchange bound";
  EXPECT_FALSE(pending.is_finished());
  advance(std::chrono::milliseconds(1));
  auto joined = rt_.block_on(pending.join());
  ASSERT_TRUE(joined);
  auto got = std::move(*joined);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "GCS credential exchange timed out");
  // The timeout is handled like a refused exchange: the lease is given back and a backoff end is
  // set.
  auto rows = sql("SELECT refresh_owner IS NULL, refresh_until > clock_timestamp() FROM ostrel_storage_tokens");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"t", "t"}));
}

TEST_F(SharedTokensTest, MaintenanceStopsWhenCancelled) {
  auto a = handle();
  auto token = async::CancellationToken();
  auto done = async::spawn(rt_.executor(), a.run(token));
  // An ordinary call goes through while the maintenance loop runs on the same handle.
  ASSERT_TRUE(rt_.block_on(a.token(boundary("b10"))));
  token.cancel();
  EXPECT_TRUE(rt_.block_on(done.join()));
  EXPECT_EQ(time_.armed(), 0u) << "its next tick is withdrawn";
}

TEST_F(SharedTokensTest, MaintenanceRunsOncePerPeriod) {
  auto a = handle();
  ASSERT_TRUE(rt_.block_on(a.token(boundary("b11"))));
  const auto due_soon = "UPDATE ostrel_storage_tokens SET expires_at = clock_timestamp() + interval '30 seconds'";
  sql(due_soon);
  const auto start = now();
  const auto period = timing_.maintenance_period;
  async::CancellationToken stop;
  auto loop = async::spawn(rt_.executor(), a.run(stop));
  // The first pass runs at once and refreshes the due scope; the loop then
  // waits for its next tick.
  rt_.block_on(time_.wait_armed_at(start + period));
  // One exchange from the first call and one from the first pass.
  EXPECT_EQ(source_->calls.load(), 2);
  // The refresh gave the row a fresh hour, so it has to be made due again for the second pass to
  // show in the count.
  sql(due_soon);
  advance(period - std::chrono::milliseconds(1));
  EXPECT_EQ(time_.armed(start + period), 1u) << "no pass before the period is over";
  EXPECT_EQ(source_->calls.load(), 2);
  advance(std::chrono::milliseconds(1));
  // The timer for the following tick is armed after a pass is over, so waiting for it makes the
  // count below reliable.
  rt_.block_on(time_.wait_armed_at(start + 2 * period));
  EXPECT_EQ(source_->calls.load(), 3);
  stop.cancel();
  EXPECT_TRUE(rt_.block_on(loop.join()));
}

TEST_F(SharedTokensTest, StartedMaintenanceOutlivesTheHandleItWasStartedOn) {
  ASSERT_TRUE(rt_.block_on(handle().token(boundary("b12"))));
  sql("UPDATE ostrel_storage_tokens SET expires_at = clock_timestamp() + interval '30 seconds'");
  const auto start = now();
  async::CancellationToken stop;
  {
    // As RuntimeAccess::with_token_cache does: started, then moved away.
    auto started = handle();
    started.start(rt_.executor(), stop);
    // Both the moved-from handle and its successor are destroyed at the end of this block, before
    // the pass is waited for, so the task must own what it uses.
    auto kept = std::move(started);
  }
  // The first pass refreshes the due scope, then the task waits for its
  // next tick.
  rt_.block_on(time_.wait_armed_at(start + timing_.maintenance_period));
  EXPECT_EQ(source_->calls.load(), 2);
  stop.cancel();
}

// Keys must agree between replicas that write the same boundary in a different member order,
// nested objects included, and must differ between issuers so that their tokens are not mixed.
TEST(ScopeKey, MemberOrderDoesNotMatterButTheIssuerDoes) {
  auto one = json::parse_value(R"({"b":1,"a":{"y":2,"x":3}})");
  auto two = json::parse_value(R"({"a":{"x":3,"y":2},"b":1})");
  EXPECT_EQ(*scope_key("i", one), *scope_key("i", two));
  EXPECT_NE(*scope_key("i", one), *scope_key("j", one));
  EXPECT_EQ(scope_key("i", one)->size(), 64u);
}

}  // namespace shared_tokens_test
}  // namespace
}  // namespace ostrel::bucket::access
