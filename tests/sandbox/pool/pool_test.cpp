/*
 * Runs SparePool's claims, host status and direct launches against real PostgreSQL rows. Each test
 * seeds ostrel_spares through the fixture or reserve_host, calls the pool, then reads the table
 * back by SQL, so both the returned value and the stored row are checked. Expiry times are written
 * from the database clock and moved by SQL, whereas the polling in host_status runs on simulated
 * time that a test must advance itself. The rows seen here go from ready or a direct reservation
 * to claimed, then to active or retiring.
 */
#include "sandbox/pool/pool.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "json/text.hpp"
#include "sandbox/pool/spare_pool_fixture.hpp"

namespace ostrel::sandbox::pool {
namespace {
namespace pool_test {

using namespace std::chrono_literals;
using namespace fixture;
TEST_F(SparePoolTest, PoolKeyIsTheCompactArrayOfImageZoneAndLimits) {
  EXPECT_EQ(pool_->key("img", "z1"), R"(["actor","img","z1",{"cpuMillis":1000,"memoryMib":256}])");
  // The image is escaped as a JSON string, so a quote or backslash in it cannot end the element
  // early and make two different pools share a key.
  EXPECT_EQ(pool_->key(R"(a"b\c)", "z1"), R"(["actor","a\"b\\c","z1",{"cpuMillis":1000,"memoryMib":256}])");
  // The limits are CPU, then memory. They are part of the key, so a pool with other limits does
  // not match rows stored under the old ones.
  auto small = SparePool::create(db(), provider_, SparePoolSettings{.limits = {500, 512}});
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)->key("img", "z1"), R"(["actor","img","z1",{"cpuMillis":500,"memoryMib":512}])");
}

TEST_F(SparePoolTest, ClaimTakesTheOldestUnexpiredReadySpareOfItsPool) {
  // The oldest row of all is already expired, so choosing by age alone would return it instead of
  // "older".
  insert_ready("expired-oldest", 300, -1);
  insert_ready("older", 200);
  insert_ready("newer", 100);
  // Same zone and limits but another image, hence another key. No claim below may take this row,
  // even when the default pool has run out.
  sql("INSERT INTO ostrel_spares (name, pool_key, status, handle, expires_at) VALUES "
      "('other-pool', $1, 'ready', $2, clock_timestamp() + interval '600 seconds')",
      {pool_->key("other-image", "z1"), to_json(spare("other-pool"))});

  auto first = claim(*pool_, "host-1");
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_TRUE(*first);
  EXPECT_EQ(**first, spare("older"));  // the token unsealed as it was given
  // The configuration is not part of the pool key: a claim with cfg.two draws from the same spares
  // and only records its configuration on the row.
  auto second = claim(*pool_, "host-2", launch_spec("cfg.two"));
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->name, "newer");
  auto third = claim(*pool_, "host-3");
  ASSERT_TRUE(third);
  EXPECT_FALSE(*third);  // the expired row is never claimed

  // Rows come sorted by name, not by age. Columns 1 to 3 are status, host and configuration key.
  auto rows = spares();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0][1], "ready");  // expired-oldest
  EXPECT_EQ((std::vector<std::string>{rows[1][1], rows[1][2], rows[1][3]}),
            (std::vector<std::string>{"claimed", "host-2", "cfg.two"}));  // newer
  EXPECT_EQ((std::vector<std::string>{rows[2][1], rows[2][2], rows[2][3]}),
            (std::vector<std::string>{"claimed", "host-1", "cfg.one"}));  // older
  EXPECT_EQ(rows[3][1], "ready");  // other-pool
  // The claim replaces the 600 s expiry with a window of 120 s. The check runs after the claim, so
  // slightly less than 120 s is left; the lower bound allows 10 s for the test itself.
  auto window = sql("SELECT expires_at > clock_timestamp() + interval '110 seconds' AND "
                    "expires_at <= clock_timestamp() + interval '120 seconds' FROM ostrel_spares WHERE name = 'older'");
  EXPECT_EQ(window, (Rows{{"t"}}));

  // A host is on at most one row: the unique index refuses a second claim.
  insert_ready("spare-again", 50);
  // The refusal is an error, not an empty result, and the spare it would have taken stays ready.
  auto again = claim(*pool_, "host-1");
  EXPECT_FALSE(again);
  EXPECT_EQ(sql("SELECT status FROM ostrel_spares WHERE name = 'spare-again'"), (Rows{{"ready"}}));
}

TEST_F(SparePoolTest, ConcurrentClaimsNeverShareASpareAndSkipLockedRows) {
  insert_ready("only", 10);
  // The replica has a database handle of its own, so the two claims can really overlap in the
  // database.
  auto replica = make_pool();
  auto a = async::spawn(rt_.executor(), pool_->claim(launch_spec(), "z1", {1000, 256}, "host-a"));
  auto b = async::spawn(rt_.executor(), replica->claim(launch_spec(), "z1", {1000, 256}, "host-b"));
  auto ra = rt_.block_on(a.join());
  auto rb = rt_.block_on(b.join());
  // The outer result is the task's, the inner one the claim's. The loser also succeeds; it just
  // holds no spare.
  ASSERT_TRUE(ra && *ra && rb && *rb);
  EXPECT_NE(ra->value().has_value(), rb->value().has_value());  // exactly one wins
  EXPECT_EQ(sql("SELECT status FROM ostrel_spares"), (Rows{{"claimed"}}));

  // A row another claim holds locked is skipped, not waited for.
  insert_ready("locked-oldest", 300);
  insert_ready("free", 100);
  auto database = db();
  auto conn = rt_.block_on(database.client());
  ASSERT_TRUE(conn) << conn.error().to_string();
  // The row lock lasts as long as this transaction, so the same connection must stay open until
  // the ROLLBACK.
  ASSERT_TRUE(rt_.block_on((*conn)->batch("BEGIN")));
  ASSERT_TRUE(rt_.block_on(
      (*conn)->query("SELECT name FROM ostrel_spares WHERE name = 'locked-oldest' FOR UPDATE", {})));
  // A claim that waited for the lock would be stuck here, since the lock is released only after
  // this call returns.
  auto skipped = claim(*replica, "host-c");
  ASSERT_TRUE(skipped && *skipped);
  EXPECT_EQ((*skipped)->name, "free");
  ASSERT_TRUE(rt_.block_on((*conn)->batch("ROLLBACK")));
}

TEST_F(SparePoolTest, ClaimOutsideAnyPoolWritesNothing) {
  insert_ready("ready", 10);
  // The copy includes handle and expires_at, so a claim that merely extended a row's expiry would
  // show up too.
  const Rows before = spares();
  SpareLaunchSpec no_snapshot = launch_spec();
  no_snapshot.has_code_snapshot = false;
  // Each case breaks one condition: no code snapshot, 512 MiB instead of 256, and 2000 CPU millis
  // instead of 1000. A mismatch is a successful result without a spare, so callers must not expect
  // an error.
  for (auto [spec, limits] : {std::pair{no_snapshot, ResourceLimits{1000, 256}},
                              std::pair{launch_spec(), ResourceLimits{1000, 512}},
                              std::pair{launch_spec(), ResourceLimits{2000, 256}}}) {
    auto got = claim(*pool_, "host-1", spec, limits);
    ASSERT_TRUE(got);
    EXPECT_FALSE(*got);
  }
  EXPECT_EQ(spares(), before);
}

TEST_F(SparePoolTest, ClaimReturnsTheOriginalTokenOfSealedAndOfOlderPlainRows) {
  insert_ready("sealed", 200);
  // Passing the handle explicitly bypasses the codec, which leaves the token in the row as plain
  // text.
  insert_ready("plain", 100, 600, to_json(spare("plain")));
  const std::string stored = sql("SELECT handle FROM ostrel_spares WHERE name = 'sealed'")[0][0];
  // Only the token is hidden in the stored form; the resource ID stays readable as JSON.
  EXPECT_EQ(stored.find(spare("sealed").control_token.reveal()), std::string::npos);
  EXPECT_EQ(json::parse_value(stored)["resourceId"], "res-sealed");

  // Ages of 200 and 100 seconds fix the order: host-1 gets the sealed row, host-2 the plain one.
  auto sealed = claim(*pool_, "host-1");
  auto plain = claim(*pool_, "host-2");
  ASSERT_TRUE(sealed && *sealed && plain && *plain);
  EXPECT_EQ((*sealed)->control_token.reveal(), "control-token-sealed");
  EXPECT_EQ((*plain)->control_token.reveal(), "control-token-plain");
}

TEST_F(SparePoolTest, ClaimOfAHandleThatDoesNotDecodeFailsAndLeavesTheRowClaimed) {
  auto stored = pool_->codec().encode(spare("tampered"));
  ASSERT_TRUE(stored);
  auto doc = json::parse_ordered(*stored);
  std::string token = doc["controlToken"];
  // The new character differs from the old one in either case: an 'A' becomes 'B', anything else
  // becomes 'A'.
  token[token.size() - 3] = token[token.size() - 3] == 'A' ? 'B' : 'A';
  doc["controlToken"] = token;
  insert_ready("tampered", 200, 600, json::dump_value(doc));
  insert_ready("not-json", 100, 600, std::string("{\"name\":"));
  // Sealed under a secret this replica does not have (an earlier one).
  auto earlier = make_pool(Secret("earlier secret"));
  auto earlier_stored = earlier->codec().encode(spare("earlier"));
  ASSERT_TRUE(earlier_stored);
  insert_ready("earlier", 50, 600, *earlier_stored);

  // Ages 200, 100 and 50 pair the hosts with the tampered, truncated and earlier rows in that
  // order. Each failed claim keeps its row, so the next host moves on instead of meeting the same
  // bad handle again.
  for (const char* host : {"host-1", "host-2", "host-3"}) {
    auto got = claim(*pool_, host);
    ASSERT_FALSE(got) << host;
    EXPECT_TRUE(got.error().to_string().starts_with("decode spare handle: ")) << got.error().to_string();
    // The error text must not carry the stored token, not even in its sealed form.
    EXPECT_EQ(got.error().to_string().find(token), std::string::npos);
  }
  EXPECT_EQ(sql("SELECT name, status, host_id FROM ostrel_spares ORDER BY name"),
            (Rows{{"earlier", "claimed", "host-3"}, {"not-json", "claimed", "host-2"},
                  {"tampered", "claimed", "host-1"}}));
}

TEST_F(SparePoolTest, HostStatusWaitsForAClaimToTurnActive) {
  insert_ready("s1", 10);
  ASSERT_TRUE(claim(*pool_, "host-1"));
  const auto start = now();
  auto status = async::spawn(rt_.executor(), pool_->host_status("host-1"));
  for (int poll = 1; poll <= 5; ++poll) {
    // Waiting for the timer proves that the poller has done its read and gone to sleep. Advancing
    // sooner could move the clock before the timer is set and shift all later polls.
    rt_.block_on(time_.wait_armed_at(start + poll * 20ms));  // parked after reading 'claimed'
    advance(20ms);
  }
  rt_.block_on(time_.wait_armed_at(start + 120ms));  // the read at 100 ms saw 'claimed' too
  // The poller is asleep until 120 ms, so the change falls between two reads and the next read is
  // the first to see it.
  sql("UPDATE ostrel_spares SET status = 'active' WHERE host_id = 'host-1'");
  advance(20ms);
  auto result = rt_.block_on(status.join());
  ASSERT_TRUE(result && *result) << (result ? result->error().to_string() : result.error().to_string());
  EXPECT_EQ(now() - start, 120ms);
}

TEST_F(SparePoolTest, HostStatusIsNotReadyAtOnceWithoutAClaimOrActiveRow) {
  insert_ready("ready", 10);
  // Both inserted rows expire at once, so by the time they are read only their status can tell
  // them apart.
  sql("INSERT INTO ostrel_spares (name, pool_key, status, host_id, expires_at) VALUES "
      "('retiring', '', 'retiring', 'host-retiring', clock_timestamp())");
  sql("INSERT INTO ostrel_spares (name, pool_key, status, host_id, expires_at) VALUES "
      "('active', '', 'active', 'host-active', clock_timestamp())");
  // A row that names the host is not enough: a ready one is neither a claim in progress nor
  // active.
  sql("UPDATE ostrel_spares SET host_id = 'host-ready' WHERE name = 'ready'");
  const auto start = now();
  for (const char* host : {"host-missing", "host-retiring", "host-ready"}) {
    auto r = rt_.block_on(pool_->host_status(host));
    ASSERT_FALSE(r) << host;
    EXPECT_TRUE(r.error().is(ErrorKind::host_not_ready)) << host;
    EXPECT_EQ(r.error().to_string(), "actor host is not ready");
  }
  // An active row never expires.
  EXPECT_TRUE(rt_.block_on(pool_->host_status("host-active")));
  // Unchanged simulated time shows that none of the four calls slept before answering.
  EXPECT_EQ(now(), start);
}

TEST_F(SparePoolTest, HostStatusGivesUpAfterItsBound) {
  auto pool = make_pool(Secret("cluster secret"), SparePoolTiming{.status_bound = 5s});
  // The reservation is never activated, so the row stays claimed and only the bound can end the
  // wait.
  ASSERT_TRUE(rt_.block_on(pool->reserve_host("direct-1", "host-1", "cfg.one")));
  const auto start = now();
  auto status = async::spawn(rt_.executor(), pool->host_status("host-1"));
  // The first read must be over before the jump; the clock then goes straight from the start to
  // the 5 s bound.
  rt_.block_on(time_.wait_armed_at(start + 20ms));
  advance(5s);
  auto result = rt_.block_on(status.join());
  ASSERT_TRUE(result);
  ASSERT_FALSE(*result);
  EXPECT_TRUE(result->error().is(ErrorKind::host_not_ready)) << result->error().to_string();
}

TEST_F(SparePoolTest, DirectLaunchIsReservedThenActivatedWithinItsWindow) {
  ASSERT_TRUE(rt_.block_on(pool_->reserve_host("direct-1", "host-1", "cfg.one")));
  // A direct launch has an empty pool key and no handle yet, so it cannot be mistaken for a spare
  // of some pool.
  EXPECT_EQ(sql("SELECT pool_key, kind, status, host_id, host_config_key, handle IS NULL FROM ostrel_spares"),
            (Rows{{"", "actor", "claimed", "host-1", "cfg.one", "t"}}));

  // Another host, name or configuration does not match the claim.
  struct Case {
    const char* name;
    const char* host;
    const char* config;
  };
  // Each case changes one of the three fields and gets the same error as an expired claim. None of
  // them uses up the reservation, as the matching call below still succeeds.
  for (const Case& c : {Case{"direct-1", "host-2", "cfg.one"}, Case{"direct-2", "host-1", "cfg.one"},
                        Case{"direct-1", "host-1", "cfg.two"}}) {
    auto r = rt_.block_on(pool_->activate_host(c.name, spare("direct-1"), c.host, c.config));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "actor sandbox claim expired or was retired");
  }

  auto activated = rt_.block_on(pool_->activate_host("direct-1", spare("direct-1"), "host-1", "cfg.one"));
  ASSERT_TRUE(activated) << activated.error().to_string();
  auto row = sql("SELECT status, handle FROM ostrel_spares");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "active");
  EXPECT_EQ(row[0][1].find("control-token-direct-1"), std::string::npos);
  auto read = pool_->codec().decode_strict(row[0][1]);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, spare("direct-1"));

  // Once the claim window has passed the claim cannot be activated.
  ASSERT_TRUE(rt_.block_on(pool_->reserve_host("direct-3", "host-3", "cfg.one")));
  // Only the expiry moves and the status stays claimed, so the refusal can come from nothing but
  // the time.
  sql("UPDATE ostrel_spares SET expires_at = clock_timestamp() - interval '1 second' WHERE name = 'direct-3'");
  auto late = rt_.block_on(pool_->activate_host("direct-3", spare("direct-3"), "host-3", "cfg.one"));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "actor sandbox claim expired or was retired");
  // A late activation does not retire the row itself.
  EXPECT_EQ(sql("SELECT status FROM ostrel_spares WHERE name = 'direct-3'"), (Rows{{"claimed"}}));
}

TEST_F(SparePoolTest, RetiringAHostsSparesMarksOnlyItsRows) {
  ASSERT_TRUE(rt_.block_on(pool_->reserve_host("a", "host-1", "cfg.one")));
  ASSERT_TRUE(rt_.block_on(pool_->reserve_host("b", "host-2", "cfg.one")));
  ASSERT_TRUE(rt_.block_on(pool_->activate_host("b", spare("b"), "host-2", "cfg.one")));
  // host-2's row is active, which does not protect it from being retired. A host without rows, as
  // in the next call, is a success and not an error.
  ASSERT_TRUE(rt_.block_on(pool_->retire_host_spares("host-2")));
  ASSERT_TRUE(rt_.block_on(pool_->retire_host_spares("host-unknown")));
  EXPECT_EQ(sql("SELECT name, status FROM ostrel_spares ORDER BY name"),
            (Rows{{"a", "claimed"}, {"b", "retiring"}}));
}

}  // namespace pool_test
}  // namespace
}  // namespace ostrel::sandbox::pool
