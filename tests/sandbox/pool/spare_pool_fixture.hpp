// The spare pool's tests: a fresh database of the shared test cluster per
// test, a scripted sandbox provider and simulated time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "async/time.hpp"
#include "sandbox/pool/pool.hpp"
#include "support/fake_sandbox_provider.hpp"
#include "support/postgres_cluster.hpp"

namespace ostrel::sandbox::pool::fixture {

using Rows = std::vector<std::vector<std::string>>;
using Op = testing::FakeSandboxProvider::Op;
using Step = testing::FakeSandboxProvider::Step;

inline constexpr std::string_view kImage = "registry.example/app@sha256:0123";

inline SpareLaunchSpec launch_spec(std::string config = "cfg.one") { return {std::string(kImage), true, std::move(config)}; }

inline SpareHandle spare(const std::string& name) {
  return testing::FakeSandboxProvider::handle_for(SpareRequest{name, std::string(kImage), "z1", std::nullopt, {}});
}

// Launch specs as the test sets them; fails while `error` is set.
class StaticSpecs final : public LaunchSpecSource {
 public:
  boost::asio::awaitable<Result<std::vector<SpareLaunchSpec>>> launch_specs() const override {
    if (error) co_return fail(*error);
    co_return specs;
  }
  std::vector<SpareLaunchSpec> specs;
  std::optional<Error> error;
};

class SparePoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    url_ = test::PostgresCluster::shared().create_database();
    database_ = url_.substr(url_.rfind('/') + 1);
    database_ = database_.substr(0, database_.find('?'));
    pool_ = make_pool();
    auto migrated = rt_.block_on(db().pool());  // the schema, before the test writes rows
    ASSERT_TRUE(migrated) << migrated.error().to_string();
  }

  postgres::PostgresDatabase db() {
    auto d = postgres::PostgresDatabase::lazy(url_);
    EXPECT_TRUE(d) << d.error().to_string();
    return std::move(*d);
  }
  // A replica's pool: a database handle and connection pool of its own.
  std::shared_ptr<SparePool> make_pool(std::optional<Secret> secret = Secret("cluster secret"),
                                       SparePoolTiming timing = {},
                                       SparePoolSettings settings = SparePoolSettings{.zones = {"z1"}}) {
    auto p = SparePool::create(db(), provider_, std::move(settings), std::move(secret), timing);
    EXPECT_TRUE(p) << p.error().to_string();
    return *p;
  }
  Rows sql(const std::string& statement, const std::vector<std::string>& params = {}) {
    auto rows = test::PostgresCluster::shared().query(database_, statement, params);
    EXPECT_TRUE(rows) << rows.error().to_string();
    return rows ? *rows : Rows{};
  }
  // A ready row of the default pool, created `age` seconds ago, expiring in
  // `expires_in` seconds (negative: already expired).
  void insert_ready(const std::string& name, int age, int expires_in = 600, std::optional<std::string> handle = {}) {
    if (!handle) {
      auto stored = pool_->codec().encode(spare(name));
      ASSERT_TRUE(stored);
      handle = *stored;
    }
    sql("INSERT INTO ostrel_spares (name, pool_key, kind, status, handle, created_at, expires_at) "
        "VALUES ($1, $2, 'actor', 'ready', $3, clock_timestamp() - ($4::text || ' seconds')::interval, "
        "clock_timestamp() + ($5::text || ' seconds')::interval)",
        {name, pool_->key(kImage, "z1"), *handle, std::to_string(age), std::to_string(expires_in)});
  }
  // A row of any status in `pool_key` (the default pool when empty), with
  // the stored form of `spare(name)` as its handle unless `handle` says
  // otherwise ("null" for none).
  void insert_row(const std::string& name, const std::string& status, std::optional<std::string> handle = {},
                  std::string pool_key = "", int expires_in = 600) {
    if (!handle) {
      auto stored = pool_->codec().encode(spare(name));
      ASSERT_TRUE(stored);
      handle = *stored;
    }
    if (pool_key.empty()) pool_key = pool_->key(kImage, "z1");
    const bool null_handle = *handle == "null";
    sql("INSERT INTO ostrel_spares (name, pool_key, kind, status, handle, expires_at) "
        "VALUES ($1, $2, 'actor', $3, CASE WHEN $5 THEN NULL ELSE $4 END, "
        "clock_timestamp() + ($6::text || ' seconds')::interval)",
        {name, pool_key, status, *handle, null_handle ? "true" : "false", std::to_string(expires_in)});
  }
  Rows statuses() { return sql("SELECT name, status FROM ostrel_spares ORDER BY name"); }
  Rows spares() {
    return sql("SELECT name, status, coalesce(host_id, ''), coalesce(host_config_key, ''), coalesce(handle, ''), "
               "expires_at::text FROM ostrel_spares ORDER BY name");
  }
  Result<std::optional<SpareHandle>> claim(const SparePool& pool, std::string host_id,
                                           SpareLaunchSpec spec = launch_spec(), ResourceLimits limits = {1000, 256}) {
    return rt_.block_on(pool.claim(std::move(spec), "z1", limits, std::move(host_id)));
  }
  std::chrono::steady_clock::time_point now() { return async::now(rt_.executor()); }
  void advance(std::chrono::steady_clock::duration d) { rt_.block_on(time_.advance(d)); }

  std::string url_, database_;
  std::shared_ptr<testing::FakeSandboxProvider> provider_ = std::make_shared<testing::FakeSandboxProvider>();
  async::Runtime rt_{{.io_threads = 2}};
  async::ManualTime& time_ = async::ManualTime::attach(rt_.context());
  std::shared_ptr<SparePool> pool_;
};

}  // namespace ostrel::sandbox::pool::fixture
