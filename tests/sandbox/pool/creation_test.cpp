/*
 * Follows one planned spare through create_spare: its row starts as 'starting', the provider is
 * asked for a sandbox, and the row ends as ready with a sealed handle or as retiring without one.
 * The pool's back-off row counts the failures and holds the time of the next attempt. Tests
 * therefore insert both rows first, script the provider's answer, run the creation and read the
 * tables back. Where a race or a timeout matters, the creation runs as a task while the test holds
 * the provider call open.
 */
#include <gtest/gtest.h>

#include "async/task.hpp"
#include "sandbox/pool/spare_pool_fixture.hpp"

namespace ostrel::sandbox::pool {
namespace {
namespace creation_test {

using namespace std::chrono_literals;
using namespace fixture;

class SpareCreationTest : public SparePoolTest {
 protected:
  // Taken from the pool itself, so the inserted spare and back-off rows carry the same key as the
  // planned spare passed to create_spare.
  std::string pool_key() { return pool_->key(kImage, "z1"); }
  PlannedSpare planned(const std::string& name) { return {pool_key(), std::string(kImage), "z1", name}; }
  // A planned spare's 'starting' row, as a pass leaves it.
  void plan(const std::string& name) {
    sql("INSERT INTO ostrel_spares (name, pool_key, kind, status, expires_at) "
        "VALUES ($1, $2, 'actor', 'starting', clock_timestamp() + interval '120 seconds')",
        {name, pool_key()});
  }
  void add_backoff() { sql("INSERT INTO ostrel_pool_backoffs (pool_key, kind) VALUES ($1, 'actor')", {pool_key()}); }
  // failures, and the whole seconds until the pool may build again.
  Rows backoff() {
    // Both times come from the database clock, which keeps running. Rounding up hides the moment
    // between the write and this read, so a 4 s wait seen as 3.99 s still reads 4, and a time
    // already past reads 0.
    return sql("SELECT failures::text, greatest(0, ceil(extract(epoch FROM retry_after - clock_timestamp())))::text "
               "FROM ostrel_pool_backoffs");
  }
  Status create(const std::string& name) { return rt_.block_on(pool_->create_spare(planned(name))); }
};

TEST_F(SpareCreationTest, FailuresBackThePoolOffExponentiallyAndASuccessResetsIt) {
  add_backoff();
  // The wait doubles from 1 s, and the count stops at 6: failure 3 gives 4 s, failure 6 gives 32
  // s, and failure 7 again leaves 6 and 32 s.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"1", "1"}, {"2", "2"}, {"3", "4"}, {"4", "8"}, {"5", "16"}, {"6", "32"}, {"6", "32"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto name = "failing-" + std::to_string(i);
    plan(name);
    // The next creation follows at once although the wait has not passed, so create_spare itself
    // does not enforce the back-off.
    provider_->script(Op::create, Step{.error = Error("no capacity")});
    auto created = create(name);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().to_string(), "no capacity");
    EXPECT_EQ(backoff(), (Rows{{expected[i].first, expected[i].second}})) << "failure " << i + 1;
    EXPECT_EQ(sql("SELECT status FROM ostrel_spares WHERE name = $1", {name}), (Rows{{"retiring"}}));
  }

  plan("works");
  auto created = create("works");
  ASSERT_TRUE(created) << created.error().to_string();
  // One success clears both the count and the wait, even from the cap.
  EXPECT_EQ(backoff(), (Rows{{"0", "0"}}));
  // The row was planned with only 120 s to live, so passing the 590 s mark proves that success set
  // a new expiry. The 10 s of slack allow for a slow test run.
  auto row = sql("SELECT status, handle, expires_at > clock_timestamp() + interval '590 seconds' "
                 "FROM ostrel_spares WHERE name = 'works'");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "ready");
  EXPECT_EQ(row[0][2], "t");  // the time to live, 600 s
  EXPECT_EQ(row[0][1].find("control-token-works"), std::string::npos);  // sealed
  auto stored = pool_->codec().decode_strict(row[0][1]);
  ASSERT_TRUE(stored);
  const SpareRequest request{"works", std::string(kImage), "z1", std::nullopt, {1000, 256}};
  // The fake derives its handle from the request alone, so the expected value can be rebuilt here.
  // A strict read also proves that the sealed token opens again.
  EXPECT_EQ(*stored, testing::FakeSandboxProvider::handle_for(request));
  EXPECT_EQ(provider_->create_requests().back(), request);
}

// Each case spoils one field of an otherwise valid handle, so a failure can only come from the
// check on that field.
TEST_F(SpareCreationTest, AHandleThatDoesNotMatchTheRequestIsAFailure) {
  struct Case {
    const char* what;
    void (*spoil)(SpareHandle&);
  };
  const Case cases[] = {
      {"other name", [](SpareHandle& h) { h.name = "someone-else"; }},
      {"other zone", [](SpareHandle& h) { h.canonical_region = "z9"; }},
      {"no resource ID", [](SpareHandle& h) { h.resource_id.clear(); }},
      {"no route", [](SpareHandle& h) { h.route.clear(); }},
      {"no control route", [](SpareHandle& h) { h.control_route.clear(); }},
      {"no control token", [](SpareHandle& h) { h.control_token = Secret(""); }},
  };
  add_backoff();
  int i = 0;
  for (const auto& c : cases) {
    const auto name = "spare-" + std::to_string(i++);
    plan(name);
    auto handle = spare(name);
    c.spoil(handle);
    provider_->script(Op::create, Step{.handle = handle});
    auto created = create(name);
    ASSERT_FALSE(created) << c.what;
    EXPECT_EQ(created.error().to_string(), "provider returned an invalid spare") << c.what;
    // A missing handle is read as 'none' to make it comparable as text. The rejected handle must
    // not be stored.
    EXPECT_EQ(sql("SELECT status, coalesce(handle, 'none') FROM ostrel_spares WHERE name = $1", {name}),
              (Rows{{"retiring", "none"}}))
        << c.what;
  }
  // Six cases, six failures: a bad handle counts towards the back-off just as a provider error
  // does.
  EXPECT_EQ(backoff()[0][0], "6");
  EXPECT_EQ(provider_->counts(Op::retire).calls, 0u);  // the handle is dropped, not retired
}

TEST_F(SpareCreationTest, AHangingCreationTimesOutAndItsSpareIsRetiredByName) {
  pool_ = make_pool(Secret("cluster secret"), SparePoolTiming{.create_bound = 110s});
  add_backoff();
  plan("slow");
  provider_->script(Op::create, Step{.hang = true});
  auto job = async::spawn(rt_.executor(), pool_->create_spare(planned("slow")));
  // Time may move only once the provider call is open, or the bound would start after the jump and
  // never run out.
  rt_.block_on(provider_->wait_in_flight(Op::create, 1));
  advance(110s);
  auto created = rt_.block_on(job.join());
  ASSERT_TRUE(created);
  ASSERT_FALSE(*created);
  EXPECT_EQ(created->error().to_string(), "spare creation timed out");
  EXPECT_EQ(backoff()[0][0], "1");
  EXPECT_EQ(statuses(), (Rows{{"slow", "retiring"}}));

  ASSERT_TRUE(rt_.block_on(pool_->retire_spares()));
  // The creation timed out before any handle came back, so the name is all that retirement has to
  // go on.
  EXPECT_EQ(provider_->retired(), std::vector<SpareHandle>{SpareHandle{.name = "slow"}});
  EXPECT_EQ(statuses(), Rows{});
}

// The row changes status while the provider is still building. The finished sandbox can then no
// longer be stored as ready, so create_spare retires it itself.
TEST_F(SpareCreationTest, ASpareWhoseRowLeftStartingIsRetiredAtOnceWithinItsBound) {
  pool_ = make_pool(Secret("cluster secret"), SparePoolTiming{.retire_bound = 30s});
  add_backoff();
  // Starting from 3 makes either mistake visible: a reset would show 0 and a counted failure 4.
  sql("UPDATE ostrel_pool_backoffs SET failures = 3");
  for (const bool retirement_hangs : {false, true}) {
    const std::string name = retirement_hangs ? "late-hang" : "late";
    plan(name);
    auto gate = std::make_shared<testing::Gate>();
    // The gate keeps the creation open until the row has been changed, which fixes the order of
    // the race.
    provider_->script(Op::create, Step{.gate = gate});
    if (retirement_hangs) provider_->script(Op::retire, Step{.hang = true});
    auto job = async::spawn(rt_.executor(), pool_->create_spare(planned(name)));
    rt_.block_on(provider_->wait_in_flight(Op::create, 1));
    sql("UPDATE ostrel_spares SET status = 'retiring' WHERE name = $1", {name});  // a pass retired it meanwhile
    gate->open();
    if (retirement_hangs) {
      rt_.block_on(provider_->wait_in_flight(Op::retire, 1));
      advance(30s);
    }
    auto created = rt_.block_on(job.join());
    ASSERT_TRUE(created);
    if (retirement_hangs) {
      ASSERT_FALSE(*created);
      EXPECT_EQ(created->error().to_string(), "spare retirement timed out");
    } else {
      // Giving up the late sandbox is not a failed creation, so the result is a success unless the
      // retirement itself fails.
      EXPECT_TRUE(*created) << created->error().to_string();
    }
    // The row never received this handle, so create_spare passes on the one it just got, with
    // resource ID and token.
    EXPECT_EQ(provider_->retired().back(), spare(name));  // the new sandbox, whole
    EXPECT_EQ(sql("SELECT status, coalesce(handle, 'none') FROM ostrel_spares WHERE name = $1", {name}),
              (Rows{{"retiring", "none"}}));
    EXPECT_EQ(sql("SELECT failures::text FROM ostrel_pool_backoffs"), (Rows{{"3"}}));  // untouched
  }
}

TEST_F(SpareCreationTest, AFailureOfAPoolWithoutBackOffRowLeavesItsRowStarting) {
  plan("orphan");
  provider_->script(Op::create, Step{.error = Error("no capacity")});
  auto created = create("orphan");
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().to_string(), "no capacity");
  // The provider's error still comes back, but without a back-off row the move to retiring does
  // not happen either, and no back-off row is created.
  EXPECT_EQ(statuses(), (Rows{{"orphan", "starting"}}));
  EXPECT_EQ(backoff(), Rows{});
}

}  // namespace creation_test
}  // namespace
}  // namespace ostrel::sandbox::pool
