// Host targets for socket events on manual time, over counting fakes: the
// slot's reuse, the resolution's order and region rules, the candidate
// regions, the reuse deadline, and the slot's lock under cancellation.
#include <gtest/gtest.h>

#include <string>

#include "async/test_util.hpp"
#include "async/timeout.hpp"
#include "control_plane/service/regions.hpp"
#include "control_plane/socket_gateway/host_fixture.hpp"

namespace ostrel::control_plane::socket_gateway {
namespace {
namespace host_targets_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::ManualTime;
using request_tracking::HostState;
using testing::chat_actor;
using testing::ControlPlaneParts;
using testing::kNow;
using testing::ticket_for;

// Flattens a lookup's outcome into one string, so a single comparison checks route, epoch, warmth
// and region together. Failures get the prefix "error: " and can't be taken for a target. The
// token and expires_at_ms are left out, so a test that cares about them has to compare them
// itself.
std::string text_of(const Result<HostTarget>& target) {
  if (!target) return "error: " + target.error().to_string();
  return target->route + " epoch " + std::to_string(target->owner_epoch) + " " +
         (target->warm() ? "warm" : "cold") + " in " + target->home_region;
}

// Counts of the remote calls a resolution makes.
struct Calls {
  int specs, placements, ensures, ready_checks;
  // Equality over all four counts lets a test take a snapshot, run a lookup and show that no fake
  // was called in between.
  friend bool operator==(const Calls&, const Calls&) = default;
};
// The values are returned by position, so their order must follow the fields of Calls: specs,
// placements, ensures, ready_checks. All four are ints, so a swap would still compile and would
// mix up the counts. The counts run from the creation of the parts; a test that wants those of one
// lookup compares two snapshots.
Calls calls_of(const ControlPlaneParts& parts) {
  return {parts.registry->spec_reads.load(), parts.placements->calls(),
          static_cast<int>(parts.provisioner->ensured().size()), parts.provisioner->ready_checks.load()};
}

// ---- Reuse ----------------------------------------------------------------------

asio::awaitable<void> reuse_until_expiry(ManualTime*) {
  ControlPlaneParts parts;
  co_await parts.register_spec();
  parts.provisioner->script(parts.ensured("h1", kNow + 30000, 3));
  // The scripted answers are used up one per ensure, in order. The second host therefore differs
  // in epoch, lease and route, and its appearance in a result proves that a new resolution took
  // place. Were the second lookup to ensure a host, it would already show epoch 5.
  parts.provisioner->script(parts.ensured("h2", kNow + 90000, 5, "http://10.0.0.10:8080"));
  async::CancellationToken run;
  auto gateway = co_await testing::memory_gateway(run);
  auto service = parts.service();

  const auto first_service = service;

  const sockets::SocketTicket first_ticket = ticket_for(chat_actor());

  auto first = co_await gateway->host_target(first_service, first_ticket);
  EXPECT_EQ(text_of(first), "http://10.0.0.9:8080 epoch 3 cold in north-america-central");
  CO_ASSERT_TRUE(first)
  EXPECT_EQ(first->expires_at_ms, static_cast<std::int64_t>(kNow + 10000)) << "the idle timeout bounds it";
  const Calls after_first = calls_of(parts);

  // One millisecond before the stored expiry of kNow + 10000, the last moment at which the slot
  // may answer. The same host was cold on the first lookup because that lookup ensured it; a
  // reused target is reported warm.
  parts.clock->set(kNow + 9999);
  const auto second_service = service;
  const sockets::SocketTicket second_ticket = ticket_for(chat_actor());
  auto second = co_await gateway->host_target(second_service, second_ticket);
  EXPECT_EQ(text_of(second), "http://10.0.0.9:8080 epoch 3 warm in north-america-central");
  CO_ASSERT_TRUE(second)
  EXPECT_EQ(second->token, first->token) << "the same token, not a new one";
  EXPECT_EQ(calls_of(parts), after_first) << "served from the slot without a call";

  parts.clock->set(kNow + 10000);  // equal to expires_at_ms: no longer reused
  const auto third_service = service;
  const sockets::SocketTicket third_ticket = ticket_for(chat_actor());
  auto third = co_await gateway->host_target(third_service, third_ticket);
  EXPECT_EQ(text_of(third), "http://10.0.0.10:8080 epoch 5 cold in north-america-central");
  // The first and the third lookup each ensured a host, the second did not. The slot count stays
  // at one because the new target replaces the expired one under the same actor instead of adding
  // an entry.
  EXPECT_EQ(calls_of(parts).ensures, 2);
  EXPECT_EQ(gateway->host_target_slots(), 1u);
  run.cancel();
}
TEST(HostTarget, ASlotIsReusedWithoutCallsUntilItsExpiry) { async::test::run_on_manual_time(reuse_until_expiry); }

asio::awaitable<void> live_owner_is_warm(ManualTime*) {
  ControlPlaneParts parts;
  co_await parts.register_spec();
  parts.placements->set(parts.placement_on(parts.host_id(), "north-america-central", kNow + 20000, 7));
  async::CancellationToken run;
  auto gateway = co_await testing::memory_gateway(run);

  const auto target_service = parts.service();

  const sockets::SocketTicket target_ticket = ticket_for(chat_actor());

  auto target = co_await gateway->host_target(target_service, target_ticket);
  EXPECT_EQ(text_of(target), "http://10.0.0.5:8080 epoch 7 warm in north-america-central");
  // One spec read, one placement read, no ensure and one readiness check: a live owner is only
  // asked whether it is ready, never provisioned again.
  EXPECT_EQ(calls_of(parts), (Calls{1, 1, 0, 1}));

  // A live owner that is not ready yet: the provisioner's host_not_ready
  // comes back as it is, and nothing is kept.
  parts.clock->set(kNow + 10000);
  // The clock now stands at the first target's expiry, min(10 s idle timeout, 20 s lease, 60 s
  // token) = 10 s, so the slot no longer answers. The placement's lease has 10 s left, so the
  // owner is still live and the readiness check is reached. With the clock left at kNow the slot
  // would answer and the fake's flag would go unnoticed.
  parts.provisioner->ready = false;
  const auto not_ready_service = parts.service();
  const sockets::SocketTicket not_ready_ticket = ticket_for(chat_actor());
  auto not_ready = co_await gateway->host_target(not_ready_service, not_ready_ticket);
  CO_ASSERT_TRUE(!(not_ready))
  EXPECT_TRUE(not_ready.error().is(ErrorKind::host_not_ready)) << not_ready.error().to_string();
  run.cancel();
}
TEST(HostTarget, ALiveOwnerGivesAWarmTargetAndHostNotReadyPassesThrough) {
  async::test::run_on_manual_time(live_owner_is_warm);
}

// ---- Checks before any resolution ----------------------------------------------

asio::awaitable<void> early_refusals(ManualTime*) {
  // No spec is registered on purpose. A lookup that got as far as the launch configuration would
  // fail with "project has no registered actor code", so any other text shows that it was stopped
  // earlier.
  ControlPlaneParts parts;
  async::CancellationToken run;
  auto gateway = co_await testing::memory_gateway(run);
  // One character over the longest accepted region. The lookup further down uses 64 characters,
  // passes the region check and fails only for want of a spec, which pins the limit from both
  // sides.
  const std::string long_region(65, 'a');
  struct Case {
    std::optional<std::string> home_region;
    std::string expected;
  };
  // Without a deployment: the region is refused before the launch configuration
  // is read.
  for (const Case& c : std::vector<Case>{{"Europe-west", "sandbox region is invalid"},
                                         {"", "sandbox region is invalid"},
                                         {long_region, "sandbox region is invalid"}}) {
    const auto target_service = parts.service();
    const sockets::SocketTicket target_ticket = ticket_for(chat_actor(), c.home_region);
    auto target = co_await gateway->host_target(target_service, target_ticket);
    EXPECT_EQ(text_of(target), "error: " + c.expected) << *c.home_region;
  }
  // Read after all three refusals, so it covers each of them. It has to stay ahead of the lookup
  // with the 64-character region, which goes on to the registry.
  EXPECT_EQ(parts.registry->spec_reads.load(), 0);
  const auto bad_key_service = parts.service();
  // The colon is the one character outside the allowed set. The ticket names no region, so the
  // actor's key is the only thing that can be refused here.
  const sockets::SocketTicket bad_key_ticket = ticket_for({testing::kProject, "chat", "a:b"});
  auto bad_key = co_await gateway->host_target(bad_key_service, bad_key_ticket);
  EXPECT_EQ(text_of(bad_key), "error: actor ID may contain only ASCII letters, digits, '.', '-', and '_'");
  const auto no_spec_service = parts.service();
  const sockets::SocketTicket no_spec_ticket = ticket_for(chat_actor(), std::string(64, 'a'));
  auto no_spec = co_await gateway->host_target(no_spec_service, no_spec_ticket);
  EXPECT_EQ(text_of(no_spec), "error: project has no registered actor code");
  // Five lookups were made for only two actors: the three bad regions and the missing spec share
  // the default one. Slots thus go by actor and not by home region, and a slot is created before
  // the checks that refuse the lookup.
  EXPECT_EQ(gateway->host_target_slots(), 2u) << "slots of both keys stay, empty";
  run.cancel();
}
TEST(HostTarget, BadRegionsAndKeysAreRefusedBeforeTheSpecAndNoDeploymentAfter) {
  async::test::run_on_manual_time(early_refusals);
}

asio::awaitable<void> region_conflicts(ManualTime*) {
  async::CancellationToken run;
  // One gateway serves both blocks while each block has its own parts. Slots live in the gateway
  // and outlast a block, which is why later lookups use fresh actor IDs.
  auto gateway = co_await testing::memory_gateway(run);
  const std::string conflict = "error: " + std::string(service::kRegionConflictMessage);
  {
    // No region list of the actor's own: the home region must be the
    // control plane's, checked before the placement is read.
    ControlPlaneParts parts;
    co_await parts.register_spec();
    const auto target_service = parts.service("europe-west");
    const sockets::SocketTicket target_ticket = ticket_for(chat_actor(), "north-america-east");
    auto target = co_await gateway->host_target(target_service, target_ticket);
    EXPECT_EQ(text_of(target), conflict);
    CO_ASSERT_TRUE(!(target))
    EXPECT_TRUE(target.error().is(ErrorKind::region_conflict));
    // The zero proves the order of the checks: a mismatch with the configured region is settled
    // without reading where the actor is placed.
    EXPECT_EQ(parts.placements->calls(), 0);
    // Without a configured region any home region passes that check.
    parts.provisioner->script(parts.ensured("h1", kNow + 30000));
    // The same actor on the same gateway as the refused lookup, now with no region configured for
    // the service. It resolves because the refusal stored nothing in the slot, and the ticket's
    // home region becomes the region of the new host.
    const auto unconfigured_service = parts.service();
    const sockets::SocketTicket unconfigured_ticket = ticket_for(chat_actor(), "north-america-east");
    auto unconfigured = co_await gateway->host_target(unconfigured_service, unconfigured_ticket);
    EXPECT_EQ(text_of(unconfigured), "http://10.0.0.9:8080 epoch 1 cold in north-america-east");
  }
  {
    // An actor placed in one region, a ticket naming another.
    ControlPlaneParts parts;
    parts.spec.sandboxes["chat"].regions = std::vector<std::string>{"europe-west", "north-america-east"};
    co_await parts.register_spec();
    // The placement's region is on the allowed list, and so is the ticket's. Only the difference
    // between the two can cause the conflict, not the list.
    parts.placements->set(parts.placement_on(parts.host_id(), "europe-west", kNow + 20000));
    const auto target_service = parts.service();
    const sockets::SocketTicket target_ticket = ticket_for(chat_actor("a2"), "north-america-east");
    auto target = co_await gateway->host_target(target_service, target_ticket);
    EXPECT_EQ(text_of(target), conflict);
    // The conflict is found from the placement alone, before the live owner is asked whether it is
    // ready.
    EXPECT_EQ(parts.provisioner->ready_checks.load(), 0);
    // A home region outside the allowed list, for an actor not placed.
    parts.placements->set(std::nullopt);
    // With the placement cleared there is no owner's region to compare with, so the allowed list
    // decides, and "canada" is not on it. No ensure is scripted because the lookup must end before
    // provisioning.
    const auto outside_service = parts.service();
    const sockets::SocketTicket outside_ticket = ticket_for(chat_actor("a3"), "canada");
    auto outside = co_await gateway->host_target(outside_service, outside_ticket);
    EXPECT_EQ(text_of(outside), conflict);
  }
  run.cancel();
}
TEST(HostTarget, HomeRegionsConflictingWithTheControlPlaneThePlacementOrTheList) {
  async::test::run_on_manual_time(region_conflicts);
}

// ---- Candidate regions ------------------------------------------------------------

asio::awaitable<void> candidates_fall_through(ManualTime*) {
  async::CancellationToken run;
  auto gateway = co_await testing::memory_gateway(run);
  ControlPlaneParts parts;
  parts.spec.sandboxes["chat"].regions = std::vector<std::string>{"europe-west", "north-america-east"};
  co_await parts.register_spec();

  // A new actor whose first region fails while it stays unplaced.
  parts.provisioner->script(fail("europe-west is full", ErrorKind::unavailable));
  // Two candidate regions and two answers: the first ensure takes the failure, the second takes
  // this host. The failure leaves no placement behind, so the next candidate may be tried.
  parts.provisioner->script(parts.ensured("h1", kNow + 30000, 2));
  const auto target_service = parts.service();
  const sockets::SocketTicket target_ticket = ticket_for(chat_actor());
  auto target = co_await gateway->host_target(target_service, target_ticket);
  // The recorded requests show what was asked of the provisioner, failed attempts included.
  // Expected regions are read from them instead of being spelled out, because the test does not
  // assume which candidate goes first.
  auto ensured = parts.provisioner->ensured();
  CO_ASSERT_EQ(ensured.size(), 2u)
  EXPECT_NE(ensured[0].region, ensured[1].region) << "each candidate once";
  // The flag must still be true on the second attempt: a failed ensure that placed nothing leaves
  // the actor as new as it was before.
  EXPECT_TRUE(ensured[0].actor_is_new && ensured[1].actor_is_new);
  EXPECT_EQ(text_of(target), "http://10.0.0.9:8080 epoch 2 cold in " + ensured[1].region);

  // Every candidate failing: the last failure; a host without an owner
  // epoch counts as a failed attempt.
  parts.provisioner->script(fail("first region failed", ErrorKind::unavailable));
  // Epoch 0 stands for "no owner epoch". The answer itself is a success, but the lookup turns it
  // into a failure of its own, and being the last one it is what the caller gets.
  parts.provisioner->script(parts.ensured("h2", kNow + 30000, 0));
  const auto all_failed_service = parts.service();
  const sockets::SocketTicket all_failed_ticket = ticket_for(chat_actor("a2"));
  auto all_failed = co_await gateway->host_target(all_failed_service, all_failed_ticket);
  EXPECT_EQ(text_of(all_failed), "error: host readiness returned no ownership epoch");
  // The same two kinds of failure in reverse order. Together with the case above this shows that
  // position decides which error is returned, not its kind or where it arose.
  parts.provisioner->script(parts.ensured("h3", kNow + 30000, 0));
  parts.provisioner->script(fail("second region failed", ErrorKind::unavailable));
  const auto last_service = parts.service();
  const sockets::SocketTicket last_ticket = ticket_for(chat_actor("a3"));
  auto last = co_await gateway->host_target(last_service, last_ticket);
  EXPECT_EQ(text_of(last), "error: second region failed");
  // Three lookups with two candidates each make six ensures, so no candidate was retried and none
  // was skipped.
  EXPECT_EQ(parts.provisioner->ensured().size(), 6u);
  run.cancel();
}
TEST(HostTarget, CandidateRegionsAreTriedInTurnAndTheLastFailureIsReturned) {
  async::test::run_on_manual_time(candidates_fall_through);
}

asio::awaitable<void> concurrent_placement(ManualTime*) {
  async::CancellationToken run;
  auto gateway = co_await testing::memory_gateway(run);
  ControlPlaneParts parts;
  co_await parts.register_spec();

  // Placed by another resolution while the attempt failed: that live host
  // is used, reported cold.
  parts.provisioner->script(fail("lost the race", ErrorKind::conflict));
  // The fake shows this placement only once the attempt has failed, so the lookup starts out
  // seeing an unplaced actor. Epoch 9 and the placement's route in the result prove that the other
  // resolution's host was taken over. It is cold although this lookup did not start it.
  parts.placements->after_failure = parts.placement_on(parts.host_id("other"), "north-america-central", kNow + 20000, 9);
  const auto adopted_service = parts.service();
  const sockets::SocketTicket adopted_ticket = ticket_for(chat_actor());
  auto adopted = co_await gateway->host_target(adopted_service, adopted_ticket);
  EXPECT_EQ(text_of(adopted), "http://10.0.0.5:8080 epoch 9 cold in north-america-central");

  // Placed in a region outside the candidates: a conflict.
  parts.provisioner->script(fail("lost the race", ErrorKind::conflict));
  // The host is as live as in the case before; only its region differs. The spec lists no regions,
  // and the lookups here resolve in north-america-central, so "canada" can't be among the
  // candidates. Another actor ID is needed because the first one's slot now holds a usable target.
  parts.placements->after_failure = parts.placement_on(parts.host_id("other"), "canada", kNow + 20000, 9);
  const auto elsewhere_service = parts.service();
  const sockets::SocketTicket elsewhere_ticket = ticket_for(chat_actor("a2"));
  auto elsewhere = co_await gateway->host_target(elsewhere_service, elsewhere_ticket);
  EXPECT_EQ(text_of(elsewhere), "error: " + std::string(service::kRegionConflictMessage));

  // Placed on a host that is not live: the attempt's failure.
  parts.provisioner->script(fail("lost the race", ErrorKind::conflict));
  // A lease that ends exactly at the current time already counts as over. The placement is then
  // ignored, and the caller sees why its own attempt failed instead of a region conflict.
  parts.placements->after_failure = parts.placement_on(parts.host_id("other"), "north-america-central", kNow, 9);
  const auto dead_service = parts.service();
  const sockets::SocketTicket dead_ticket = ticket_for(chat_actor("a3"));
  auto dead = co_await gateway->host_target(dead_service, dead_ticket);
  EXPECT_EQ(text_of(dead), "error: lost the race");
  run.cancel();
}
TEST(HostTarget, APlacementMadeMeanwhileIsUsedColdOrConflicts) { async::test::run_on_manual_time(concurrent_placement); }

// ---- The reuse deadline ---------------------------------------------------------------

asio::awaitable<void> deadline_bounds(ManualTime*) {
  async::CancellationToken run;
  auto gateway = co_await testing::memory_gateway(run);
  struct Case {
    const char* name;
    std::optional<std::uint64_t> idle_timeout_ms;  // the actor's own
    std::uint64_t lease_ms;                         // from now
    std::int64_t expected_ms;                       // from now
  };
  // The token lives 60 s; the provisioner's idle timeout is 10 s.
  const std::vector<Case> cases = {
      {"provisioner's idle timeout", std::nullopt, 30000, 10000},
      {"actor's idle timeout", 20000, 30000, 20000},
      {"lease before the idle timeout", 20000, 15000, 15000},
      {"token before lease and idle timeout", 86400000, 65000, 60000},
  };
  // Gives each case its own actor. The cases share one gateway, so with a single ID the second
  // case could be answered from the first one's slot and would report the wrong deadline.
  int n = 0;
  for (const Case& c : cases) {
    ControlPlaneParts parts;
    // Left unset, the spec carries no idle timeout of the actor's own and the provisioner's 10 s
    // applies, which is what the first case is about.
    if (c.idle_timeout_ms) parts.spec.sandboxes["chat"].idle_timeout_ms = *c.idle_timeout_ms;
    co_await parts.register_spec();
    parts.provisioner->script(parts.ensured("h1", kNow + c.lease_ms));
    const auto target_service = parts.service();
    const sockets::SocketTicket target_ticket = ticket_for(chat_actor("b" + std::to_string(n++)));
    auto target = co_await gateway->host_target(target_service, target_ticket);
    CO_ASSERT_TRUE(target)
    EXPECT_EQ(target->expires_at_ms, static_cast<std::int64_t>(kNow) + c.expected_ms) << c.name;
  }
  run.cancel();
}
TEST(HostTarget, ExpiryIsTheEarliestOfIdleTimeoutLeaseAndToken) { async::test::run_on_manual_time(deadline_bounds); }

// ---- The slot's lock ---------------------------------------------------------------

asio::awaitable<void> cancelled_resolution(ManualTime* time) {
  async::CancellationToken run;
  auto gateway = co_await testing::memory_gateway(run);
  ControlPlaneParts parts;
  co_await parts.register_spec();
  // Holds every ensure that reaches the provisioner until it is opened, which keeps the first
  // lookup suspended while it owns the slot's lock.
  ostrel::testing::Gate provisioning;
  parts.provisioner->gate = &provisioning;
  parts.provisioner->script(parts.ensured("h1", kNow + 30000, 3));
  // The epochs tell the two lookups apart. The abandoned one has already taken epoch 3 when it is
  // cancelled, so the second must end up with epoch 4.
  parts.provisioner->script(parts.ensured("h2", kNow + 30000, 4));
  auto service = parts.service();

  // A lookup given up at its deadline while the host is being ensured.
  auto executor = co_await asio::this_coro::executor;
  const sockets::SocketTicket ticket = ticket_for(chat_actor());
  const Error gave_up("gave up", ErrorKind::timed_out);
  // A placeholder error, so that a completion handler that never ran shows up as readable text in
  // the comparison.
  Result<HostTarget> given_up = fail("not run");
  // Spawned beside the test instead of awaited, because the test has to move the clock while the
  // lookup hangs. The handlers write to locals of this coroutine by reference, so both must have
  // run before it returns.
  asio::co_spawn(executor, async::with_timeout(30s, gateway->host_target(service, ticket), gave_up),
                 [&](std::exception_ptr, Result<HostTarget> r) { given_up = std::move(r); });
  // A second lookup of the same actor, waiting for the slot's lock.
  Result<HostTarget> waiting = fail("not run");
  // Kept apart from the result because the test must also show that the second lookup has not
  // finished at a given moment.
  bool waited = false;
  asio::co_spawn(executor, gateway->host_target(service, ticket),
                 [&](std::exception_ptr, Result<HostTarget> r) {
                   waiting = std::move(r);
                   waited = true;
                 });
  // Lets both lookups run as far as they can: the first to the gate, the second to the lock.
  // Without it the clock could advance before either had started.
  co_await ostrel::testing::settle();
  EXPECT_EQ(parts.provisioner->ensured().size(), 1u) << "the second lookup waits for the lock";
  // Reaches the deadline of the first lookup only; the second was spawned without a timeout. The
  // cancellation has to free the lock while the gate is still shut.
  co_await time->advance(30s);
  EXPECT_EQ(text_of(given_up), "error: gave up");
  EXPECT_FALSE(waited) << "the second lookup now holds the lock and ensures its own host";
  // Opened only after the first lookup is gone, so the second one alone receives a host. Had the
  // first stored its target on the way out, the result would read epoch 3 and warm.
  provisioning.open();
  co_await ostrel::testing::settle();
  EXPECT_TRUE(waited);
  EXPECT_EQ(text_of(waiting), "http://10.0.0.9:8080 epoch 4 cold in north-america-central")
      << "the abandoned lookup stored nothing: the second one resolved anew";
  EXPECT_EQ(parts.provisioner->ensured().size(), 2u);
  run.cancel();
}
TEST(HostTarget, ACancelledLookupReleasesTheSlotAndStoresNothing) {
  async::test::run_on_manual_time(cancelled_resolution);
}

}  // namespace host_targets_test
}  // namespace
}  // namespace ostrel::control_plane::socket_gateway
