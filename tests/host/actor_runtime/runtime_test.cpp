// The invocation runtime on its own: restore checks, commit-chain rules,
// owner-epoch changes, state effects and what a failed commit leaves behind.
#include <algorithm>
#include <limits>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "host/actor_host/fake_executor.hpp"
#include "storage/names.hpp"

namespace ostrel::testing {
namespace {

using boost::asio::any_io_executor;
using boost::asio::awaitable;
using host::ActorRuntime;
using host::OperationOutcome;

// Key and method are the same for all callers, so the request ID is the one thing that tells two
// invocations apart, and that ID is what replay compares.
actor::ActorInvocation invocation(std::string request_id) {
  return actor::ActorInvocation(std::move(request_id), counter_key(), "increment", {});
}

// A stored snapshot of `version` under `epoch`, written by the pipeline.
awaitable<payload::Bytes> stored_snapshot(HostRig& rig, ActorRuntime& runtime, std::uint64_t epoch,
                                          std::uint64_t txid) {
  // Preparing has to come first: finish_method is given no state and commits into the one the
  // runtime cached here.
  auto prepared = co_await runtime.prepare_invocation(epoch, invocation("seed"), nullptr, true);
  EXPECT_TRUE(prepared.has_value());
  // Transaction 2 and result 7 end up in the snapshot together with the request ID "seed"; the
  // restore test reads all three back from the bytes.
  host::StateReply reply{{txid, "/fake/actor.sqlite"}, 7, {}};
  host::CommitAttribution attribution;
  OperationOutcome outcome =
      co_await runtime.finish_method(attribution, std::move(reply), invocation("seed"), nullptr, epoch);
  EXPECT_TRUE(outcome.is_completed()) << describe(outcome);
  // Version 1 is fixed in the name, so this helper fits a runtime whose actor has no earlier
  // commit: its first commit takes the version from 0 to 1. The epoch's nonce is part of the name
  // too.
  auto name = storage::snapshot_object_name(counter_key(), 1, storage::owner_nonce(epoch));
  co_return *rig.storage->object(*name);
}

// The stored snapshot has version 1 and epoch 3. The loads ask for epoch and version (1, 2), (2,
// 1) and (5, 1): both wrong, epoch too old, and acceptable.
TEST(ActorRuntimeRestore, VersionIsCheckedBeforeTheOwnerEpoch) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    // Storage must already be at the epoch the helper writes under; preparing for an epoch that
    // storage does not hold is refused with "actor ownership changed".
    rig.storage->set_owner_epoch(3);
    ActorRuntime runtime(rig.services());
    payload::Bytes bytes = co_await stored_snapshot(rig, runtime, 3, 2);
    rig.log->clear();

    // Both values are wrong here, as epoch 1 is below the snapshot's 3 and version 2 is not 1.
    // Getting the version message shows which check runs first.
    auto wrong_version = co_await runtime.load_cached(counter_key(), bytes, 1, 2);
    CO_ASSERT_TRUE(!(wrong_version.has_value()));
    EXPECT_EQ(wrong_version.error().to_string(), "actor snapshot version does not match its state head");
    // With the version right, the epoch check is reached: the snapshot's 3 is newer than the
    // caller's 2.
    auto newer = co_await runtime.load_cached(counter_key(), bytes, 2, 1);
    CO_ASSERT_TRUE(!(newer.has_value()));
    EXPECT_EQ(newer.error().to_string(), "actor snapshot belongs to a newer owner epoch");
    EXPECT_TRUE(rig.log->events().empty());  // no storage access for either

    // A snapshot from an older epoch is normal after a change of owner. The loaded state takes the
    // caller's epoch 5, not the 3 in the snapshot.
    auto older = co_await runtime.load_cached(counter_key(), bytes, 5, 1);
    CO_ASSERT_TRUE(older.has_value());
    EXPECT_EQ(older->owner_epoch, 5u);
    EXPECT_EQ(older->state_version, 1u);
    // The bytes alone do not supply a head, so the state can be read and replayed but has no
    // durable head for a commit to continue from.
    EXPECT_FALSE(older->head.has_value());
    CO_ASSERT_TRUE(older->sqlite);
    EXPECT_EQ(older->sqlite->txid, 2u);
    EXPECT_EQ(older->replay("seed"), nlohmann::json(7));
    EXPECT_FALSE(older->replay("other").has_value());
  });
}

TEST(ActorRuntimeCommit, ChainNeedsAHeadAndAFailedCaptureDropsTheState) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    ActorRuntime runtime(rig.services());
    auto opened = co_await rig.captures->open();
    CO_ASSERT_TRUE(opened.has_value());
    // The capture has already handed out transactions 1-2 elsewhere.
    host::ExecutorSqliteState two{2, std::nullopt};
    (void)co_await (*opened)->commit(two);
    // Built by hand to get a mismatch: the capture is already past transaction 2 while the state
    // has no head that accounts for those transactions.
    host::CachedActorState cached;
    cached.capture = std::move(*opened);
    cached.owner_epoch = 1;
    host::ExecutorSqliteState four{4, std::nullopt};
    host::CommitAttribution attribution;
    nlohmann::json one = 1;
    // Committing position 4 would store a continuation of 1-2. With no head recording where that
    // chain starts, the commit is refused before a pending write is set.
    auto headless = co_await runtime.commit(four, attribution, one, invocation("r1"), &cached, 1);
    CO_ASSERT_TRUE(!(headless.has_value()));
    EXPECT_EQ(headless.error().to_string(), "SQLite state has no durable head");
    EXPECT_FALSE(cached.pending.has_value());

    // A capture failure before the pending write: the runtime gives up its
    // state and the next operation loads it again.
    auto prepared = co_await runtime.prepare_invocation(1, invocation("r2"), nullptr, true);
    CO_ASSERT_TRUE(prepared.has_value());
    // Injected after the preparation, so the fault hits the commit inside finish_method. This half
    // uses the runtime's own cached state, not the hand-built one above.
    rig.captures->inject(CaptureOp::commit, Fault{Error("Walship has not replicated the actor commit"), nullptr});
    host::StateReply reply{{3, std::nullopt}, 1, {}};
    OperationOutcome failed = co_await runtime.finish_method(attribution, std::move(reply), invocation("r2"), nullptr, 1);
    // The method has already run when the capture fails, so the caller is told that the outcome is
    // unknown, not that the call failed.
    EXPECT_EQ(describe(failed), kUnknown);
    EXPECT_FALSE(runtime.cached().has_value());
    // Dropping the cached state and evicting the executor belong together: the executor has gone
    // past the last commit, and reusing it would build on changes that were not stored.
    EXPECT_EQ(rig.executor->evictions, 1);
  });
}

TEST(ActorRuntimeRecords, StateAndReplayOfACachedState) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    auto opened = co_await rig.captures->open();
    CO_ASSERT_TRUE(opened.has_value());
    host::CachedActorState cached;
    cached.capture = std::move(*opened);
    // Without a fixed position: a new handle from the capture each time,
    // never kept.
    auto first = cached.state();
    auto second = cached.state();
    CO_ASSERT_TRUE(first && second);
    EXPECT_NE(first.get(), second.get());
    // Nothing has been committed to this capture yet, so the handle reports transaction 0.
    EXPECT_EQ(first->txid, 0u);
    EXPECT_FALSE(cached.sqlite);
    // Once a position is set, state() hands out that same object instead of making a new handle
    // from the capture.
    cached.sqlite = std::make_shared<const host::ExecutorSqliteState>(host::ExecutorSqliteState{4, std::nullopt});
    EXPECT_EQ(cached.state().get(), cached.sqlite.get());

    // Replay: only the exact request ID of the last commit.
    EXPECT_FALSE(cached.replay("r1").has_value());  // no request ID stored
    // The ID and the result are set one at a time to show that replay needs both; an ID without a
    // result must not be answered.
    cached.request_id = "r1";
    EXPECT_FALSE(cached.replay("r1").has_value());  // no result stored
    cached.result = nlohmann::json{{"n", 1}};
    EXPECT_EQ(cached.replay("r1"), cached.result);
    // IDs are compared byte for byte: neither a change of case nor a trailing blank counts as the
    // same request.
    EXPECT_FALSE(cached.replay("R1").has_value());
    EXPECT_FALSE(cached.replay("r1 ").has_value());
  });
}

// The checks a commit makes before it stores anything, and when it needs a
// ticket from storage.
TEST(ActorRuntimeCommit, TicketAndVersionChecks) {
  // What the cached state holds when the commit starts. A ticket fits when its epoch is the
  // commit's and its version is the one about to be written, here epoch 1 and version 1.
  enum class Ticket { none, fitting, other_epoch, other_version };
  struct Case {
    std::string name;
    std::uint64_t state_version;
    Ticket ticket;
    std::uint64_t txid;
    std::string error;  // empty: the commit succeeds
    // Whether the commit itself is expected to call prepare_state_write; a ticket that fits saves
    // that call.
    bool asks_storage;
  };
  // The overflow case stops before storage is asked, because the maximum version has no successor.
  // With nothing captured the ticket is fetched first, and the commit fails afterwards for want of
  // files. A ticket that does not fit is replaced and the commit goes through.
  const std::vector<Case> cases{
      {"version overflow", std::numeric_limits<std::uint64_t>::max(), Ticket::none, 3,
       "actor state version overflow", false},
      {"nothing captured", 0, Ticket::none, 0, "actor commit has no replication files", true},
      {"prepared ticket fits", 0, Ticket::fitting, 3, "", false},
      {"prepared ticket of another epoch", 0, Ticket::other_epoch, 3, "", true},
      {"prepared ticket of another version", 0, Ticket::other_version, 3, "", true},
  };
  for (const Case& each : cases) {
    std::string out;
    // Capture starts before the run and is read after it, so the log line is complete by the time
    // it is searched.
    log::capture_for_tests(&out, false, "info");
    run_async([](any_io_executor ex, Case c) -> awaitable<void> {
      HostRig rig = make_rig(ex, false);
      ActorRuntime runtime(rig.services());
      auto opened = co_await rig.captures->open();
      CO_ASSERT_TRUE(opened.has_value());
      host::CachedActorState cached;
      cached.capture = std::move(*opened);
      cached.owner_epoch = 1;
      cached.state_version = c.state_version;
      actor::ActorKey key = counter_key();
      host::HostId host{"host-1"};
      // Prepared in each case, even when it is not used, so the cases differ just in what the
      // cached state holds.
      auto fitting = co_await rig.storage->prepare_state_write(key, host, 1, 0);
      CO_ASSERT_TRUE(fitting.has_value());
      if (c.ticket != Ticket::none) cached.ticket = *fitting;
      // Each change breaks one half of the match: epoch 2 against the commit's 1, or version 5
      // against the expected 1.
      if (c.ticket == Ticket::other_epoch) cached.ticket->stream.owner_epoch = 2;
      if (c.ticket == Ticket::other_version) cached.ticket->version = 5;
      // Cleared so that the test's own prepare_state_write above is not counted as one made by the
      // commit.
      rig.log->clear();
      host::ExecutorSqliteState position{c.txid, std::nullopt};
      host::CommitAttribution attribution;
      nlohmann::json result = 1;
      auto committed = co_await runtime.commit(position, attribution, result, invocation("r1"), &cached, 1);
      if (c.error.empty()) {
        // The error is read only if the expectation fails; GoogleTest does not evaluate the
        // streamed message otherwise, so a successful result is not asked for its error.
        EXPECT_TRUE(committed.has_value()) << c.name << ": " << committed.error().to_string();
        EXPECT_EQ(cached.state_version, 1u) << c.name;
        CO_ASSERT_TRUE(cached.ticket.has_value());
        // A successful commit leaves the ticket for the next version behind: state version 1,
        // ticket version 2.
        EXPECT_EQ(cached.ticket->version, 2u) << c.name;
      } else {
        CO_ASSERT_TRUE(!committed.has_value());
        EXPECT_EQ(committed.error().to_string(), c.error) << c.name;
        EXPECT_FALSE(cached.pending.has_value()) << c.name;
      }
      const auto events = rig.log->events();
      const bool asked = std::any_of(events.begin(), events.end(),
                                     [](const std::string& e) { return e.starts_with("prepare_state_write"); });
      EXPECT_EQ(asked, c.asks_storage) << c.name;
    }, each);
    // Capture must end before `out` goes out of scope, as the logger holds a pointer to it. It
    // also comes before the ASSERT below, which may leave the test early.
    log::capture_for_tests(nullptr, false, "info");
    const std::size_t at = out.find("\"event\":\"actor_state_write\"");
    ASSERT_NE(at, std::string::npos) << each.name << ": " << out;
    // Cuts from the event key to the end of that log line, so fields of later lines cannot satisfy
    // the checks. Without a newline the count is huge and substr stops at the end of the text.
    const std::string line = out.substr(at, out.find('\n', at) - at);
    if (each.state_version == std::numeric_limits<std::uint64_t>::max()) {
      // Nothing was reached: no version to name and no time marks.
      EXPECT_EQ(line.find("\"state_version\""), std::string::npos) << line;
      EXPECT_EQ(line.find("write_ticket_ready_at_ms"), std::string::npos) << line;
      EXPECT_EQ(line.find("snapshot_"), std::string::npos) << line;
    } else {
      // The version logged is the one being written, 0 + 1, and it is named even when the commit
      // then fails.
      EXPECT_NE(line.find("\"state_version\":1"), std::string::npos) << line;
    }
    EXPECT_NE(line.find(each.error.empty() ? "\"outcome\":\"committed\"" : "\"outcome\":\"failed\""),
              std::string::npos)
        << line;
  }
}

TEST(ActorRuntimeCommit, AnotherOwnerEpochReloadsAndARefusedOneLeavesNoState) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    ActorRuntime runtime(rig.services());
    (void)co_await stored_snapshot(rig, runtime, 1, 2);
    // Clears the seed's own events, so an empty log below means that preparing under the same
    // epoch touched nothing that is recorded.
    rig.log->clear();
    auto same = co_await runtime.prepare_invocation(1, invocation("r1"), nullptr, true);
    CO_ASSERT_TRUE(same.has_value());
    EXPECT_TRUE(rig.log->events().empty());  // the cached state is reused

    // Storage is still at epoch 1, so epoch 2 is refused. The state cached for epoch 1 is gone as
    // well and cannot be picked up by a later call.
    auto refused = co_await runtime.prepare_invocation(2, invocation("r2"), nullptr, true);
    CO_ASSERT_TRUE(!(refused.has_value()));
    EXPECT_EQ(refused.error().to_string(), "actor ownership changed");
    EXPECT_FALSE(runtime.cached().has_value());

    rig.storage->set_owner_epoch(2);
    // Storage now agrees on epoch 2, so the state is loaded again from the commit made under epoch
    // 1. "seed" is that commit's request, so the answer is already decided and nothing has to run.
    auto moved = co_await runtime.prepare_invocation(2, invocation("seed"), nullptr, true);
    CO_ASSERT_TRUE(moved.has_value());
    // Replay needs the plain-invocation flag.
    CO_ASSERT_TRUE(std::holds_alternative<host::PreparedInvocation::Decided>(moved->value));
    // The same ID with the flag off must run; it gets the reloaded state, at transaction 2.
    auto socket = co_await runtime.prepare_invocation(2, invocation("seed"), nullptr, false);
    CO_ASSERT_TRUE(socket.has_value());
    CO_ASSERT_TRUE(std::holds_alternative<host::PreparedInvocation::Execute>(socket->value));
    EXPECT_EQ(std::get<host::PreparedInvocation::Execute>(socket->value).state->txid, 2u);
  });
}

// Order matters to the caller, which takes the close at index 1 on its own. The update carries
// version 99 so that a published @4 proves the committed version replaces it.
std::vector<actor::ActorSocketEffect> mixed_effects() {
  return {
      {actor::ActorSocketEffect::StateSnapshot{"c1", nlohmann::json::object(), std::nullopt}},
      {actor::ActorSocketEffect::Close{"c2", 1000, "done"}},
      {actor::ActorSocketEffect::StateUpdate{nlohmann::json::object(), {}, {}, 99}},
  };
}

TEST(ActorRuntimeCommit, StateEffectsArePublishedWithTheNewVersion) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    auto publisher = std::static_pointer_cast<RecordingPublisher>(rig.sockets);
    ActorRuntime runtime(rig.services());
    std::vector<actor::ActorSocketEffect> effects = mixed_effects();
    const nlohmann::json result = 5;
    OperationOutcome done = co_await runtime.complete_with_state(effects, result, counter_key(), 4);
    CO_ASSERT_TRUE(done.is_completed());
    const auto& completed = std::get<OperationOutcome::Completed>(done.value);
    // The two state effects went to the publisher in a single call; just the close is left for the
    // caller to deliver.
    CO_ASSERT_EQ(completed.effects.size(), 1u);
    EXPECT_EQ(std::string(completed.effects[0].type()), std::string("close"));
    EXPECT_EQ(rig.log->events().back(), std::string("publish state_snapshot@4 state_update@4"));

    // The new version is passed in as already committed, so a failed publish makes the outcome
    // unknown instead of failed. The error stays set for the next call.
    publisher->error = Error("gateway unavailable");
    OperationOutcome unconfirmed = co_await runtime.complete_with_state(effects, result, counter_key(), 4);
    EXPECT_EQ(describe(unconfirmed), kUnknown);
    rig.log->clear();
    // Takes the close alone, the range from index 1 up to 2. It completes although the publisher
    // would still fail, which shows that publishing is skipped when there are no state effects.
    std::vector<actor::ActorSocketEffect> close_only(effects.begin() + 1, effects.begin() + 2);
    OperationOutcome plain = co_await runtime.complete_with_state(close_only, result, counter_key(), 4);
    EXPECT_TRUE(plain.is_completed());
    EXPECT_TRUE(rig.log->events().empty());

    rig.storage->set_authority_error(Error("host session is permanently fenced"));
    // Even with no effects the host's authority is checked before success is reported.
    OperationOutcome fenced = co_await runtime.complete_with_state(std::vector<actor::ActorSocketEffect>(), result, counter_key(), 4);
    EXPECT_EQ(describe(fenced), "host_error host session is permanently fenced");
  });
}

TEST(ActorRuntimeCommit, InvalidEffectsAreRejectedAndTheActorEvicted) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    ActorRuntime runtime(rig.services());
    // WebSocket close codes start at 1000, so code 1 makes an otherwise successful reply invalid.
    std::vector<actor::ActorSocketEffect> effects{{actor::ActorSocketEffect::Close{"c1", 1, "bad code"}}};
    host::MappedReply mapped = co_await runtime.map_executor_error(state_outcome(1, 1, nullptr, effects),
                                                                   invocation("r1"));
    // The mapped reply holds an outcome when the call ends here, so there is no reply left to
    // commit.
    CO_ASSERT_TRUE(std::holds_alternative<OperationOutcome>(mapped));
    const std::string text = describe(std::get<OperationOutcome>(mapped));
    EXPECT_TRUE(text.starts_with("failed actor_error: actor returned invalid socket effects: ")) << text;
    EXPECT_EQ(rig.executor->evictions, 1);

    // A failed executor call takes the same path: the caller gets an actor error and the actor is
    // evicted again, taking the count from 1 to 2.
    host::MappedReply gone = co_await runtime.map_executor_error(fail("connection reset"), invocation("r1"));
    EXPECT_EQ(describe(std::get<OperationOutcome>(gone)), "failed actor_error: actor executor failed: connection reset");
    EXPECT_EQ(rig.executor->evictions, 2);
  });
}

TEST(ActorRuntimeClock, UnixMillisRange) {
  clock::ManualClock now(1700000000000);
  EXPECT_EQ(host::unix_millis(now).value(), 1700000000000u);
  // One past the largest signed 64-bit value: it still fits the clock's unsigned type but not a
  // signed timestamp, so it must be refused instead of wrapping to a negative time.
  clock::ManualClock late(static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1);
  auto out = host::unix_millis(late);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().to_string(), "system clock exceeds supported state-write timestamp range");
}

}  // namespace
}  // namespace ostrel::testing
