/*
 * Runs SparePool's replenishment pass, which retires stale or surplus spares, forgets the backoff
 * rows of vanished pools and plans new spares. The registry's launch specs with a code snapshot,
 * combined with the configured zones, give the set of pools. Each pool is handled in a step of its
 * own under one PostgreSQL advisory lock, which keeps the global limits intact across replicas. A
 * pass returns its plans and also stores them as starting rows, so the tests compare both. The
 * last test also covers the removal of stopped spares.
 */
#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "json/text.hpp"
#include "sandbox/pool/spare_pool_fixture.hpp"
#include "support/log_capture.hpp"

namespace ostrel::sandbox::pool {
namespace {
namespace replenishment_test {

using namespace std::chrono_literals;
using namespace fixture;

// Takes the same lock as a pool step and keeps it until its transaction ends. The extra column
// makes the statement's text differ from the pool's own, so ending backends by that text does not
// hit the holder.
constexpr std::string_view kHolder =
    "SELECT pg_advisory_xact_lock(hashtext('ostrel'), hashtext('spare-capacity')), 'held by the test'";

// Adds a registry with one deployable launch spec to the database fixture. Tests change its specs
// or error between passes, and the next pass reads them anew.
class SpareReplenishmentTest : public SparePoolTest {
 protected:
  void SetUp() override {
    SparePoolTest::SetUp();
    registry_->specs = {launch_spec()};
  }
  // Puts the settings first, as nearly every test here varies them, and keeps the secret that the
  // fixture's own pool uses.
  std::shared_ptr<SparePool> pool_with(SparePoolSettings settings, SparePoolTiming timing = {}) {
    return make_pool(Secret("cluster secret"), timing, std::move(settings));
  }
  Result<std::vector<PlannedSpare>> pass(const SparePool& pool) { return rt_.block_on(pool.replenish(*registry_)); }
  std::size_t planned_in(const std::vector<PlannedSpare>& planned, std::string_view zone) {
    return static_cast<std::size_t>(
        std::count_if(planned.begin(), planned.end(), [&](const PlannedSpare& p) { return p.zone == zone; }));
  }
  // The condition becomes part of the statement as it is, so string values in it must come already
  // quoted.
  std::string count(const std::string& where) { return sql("SELECT count(*)::text FROM ostrel_spares WHERE " + where)[0][0]; }
  // A ready spare of `key` expiring in `seconds`.
  void ready(const std::string& name, const std::string& key, int seconds) {
    insert_row(name, "ready", std::nullopt, key, seconds);
  }

  std::shared_ptr<StaticSpecs> registry_ = std::make_shared<StaticSpecs>();
};

TEST_F(SpareReplenishmentTest, TwoZonesShareTheStartingLimitAndAFullPoolPlansNothing) {
  auto pool = pool_with({.zones = {"z1", "z2"}});
  auto first = pass(*pool);
  ASSERT_TRUE(first) << first.error().to_string();
  // The starting limit of 32 is split evenly between the two pools, 16 each. The plans come
  // grouped by pool, z1 first.
  ASSERT_EQ(first->size(), 32u);
  for (std::size_t i = 0; i < 32; ++i) {
    const auto& p = (*first)[i];
    const std::string zone = i < 16 ? "z1" : "z2";
    EXPECT_EQ(p.zone, zone);
    EXPECT_EQ(p.image, kImage);
    EXPECT_EQ(p.key, pool->key(kImage, zone));
    // The prefix has 9 characters and is followed by 32 lowercase hex digits: 9 + 32 = 41.
    EXPECT_EQ(p.name.size(), 41u);
    EXPECT_TRUE(p.name.starts_with("qo-spare-"));
    EXPECT_EQ(p.name.find_first_not_of("0123456789abcdef", 9), std::string::npos);
  }
  EXPECT_EQ(count("status = 'starting' AND kind = 'actor' AND expires_at <= clock_timestamp() + interval '120 s' "
                  "AND expires_at > clock_timestamp() + interval '110 s'"),
            "32");
  // Each pool's step leaves a backoff row, here with no failures counted.
  EXPECT_EQ(sql("SELECT count(*)::text, sum(failures)::text FROM ostrel_pool_backoffs"), (Rows{{"2", "0"}}));

  // The 32 spares of the first pass are still starting and use up the whole limit.
  auto second = pass(*pool);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->empty());
}

TEST_F(SpareReplenishmentTest, ManyPoolsEachGetAtLeastOneWhileFewerThanTheLimitStart) {
  registry_->specs.clear();
  // Numbering from 100 keeps the names equally long, so their text order equals their numeric
  // order.
  for (int i = 0; i < 20; ++i) registry_->specs.push_back({"image-" + std::to_string(100 + i), true, "cfg"});
  registry_->specs.push_back({"image-without-snapshot", false, "cfg"});
  auto pool = pool_with({.zones = {"z1", "z2"}});  // 40 pools, a cap of 1
  auto planned = pass(*pool);
  ASSERT_TRUE(planned);
  ASSERT_EQ(planned->size(), 32u);  // the starting limit ends it
  // With one spare per pool the plans alternate between zones: i = 5 is image-102 in z2, and i =
  // 31 is image-115 in z2. The last four images get nothing in this pass.
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ((*planned)[i].image, "image-" + std::to_string(100 + i / 2));
    EXPECT_EQ((*planned)[i].zone, i % 2 == 0 ? "z1" : "z2");
  }
  // Ready spares no longer count as starting, which frees the full limit of 32 for the next pass.
  sql("UPDATE ostrel_spares SET status = 'ready', expires_at = clock_timestamp() + interval '600 s'");
  auto next = pass(*pool);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->size(), 32u);
  EXPECT_EQ((*next)[0].image, "image-100");  // every pool may build again
}

TEST_F(SpareReplenishmentTest, StaleSparesAreRetiredAndVanishedPoolsForgotten) {
  auto pool = pool_with({.zones = {"z1"}, .idle = 2});
  const auto key = pool->key(kImage, "z1");
  ready("current", key, 600);
  ready("foreign", pool->key("old-image", "z1"), 600);
  ready("expired", key, -1);
  // An active spare is in use by a host, so its past expiry must not retire it. The claimed and
  // starting rows after it have missed their windows and are retired.
  insert_row("active-expired", "active", std::nullopt, key, -1);
  insert_row("claimed-expired", "claimed", std::nullopt, key, -1);
  insert_row("starting-expired", "starting", "null", key, -1);
  // One backoff row belongs to a current pool and must survive; 'gone' matches no pool and must be
  // deleted.
  sql("INSERT INTO ostrel_pool_backoffs (pool_key, kind) VALUES ($1, 'actor'), ('gone', 'actor') "
      "ON CONFLICT DO NOTHING",
      {key});
  auto planned = pass(*pool);
  ASSERT_TRUE(planned);
  EXPECT_EQ(planned->size(), 1u);  // one of two wanted is available
  // The newly planned spare has a generated name and is filtered out as starting. The name pattern
  // still lets starting-expired through, so it would show up if it had not been retired.
  EXPECT_EQ(sql("SELECT name, status FROM ostrel_spares WHERE status != 'starting' OR name LIKE '%expired' ORDER BY name"),
            (Rows{{"active-expired", "active"},
                  {"claimed-expired", "retiring"},
                  {"current", "ready"},
                  {"expired", "retiring"},
                  {"foreign", "retiring"},
                  {"starting-expired", "retiring"}}));
  EXPECT_EQ(sql("SELECT pool_key FROM ostrel_pool_backoffs ORDER BY pool_key"), (Rows{{key}}));

  // Without any deployment with a code snapshot every ready spare is foreign.
  registry_->specs = {{std::string(kImage), false, "cfg"}};
  auto none = pass(*pool);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(count("status = 'ready'"), "0");
  EXPECT_EQ(sql("SELECT count(*)::text FROM ostrel_pool_backoffs"), (Rows{{"0"}}));

  // A registry failure ends the pass before any statement.
  registry_->error = Error("registry unavailable");
  // This spare's image is in no spec, so a pass that went on after the failure would retire it.
  ready("kept", pool->key("old-image", "z1"), 600);
  auto failed = pass(*pool);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "registry unavailable");
  EXPECT_EQ(sql("SELECT status FROM ostrel_spares WHERE name = 'kept'"), (Rows{{"ready"}}));
}

TEST_F(SpareReplenishmentTest, DisabledPoolsRetireTheirReadySparesAndPlanNothing) {
  auto pool = pool_with({.zones = {"z1"}, .idle = 0});
  // The key matches and the spare has 600 s left, so only the idle count of 0 can be the reason
  // for retiring it.
  ready("a", pool->key(kImage, "z1"), 600);
  auto planned = pass(*pool);
  ASSERT_TRUE(planned);
  EXPECT_TRUE(planned->empty());
  EXPECT_EQ(statuses(), (Rows{{"a", "retiring"}}));
}

TEST_F(SpareReplenishmentTest, ASpareCloseToExpiryIsNotCountedAsAvailable) {
  struct Case {
    std::uint32_t ttl;
    int left;
    std::size_t planned;
  };
  // The margin is half the time to live, at most 120 s.
  const Case cases[] = {{600, 100, 1}, {600, 130, 0}, {30, 10, 1}, {30, 20, 0}};
  for (const auto& c : cases) {
    // A spare planned for one case would count as available in the next, so each case starts with
    // an empty table.
    sql("DELETE FROM ostrel_spares");
    auto pool = pool_with({.zones = {"z1"}, .idle = 1, .ttl_seconds = c.ttl});
    ready("a", pool->key(kImage, "z1"), c.left);
    auto planned = pass(*pool);
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->size(), c.planned) << "ttl " << c.ttl << ", " << c.left << " s left";
  }
}

TEST_F(SpareReplenishmentTest, TrimKeepsTheIdleSparesThatLastLongestEvenWhenBackedOff) {
  auto pool = pool_with({.zones = {"z1"}});
  const auto key = pool->key(kImage, "z1");
  // The expiries run from 1000 to 1069 s in name order. Keeping 64 of 70 retires the six that end
  // soonest, spare-100 to spare-105.
  for (int i = 0; i < 70; ++i) ready("spare-" + std::to_string(100 + i), key, 1000 + i);
  // The retry time lies an hour ahead, which stops new spares but not the trimming.
  sql("INSERT INTO ostrel_pool_backoffs (pool_key, kind, failures, retry_after) "
      "VALUES ($1, 'actor', 2, clock_timestamp() + interval '1 hour')",
      {key});
  auto planned = pass(*pool);
  ASSERT_TRUE(planned);
  EXPECT_TRUE(planned->empty());
  EXPECT_EQ(sql("SELECT name FROM ostrel_spares WHERE status = 'retiring' ORDER BY name"),
            (Rows{{"spare-100"}, {"spare-101"}, {"spare-102"}, {"spare-103"}, {"spare-104"}, {"spare-105"}}));
  EXPECT_EQ(count("status = 'ready'"), "64");

  // Backed off with no spare at all: still nothing is built.
  sql("DELETE FROM ostrel_spares");
  auto empty = pass(*pool);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // A skipped pool keeps its count: the pass neither resets the failures nor adds one.
  EXPECT_EQ(sql("SELECT failures::text FROM ostrel_pool_backoffs"), (Rows{{"2"}}));
}

TEST_F(SpareReplenishmentTest, ConcurrentReplicasNeverExceedTheGlobalLimits) {
  struct Case {
    std::uint32_t fleet_max;
    std::uint32_t max_starting;
  };
  // The first case is bounded by the starting limit, min(256, 5) = 5, the second by the fleet
  // limit, min(3, 32) = 3.
  for (const auto& c : {Case{256, 5}, Case{3, 32}}) {
    sql("DELETE FROM ostrel_spares");
    const SparePoolSettings settings{.zones = {"z1", "z2", "z3"}, .fleet_max = c.fleet_max,
                                     .max_starting = c.max_starting};
    auto a = pool_with(settings);
    auto b = pool_with(settings);
    // All six passes are started before the first is joined, so that they compete for the
    // capacity.
    std::vector<async::TaskHandle<Result<std::vector<PlannedSpare>>>> passes;
    for (int i = 0; i < 3; ++i) {
      passes.push_back(async::spawn(rt_.executor(), a->replenish(*registry_)));
      passes.push_back(async::spawn(rt_.executor(), b->replenish(*registry_)));
    }
    std::size_t planned = 0;
    for (auto& p : passes) {
      auto result = rt_.block_on(p.join());
      ASSERT_TRUE(result && *result);
      planned += (*result)->size();
    }
    const auto limit = std::min(c.fleet_max, c.max_starting);
    // Equality also shows that the limit is reached: passes that lose the race must not leave
    // capacity unused.
    EXPECT_EQ(planned, limit);
    EXPECT_EQ(count("status = 'starting'"), std::to_string(limit));
  }
}

TEST_F(SpareReplenishmentTest, AHeldCapacityLockFailsEveryPoolStepWithinItsBound) {
  // The timeout is short because the database enforces it in real time, once for each of the two
  // pools.
  auto pool = pool_with({.zones = {"z1", "z2"}}, SparePoolTiming{.lock_timeout = 200ms});
  auto holder = rt_.block_on(db().client());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(rt_.block_on((*holder)->batch("BEGIN")));
  ASSERT_TRUE(rt_.block_on((*holder)->batch(std::string(kHolder))));

  testing::LogCapture logs;
  auto blocked = pass(*pool);
  // A pool step that fails is logged and skipped; the pass itself still succeeds, with nothing
  // planned.
  ASSERT_TRUE(blocked) << blocked.error().to_string();
  EXPECT_TRUE(blocked->empty());
  auto reports = logs.messages("generic spare reconciliation failed");
  ASSERT_EQ(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_NE(r.value("error", "").find("lock timeout"), std::string::npos) << json::dump_value(r);
  }
  // The failed steps were rolled back whole, so not even their backoff rows remain.
  EXPECT_EQ(sql("SELECT count(*)::text FROM ostrel_pool_backoffs"), (Rows{{"0"}}));

  ASSERT_TRUE(rt_.block_on((*holder)->batch("COMMIT")));
  auto planned = pass(*pool);
  ASSERT_TRUE(planned);
  // The timeouts did not count as build failures, otherwise the pools would be backed off now.
  EXPECT_EQ(planned->size(), 32u);
}

TEST_F(SpareReplenishmentTest, AKilledPoolStepRollsBackOnlyItsPool) {
  auto pool = pool_with({.zones = {"z1", "z2"}});
  auto holder = rt_.block_on(db().client());
  ASSERT_TRUE(holder);
  ASSERT_TRUE(rt_.block_on((*holder)->batch("BEGIN")));
  ASSERT_TRUE(rt_.block_on((*holder)->batch(std::string(kHolder))));

  testing::LogCapture logs;
  // The pass must run as a task, because the test has to act while its first step is waiting.
  auto job = async::spawn(rt_.executor(), pool->replenish(*registry_));
  // The first pool's step waits for the lock; end its backend there.
  sql("DO $$ BEGIN WHILE NOT EXISTS (SELECT 1 FROM pg_locks WHERE locktype = 'advisory' AND NOT granted) LOOP "
      "PERFORM pg_sleep(0.01); END LOOP; END $$");
  auto killed = test::PostgresCluster::shared().terminate_backends_of(
      "SELECT pg_advisory_xact_lock(hashtext('ostrel'), hashtext('spare-capacity'))");
  ASSERT_TRUE(killed);
  EXPECT_EQ(*killed, 1);
  // The holder lets go only after the kill; the step for z2 can then take the lock.
  ASSERT_TRUE(rt_.block_on((*holder)->batch("COMMIT")));

  auto planned = rt_.block_on(job.join());
  ASSERT_TRUE(planned && *planned);
  // z2 gets its usual share of 16. What z1 failed to use is not handed on within the same pass.
  ASSERT_EQ((*planned)->size(), 16u);
  EXPECT_EQ(planned_in(**planned, "z2"), 16u);
  EXPECT_EQ(sql("SELECT pool_key FROM ostrel_pool_backoffs"), (Rows{{pool->key(kImage, "z2")}}));
  EXPECT_EQ(count("pool_key = '" + pool->key(kImage, "z1") + "'"), "0");
  EXPECT_EQ(logs.messages("generic spare reconciliation failed").size(), 1u);
}

TEST_F(SpareReplenishmentTest, AwkwardPoolKeysAndNamesRoundTripThroughTheArrayParameters) {
  // Each image holds something that PostgreSQL's array syntax treats specially: quotes,
  // backslashes, commas, braces, the word NULL or a space. Unquoted, "e,f" would become two
  // elements and NULL a null.
  const std::vector<std::string> images = {R"(a"b)", R"(c\d)", "e,f", "{g}", "NULL", "h i"};
  registry_->specs.clear();
  for (const auto& image : images) registry_->specs.push_back({image, true, "cfg"});
  auto pool = pool_with({.zones = {"z1"}, .idle = 1});
  // Each pool wants one spare and has one. A key garbled on the way would retire its spare as
  // foreign or plan a second one.
  for (const auto& image : images) ready("spare " + image, pool->key(image, "z1"), 600);
  auto planned = pass(*pool);
  ASSERT_TRUE(planned);
  EXPECT_TRUE(planned->empty());  // every pool is matched and full: nothing foreign, nothing to build
  EXPECT_EQ(count("status = 'ready'"), std::to_string(images.size()));
  EXPECT_EQ(sql("SELECT count(*)::text FROM ostrel_pool_backoffs"), (Rows{{std::to_string(images.size())}}));

  // Stopped spares are deleted by their awkward resource IDs.
  std::set<std::string> stopped;
  // A spare's resource ID is "res-" followed by its name, so the IDs carry the same special
  // characters into the deletion.
  for (const auto& image : images) stopped.insert("res-spare " + image);
  provider_->set_stopped(stopped);
  ASSERT_TRUE(rt_.block_on(pool->remove_stopped()));
  EXPECT_EQ(count("true"), "0");
}

}  // namespace replenishment_test
}  // namespace
}  // namespace ostrel::sandbox::pool
