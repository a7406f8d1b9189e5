#include "bucket/access/cache/shared_tokens.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>

#include "async/runtime.hpp"
#include "core/log.hpp"
#include "support/postgres_cluster.hpp"

namespace ostrel::bucket::access {
namespace {
namespace shared_tokens_test {

// Mints "minted-N" after a delay; fails while `failing` is set.
class CountingSource final : public StorageTokenSource {
 public:
  asio::awaitable<Result<StorageToken>> exchange(nlohmann::json) const override {
    const int n = ++calls;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
    if (failing) co_return fail("exchange refused");
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    co_return StorageToken{Secret("minted-" + std::to_string(n)), now + 3'600'000};
  }
  mutable std::atomic<int> calls{0};
  std::chrono::milliseconds delay{100};
  std::atomic<bool> failing{false};
};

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
    database_ = url_.substr(url_.rfind('/') + 1);
    database_ = database_.substr(0, database_.find('?'));
  }
  SharedTokens handle(std::optional<Secret> secret = Secret("cluster secret"), std::string issuer = "issuer-a",
                      std::chrono::milliseconds exchange_bound = std::chrono::seconds(25)) {
    auto db = postgres::PostgresDatabase::lazy(url_);
    EXPECT_TRUE(db) << db.error().to_string();
    SharedTokensTiming timing;
    timing.poll = std::chrono::milliseconds(20);
    timing.overall = std::chrono::seconds(10);
    timing.exchange = exchange_bound;
    return SharedTokens(std::move(issuer), std::move(*db), source_, std::move(secret), timing);
  }
  std::vector<std::vector<std::string>> sql(const std::string& statement) {
    auto rows = test::PostgresCluster::shared().query(database_, statement);
    EXPECT_TRUE(rows) << rows.error().to_string();
    return rows ? *rows : std::vector<std::vector<std::string>>{};
  }
  // Two calls at once, on two handles (as two replicas).
  std::pair<Result<StorageToken>, Result<StorageToken>> race(const SharedTokens& a, const SharedTokens& b,
                                                               const nlohmann::json& scope) {
    auto fa = asio::co_spawn(rt_.executor(), a.token(scope), asio::use_future);
    auto fb = asio::co_spawn(rt_.executor(), b.token(scope), asio::use_future);
    return {fa.get(), fb.get()};
  }

  std::string url_, database_;
  std::shared_ptr<CountingSource> source_ = std::make_shared<CountingSource>();
  async::Runtime rt_{{.io_threads = 4}};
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
  EXPECT_EQ(other->access_token.reveal(), "minted-2");
  EXPECT_EQ(source_->calls.load(), 2);
}

TEST_F(SharedTokensTest, WithoutASecretNothingIsStored) {
  auto db = postgres::PostgresDatabase::lazy(url_);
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
  sql("UPDATE ostrel_storage_tokens SET refresh_until = to_timestamp(0)");
  auto ok = rt_.block_on(a.token(boundary("b5")));
  ASSERT_TRUE(ok);
  // A token with 3 minutes left is returned and refreshed in the background.
  sql("UPDATE ostrel_storage_tokens SET expires_at = clock_timestamp() + interval '3 minutes'");
  auto soon = rt_.block_on(a.token(boundary("b5")));
  ASSERT_TRUE(soon);
  EXPECT_EQ(soon->access_token.reveal(), ok->access_token.reveal());
  for (int i = 0; i < 200 && source_->calls.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(source_->calls.load(), 3);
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
  sql("UPDATE ostrel_storage_tokens SET expires_at = clock_timestamp() - interval '1 second' "
      "WHERE boundary::text LIKE '%b7%'");
  ASSERT_TRUE(rt_.block_on(a.maintain()));
  EXPECT_EQ(sql("SELECT 1 FROM ostrel_storage_tokens").size(), 1u);
}

TEST_F(SharedTokensTest, ALeaseAlwaysHasItsEnd) {
  auto a = handle();
  source_->delay = std::chrono::milliseconds(500);
  auto pending = asio::co_spawn(rt_.executor(), a.token(boundary("b8")), asio::use_future);
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < 400 && rows.empty(); ++i) {
    // (The table appears once the first call has migrated the database.)
    auto got = test::PostgresCluster::shared().query(
        database_, "SELECT refresh_until - last_used_at FROM ostrel_storage_tokens WHERE refresh_owner IS NOT NULL");
    if (got) rows = *got;
    if (rows.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "00:00:30");  // one clock reading: owner and end set together
  ASSERT_TRUE(pending.get());
}

TEST_F(SharedTokensTest, AHangingExchangeIsAbandonedAndTheScopeBacksOff) {
  auto a = handle(Secret("s"), "issuer-a", std::chrono::milliseconds(200));
  source_->delay = std::chrono::milliseconds(3000);
  auto got = rt_.block_on(a.token(boundary("b9")));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().to_string(), "GCS credential exchange timed out");
  auto rows = sql("SELECT refresh_owner IS NULL, refresh_until > clock_timestamp() FROM ostrel_storage_tokens");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (std::vector<std::string>{"t", "t"}));
}

TEST_F(SharedTokensTest, MaintenanceStopsWhenCancelled) {
  auto a = handle();
  auto token = async::CancellationToken();
  auto done = asio::co_spawn(rt_.executor(), a.run(token), asio::use_future);
  ASSERT_TRUE(rt_.block_on(a.token(boundary("b10"))));
  token.cancel();
  EXPECT_EQ(done.wait_for(std::chrono::seconds(5)), std::future_status::ready);
}

TEST(ScopeKey, MemberOrderDoesNotMatterButTheIssuerDoes) {
  auto one = nlohmann::json::parse(R"({"b":1,"a":{"y":2,"x":3}})");
  auto two = nlohmann::json::parse(R"({"a":{"x":3,"y":2},"b":1})");
  EXPECT_EQ(*scope_key("i", one), *scope_key("i", two));
  EXPECT_NE(*scope_key("i", one), *scope_key("j", one));
  EXPECT_EQ(scope_key("i", one)->size(), 64u);
}

}  // namespace shared_tokens_test
}  // namespace
}  // namespace ostrel::bucket::access
