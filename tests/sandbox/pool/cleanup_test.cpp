/*
 * Runs the pool's cleanup calls against rows put straight into the spares table and a scripted
 * provider, then checks both the rows that remain and what the provider was asked. Removal sends
 * the ready and active handles for inspection and deletes the rows reported stopped, while
 * retirement hands each retiring spare to the provider and deletes its row on success. Time is
 * simulated, so a timeout test must see the provider call in flight before it moves the clock.
 * Steps scripted for the provider are used up first, then its default answers.
 */
#include <algorithm>

#include <gtest/gtest.h>

#include "async/task.hpp"
#include "sandbox/pool/spare_pool_fixture.hpp"

namespace ostrel::sandbox::pool {
namespace {
namespace cleanup_test {

using namespace std::chrono_literals;
using namespace fixture;

class SpareCleanupTest : public SparePoolTest {
 protected:
  // A stored handle whose sealed token does not open under this pool's key.
  std::string foreign_sealed(const std::string& name) {
    // Only the token is sealed with the secret, so a handle from this codec still yields its name
    // and resource ID to the pool under test.
    auto other = HandleCodec::create(Secret("another secret"));
    EXPECT_TRUE(other);
    auto stored = other->encode(spare(name));
    EXPECT_TRUE(stored);
    return *stored;
  }
  // Sorted, so a comparison does not depend on the order in which handles reached the provider.
  std::vector<std::string> names(const std::vector<SpareHandle>& handles) {
    std::vector<std::string> out;
    for (const auto& h : handles) out.push_back(h.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SpareCleanupTest, RemoveStoppedDeletesOnlyReadyAndActiveRowsOfStoppedSandboxes) {
  // No row: the provider is not asked.
  ASSERT_TRUE(rt_.block_on(pool_->remove_stopped()));
  EXPECT_EQ(provider_->counts(Op::stopped).calls, 0u);

  // Each row is named after its status and whether its sandbox is stopped, and its resource ID is
  // "res-" plus that name.
  insert_row("ready-stopped", "ready");
  insert_row("ready-running", "ready");
  insert_row("active-stopped", "active");
  insert_row("claimed-stopped", "claimed");
  insert_row("retiring-stopped", "retiring");
  // Removal needs the resource ID and not the token, so this row must be inspected and deleted
  // like the others.
  insert_row("unsealable-stopped", "ready", foreign_sealed("unsealable-stopped"));
  // The claimed and retiring rows are listed as stopped on purpose: their survival then shows that
  // the row's status protects them, not the provider's answer.
  provider_->set_stopped({"res-ready-stopped", "res-active-stopped", "res-claimed-stopped", "res-retiring-stopped",
                          "res-unsealable-stopped"});

  auto removed = rt_.block_on(pool_->remove_stopped());
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(statuses(), (Rows{{"claimed-stopped", "claimed"},
                              {"ready-running", "ready"},
                              {"retiring-stopped", "retiring"}}));
  // All candidates go out in one inspection, and the earlier run on an empty table recorded none.
  // Claimed and retiring rows do not appear, so they are filtered out before the provider is
  // asked.
  auto inspected = provider_->inspected();
  ASSERT_EQ(inspected.size(), 1u);
  EXPECT_EQ(names(inspected[0]),
            (std::vector<std::string>{"active-stopped", "ready-running", "ready-stopped", "unsealable-stopped"}));

  // Nothing stopped: the deletion runs with an empty list and keeps the rows.
  provider_->set_stopped({});
  ASSERT_TRUE(rt_.block_on(pool_->remove_stopped()));
  EXPECT_EQ(statuses().size(), 3u);
}

TEST_F(SpareCleanupTest, RemoveStoppedFailsOnAHangingOrFailingInspectionAndOnAnUnreadableHandle) {
  // The bound is set here so that it equals the 30 s the clock is advanced by below.
  pool_ = make_pool(Secret("cluster secret"), SparePoolTiming{.inspect_bound = 30s});
  insert_row("a", "ready");
  provider_->set_stopped({"res-a"});

  provider_->script(Op::stopped, Step{.hang = true});
  auto job = async::spawn(rt_.executor(), pool_->remove_stopped());
  // If the clock moved before the call was under way, the bound would start counting after the
  // jump and the join would wait forever.
  rt_.block_on(provider_->wait_in_flight(Op::stopped, 1));
  advance(30s);
  auto hung = rt_.block_on(job.join());
  // The outer result says whether the task itself ended normally, the inner one is what
  // remove_stopped returned. A timeout is an ordinary error, so only the inner one fails.
  ASSERT_TRUE(hung);
  ASSERT_FALSE(*hung);
  EXPECT_EQ(hung->error().to_string(), "sandbox inspection timed out");

  provider_->script(Op::stopped, Step{.error = Error("inspection refused")});
  auto refused = rt_.block_on(pool_->remove_stopped());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "inspection refused");
  // The provider lists res-a as stopped, yet the row outlives both failures: without a completed
  // inspection nothing is deleted.
  EXPECT_EQ(statuses(), (Rows{{"a", "ready"}}));

  // A handle that is not a handle at all ends the run before the provider.
  insert_row("broken", "ready", "{not json");
  // The two failed runs above already counted as calls, so the check compares against this number
  // and not against zero.
  const auto calls = provider_->counts(Op::stopped).calls;
  EXPECT_FALSE(rt_.block_on(pool_->remove_stopped()));
  EXPECT_EQ(provider_->counts(Op::stopped).calls, calls);
  // The readable row "a" stays as well, although its sandbox is listed as stopped: one unreadable
  // handle stops the removal for the whole table.
  EXPECT_EQ(statuses().size(), 2u);
}

// Twenty retiring rows against a limit of eight: eight calls are held at a gate, and the other
// twelve may start only as slots come free.
TEST_F(SpareCleanupTest, RetirementKeepsEightProviderCallsOpenAndLeavesAFailedSpareRetiring) {
  EXPECT_TRUE(rt_.block_on(pool_->retire_spares()));  // no rows, no calls
  EXPECT_EQ(provider_->counts(Op::retire).calls, 0u);

  for (int i = 0; i < 20; ++i) {
    const auto name = "spare-" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    if (i == 5) {
      // The stored text is a JSON null, which reads as a handle with nothing but the row's name.
      insert_row(name, "retiring", "null");  // retired by name
    } else if (i == 6) {
      insert_row(name, "retiring", foreign_sealed(name));
    } else {
      insert_row(name, "retiring");
    }
  }
  // Not retiring, so it must neither reach the provider nor lose its row.
  insert_row("ready-one", "ready");
  auto gate = std::make_shared<testing::Gate>();
  // The first call to arrive takes this failing step and the other nineteen take the default. Both
  // share the gate, so no call can finish before the limit has been observed.
  provider_->script(Op::retire, Step{.gate = gate, .error = Error("retirement refused")});
  provider_->set_default(Op::retire, Step{.gate = gate});

  auto job = async::spawn(rt_.executor(), pool_->retire_spares());
  rt_.block_on(provider_->wait_in_flight(Op::retire, 8));
  EXPECT_EQ(provider_->counts(Op::retire).calls, 8u);  // the others wait for a slot
  gate->open();
  auto retired = rt_.block_on(job.join());
  ASSERT_TRUE(retired);
  ASSERT_FALSE(*retired);
  EXPECT_EQ(retired->error().to_string(), "retirement refused");

  // One refusal does not end the run: the remaining spares are still handed over, and the error is
  // returned at the end.
  EXPECT_EQ(provider_->counts(Op::retire).calls, 20u);
  EXPECT_EQ(provider_->counts(Op::retire).max_in_flight, 8u);
  const auto calls = provider_->retired();
  // The test does not fix which row goes first. The failing step went to the first call, so the
  // first recorded handle names the spare that must keep its row.
  const auto failed = calls.front().name;
  Rows left = {{failed, "retiring"}, {"ready-one", "ready"}};
  // The rows are compared in name order, where "ready-one" comes before any "spare-" name.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(statuses(), left);
  for (const auto& h : calls) {
    if (h.name == "spare-05") {
      EXPECT_EQ(h, SpareHandle{.name = "spare-05"});
    } else if (h.name == "spare-06") {
      // A token that does not open reads as empty while the rest of the handle survives, so the
      // spare can still be retired by its resource ID.
      EXPECT_EQ(h.resource_id, "res-spare-06");
      EXPECT_TRUE(h.control_token.empty());
    } else {
      EXPECT_EQ(h, spare(h.name));
    }
  }
}

TEST_F(SpareCleanupTest, AHangingRetirementTimesOutAndIsTakenUpAgain) {
  pool_ = make_pool(Secret("cluster secret"), SparePoolTiming{.retire_bound = 30s});
  insert_row("slow", "retiring");
  provider_->script(Op::retire, Step{.hang = true});
  auto job = async::spawn(rt_.executor(), pool_->retire_spares());
  rt_.block_on(provider_->wait_in_flight(Op::retire, 1));
  advance(30s);
  auto hung = rt_.block_on(job.join());
  ASSERT_TRUE(hung);
  ASSERT_FALSE(*hung);
  EXPECT_EQ(hung->error().to_string(), "spare retirement timed out");
  EXPECT_EQ(statuses(), (Rows{{"slow", "retiring"}}));

  // The scripted hang is used up, so this call succeeds at once. The row was left retiring, which
  // is what lets a later run find it again.
  ASSERT_TRUE(rt_.block_on(pool_->retire_spares()));
  EXPECT_EQ(statuses(), Rows{});
  // One call timed out and one succeeded; the timeout was not retried within its own run.
  EXPECT_EQ(provider_->counts(Op::retire).calls, 2u);
}

TEST_F(SpareCleanupTest, RetiringAHostConfigurationReturnsTheResourceIdsOfRowsWithAHandle) {
  // Reserving a host writes a row without a handle, and activating it stores one. That gives
  // cfg.one a row of each sort, with cfg.two as the control.
  ASSERT_TRUE(rt_.block_on(pool_->reserve_host("direct", "host-1", "cfg.one")));  // no handle
  ASSERT_TRUE(rt_.block_on(pool_->reserve_host("pooled", "host-2", "cfg.one")));
  ASSERT_TRUE(rt_.block_on(pool_->activate_host("pooled", spare("pooled"), "host-2", "cfg.one")));
  ASSERT_TRUE(rt_.block_on(pool_->reserve_host("other", "host-3", "cfg.two")));
  ASSERT_TRUE(rt_.block_on(pool_->activate_host("other", spare("other"), "host-3", "cfg.two")));

  auto ids = rt_.block_on(pool_->retire_host_config("cfg.one"));
  ASSERT_TRUE(ids) << ids.error().to_string();
  EXPECT_EQ(*ids, std::vector<std::string>{"res-pooled"});
  EXPECT_EQ(statuses(), (Rows{{"other", "active"}}));
  // Both rows of cfg.one are retired, though only "pooled" has a resource ID to return; "direct"
  // is absent from the returned IDs.
  EXPECT_EQ(names(provider_->retired()), (std::vector<std::string>{"direct", "pooled"}));

  ASSERT_TRUE(rt_.block_on(pool_->reserve_host("direct-2", "host-4", "cfg.three")));
  // A configuration whose only row has no handle is still cleared, and the call succeeds with an
  // empty list instead of an error.
  auto none = rt_.block_on(pool_->retire_host_config("cfg.three"));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, std::vector<std::string>{});
  EXPECT_EQ(statuses(), (Rows{{"other", "active"}}));
}

}  // namespace cleanup_test
}  // namespace
}  // namespace ostrel::sandbox::pool
