// The socket gateway on manual time: its start, the lease renewal and the
// authority fence, the retry pause, room owners with their cache, and the
// keeper that registers a new gateway after a lapse.
#include "control_plane/socket_gateway/socket_gateway.hpp"
#include "control_plane/socket_gateway/gateway_keeper.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/test_util.hpp"
#include "control_plane/gateway.hpp"
#include "control_plane/public_api.hpp"
#include "support/gate.hpp"
#include "support/log_capture.hpp"

namespace ostrel::control_plane::socket_gateway {
namespace {
namespace socket_gateway_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using async::ManualTime;
using socket_directory::MemorySocketDirectory;

constexpr const char* kRoute = "http://127.0.0.1:7100";
// The default ID makes repeated calls name the same room; a test passes another ID when it needs a
// second one.
actor::ActorKey room(const std::string& id = "r1") { return actor::ActorKey{"p", "chat", id}; }

// A memory directory on the runtime's time whose renewals and claims the
// test can make fail, hang or take time, and which counts its calls.
class FakeDirectory final : public SocketDirectory {
 public:
  // With answer the call goes on to the memory directory, with fail it returns an error at once,
  // and with silent it never completes, so that only the gateway's time bound or a cancellation
  // ends it.
  enum class Renewal { answer, fail, silent };

  asio::awaitable<Result<std::vector<GatewayOwner>>> owners(std::string project_id) override {
    co_return co_await memory.owners(std::move(project_id));
  }
  asio::awaitable<Status> register_(GatewayOwner owner, bool accepts_rooms) override {
    // Counted before the refusal, so the number covers attempts and not just successes. The keeper
    // tests rely on this to see each failed try.
    ++registers;
    if (refuse_registration) co_return fail("gateway already registered");
    co_return co_await memory.register_(std::move(owner), accepts_rooms);
  }
  asio::awaitable<Status> renew(GatewayOwner owner) override {
    // Counts renewals as they start, including those that fail, hang or are abandoned.
    ++renewals;
    if (renewal == Renewal::fail) co_return fail("directory unreachable");
    if (renewal == Renewal::silent) {
      // The gate lives in this coroutine's frame and nobody else can reach it, so the wait lasts
      // until the caller drops the renewal.
      testing::Gate never;
      co_await never.wait();
    }
    // The delay comes first, so the memory directory sees the renewal at the end of the wait, at
    // the later manual time.
    if (renewal_delay > 0s) co_await async::sleep_for(renewal_delay);
    co_return co_await memory.renew(std::move(owner));
  }
  asio::awaitable<Result<GatewayOwner>> claim(actor::ActorKey actor, GatewayOwner preferred) override {
    // Counted before the gate, so a test can tell how many claims are under way while they are all
    // held back.
    ++claims;
    if (claim_gate) co_await claim_gate->wait();
    // The error is copied out and stays set, so each later claim fails the same way until the test
    // clears it.
    if (claim_error) co_return fail(*claim_error);
    co_return co_await memory.claim(std::move(actor), std::move(preferred));
  }
  asio::awaitable<Result<std::optional<GatewayOwner>>> lookup(actor::ActorKey actor) override {
    co_return co_await memory.lookup(std::move(actor));
  }

  // Open to the tests, which plant other owners or look at the state here directly. Such calls
  // bypass the counters and the scripted failures.
  MemorySocketDirectory memory;
  Renewal renewal = Renewal::answer;
  std::chrono::milliseconds renewal_delay{0};
  bool refuse_registration = false;
  // Not owned. The test keeps the gate alive for as long as a claim may wait on it; null means
  // claims do not wait.
  testing::Gate* claim_gate = nullptr;
  std::optional<Error> claim_error;
  std::atomic<int> registers{0}, renewals{0}, claims{0};
};

// Starts a gateway with room for 16 connections. A failed start is recorded as a test failure and
// gives null, so callers check the pointer and leave early.
asio::awaitable<std::shared_ptr<SocketGateway>> started(std::shared_ptr<FakeDirectory> directory,
                                                        async::CancellationToken token, bool accepts_rooms = true,
                                                        GatewayTiming timing = {}) {
  auto gateway = co_await SocketGateway::start(kRoute, directory, token, 16, accepts_rooms, std::move(timing));
  // The streamed message is evaluated only when the expectation fails, so error() is not read on a
  // successful start.
  EXPECT_TRUE(gateway) << gateway.error().to_string();
  co_return gateway ? *gateway : nullptr;
}

// Gives "ok" or the error text, so that tests can compare the authority check with a plain string.
std::string authority(const SocketGateway& gateway) {
  Status ok = gateway.ensure_authority();
  return ok ? "ok" : ok.error().to_string();
}

// Reduces an owner to its ID and marks errors with a prefix, so a failed claim cannot be mistaken
// for an ID.
std::string owner_id(const Result<GatewayOwner>& owner) {
  return owner ? owner->id : "error: " + owner.error().to_string();
}

// ---- Start ----------------------------------------------------------------------

asio::awaitable<void> start_registers_a_fresh_gateway(ManualTime* time) {
  auto directory = std::make_shared<FakeDirectory>();
  async::CancellationToken run;
  // The manual clock stands still unless a test advances it, so both gateways start at this
  // instant and share the same safe_until.
  const auto before = time->now();
  auto first = co_await started(directory, run);
  auto second = co_await started(directory, run);
  if (!first || !second) co_return;
  EXPECT_NE(first->owner().id, second->owner().id);
  for (const auto& gateway : {first, second}) {
    const std::string& id = gateway->owner().id;
    EXPECT_EQ(id.size(), 36u);
    // The 36 characters are 32 hex digits and hyphens at offsets 8, 13, 18 and 23. Capital letters
    // fail the check, as the canonical form is lowercase.
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
      const char c = id[i];
      EXPECT_TRUE(hyphen ? c == '-' : (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    }
    EXPECT_EQ(gateway->owner().route, kRoute) << "the route is kept as given";
    EXPECT_EQ(gateway->safe_until(), before + 25s);
    EXPECT_EQ(authority(*gateway), "ok");
    EXPECT_FALSE(gateway->cancellation() == run) << "the gateway's token is a child of the caller's";
    EXPECT_EQ(gateway->registry().max_connections(), 16u);
    // Renewing straight in the memory directory succeeds only for an owner it knows, and leaves
    // the fake's renewal counter alone.
    EXPECT_TRUE(co_await directory->memory.renew(gateway->owner())) << "registered";
  }
  EXPECT_EQ(directory->registers.load(), 2);
  // Cancelling the caller's token reaches the child token, so authority ends at once although
  // safe_until is still 25 s away.
  run.cancel();
  EXPECT_EQ(authority(*first), "socket gateway lease expired");
}

TEST(SocketGatewayStart, RegistersAFreshGatewayUnderACanonicalUuid) {
  async::test::run_on_manual_time(start_registers_a_fresh_gateway);
}

asio::awaitable<void> refused_starts(ManualTime*) {
  auto directory = std::make_shared<FakeDirectory>();
  async::CancellationToken run;
  // A wrong scheme, a path, an empty query and an empty string. The expected text comes from the
  // shared origin check and is not spelled out here, so the two must agree.
  for (const char* route : {"ws://127.0.0.1:7101/", "http://127.0.0.1:7101/api", "http://127.0.0.1:7101/?", ""}) {
    auto gateway = co_await SocketGateway::start(route, directory, run, 16, true);
    // Before the double colon only namespaces, types and templates are looked up, so this names
    // the gateway namespace despite the local variable of the same name.
    auto expected = gateway::backend_origin(route);
    EXPECT_FALSE(gateway) << route;
    EXPECT_FALSE(expected) << route;
    // Skips the comparison unless both sides failed, since error() has a meaning only then.
    if (!gateway || expected) continue;
    EXPECT_EQ(gateway.error().to_string(), expected.error().to_string()) << route;
  }
  EXPECT_EQ(directory->registers.load(), 0) << "a refused route never registers";

  directory->refuse_registration = true;
  auto refused = co_await SocketGateway::start(kRoute, directory, run, 16, true);
  // The directory's own error comes through unchanged, with no context added by the start.
  EXPECT_EQ(refused ? "started" : refused.error().to_string(), "gateway already registered");
  co_await async::test::settle();
  EXPECT_EQ(directory->renewals.load(), 0);
}

TEST(SocketGatewayStart, ARefusedRouteOrRegistrationFailsTheStart) { async::test::run_on_manual_time(refused_starts); }

// ---- Lease and authority --------------------------------------------------------

asio::awaitable<void> healthy_renewals(ManualTime* time) {
  auto directory = std::make_shared<FakeDirectory>();
  async::CancellationToken run;
  auto gateway = co_await started(directory, run);
  if (!gateway) co_return;
  // Twelve passes cover 60 s, more than twice the 25 s a single renewal is good for, so the
  // gateway could not last on its first lease. The first pass at 5 s moves the fence to 30 s, the
  // twelfth at 60 s moves it to 85 s.
  for (int pass = 1; pass <= 12; ++pass) {
    co_await time->advance(5s);
    EXPECT_EQ(directory->renewals.load(), pass);
    EXPECT_EQ(gateway->safe_until(), time->now() + 25s) << "counted from the renewal's start";
  }
  EXPECT_EQ(authority(*gateway), "ok");
  // Ends the renewal task, which would otherwise wait for its next tick after the test is over.
  run.cancel();
}

TEST(SocketGatewayLease, RenewalsEveryFiveSecondsKeepTheFenceAhead) { async::test::run_on_manual_time(healthy_renewals); }

asio::awaitable<void> silent_directory(ManualTime* time) {
  testing::LogCapture logs;
  auto directory = std::make_shared<FakeDirectory>();
  directory->renewal = FakeDirectory::Renewal::silent;
  async::CancellationToken run;
  auto gateway = co_await started(directory, run);
  if (!gateway) co_return;
  const auto safe_until = gateway->safe_until();
  // Passes at 5, 10, 15 and 20 s, each waiting out its 5 s bound.
  co_await time->advance(24999ms);
  // The renewal begun at 5 s times out at 10 s, the next at 15 s and the third at 20 s. The fourth
  // began at 20 s and is still waiting, hence four renewals but only three warnings.
  EXPECT_EQ(directory->renewals.load(), 4);
  EXPECT_EQ(logs.messages("socket gateway lease renewal failed").size(), 3u);
  EXPECT_EQ(authority(*gateway), "ok");
  EXPECT_EQ(gateway->safe_until(), safe_until) << "a failed renewal moves nothing";
  // At 25 s two things happen in turn: the fourth renewal times out, which gives the fourth
  // warning, and the pass due then finds the fence reached and cancels the gateway without trying
  // a fifth.
  co_await time->advance(1ms);
  EXPECT_EQ(time->now(), safe_until);
  // The limit itself is already outside: authority holds strictly before safe_until.
  EXPECT_EQ(authority(*gateway), "socket gateway lease expired") << "exactly at safe_until";
  EXPECT_TRUE(gateway->cancellation().is_cancelled()) << "the pass at 25 s found the gateway lapsed";
  EXPECT_FALSE(run.is_cancelled()) << "only the gateway's own token";
  const auto warnings = logs.messages("socket gateway lease renewal failed");
  EXPECT_EQ(warnings.size(), 4u);
  for (const auto& warning : warnings) {
    EXPECT_EQ(warning["level"], "WARN");
    EXPECT_EQ(warning["gateway_id"], gateway->owner().id);
    // A timeout has no error from the directory to report, so the field is left out.
    EXPECT_FALSE(warning.contains("error"));
  }
  co_await time->advance(30s);
  EXPECT_EQ(directory->renewals.load(), 4) << "the task ended";
  // No timer is left behind, neither the next tick nor the bound of a renewal.
  EXPECT_EQ(time->armed(), 0u);
}

TEST(SocketGatewayLease, ASilentDirectoryLetsTheFenceFallAfterTwentyFiveSeconds) {
  async::test::run_on_manual_time(silent_directory);
}

asio::awaitable<void> external_cancel(ManualTime* time) {
  auto directory = std::make_shared<FakeDirectory>();
  async::CancellationToken run;
  auto gateway = co_await started(directory, run);
  if (!gateway) co_return;
  // The renewal at 5 s moves safe_until to 30 s. The expiry seen below therefore comes from the
  // cancellation and not from the clock.
  co_await time->advance(5s);
  EXPECT_EQ(directory->renewals.load(), 1);
  run.cancel();
  // Lets the tasks woken by the cancellation run to their end without moving the clock.
  co_await async::test::settle();
  EXPECT_EQ(authority(*gateway), "socket gateway lease expired") << "while safe_until lies ahead";
  EXPECT_GT(gateway->safe_until(), time->now());
  EXPECT_EQ(time->armed(), 0u) << "the task ended at once";
  // A pause asked for after the stop fails straight away; no time has to be advanced for it to
  // return.
  Status paused = co_await gateway->pause();
  EXPECT_EQ(paused ? "ok" : paused.error().to_string(), "socket gateway stopped");

  // Cancelled in the middle of a renewal that never answers.
  auto silent = std::make_shared<FakeDirectory>();
  silent->renewal = FakeDirectory::Renewal::silent;
  async::CancellationToken second_run;
  auto waiting = co_await started(silent, second_run);
  if (!waiting) co_return;
  // The renewal began at 5 s and would time out at 10 s, so at 6 s the cancellation meets it
  // halfway.
  co_await time->advance(6s);
  EXPECT_EQ(silent->renewals.load(), 1);
  // This time the gateway's own token is cancelled, not the caller's. Cancellation travels from
  // parent to child only, so second_run must stay untouched.
  waiting->cancellation().cancel();
  co_await async::test::settle();
  EXPECT_EQ(time->armed(), 0u) << "the renewal was abandoned";
  EXPECT_FALSE(second_run.is_cancelled());
}

TEST(SocketGatewayLease, AnExternalCancelWinsAtOnce) { async::test::run_on_manual_time(external_cancel); }

asio::awaitable<void> dropped_gateway(ManualTime* time) {
  auto directory = std::make_shared<FakeDirectory>();
  async::CancellationToken run;
  auto gateway = co_await started(directory, run);
  if (!gateway) co_return;
  // Watches the gateway without keeping it alive. Were the sleeping renewal task to hold a strong
  // reference, the gateway would survive the reset and go on renewing its lease with no user left.
  std::weak_ptr<SocketGateway> weak = gateway;
  gateway.reset();
  EXPECT_TRUE(weak.expired()) << "the task holds no strong reference";
  // The task is still asleep until its tick at 5 s. There it finds the gateway gone and ends
  // without a renewal.
  co_await time->advance(5s);
  EXPECT_EQ(directory->renewals.load(), 0);
  EXPECT_EQ(time->armed(), 0u) << "the task ended at its wake-up";
  EXPECT_FALSE(run.is_cancelled());
}

TEST(SocketGatewayLease, DroppingTheLastReferenceEndsTheTask) { async::test::run_on_manual_time(dropped_gateway); }

asio::awaitable<void> lapsed_then_renewed(ManualTime* time) {
  testing::LogCapture logs;
  auto directory = std::make_shared<FakeDirectory>();
  directory->renewal = FakeDirectory::Renewal::fail;
  async::CancellationToken run;
  // A renewal bound long enough for one renewal to end after the fence.
  auto gateway = co_await started(directory, run, true, GatewayTiming{.renewal_timeout = 10s});
  if (!gateway) co_return;
  // The fence from the start, 25 s. None of the renewals below may move it.
  const auto safe_until = gateway->safe_until();
  co_await time->advance(15s);  // passes at 5, 10 and 15 s fail at once
  EXPECT_EQ(directory->renewals.load(), 3);
  directory->renewal = FakeDirectory::Renewal::answer;
  // The pass at 20 s will take until 26 s: beyond the fence at 25 s, yet within the 10 s bound, so
  // the renewal succeeds too late and does not time out.
  directory->renewal_delay = 6s;
  co_await time->advance(10500ms);  // the pass at 20 s is still renewing at 25.5 s
  EXPECT_EQ(directory->renewals.load(), 4);
  EXPECT_EQ(authority(*gateway), "socket gateway lease expired");
  // Authority is judged by the clock and is gone at 25 s. The token is cancelled by the renewal
  // task, which is still waiting for its answer, so for a while the two differ.
  EXPECT_FALSE(gateway->cancellation().is_cancelled()) << "lapsed, not yet cancelled";
  co_await time->advance(500ms);  // the renewal succeeds at 26 s
  EXPECT_EQ(gateway->safe_until(), safe_until) << "a lapsed gateway is not extended";
  // Three renewals failed at once. The fourth was accepted by the directory but came after the
  // fence, and it is reported as a failure too.
  EXPECT_EQ(logs.messages("socket gateway lease renewal failed").size(), 4u);
  // The tick due at 25 s passed during the slow renewal, so it runs as soon as that one ends,
  // without waiting for 30 s.
  EXPECT_TRUE(gateway->cancellation().is_cancelled()) << "by the next pass, the overdue tick";
  EXPECT_EQ(authority(*gateway), "socket gateway lease expired");
  co_await time->advance(30s);
  EXPECT_EQ(directory->renewals.load(), 4);
}

TEST(SocketGatewayLease, ALapsedGatewayIsNotRevivedByALateRenewal) {
  async::test::run_on_manual_time(lapsed_then_renewed);
}

asio::awaitable<void> pauses(ManualTime* time) {
  auto ex = co_await asio::this_coro::executor;
  auto directory = std::make_shared<FakeDirectory>();
  async::CancellationToken run;
  auto gateway = co_await started(directory, run);
  if (!gateway) co_return;
  async::test::Probe<Status> pause;
  // Runs the pause as a task of its own, so the test can look at it while it is unfinished.
  async::test::spawn_probe(ex, gateway->pause(), pause);
  co_await time->advance(99ms);
  EXPECT_FALSE(pause.done);
  co_await time->advance(1ms);
  EXPECT_TRUE(pause.done && pause.value && pause.value->has_value());

  async::test::Probe<Status> cut;
  async::test::spawn_probe(ex, gateway->pause(), cut);
  // Half of the pause is left when the token is cancelled, so an end without further advancing
  // shows that the cancellation cut it short.
  co_await time->advance(50ms);
  run.cancel();
  co_await async::test::settle();
  EXPECT_TRUE(cut.done && cut.value);
  // The probe's value is empty while the call has not finished; reading through it then would be
  // undefined behaviour.
  if (cut.value) {
    EXPECT_EQ(*cut.value ? "ok" : cut.value->error().to_string(), "socket gateway stopped");
  }
}

TEST(SocketGatewayLease, PauseWaitsOneHundredMillisecondsUnlessStopped) { async::test::run_on_manual_time(pauses); }

// ---- Room owners ----------------------------------------------------------------

asio::awaitable<void> cached_owner(ManualTime* time) {
  auto directory = std::make_shared<FakeDirectory>();
  async::CancellationToken run;
  auto gateway = co_await started(directory, run);
  if (!gateway) co_return;
  // The first call claims the room and fills the cache; the second must be answered from it, whole
  // owner and route included.
  EXPECT_EQ(owner_id(co_await gateway->room_owner(room())), gateway->owner().id);
  Result<GatewayOwner> again = co_await gateway->room_owner(room());
  EXPECT_TRUE(again && *again == gateway->owner());
  EXPECT_EQ(directory->claims.load(), 1);
  // The entry was stored at 0 s. At 4999 ms it still answers, one millisecond later it does not.
  // The read just before the end would have kept it alive if reads renewed an entry.
  co_await time->advance(4999ms);
  EXPECT_EQ(owner_id(co_await gateway->room_owner(room())), gateway->owner().id);
  EXPECT_EQ(directory->claims.load(), 1) << "within the 5 s";
  co_await time->advance(1ms);
  EXPECT_EQ(owner_id(co_await gateway->room_owner(room())), gateway->owner().id);
  EXPECT_EQ(directory->claims.load(), 2) << "5 s after it was stored, however often it was read";

  // The second claim has just been stored, so the cache could still answer. The error shows that
  // authority is checked first, and the unchanged count that no claim is made without it.
  run.cancel();
  EXPECT_EQ(owner_id(co_await gateway->room_owner(room())), "error: socket gateway lease expired")
      << "lost authority beats the cache";
  EXPECT_EQ(directory->claims.load(), 2);
}

TEST(SocketGatewayRoomOwner, AClaimIsRememberedForFiveSecondsBehindTheAuthorityCheck) {
  async::test::run_on_manual_time(cached_owner);
}

asio::awaitable<void> other_owner(ManualTime*) {
  auto directory = std::make_shared<FakeDirectory>();
  const GatewayOwner other{"ffffffff-0000-4000-8000-000000000000", "http://10.0.0.2:7100"};
  // The other gateway is planted directly in the memory directory, and registered before it
  // claims, so that it is a live owner when the gateway under test asks.
  EXPECT_TRUE(co_await directory->memory.register_(other, true));
  EXPECT_TRUE(co_await directory->memory.claim(room(), other));
  async::CancellationToken run;
  auto gateway = co_await started(directory, run);
  if (!gateway) co_return;
  // The gateway offers itself as the preferred owner, but the room already has a live one, and
  // that one is returned. Room r2 has no owner yet, so there the preference is followed.
  Result<GatewayOwner> owner = co_await gateway->room_owner(room());
  EXPECT_TRUE(owner && *owner == other) << owner_id(owner);
  EXPECT_EQ(owner_id(co_await gateway->room_owner(room("r2"))), gateway->owner().id);
  run.cancel();
}

TEST(SocketGatewayRoomOwner, AnotherLiveOwnerKeepsTheRoom) { async::test::run_on_manual_time(other_owner); }

asio::awaitable<void> stale_owner(ManualTime* time) {
  auto directory = std::make_shared<FakeDirectory>();
  const GatewayOwner other{"ffffffff-0000-4000-8000-000000000000", "http://10.0.0.2:7100"};
  EXPECT_TRUE(co_await directory->memory.register_(other, true));  // never renewed: dead at 30 s
  EXPECT_TRUE(co_await directory->memory.claim(room(), other));
  async::CancellationToken run;
  auto gateway = co_await started(directory, run);
  if (!gateway) co_return;
  // Two seconds before the other owner's lease ends. This claim finds it alive and caches it until
  // 33 s.
  co_await time->advance(28s);
  EXPECT_EQ(owner_id(co_await gateway->room_owner(room())), other.id);
  co_await time->advance(2s);
  // Asks the directory itself, past the gateway's cache: the lookup succeeds and holds no owner.
  Result<std::optional<GatewayOwner>> live = co_await directory->memory.lookup(room());
  EXPECT_TRUE(live && !*live) << "the owner's lease ended";
  EXPECT_EQ(owner_id(co_await gateway->room_owner(room())), other.id) << "the dead owner stays cached for its 5 s";
  // Now at 33 s the entry has run out, so the gateway claims again. The old owner is dead, and the
  // room falls to this gateway, whose own lease was renewed every 5 s meanwhile.
  co_await time->advance(3s);
  EXPECT_EQ(owner_id(co_await gateway->room_owner(room())), gateway->owner().id) << "then the room moves";
  // One claim at 28 s and one at 33 s; the read at 30 s made none.
  EXPECT_EQ(directory->claims.load(), 2);
  run.cancel();
}

TEST(SocketGatewayRoomOwner, ADeadOwnerStaysCachedUntilItsEntryExpires) {
  async::test::run_on_manual_time(stale_owner);
}

asio::awaitable<void> failed_claims(ManualTime*) {
  auto directory = std::make_shared<FakeDirectory>();
  async::CancellationToken run;
  // Started without accepting rooms and alone in the directory, so no gateway there can take the
  // room.
  auto gateway = co_await started(directory, run, false);
  if (!gateway) co_return;
  for (int call = 1; call <= 3; ++call) {
    EXPECT_EQ(owner_id(co_await gateway->room_owner(room())), "error: no socket gateway is available");
    EXPECT_EQ(directory->claims.load(), call) << "a failure is not remembered";
  }
  // An error with a context around it. The gateway must fold the two into one message, outermost
  // first, and leave no separate contexts.
  directory->claim_error = Error("connection refused", ErrorKind::unavailable).context("connect to PostgreSQL");
  Result<GatewayOwner> chained = co_await gateway->room_owner(room());
  EXPECT_FALSE(chained);
  if (!chained) {
    EXPECT_EQ(chained.error().message(), "connect to PostgreSQL: connection refused");
    EXPECT_TRUE(chained.error().contexts().empty()) << "one message holding the chain";
  }
  run.cancel();
}

TEST(SocketGatewayRoomOwner, AGatewayTakingNoRoomsAloneGetsAClaimErrorEveryTime) {
  async::test::run_on_manual_time(failed_claims);
}

asio::awaitable<void> shared_claim(ManualTime*) {
  auto ex = co_await asio::this_coro::executor;
  auto directory = std::make_shared<FakeDirectory>();
  testing::Gate gate;
  directory->claim_gate = &gate;
  async::CancellationToken run;
  auto gateway = co_await started(directory, run);
  if (!gateway) co_return;
  // Each probe is allocated separately, so its address stays the same when the vector grows while
  // the spawned calls still write to it.
  std::vector<std::unique_ptr<async::test::Probe<Result<GatewayOwner>>>> calls;
  for (int i = 0; i < 10; ++i) {
    calls.push_back(std::make_unique<async::test::Probe<Result<GatewayOwner>>>());
    async::test::spawn_probe(ex, gateway->room_owner(room()), *calls.back());
  }
  // All ten calls get to run until they wait. The first is held at the gate inside its claim, the
  // other nine wait for that claim's result.
  co_await async::test::settle();
  EXPECT_EQ(directory->claims.load(), 1);
  gate.open();
  co_await async::test::settle();
  for (auto& call : calls) {
    EXPECT_TRUE(call->done && call->value);
    if (call->value) {
      EXPECT_EQ(owner_id(*call->value), gateway->owner().id);
    }
  }
  // Checked again after the gate: none of the waiting calls went on to claim for itself once it
  // was released.
  EXPECT_EQ(directory->claims.load(), 1);
  run.cancel();
}

TEST(SocketGatewayRoomOwner, TenConcurrentMissesMakeOneClaim) { async::test::run_on_manual_time(shared_claim); }

// ---- Health ---------------------------------------------------------------------

asio::awaitable<void> health_follows_the_lease(ManualTime* time) {
  auto directory = std::make_shared<FakeDirectory>();
  // With each renewal failing, safe_until stays at 25 s after the start, which is where the health
  // check must turn.
  directory->renewal = FakeDirectory::Renewal::fail;
  async::CancellationToken run;
  auto gateway = co_await started(directory, run);
  if (!gateway) co_return;
  public_api::ApiState state;
  // The lambda holds a strong reference, so the state reports on a gateway that is still there,
  // lapsed or not.
  state.gateway_authority = [gateway] { return gateway->ensure_authority(); };
  http::Response healthy = public_api::healthz(state);
  EXPECT_EQ(healthy.status, 200);
  co_await time->advance(25s);
  http::Response lapsed = public_api::healthz(state);
  EXPECT_EQ(lapsed.status, 503);
  EXPECT_EQ(lapsed.body, "socket gateway lease expired");
}

TEST(SocketGatewayHealth, TheHealthCheckReportsALapsedGateway) {
  async::test::run_on_manual_time(health_follows_the_lease);
}

// ---- The keeper -----------------------------------------------------------------

asio::awaitable<void> registers_again_once_the_directory_answers(ManualTime* time) {
  testing::LogCapture logs;
  auto directory = std::make_shared<FakeDirectory>();
  async::CancellationToken run;
  auto started_keeper = co_await GatewayKeeper::start(kRoute, directory, run, 16, true);
  EXPECT_TRUE(started_keeper) << started_keeper.error().to_string();
  if (!started_keeper) co_return;
  std::shared_ptr<GatewayKeeper> keeper = *started_keeper;
  const std::shared_ptr<SocketGateway> first = keeper->current();
  public_api::ApiState state;
  // Asks the keeper and not one particular gateway, so the health check turns good again when a
  // new gateway takes over.
  state.gateway_authority = [keeper]() -> Status { return keeper->ensure_authority(); };
  EXPECT_EQ(public_api::healthz(state).status, 200);

  // The directory stops answering: renewals and registrations fail.
  directory->renewal = FakeDirectory::Renewal::fail;
  directory->refuse_registration = true;
  // The passes at 5, 10, 15 and 20 s fail, and the one at 25 s finds the fence reached and cancels
  // the gateway.
  co_await time->advance(25s);
  // Gives the keeper the chance to notice the cancelled gateway and make its first attempt, which
  // needs no further time.
  co_await async::test::settle();
  EXPECT_TRUE(first->cancellation().is_cancelled()) << "the pass at 25 s found the gateway lapsed";
  // Until a registration succeeds the keeper goes on handing out the lapsed gateway, so callers
  // get its expiry error and not a null pointer.
  EXPECT_EQ(keeper->current(), first) << "nothing registered yet";
  EXPECT_EQ(public_api::healthz(state).status, 503);
  EXPECT_EQ(public_api::healthz(state).body, "socket gateway lease expired");
  EXPECT_EQ(directory->registers.load(), 2) << "the start, then one attempt at once";
  // Attempts after pauses of 1, 2, 4, 8, then 10 s (the most).
  for (auto pause : {1s, 2s, 4s, 8s, 10s, 10s}) {
    // Taken anew for each pause, so that each step proves exactly one attempt, and none a
    // millisecond early.
    const int before = directory->registers.load();
    co_await time->advance(pause - 1ms);
    EXPECT_EQ(directory->registers.load(), before) << "within the pause of " << pause.count() << " s";
    co_await time->advance(1ms);
    co_await async::test::settle();
    EXPECT_EQ(directory->registers.load(), before + 1) << "after the pause of " << pause.count() << " s";
  }
  EXPECT_EQ(keeper->current(), first);
  EXPECT_EQ(public_api::healthz(state).status, 503);
  const auto failures = logs.messages("socket gateway registration failed");
  // One attempt at once and six after the pauses. The successful start is not among them.
  EXPECT_EQ(failures.size(), 7u);
  if (!failures.empty()) {
    EXPECT_EQ(failures[0]["level"], "WARN");
    EXPECT_EQ(failures[0]["error"], "gateway already registered");
  }

  // The directory answers again: the next attempt registers a new gateway,
  // which serves rooms and keeps its own lease.
  directory->refuse_registration = false;
  directory->renewal = FakeDirectory::Renewal::answer;
  // The pause has reached its limit, so the next attempt is again 10 s after the last one.
  co_await time->advance(10s);
  co_await async::test::settle();
  const std::shared_ptr<SocketGateway> second = keeper->current();
  EXPECT_NE(second, first);
  EXPECT_NE(second->owner().id, first->owner().id) << "a new ID, as a fresh start";
  EXPECT_EQ(second->owner().route, kRoute);
  EXPECT_EQ(authority(*second), "ok");
  EXPECT_EQ(public_api::healthz(state).status, 200);
  EXPECT_EQ(authority(*first), "socket gateway lease expired") << "the lapsed one stays lapsed";
  const auto registered = logs.messages("socket gateway registered");
  // The first gateway was started under the same log capture, so a count of one means that only
  // the replacement is logged.
  EXPECT_EQ(registered.size(), 1u);
  if (!registered.empty()) {
    EXPECT_EQ(registered[0]["level"], "INFO");
    EXPECT_EQ(registered[0]["gateway_id"], second->owner().id);
    EXPECT_EQ(registered[0]["previous_gateway_id"], first->owner().id);
  }
  EXPECT_EQ(owner_id(co_await second->room_owner(room())), second->owner().id);
  // Longer than two full leases, so the new gateway must have a renewal task of its own.
  co_await time->advance(60s);
  EXPECT_EQ(authority(*second), "ok") << "renewed every 5 s";
  EXPECT_EQ(keeper->current(), second);

  // The run's end stops the keeper and its gateway.
  run.cancel();
  co_await async::test::settle();
  EXPECT_EQ(authority(*second), "socket gateway lease expired");
  // Neither the gateway's renewal tick nor a pause of the keeper is left waiting.
  EXPECT_EQ(time->armed(), 0u);
  co_await time->advance(60s);
  // The lapsed gateway stays the current one. The end of the run cancels it just as a lost lease
  // would, but here the keeper must not replace it.
  EXPECT_EQ(keeper->current(), second) << "no gateway registered after the run";
}

TEST(GatewayKeeper, ALapsedGatewayIsReplacedOnceTheDirectoryAnswersAgain) {
  async::test::run_on_manual_time(registers_again_once_the_directory_answers);
}

asio::awaitable<void> keeper_stops(ManualTime* time) {
  auto directory = std::make_shared<FakeDirectory>();
  async::CancellationToken run;
  // Stopped while it waits between attempts.
  {
    auto keeper = (co_await GatewayKeeper::start(kRoute, directory, run, 16, true)).value();
    directory->renewal = FakeDirectory::Renewal::fail;
    directory->refuse_registration = true;
    // The lease lapses at 25 s and the first new attempt is refused at once, which leaves the
    // keeper in its pause of 1 s.
    co_await time->advance(25s);
    co_await async::test::settle();
    EXPECT_EQ(directory->registers.load(), 2);
    std::shared_ptr<SocketGateway> first = keeper->current();
    // Dropping the last reference while the keeper is paused must end its task; the 60 s below
    // would otherwise bring further attempts.
    keeper.reset();
    co_await async::test::settle();
    EXPECT_EQ(time->armed(), 0u) << "the pause was abandoned";
    co_await time->advance(60s);
    EXPECT_EQ(directory->registers.load(), 2);
  }
  // Dropped while its gateway is healthy: the gateway stops with it.
  directory->renewal = FakeDirectory::Renewal::answer;
  directory->refuse_registration = false;
  auto keeper = (co_await GatewayKeeper::start(kRoute, directory, run, 16, true)).value();
  // Held separately, so the gateway outlives the keeper and its authority can still be asked for.
  std::shared_ptr<SocketGateway> gateway = keeper->current();
  // The keeper's end cancels the gateway although the lease is fresh. The caller's token, shared
  // by both keepers in this test, must not be affected.
  keeper.reset();
  co_await async::test::settle();
  EXPECT_EQ(authority(*gateway), "socket gateway lease expired");
  EXPECT_EQ(time->armed(), 0u);
  EXPECT_FALSE(run.is_cancelled()) << "only the keeper's own token";
  // A refused first registration fails the start.
  directory->refuse_registration = true;
  // Only a later replacement is tried again and again. The first registration reports its error to
  // the caller, and no keeper is made.
  auto refused = co_await GatewayKeeper::start(kRoute, directory, run, 16, true);
  EXPECT_EQ(refused ? "started" : refused.error().to_string(), "gateway already registered");
}

TEST(GatewayKeeper, EndsWithTheKeeperAndFailsWithAFailedFirstStart) { async::test::run_on_manual_time(keeper_stops); }

}  // namespace socket_gateway_test
}  // namespace
}  // namespace ostrel::control_plane::socket_gateway
