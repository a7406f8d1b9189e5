// The host dispatcher, the sequential actor task and the interleaving
// mailbox, driven through ActorHost with an in-process executor and the
// in-memory storage.
#include <algorithm>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "host/actor_host/fake_executor.hpp"
#include "json/text.hpp"
#include "storage/names.hpp"

namespace ostrel::testing {
namespace {

using boost::asio::any_io_executor;
using boost::asio::awaitable;
using host::OperationOutcome;

// An operation of owner epoch 1 for feeding an actor task directly.
host::QueuedOperationBox queued(host::ActorOperation operation, host::OutcomeSender reply) {
  // Builds by hand what an actor task takes from its queue, for the tests that run the task
  // without a dispatcher.
  auto [tracker, timing] = request_tracking::RequestTracker::create(std::chrono::steady_clock::now(),
                                                                    request_tracking::HostState::warm, nullptr, 0);
  return std::make_shared<host::QueuedOperation>(
      host::QueuedOperation{std::move(tracker), std::nullopt, std::move(operation), 1, std::move(reply)});
}

// Ends a drain scenario: the running call completes, the queued invocation
// is refused without reaching the executor, the disconnect still runs, and
// the drain completes with nothing in flight.
awaitable<void> finish_drain(HostRig* rig, FakeExecutor::Call call, async::TaskHandle<host::SubmitResult> running,
                             async::TaskHandle<host::SubmitResult> queued,
                             async::TaskHandle<host::SubmitResult> disconnect, async::TaskHandle<Status> drains) {
  // Shared by the sequential and the interleaved drain test, so the replies have to suit both
  // modes: sequence 1 here and 2 below keep the order without a gap.
  call.reply.send(state_outcome(1, 1, 1));
  EXPECT_EQ(co_await result_of(running), "completed 1");
  EXPECT_EQ(co_await result_of(queued), "host_unavailable");
  // This check also covers the refused invocation: had it reached the executor, it would come out
  // here first, with the method "increment".
  FakeExecutor::Call last = co_await rig->executor->next_call();
  EXPECT_EQ(last.method, "onDisconnect");
  // The position is still 1, as after the first call, so the disconnect completes without a second
  // commit.
  last.reply.send(state_outcome(2, 1, nullptr));
  EXPECT_EQ(co_await result_of(disconnect), "completed null");
  // Two layers: the outer result says that the task ran to its end, the inner Status that the
  // drain succeeded.
  Result<Status> drained = co_await drains.join();
  CO_ASSERT_TRUE(drained.has_value());
  EXPECT_TRUE(drained->has_value());
  EXPECT_EQ(rig->host->activity().borrow().in_flight, 0u);
}

// ---- Sequential mode ---------------------------------------------------------------------

TEST(ActorHostSequential, OneCallAtATimeAndStoredBeforeAnswered) {
  // Holds the first snapshot write open to look at the moment between the executor's reply and the
  // caller's answer. Position and version count different things: the replies reach positions 3
  // and 5, while the commits are versions 1 and 2.
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    auto gate = std::make_shared<Gate>();
    // A fault with a gate and no error delays the write and then lets it succeed. One with an
    // error and no gate fails it. It has to be injected before the call that triggers the write.
    rig.storage->inject(StorageOp::write_snapshot, Fault{std::nullopt, gate});
    auto first = start_submit(ex, *rig.host, invoke_op("r1"));
    auto second = start_submit(ex, *rig.host, invoke_op("r2"));
    FakeExecutor::Call call = co_await rig.executor->next_call();
    EXPECT_EQ(call.request_id, "r1");
    EXPECT_EQ(call.txid, 0u);  // a new actor's empty database
    call.reply.send(state_outcome(1, 3, 41));
    // Lets the runtime go as far as it can. Without this, the checks that something has not
    // happened would hold simply because nothing had run yet.
    co_await settle();
    // The snapshot write is held: the caller is not answered, the second
    // invocation has not reached the executor.
    EXPECT_FALSE(first.is_finished());
    EXPECT_FALSE(rig.executor->try_call().has_value());
    gate->open();
    EXPECT_EQ(co_await result_of(first), "completed 41");
    FakeExecutor::Call call2 = co_await rig.executor->next_call();
    EXPECT_EQ(call2.request_id, "r2");
    // The position that r1 left behind, which shows that the second call starts from the committed
    // state.
    EXPECT_EQ(call2.txid, 3u);
    call2.reply.send(state_outcome(2, 5, 42));
    EXPECT_EQ(co_await result_of(second), "completed 42");
    const auto events = rig.log->events();
    // Both events come from the shared log, so this compares the storage and the executor
    // directly.
    EXPECT_LT(position(events, "stored 1"), position(events, "call r2"));
    // The second commit reuses the ticket prepared by the first.
    EXPECT_EQ(std::count_if(events.begin(), events.end(),
                            [](const std::string& e) { return e.starts_with("prepare_state_write"); }),
              1);
    EXPECT_EQ(rig.storage->acknowledged_version(), 2u);
  });
}

// The executor has run r1 when the write fails, so the caller gets an unknown outcome rather than
// a plain failure, and the executor's copy of the actor is evicted. The host keeps the commit and
// stores it again ahead of r2.
TEST(ActorHostSequential, StorageFailureIsUnconfirmedAndRetriedBeforeTheNextRun) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    // Covers a single write, so the retry ahead of r2 succeeds.
    rig.storage->inject(StorageOp::write_snapshot, Fault{Error("bucket unavailable"), nullptr});
    auto first = start_submit(ex, *rig.host, invoke_op("r1"));
    (co_await rig.executor->next_call()).reply.send(state_outcome(1, 2, 1));
    EXPECT_EQ(co_await result_of(first), kUnknown);
    EXPECT_EQ(rig.executor->evictions, 1);
    EXPECT_EQ(rig.storage->acknowledged_version(), 0u);

    // The pending commit is stored again before the actor runs again.
    rig.log->clear();
    // The log was cleared just before, so a "stored 1" found below can only come from the retry.
    auto second = start_submit(ex, *rig.host, invoke_op("r2"));
    FakeExecutor::Call call = co_await rig.executor->next_call();
    // The second call starts at r1's position: its state was kept although its caller was told
    // that the outcome is unknown.
    EXPECT_EQ(call.txid, 2u);
    const auto events = rig.log->events();
    // Checked separately, because a missing event has position -1 and would pass the comparison on
    // the next line.
    EXPECT_NE(position(events, "stored 1"), -1);
    EXPECT_LT(position(events, "stored 1"), position(events, "call r2"));
    call.reply.send(state_outcome(2, 4, 2));
    EXPECT_EQ(co_await result_of(second), "completed 2");
    // The retried commit kept version 1, so r2's becomes version 2.
    EXPECT_EQ(rig.storage->acknowledged_version(), 2u);
  });
}

// While the commit of r1 cannot be settled, later invocations get the same unknown outcome and do
// not reach the executor. Running them would build on a state that storage may not have.
TEST(ActorHostSequential, UnsettledPendingCommitAnswersWithoutRunning) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    rig.storage->inject(StorageOp::write_snapshot, Fault{Error("bucket unavailable"), nullptr});
    // Faults for one operation are used up in order: the first fails r1's own write, this one the
    // retry made ahead of r2.
    rig.storage->inject(StorageOp::write_snapshot, Fault{Error("bucket still unavailable"), nullptr});
    auto first = start_submit(ex, *rig.host, invoke_op("r1"));
    (co_await rig.executor->next_call()).reply.send(state_outcome(1, 2, 1));
    EXPECT_EQ(co_await result_of(first), kUnknown);
    auto second = start_submit(ex, *rig.host, invoke_op("r2"));
    EXPECT_EQ(co_await result_of(second), kUnknown);
    EXPECT_FALSE(rig.executor->try_call().has_value());
    // A fenced writer: storage now hands out a ticket of another session.
    rig.storage->set_session("session-2");
    // Both injected faults are spent by now, so what holds r3 back is the changed session.
    auto third = start_submit(ex, *rig.host, invoke_op("r3"));
    EXPECT_EQ(co_await result_of(third), kUnknown);
    EXPECT_FALSE(rig.executor->try_call().has_value());
  });
}

// Two hosts share one storage. The first commits positions 3 and 5; the second has to rebuild the
// actor from those commits, answer a repeated r2 from them and go on with r3.
TEST(ActorHostSequential, RestoresStoredStateOnFirstUseAndReplaysLastRequest) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    auto log = std::make_shared<EventLog>();
    auto storage = std::make_shared<FakeActorStorage>(log);
    {
      // The inner scope destroys the first host before the second one is made, as when a host
      // process is replaced.
      HostRig first = make_rig(ex, false, storage, log);
      auto a = start_submit(ex, *first.host, invoke_op("r1"));
      (co_await first.executor->next_call()).reply.send(state_outcome(1, 3, 10));
      EXPECT_EQ(co_await result_of(a), "completed 10");
      auto b = start_submit(ex, *first.host, invoke_op("r2"));
      (co_await first.executor->next_call()).reply.send(state_outcome(2, 5, 20));
      EXPECT_EQ(co_await result_of(b), "completed 20");
    }
    // Without this, the reads and restores checked below could be those of the first host.
    log->clear();
    HostRig second = make_rig(ex, false, storage, log);
    // The last committed request is answered from the restored snapshot.
    auto replay = start_submit(ex, *second.host, invoke_op("r2"));
    EXPECT_EQ(co_await result_of(replay), "completed 20");
    // Completing with 20 is not enough to show a replay; the executor must also have seen no call.
    EXPECT_FALSE(second.executor->try_call().has_value());
    const auto events = log->events();
    EXPECT_NE(position(events, "read_sqlite"), -1);
    // The restore joins both commits: the first covers transactions 1 to 3, the second 4 to 5,
    // which leads to position 5.
    EXPECT_NE(position(events, "capture restore 5 from 1-3 4-5"), -1);

    auto next = start_submit(ex, *second.host, invoke_op("r3"));
    FakeExecutor::Call call = co_await second.executor->next_call();
    EXPECT_EQ(call.txid, 5u);
    call.reply.send(state_outcome(3, 6, 30));
    EXPECT_EQ(co_await result_of(next), "completed 30");
    // The first commit after a restore carries the whole database again.
    auto stored = storage->object(storage::snapshot_object_name(counter_key(), 3, storage::owner_nonce(1)).value());
    CO_ASSERT_TRUE(stored.has_value());
    auto snapshot = state_log::StateSnapshot::decode(*stored);
    CO_ASSERT_TRUE(snapshot.has_value());
    // No parent and a single file from 1 to 6: version 3 can be restored without versions 1 and 2.
    // An ordinary later commit names its parent instead.
    EXPECT_FALSE(snapshot->sqlite.parent.has_value());
    CO_ASSERT_EQ(snapshot->sqlite.files.size(), 1u);
    EXPECT_EQ(snapshot->sqlite.files[0].first, 1u);
    EXPECT_EQ(snapshot->sqlite.files[0].last, 6u);
    CO_ASSERT_TRUE(snapshot->attribution.has_value());
    EXPECT_EQ(snapshot->attribution->operation, "increment");
    EXPECT_FALSE(snapshot->attribution->interleaved);
  });
}

// Two separate rules: which code the caller sees, and whether the executor's copy of the actor is
// dropped. "resource_exhausted" keeps its own code and other codes become actor_error;
// "actor_method_failed" is the one here that does not evict. Codes are matched by case, so
// "Resource_Exhausted" is treated as an unknown code.
TEST(ActorHostSequential, EvictionFollowsTheFailureCode) {
  struct Case {
    std::string code;
    std::string expected;
    int evictions;
  };
  const std::vector<Case> cases{
      {"actor_method_failed", "failed actor_error: boom", 0},
      {"method_not_found", "failed actor_error: boom", 1},
      {"resource_exhausted", "failed resource_exhausted: boom", 1},
      {"Resource_Exhausted", "failed actor_error: boom", 1},
  };
  for (const Case& each : cases) {
    // The case is passed as an argument, not captured, so the coroutine holds its own copy.
    run_async([](any_io_executor ex, Case c) -> awaitable<void> {
      HostRig rig = make_rig(ex, false);
      auto task = start_submit(ex, *rig.host, invoke_op("r1"));
      (co_await rig.executor->next_call()).reply.send(failure_outcome(c.code, "boom"));
      EXPECT_EQ(co_await result_of(task), c.expected) << c.code;
      EXPECT_EQ(rig.executor->evictions, c.evictions) << c.code;
    }, each);
  }
}

// A failed event first, then a successful one with two effects that go different ways: the send is
// returned to the caller with the outcome, while the state update goes to the publisher after the
// state is stored.
TEST(ActorHostSequential, SocketEventsMapFailuresAndPublishStateEffects) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    auto failed = start_submit(ex, *rig.host, socket_op("s1", message_event()));
    FakeExecutor::Call call = co_await rig.executor->next_call();
    EXPECT_EQ(call.method, "onMessage");
    call.reply.send(failure_outcome("actor_socket_failed", "bad message"));
    EXPECT_EQ(co_await result_of(failed), "failed actor_error: bad message");
    EXPECT_EQ(rig.executor->evictions, 0);

    // The update is given no version. The runtime fills in the version of the commit, which is why
    // the log shows "state_update@1".
    std::vector<actor::ActorSocketEffect> effects{
        {actor::ActorSocketEffect::Send{"c1", actor::ActorSocketMessage::text("x")}},
        {actor::ActorSocketEffect::StateUpdate{nlohmann::json::object(), {}, {}, std::nullopt}},
    };
    auto ok = start_submit(ex, *rig.host, socket_op("s2", message_event()));
    (co_await rig.executor->next_call()).reply.send(state_outcome(1, 2, nullptr, effects));
    Result<host::SubmitResult> r = co_await ok.join();
    CO_ASSERT_TRUE(r.has_value());
    auto* completed = std::get_if<OperationOutcome::Completed>(&r->outcome.value);
    // Checked twice because the CO_ASSERT macros take no message: this line prints the outcome
    // that came instead, the next one leaves before the null pointer is used.
    EXPECT_NE(completed, nullptr) << describe(r->outcome);
    CO_ASSERT_NE(completed, nullptr);
    // One of the two effects is left, since the state update was taken out for the publisher.
    CO_ASSERT_EQ(completed->effects.size(), 1u);
    EXPECT_EQ(completed->effects[0].type(), "send");
    const auto events = rig.log->events();
    EXPECT_LT(position(events, "stored 1"), position(events, "publish state_update@1"));
  });
}

// Losing authority gives a host error with the storage's own text, whether it happens before or
// during the call. The interleaving mailbox answers the second case with kUnknown instead.
TEST(ActorHostSequential, LostAuthorityBeforeOrAfterTheCallIsAHostError) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    auto task = start_submit(ex, *rig.host, invoke_op("r1"));
    FakeExecutor::Call call = co_await rig.executor->next_call();
    // Set once the call has reached the executor, so the check ahead of the call has passed and
    // the one after the reply has to catch it.
    rig.storage->set_authority_error(Error("host session has no confirmed live lease"));
    call.reply.send(state_outcome(1, 2, 1));
    EXPECT_EQ(co_await result_of(task), "host_error host session has no confirmed live lease");

    // Lost before the call: answered at once, asked only once, and neither
    // the stored state nor the executor is reached.
    HostRig fenced = make_rig(ex, false);
    fenced.storage->set_authority_error(Error("host session is permanently fenced"));
    auto refused = start_submit(ex, *fenced.host, invoke_op("r1"));
    EXPECT_EQ(co_await result_of(refused), "host_error host session is permanently fenced");
    EXPECT_EQ(fenced.storage->authority_checks(), 1u);
    EXPECT_FALSE(fenced.executor->try_call().has_value());
    // A position of -1 means that the event is absent: no state was loaded for the refused
    // request.
    EXPECT_EQ(position(fenced.log->events(), "load_actor_state 1"), -1);
  });
}

// Goes through the kinds of reply a socket event can get: an executor error, actor failures, a
// result without state, and a state whose effects are invalid. In none of these cases is anything
// stored.
TEST(ActorHostSequential, SocketRepliesMapToFailuresAndEvictions) {
  struct Case {
    std::string name;
    host::ExecutorReply reply;
    std::string expected;  // prefix of the described outcome
    int evictions;
  };
  std::vector<Case> cases;
  // An Error instead of a reply, as when the connection breaks. It is reported with the prefix
  // "actor executor failed" and does not evict.
  cases.push_back({"error", fail("pipe closed"), "failed actor_error: actor executor failed: pipe closed", 0});
  cases.push_back({"socket failed", failure_outcome("actor_socket_failed", "m"), "failed actor_error: m", 0});
  cases.push_back(
      {"resource exhausted", failure_outcome("resource_exhausted", "m"), "failed resource_exhausted: m", 1});
  // Unlike a plain invocation, a socket event evicts on a method failure.
  cases.push_back({"method failed", failure_outcome("actor_method_failed", "m"), "failed actor_error: m", 1});
  // A completion that carries no state is refused for a socket event, although its result is well
  // formed.
  cases.push_back({"no state", ec::ActorExecutionOutcome{ec::ActorExecutionOutcome::Completed{nullptr, {}, {}}},
                   "failed actor_error: unexpected interleaved result", 0});
  // Close code 1 is outside the permitted values, 1000 and 3000 to 4999. The reply has a valid
  // state at position 2, so the count of 0 objects below shows that effects are checked before the
  // state is written.
  cases.push_back({"invalid effects",
                   state_outcome(1, 2, nullptr, {{actor::ActorSocketEffect::Close{"c1", 1, "bad code"}}}),
                   "failed actor_error: actor returned invalid socket effects: ", 1});
  // Not const, because the reply is moved out of the case and into the coroutine.
  for (Case& each : cases) {
    run_async([](any_io_executor ex, Case c) -> awaitable<void> {
      HostRig rig = make_rig(ex, false);
      auto task = start_submit(ex, *rig.host, socket_op("s1", message_event()));
      (co_await rig.executor->next_call()).reply.send(std::move(c.reply));
      const std::string got = co_await result_of(task);
      // Compared by prefix, since the text about invalid effects goes on with the detail of what
      // was wrong.
      EXPECT_TRUE(got.starts_with(c.expected)) << c.name << ": " << got;
      EXPECT_EQ(rig.executor->evictions, c.evictions) << c.name;
      EXPECT_EQ(rig.storage->object_count(), 0u) << c.name;
    }, std::move(each));
  }
}

// A state reply at the SQLite position of the last commit is answered
// without a commit, in either mode and for either kind of operation.
TEST(ActorHostSequential, UnchangedSqlitePositionCompletesWithoutACommit) {
  struct Case {
    bool interleaving;
    bool socket;
  };
  for (Case each : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    run_async([](any_io_executor ex, Case c) -> awaitable<void> {
      const std::string label = std::string(c.interleaving ? "interleaved" : "sequential") +
                                (c.socket ? " socket event" : " invocation");
      HostRig rig = make_rig(ex, c.interleaving);
      // Refers to the coroutine's own copy of the case, which lives as long as the body runs.
      auto op = [&c](std::string id) { return c.socket ? socket_op(std::move(id), message_event()) : invoke_op(id); };
      auto first = start_submit(ex, *rig.host, op("r1"));
      (co_await rig.executor->next_call()).reply.send(state_outcome(1, 2, 1));
      EXPECT_EQ(co_await result_of(first), "completed 1") << label;
      // Clears the commit of the first operation at position 2, so that one found below would
      // belong to the second.
      rig.log->clear();
      auto second = start_submit(ex, *rig.host, op("r2"));
      FakeExecutor::Call call = co_await rig.executor->next_call();
      EXPECT_EQ(call.txid, 2u) << label;
      // The sequence moves on from 1 to 2 while the position stays at 2. The sequence has to
      // advance even so: the mailbox stops the actor on a repeated one.
      call.reply.send(state_outcome(2, 2, 7));
      // The answer is the new result 7, so skipping the commit does not mean repeating the first
      // answer.
      EXPECT_EQ(co_await result_of(second), "completed 7") << label;
      EXPECT_EQ(position(rig.log->events(), "capture commit 2"), -1) << label;
      EXPECT_EQ(rig.storage->acknowledged_version(), 1u) << label;
      EXPECT_EQ(rig.storage->object_count(), 1u) << label;
    }, each);
  }
}

// Runs an actor task without a dispatcher, with two operations queued. After the first one the
// task finds that nobody takes completions any more and returns, leaving the second in the queue.
TEST(ActorHostSequential, TaskEndsWhenTheDispatcherIsGone) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    auto [queue_tx, queue_rx] = async::channel<host::QueuedOperationBox>(100);
    auto [done_tx, done_rx] = async::channel<host::CompletionBox>(256);
    // Stays true for the whole test, so the second operation cannot have been refused because of a
    // drain.
    auto [accepting_tx, accepting_rx] = async::watch<bool>(true);
    // Closed before the task starts: the first completion it tries to hand over already has no
    // receiver, which is how a vanished dispatcher looks to it.
    done_rx.close();
    auto task = async::spawn(ex, host::run_actor(host::ActorRuntime(rig.services()), counter_key().storage_key(),
                                                 std::move(queue_rx), done_tx, accepting_rx));
    auto [r1_tx, r1_rx] = async::oneshot<OperationOutcome>();
    auto [r2_tx, r2_rx] = async::oneshot<OperationOutcome>();
    queue_tx.try_send(queued(invoke_op("r1"), std::move(r1_tx)));
    queue_tx.try_send(queued(invoke_op("r2"), std::move(r2_tx)));
    (co_await rig.executor->next_call()).reply.send(state_outcome(1, 2, 1));
    Result<void> ended = co_await task.join();
    EXPECT_TRUE(ended.has_value());
    // The queue is still open, but the second operation was never taken.
    EXPECT_FALSE(rig.executor->try_call().has_value());
    // Nothing arrives because the queued operation was destroyed together with its reply sender,
    // not answered.
    EXPECT_FALSE((co_await r2_rx.recv()).has_value());
  });
}

// The keys of a logged event, in order, without the line's own frame.
std::vector<std::string> keys_of(const nlohmann::ordered_json& event) {
  // Relies on ordered_json, which keeps the keys as they were logged; the plain json type would
  // sort them.
  std::vector<std::string> keys;
  for (const auto& [key, value] : event.items()) {
    if (key != "timestamp" && key != "level" && key != "message" && key != "target") keys.push_back(key);
  }
  return keys;
}

// Whether `wanted` appears in `keys` in this order (other keys may lie between).
bool in_order(const std::vector<std::string>& keys, const std::vector<std::string>& wanted) {
  // Each search starts where the last key was found. In the keys a, b, c the wanted list a, c is
  // found, while c, a is not, since nothing after c matches a.
  auto at = keys.begin();
  for (const std::string& key : wanted) {
    at = std::find(at, keys.end(), key);
    if (at == keys.end()) return false;
  }
  return true;
}

// Three operations give three invocation events but two write events: the one with an empty
// request ID is refused before there is a state to store. The events are then compared with their
// fields in order.
TEST(ActorHostLogging, InvocationAndStateWriteEvents) {
  std::string out;
  // The capture keeps a pointer to `out`, so it is switched off again before the assertions that
  // can leave the test early.
  log::capture_for_tests(&out, false, "info");
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    auto done = start_submit(ex, *rig.host, invoke_op("r1"));
    (co_await rig.executor->next_call()).reply.send(state_outcome(1, 2, 1));
    EXPECT_EQ(co_await result_of(done), "completed 1");
    auto invalid = start_submit(ex, *rig.host, invoke_op(""));
    EXPECT_EQ(co_await result_of(invalid), "host_error request ID must not be empty");
    // Injected after r1 was stored, so it hits the write of r2.
    rig.storage->inject(StorageOp::write_snapshot, Fault{Error("bucket unavailable"), nullptr});
    auto unstored = start_submit(ex, *rig.host, invoke_op("r2"));
    (co_await rig.executor->next_call()).reply.send(state_outcome(2, 3, 2));
    EXPECT_EQ(co_await result_of(unstored), kUnknown);
  });
  log::capture_for_tests(nullptr, false, "info");

  std::vector<nlohmann::ordered_json> invocations;
  std::vector<nlohmann::ordered_json> writes;
  std::size_t start = 0;
  while (start < out.size()) {
    // For a last line without a newline this is npos. The length then becomes very large and
    // substr cuts it to the rest of the text, while `start` moves to the end and stops the loop.
    const std::size_t end = out.find('\n', start);
    auto line = json::parse_ordered(out.substr(start, end - start));
    start = end == std::string::npos ? out.size() : end + 1;
    // Other log lines are skipped, so new events elsewhere in the host do not disturb the counts.
    if (line.value("event", "") == "actor_host_invocation") invocations.push_back(line);
    if (line.value("event", "") == "actor_state_write") writes.push_back(line);
  }
  ASSERT_EQ(invocations.size(), 3u) << out;
  ASSERT_EQ(writes.size(), 2u) << out;

  // "error" is missing here because it appears only with a host error; the loop below checks that
  // it then comes last.
  const std::vector<std::string> invocation_keys{"event",   "request_id",      "actor_name", "actor_id",
                                                 "method",  "host_id",         "started_at_ms", "host_state",
                                                 "routing_ms", "completed_at_ms", "outcome",    "failure_code"};
  struct Expected {
    std::string request_id, outcome, failure_code;
    std::optional<std::string> error;
  };
  const std::vector<Expected> expected{
      {"r1", "completed", "", std::nullopt},
      {"", "host_error", "", "request ID must not be empty"},
      {"r2", "failed", "outcome_unknown", std::nullopt},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = invocations[i];
    EXPECT_EQ(e["message"], "actor host invocation completed");
    EXPECT_EQ(e["level"], "INFO");
    EXPECT_EQ(e["request_id"], expected[i].request_id);
    EXPECT_EQ(e["host_id"], "host-1");
    // The start is the zero point of the event's other times.
    EXPECT_EQ(e["started_at_ms"], 0);
    // Needed besides the comparison, since json treats 0 and 0.0 as equal.
    EXPECT_TRUE(e["started_at_ms"].is_number_integer());
    EXPECT_EQ(e["outcome"], expected[i].outcome);
    EXPECT_EQ(e["failure_code"], expected[i].failure_code);
    // An operation that failed has its reason in failure_code and no "error" field; that field is
    // kept for host errors.
    EXPECT_EQ(e.contains("error"), expected[i].error.has_value()) << json::dump_value(e);
    if (expected[i].error) {
      EXPECT_EQ(e["error"], *expected[i].error);
      EXPECT_EQ(keys_of(e).back(), "error");
    }
    EXPECT_TRUE(in_order(keys_of(e), invocation_keys)) << json::dump_value(e);
  }

  const auto& committed = writes[0];
  EXPECT_EQ(committed["level"], "INFO");
  EXPECT_EQ(committed["message"], "immutable actor state committed");
  EXPECT_EQ(committed["outcome"], "committed");
  EXPECT_EQ(committed["state_version"], 1);
  EXPECT_EQ(committed["durability_proof"], "object_storage");
  EXPECT_FALSE(committed.contains("error"));
  // The keys follow the stages of a commit, from the write ticket through encoding and upload to
  // the finished state, so their order is part of what is checked.
  EXPECT_TRUE(
      in_order(keys_of(committed),
               {"event", "request_id", "actor_name", "actor_id", "host_id", "owner_epoch", "state_version",
                "started_at_ms", "write_ticket_ready_at_ms", "snapshot_created_at_ms",
                "snapshot_encoded_at_ms", "snapshot_uploaded_at_ms", "snapshot_persisted_at_ms",
                "durability_proof", "state_finalized_at_ms", "completed_at_ms", "outcome"}))
      << json::dump_value(committed);

  const auto& failed = writes[1];
  EXPECT_EQ(failed["level"], "WARN");
  EXPECT_EQ(failed["message"], "immutable actor state commit failed");
  EXPECT_EQ(failed["outcome"], "failed");
  EXPECT_EQ(failed["state_version"], 2);
  EXPECT_EQ(failed["error"], "bucket unavailable");
  EXPECT_EQ(keys_of(failed).back(), "error");
  // The stage times show how far the write came: the snapshot was encoded, but there is no time or
  // proof for storing it.
  EXPECT_TRUE(failed.contains("snapshot_encoded_at_ms"));
  EXPECT_FALSE(failed.contains("snapshot_persisted_at_ms"));
  EXPECT_FALSE(failed.contains("durability_proof"));
  EXPECT_FALSE(failed.contains("state_finalized_at_ms"));
}

// ---- Dispatcher ------------------------------------------------------------------------------

TEST(ActorHostDispatcher, AdmissionChecksAndTheClaimOfTheHost) {
  // The refusals come first on purpose: if one of them claimed the host, the later checks would
  // give a different answer. Only the admitted request binds the host to actor a1, after which a2
  // is rerouted.
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    auto empty = start_submit(ex, *rig.host, invoke_op(""));
    EXPECT_EQ(co_await result_of(empty), "host_error request ID must not be empty");
    // One byte over the limit; the request with 255 bytes further down is the other side of the
    // boundary.
    auto long_id = start_submit(ex, *rig.host, invoke_op(std::string(256, 'x')));
    EXPECT_EQ(co_await result_of(long_id), "host_error request ID must be at most 255 bytes");
    auto bad_method = start_submit(ex, *rig.host, invoke_op("r0", "no space"));
    EXPECT_EQ(co_await result_of(bad_method),
              "host_error actor method may contain only ASCII letters, digits, '.', '-', and '_'");
    // The key is valid but the executor does not support the name, so this is a failure of the
    // operation and not a host error.
    auto unknown = start_submit(ex, *rig.host, invoke_op("r0", "increment", {"p1", "other", "a1"}));
    EXPECT_EQ(co_await result_of(unknown), "failed actor_error: actor name is not loaded by this host");

    // A request ID of 255 bytes is admitted and claims the host.
    auto max_id = start_submit(ex, *rig.host, invoke_op(std::string(255, 'x')));
    (co_await rig.executor->next_call()).reply.send(state_outcome(1, 1, 1));
    EXPECT_EQ(co_await result_of(max_id), "completed 1");
    auto other = start_submit(ex, *rig.host, invoke_op("r2", "increment", counter_key("a2")));
    EXPECT_EQ(co_await result_of(other), "reroute");
    // Refused and rerouted operations must not stay counted, or a later drain would wait for them.
    EXPECT_EQ(rig.host->activity().borrow().in_flight, 0u);
  });
}

// The second activation finds the actor already hydrated, so it neither acquires nor hydrates
// again. The second half shows that a failed activation leaves the sequential task running, unlike
// in the mailbox.
TEST(ActorHostDispatcher, ActivateOnceThenHydrated) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    Result<std::uint64_t> first = co_await rig.host->activate(counter_key());
    EXPECT_TRUE(first.has_value());
    Result<std::uint64_t> second = co_await rig.host->activate(counter_key());
    EXPECT_TRUE(second.has_value());
    const auto events = rig.log->events();
    EXPECT_EQ(std::count(events.begin(), events.end(), "acquire_actor"), 1);
    EXPECT_EQ(std::count(events.begin(), events.end(), "hydrate 0"), 1);

    HostRig failing = make_rig(ex, false);
    // Used up by the activation, so the invocation that follows can acquire the actor normally.
    failing.storage->inject(StorageOp::acquire_actor, Fault{Error("actor has no ownership"), nullptr});
    Result<std::uint64_t> refused = co_await failing.host->activate(counter_key());
    CO_ASSERT_TRUE(!(refused.has_value()));
    EXPECT_EQ(refused.error().to_string(), "actor has no ownership");
    // The sequential task goes on after a failed activation.
    auto task = start_submit(ex, *failing.host, invoke_op("r1"));
    (co_await failing.executor->next_call()).reply.send(state_outcome(1, 1, 1));
    EXPECT_EQ(co_await result_of(task), "completed 1");
  });
}

// First an idle host, whose drain ends at once, then a busy one with a running and a queued
// invocation. The busy host is drained twice: the first drain runs out of time and the second
// waits until the work is done.
TEST(ActorHostDispatcher, DrainWaitsForWorkInFlightAndThenRefusesNewWork) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    EXPECT_TRUE((co_await rig.host->drain(std::chrono::seconds(5))).has_value());
    // A host that drained before serving anything refuses invocations.
    auto refused = start_submit(ex, *rig.host, invoke_op("r0"));
    EXPECT_EQ(co_await result_of(refused), "host_unavailable");

    HostRig busy = make_rig(ex, false);
    auto running = start_submit(ex, *busy.host, invoke_op("r1"));
    FakeExecutor::Call call = co_await busy.executor->next_call();
    auto queued = start_submit(ex, *busy.host, invoke_op("r2"));
    co_await settle();
    // The queued invocation counts as in flight as well, not just the one in the executor.
    EXPECT_EQ(busy.host->activity().borrow().in_flight, 2u);
    // The call is held by the test, so 20 ms must run out. The timeout ends this wait but does not
    // cancel the running call, which completes later.
    Status timed_out = co_await busy.host->drain(std::chrono::milliseconds(20));
    CO_ASSERT_TRUE(!(timed_out.has_value()));
    EXPECT_EQ(timed_out.error().to_string(), "actor invocations did not drain before shutdown");
    auto drains = async::spawn(ex, busy.host->drain(std::chrono::seconds(5)));
    // Submitted after a drain has begun and still accepted, because it is a disconnect.
    auto disconnect = start_submit(ex, *busy.host, socket_op("s1", disconnect_event()));
    co_await finish_drain(&busy, std::move(call), running, queued, disconnect, drains);
  });
}

// An interleaving actor task can end by an exception or by returning. In both cases the host
// answers later operations with host_unavailable and can still be drained; only the exception is
// logged as an unexpected stop.
TEST(ActorHostDispatcher, AnActorTaskThatEndsServesNoMore) {
  struct Case {
    std::string name;
    bool fails;  // the task ends by an escaped exception rather than normally
  };
  for (const Case& each : {Case{"failure", true}, Case{"normal end", false}}) {
    std::string out;
    log::capture_for_tests(&out, false, "info");
    run_async([](any_io_executor ex, Case c) -> awaitable<void> {
      HostRig rig = make_rig(ex, true);
      if (c.fails) {
        rig.executor->hydrate_throws = "hydration blew up";
        Result<std::uint64_t> activated = co_await rig.host->activate(counter_key());
        CO_ASSERT_TRUE(!activated.has_value());
        // The caller learns that the activation did not complete; the text of the exception goes
        // to the log, where it is looked for below.
        EXPECT_EQ(activated.error().to_string(), "actor activation was not completed") << c.name;
      } else {
        // The executor connection ends while a call awaits admission: the
        // mailbox returns and drops the call it was running.
        auto first = start_submit(ex, *rig.host, invoke_op("r1"));
        FakeExecutor::Call call = co_await rig.executor->next_call();
        rig.executor->close_admission();
        EXPECT_EQ(co_await result_of(first), kUnknown);
      }
      // Looks at the value before waiting. If the stop has already happened, waiting for a further
      // change could hang.
      async::WatchReceiver<bool> stopped = rig.host->actor_stopped();
      while (!stopped.borrow()) co_await stopped.changed();
      EXPECT_EQ(rig.host->activity().borrow().in_flight, 0u) << c.name;
      rig.log->clear();
      auto later = start_submit(ex, *rig.host, invoke_op("r2"));
      EXPECT_EQ(co_await result_of(later), "host_unavailable") << c.name;
      // The log was cleared before this request, so an empty one shows that no new task loaded or
      // hydrated the actor.
      EXPECT_TRUE(rig.log->events().empty()) << c.name;  // no second task
      EXPECT_TRUE((co_await rig.host->drain(std::chrono::seconds(5))).has_value()) << c.name;
    }, each);
    log::capture_for_tests(nullptr, false, "info");
    std::size_t errors = 0;
    for (std::size_t at = out.find("actor task stopped unexpectedly"); at != std::string::npos;
         at = out.find("actor task stopped unexpectedly", at + 1)) {
      ++errors;
    }
    // A returning task must not log this message, so the count is compared exactly instead of
    // searching for one occurrence.
    EXPECT_EQ(errors, each.fails ? 1u : 0u) << each.name << ": " << out;
    if (each.fails) {
      EXPECT_NE(out.find("hydration blew up"), std::string::npos) << out;
    }
  }
}

// Aborting the caller's task does not cancel the operation, so both drains have to wait for it,
// and both are released when it ends.
TEST(ActorHostDispatcher, ACallerThatGoesAwayAndTwoDrains) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    auto gone = start_submit(ex, *rig.host, invoke_op("r1"));
    FakeExecutor::Call call = co_await rig.executor->next_call();
    gone.abort();  // the caller stops waiting; the operation still runs
    co_await settle();
    // Still 1 although nobody waits for the answer any more.
    EXPECT_EQ(rig.host->activity().borrow().in_flight, 1u);
    auto first = async::spawn(ex, rig.host->drain(std::chrono::seconds(5)));
    auto second = async::spawn(ex, rig.host->drain(std::chrono::seconds(5)));
    co_await settle();
    EXPECT_FALSE(first.is_finished());
    EXPECT_FALSE(second.is_finished());
    call.reply.send(state_outcome(1, 2, 1));
    for (auto* drain : {&first, &second}) {
      Result<Status> drained = co_await drain->join();
      CO_ASSERT_TRUE(drained.has_value());
      EXPECT_TRUE(drained->has_value());
    }
    EXPECT_EQ(rig.host->activity().borrow().in_flight, 0u);
    EXPECT_EQ(rig.storage->acknowledged_version(), 1u);  // its state was still committed
  });
}

// Handles to a host share one dispatcher. It stops when the last handle goes, so resetting the
// rig's own handle changes nothing while a copy exists.
TEST(ActorHostDispatcher, DroppingTheLastHandleStopsTheDispatcherAndItsActor) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, false);
    auto running = start_submit(ex, *rig.host, invoke_op("r1"));
    FakeExecutor::Call call = co_await rig.executor->next_call();
    std::optional<host::ActorHost> copy = *rig.host;
    rig.host.reset();
    // Gives the dispatcher time to react to the dropped handle, so that the check below means
    // something.
    co_await settle();
    // A copy keeps the dispatcher: the call is still waiting.
    EXPECT_FALSE(running.is_finished());
    copy.reset();
    // The actor task is aborted with its operation: the caller cannot know
    // whether the state was published.
    EXPECT_EQ(co_await result_of(running), kUnknown);
  });
}

// ---- Interleaving mailbox -------------------------------------------------------------------

TEST(ActorHostMailbox, WithoutGrantsOperationsRunOneAfterTheOther) {
  // In interleaving mode an operation needs a grant to run beside another. When nothing is in
  // flight the next one starts without a grant, so a sender that grants nothing useful gives
  // sequential behaviour.
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, true);
    rig.executor->grant();  // a grant before any call: marked seen when r1 is taken
    auto first = start_submit(ex, *rig.host, invoke_op("r1"));
    auto second = start_submit(ex, *rig.host, invoke_op("r2"));
    FakeExecutor::Call call = co_await rig.executor->next_call();
    EXPECT_EQ(call.request_id, "r1");
    co_await settle();
    // The early grant would have let r2 in here if it had been kept.
    EXPECT_FALSE(rig.executor->try_call().has_value());
    call.reply.send(state_outcome(1, 1, 1));
    EXPECT_EQ(co_await result_of(first), "completed 1");
    FakeExecutor::Call call2 = co_await rig.executor->next_call();
    EXPECT_EQ(call2.request_id, "r2");
    call2.reply.send(state_outcome(2, 2, 2));
    EXPECT_EQ(co_await result_of(second), "completed 2");
  });
}

// Grants do not add up. The first one opens a place that stays open until r2 takes it; the second
// finds nobody waiting and is lost. So r3 needs a grant of its own.
TEST(ActorHostMailbox, AGrantWhileNothingAwaitsAdmissionIsNotCountedLater) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, true);
    auto first = start_submit(ex, *rig.host, invoke_op("r1"));
    FakeExecutor::Call c1 = co_await rig.executor->next_call();
    rig.executor->grant();  // admits one more; nothing is queued
    co_await settle();
    rig.executor->grant();  // nothing awaits admission now
    co_await settle();
    auto second = start_submit(ex, *rig.host, invoke_op("r2"));
    FakeExecutor::Call c2 = co_await rig.executor->next_call();
    auto third = start_submit(ex, *rig.host, invoke_op("r3"));
    co_await settle();
    EXPECT_FALSE(rig.executor->try_call().has_value());  // r3 waits for r2's grant
    rig.executor->grant();
    FakeExecutor::Call c3 = co_await rig.executor->next_call();
    EXPECT_EQ(c3.request_id, "r3");
    c1.reply.send(state_outcome(1, 1, 1));
    c2.reply.send(state_outcome(2, 2, 2));
    c3.reply.send(state_outcome(3, 3, 3));
    EXPECT_EQ(co_await result_of(first), "completed 1");
    EXPECT_EQ(co_await result_of(second), "completed 2");
    EXPECT_EQ(co_await result_of(third), "completed 3");
  });
}

// Replies may come in a different order from their sequence numbers. The mailbox holds a state
// until the one before it is published, so that storage and callers see 1 before 2.
TEST(ActorHostMailbox, StatesArePublishedInSequenceOrder) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, true);
    auto first = start_submit(ex, *rig.host, invoke_op("r1"));
    auto second = start_submit(ex, *rig.host, invoke_op("r2"));
    auto third = start_submit(ex, *rig.host, invoke_op("r3"));
    FakeExecutor::Call c1 = co_await rig.executor->next_call();
    rig.executor->grant();
    FakeExecutor::Call c2 = co_await rig.executor->next_call();
    EXPECT_EQ(c2.request_id, "r2");
    co_await settle();
    EXPECT_FALSE(rig.executor->try_call().has_value());  // r2 awaits its own grant
    // r2 commits first in the executor (sequence 1), r1 second.
    c2.reply.send(state_outcome(2, 4, "two"));
    // The state with sequence 2 has arrived first and has to wait for sequence 1, so neither
    // caller has an answer yet.
    co_await settle();
    EXPECT_FALSE(second.is_finished());
    EXPECT_FALSE(first.is_finished());
    c1.reply.send(state_outcome(1, 2, "one"));
    EXPECT_EQ(co_await result_of(first), "completed \"one\"");
    EXPECT_EQ(co_await result_of(second), "completed \"two\"");
    const auto events = rig.log->events();
    // The positions are captured in rising order, 2 and then 4, although 4 was reported first.
    EXPECT_LT(position(events, "capture commit 2"), position(events, "capture commit 4"));
    EXPECT_LT(position(events, "stored 1"), position(events, "stored 2"));
    // Both finished, so the queue opens again for r3.
    FakeExecutor::Call c3 = co_await rig.executor->next_call();
    EXPECT_EQ(c3.request_id, "r3");
    c3.reply.send(state_outcome(3, 5, "three"));
    EXPECT_EQ(co_await result_of(third), "completed \"three\"");
    auto stored = rig.storage->object(storage::snapshot_object_name(counter_key(), 2, storage::owner_nonce(1)).value());
    CO_ASSERT_TRUE(stored.has_value());
    auto snapshot = state_log::StateSnapshot::decode(*stored);
    CO_ASSERT_TRUE(snapshot.has_value());
    // Version 2 belongs to r2, which follows its sequence number and not the time of its reply.
    // Its parent is version 1.
    EXPECT_EQ(snapshot->request_id, "r2");
    CO_ASSERT_TRUE(snapshot->attribution.has_value());
    EXPECT_TRUE(snapshot->attribution->interleaved);
    CO_ASSERT_TRUE(snapshot->sqlite.parent.has_value());
    EXPECT_EQ(snapshot->sqlite.parent->state_version, 1u);
  });
}

// A second state with sequence 1 breaks the publication order even though its position moved from
// 1 to 2. The mailbox cannot place it, so it evicts and stops, and version 1 stays the last one
// stored.
TEST(ActorHostMailbox, RepeatedSequenceStopsTheActor) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, true);
    auto first = start_submit(ex, *rig.host, invoke_op("r1"));
    (co_await rig.executor->next_call()).reply.send(state_outcome(1, 1, 1));
    EXPECT_EQ(co_await result_of(first), "completed 1");
    auto second = start_submit(ex, *rig.host, invoke_op("r2"));
    (co_await rig.executor->next_call()).reply.send(state_outcome(1, 2, 2));
    EXPECT_EQ(co_await result_of(second), kUnknown);
    EXPECT_EQ(rig.executor->evictions, 1);
    async::WatchReceiver<bool> stopped = rig.host->actor_stopped();
    while (!stopped.borrow()) co_await stopped.changed();
    auto later = start_submit(ex, *rig.host, invoke_op("r3"));
    EXPECT_EQ(co_await result_of(later), "host_unavailable");
    EXPECT_EQ(rig.storage->acknowledged_version(), 1u);
  });
}

// The first state arrives with sequence 2 and no other call is running that could still deliver
// sequence 1. Waiting for it would never end, so the actor stops with an unknown outcome and the
// drain can complete.
TEST(ActorHostMailbox, SequenceGapWithNothingRunningStopsInsteadOfHanging) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, true);
    auto first = start_submit(ex, *rig.host, invoke_op("r1"));
    (co_await rig.executor->next_call()).reply.send(state_outcome(2, 1, 1));
    EXPECT_EQ(co_await result_of(first), kUnknown);
    EXPECT_EQ(rig.storage->object_count(), 0u);
    Status drained = co_await rig.host->drain(std::chrono::seconds(5));
    EXPECT_TRUE(drained.has_value());
  });
}

// What stops the mailbox while it publishes a state: every case answers the
// operation with the unconfirmed-publication failure and ends the actor.
TEST(ActorHostMailbox, PublicationFailuresStopTheActor) {
  // Hides the storage Fault of the enclosing namespace inside this test; the cases are set up
  // through the authority, the effects and the publisher instead of inject().
  enum class Fault { authority_lost, invalid_effects, notification_fails };
  struct Case {
    std::string name;
    Fault fault;
    std::string error;          // of the stop event
    std::uint64_t acknowledged;  // whether the state was stored first
  };
  // The last column shows the order of the steps: authority and effects are checked before the
  // write, so nothing is stored, while the notification follows it, so version 1 exists although
  // the caller is told that the outcome is unknown.
  const std::vector<Case> cases{
      {"authority lost", Fault::authority_lost, "host session has no confirmed live lease", 0},
      {"invalid effects", Fault::invalid_effects, "socket close code must be 1000 or between 3000 and 4999", 0},
      {"notification fails", Fault::notification_fails, "actor state publication failed", 1},
  };
  for (const Case& each : cases) {
    std::string out;
    log::capture_for_tests(&out, false, "info");
    run_async([](any_io_executor ex, Case c) -> awaitable<void> {
      HostRig rig = make_rig(ex, true);
      auto task = start_submit(ex, *rig.host, invoke_op("r1"));
      FakeExecutor::Call call = co_await rig.executor->next_call();
      // Contains a state update even in the cases that do not look at it, because without one the
      // publisher would have nothing to fail on.
      std::vector<actor::ActorSocketEffect> effects{
          {actor::ActorSocketEffect::StateUpdate{nlohmann::json::object(), {}, {}, std::nullopt}}};
      if (c.fault == Fault::authority_lost) {
        rig.storage->set_authority_error(Error("host session has no confirmed live lease"));
      } else if (c.fault == Fault::invalid_effects) {
        effects = {{actor::ActorSocketEffect::Close{"c1", 1, "bad code"}}};
      } else {
        // The rig holds the publisher by its base type, which has no `error` field; make_rig is
        // what makes this cast valid.
        std::static_pointer_cast<RecordingPublisher>(rig.sockets)->error = Error("gateway unavailable");
      }
      call.reply.send(state_outcome(1, 2, 1, effects));
      EXPECT_EQ(co_await result_of(task), kUnknown) << c.name;
      EXPECT_EQ(rig.executor->evictions, 1) << c.name;
      EXPECT_EQ(rig.storage->acknowledged_version(), c.acknowledged) << c.name;
      async::WatchReceiver<bool> stopped = rig.host->actor_stopped();
      while (!stopped.borrow()) co_await stopped.changed();
    }, each);
    log::capture_for_tests(nullptr, false, "info");
    const std::size_t at = out.find("actor admission stopped; publication outcome may be unknown");
    ASSERT_NE(at, std::string::npos) << each.name << ": " << out;
    // Cuts out the single log line, so that the error text has to be in this event and not
    // somewhere else in the output.
    const std::string line = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(line.find(each.error), std::string::npos) << each.name << ": " << line;
  }
}

// The first call started under epoch 1 and ends after the host has moved to epoch 2. Its state
// must not be published under the new ownership, so the actor stops and nothing is stored.
TEST(ActorHostMailbox, AStateOfAnEarlierOwnerEpochStopsTheActor) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, true);
    auto first = start_submit(ex, *rig.host, invoke_op("r1"));
    FakeExecutor::Call c1 = co_await rig.executor->next_call();
    // Needed so that r2 can enter while r1 is still running.
    rig.executor->grant();
    // The host now holds the actor under epoch 2: the second operation
    // loads the state again for it while the first is still running.
    rig.storage->set_owner_epoch(2);
    auto second = start_submit(ex, *rig.host, invoke_op("r2"), 2);
    FakeExecutor::Call c2 = co_await rig.executor->next_call();
    EXPECT_EQ(c2.request_id, "r2");
    // The load carries the epoch, which shows that r2 did not go on with the state loaded for
    // epoch 1.
    EXPECT_NE(position(rig.log->events(), "load_actor_state 2"), -1);
    c1.reply.send(state_outcome(1, 2, 1));
    EXPECT_EQ(co_await result_of(first), kUnknown);
    EXPECT_EQ(rig.executor->evictions, 1);
    EXPECT_EQ(rig.storage->object_count(), 0u);
    // The execution still in flight is dropped with the mailbox.
    EXPECT_EQ(co_await result_of(second), kUnknown);
    async::WatchReceiver<bool> stopped = rig.host->actor_stopped();
    while (!stopped.borrow()) co_await stopped.changed();
  });
}

// The first state with a sequence number changes how failures are treated. The same "some_code" is
// an actor error with an eviction for r1, before that point, and stops the actor for r4, after it.
TEST(ActorHostMailbox, FailuresBeforeAndAfterInterleavingBegan) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, true);
    // Before interleaving began: mapped as for a plain call.
    auto plain = start_submit(ex, *rig.host, invoke_op("r1"));
    (co_await rig.executor->next_call()).reply.send(failure_outcome("some_code", "nope"));
    EXPECT_EQ(co_await result_of(plain), "failed actor_error: nope");
    EXPECT_EQ(rig.executor->evictions, 1);
    auto ok = start_submit(ex, *rig.host, invoke_op("r2"));
    (co_await rig.executor->next_call()).reply.send(state_outcome(1, 1, 1));
    EXPECT_EQ(co_await result_of(ok), "completed 1");
    // After: a method failure stays an actor error, anything else stops.
    auto missing = start_submit(ex, *rig.host, invoke_op("r3"));
    (co_await rig.executor->next_call()).reply.send(failure_outcome("method_not_found", "no such method"));
    // The actor is still running after this failure, as r4 reaching the executor shows.
    EXPECT_EQ(co_await result_of(missing), "failed actor_error: no such method");
    auto odd = start_submit(ex, *rig.host, invoke_op("r4"));
    (co_await rig.executor->next_call()).reply.send(failure_outcome("some_code", "nope"));
    EXPECT_EQ(co_await result_of(odd), kUnknown);
    auto later = start_submit(ex, *rig.host, invoke_op("r5"));
    EXPECT_EQ(co_await result_of(later), "host_unavailable");
  });
}

// The counterpart of the sequential case: the same injected fault here ends the task, so the next
// invocation is refused rather than retried.
TEST(ActorHostMailbox, FailedActivationEndsTheTask) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, true);
    rig.storage->inject(StorageOp::acquire_actor, Fault{Error("actor has no ownership"), nullptr});
    Result<std::uint64_t> refused = co_await rig.host->activate(counter_key());
    EXPECT_FALSE(refused.has_value());
    auto later = start_submit(ex, *rig.host, invoke_op("r1"));
    EXPECT_EQ(co_await result_of(later), "host_unavailable");
    // Read without waiting, because the refusal above already shows that the stop has been
    // noticed.
    EXPECT_TRUE(rig.host->actor_stopped().borrow());
  });
}

// Here both the invocation and the disconnect are queued before the drain begins, so the mailbox
// has to sort them out of its own queue.
TEST(ActorHostMailbox, DrainKeepsDisconnectsAndRefusesTheRest) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, true);
    auto running = start_submit(ex, *rig.host, invoke_op("r1"));
    FakeExecutor::Call call = co_await rig.executor->next_call();
    auto queued = start_submit(ex, *rig.host, invoke_op("r2"));
    auto disconnect = start_submit(ex, *rig.host, socket_op("s1", disconnect_event()));
    co_await settle();
    auto drains = async::spawn(ex, rig.host->drain(std::chrono::seconds(5)));
    // Lets the drain take effect before finish_drain releases the running call; otherwise r2 could
    // be started as usual.
    co_await settle();
    co_await finish_drain(&rig, std::move(call), running, queued, disconnect, drains);
  });
}

}  // namespace
}  // namespace ostrel::testing

namespace ostrel::testing {
namespace {

// Runs the mailbox without a dispatcher to close its queue while two calls are running. A closed
// queue means no further work, but the calls in flight are still awaited, published in order and
// reported.
TEST(MailboxRun, ExecutionsInFlightWhenTheQueueClosesAreStillFinished) {
  run_async([](any_io_executor ex) -> awaitable<void> {
    HostRig rig = make_rig(ex, true);
    auto [queue_tx, queue_rx] = async::channel<host::QueuedOperationBox>(100);
    auto [done_tx, done_rx] = async::channel<host::CompletionBox>(256);
    auto [accepting_tx, accepting_rx] = async::watch<bool>(true);
    auto admission = rig.executor->invocation_admission();
    CO_ASSERT_TRUE(admission.has_value());
    auto task = async::spawn(ex, host::Mailbox::run(host::ActorRuntime(rig.services()), counter_key().storage_key(),
                                                    std::move(queue_rx), done_tx, accepting_rx, *admission));
    auto [r1_tx, r1_rx] = async::oneshot<OperationOutcome>();
    auto [r2_tx, r2_rx] = async::oneshot<OperationOutcome>();
    queue_tx.try_send(queued(invoke_op("r1"), std::move(r1_tx)));
    queue_tx.try_send(queued(invoke_op("r2"), std::move(r2_tx)));
    // Assigning an empty sender destroys the only one. The two operations already queued can still
    // be received.
    queue_tx = {};  // the queue closes behind the two operations
    FakeExecutor::Call c1 = co_await rig.executor->next_call();
    // Lets r2 in beside r1; without it the wait for the second call would not end.
    rig.executor->grant();
    FakeExecutor::Call c2 = co_await rig.executor->next_call();
    co_await settle();
    // The queue is closed and empty by now, so the two running calls are what keeps the task
    // alive.
    EXPECT_FALSE(task.is_finished());
    // Replied in reverse, so the completions below have to be put back into sequence order by the
    // mailbox.
    c2.reply.send(state_outcome(2, 4, 2));
    c1.reply.send(state_outcome(1, 2, 1));
    std::vector<std::string> finished;
    for (int i = 0; i < 2; ++i) {
      // In the other tests the dispatcher takes these completions; here the test stands in its
      // place and reads exactly the two it expects.
      std::optional<host::CompletionBox> done = co_await done_rx.recv();
      CO_ASSERT_TRUE(done.has_value());
      EXPECT_EQ((*done)->actor, counter_key().storage_key());
      finished.push_back(describe((*done)->outcome));
    }
    EXPECT_EQ(finished, (std::vector<std::string>{"completed 1", "completed 2"}));
    Result<void> ended = co_await task.join();
    EXPECT_TRUE(ended.has_value());
  });
}

}  // namespace
}  // namespace ostrel::testing
