/*
 * Runs an actor's mailbox when its executor can interleave calls. Operations leave the queue one
 * at a time and run as separate tasks. The next one starts once the executor signals a grant or
 * the current one is finished. Results come back over a channel to the same loop, which alone
 * touches the runtime and publishes returned states strictly in sequence order, holding early ones
 * back. Failures that leave the actor's state in doubt evict it and end the loop, while plain
 * method failures end just their own call. Each answer leaves through finish_operation, which
 * closes the tracker, logs the call and hands a completion on.
 */
#include "host/actor_host/admission.hpp"

#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/select.hpp"
#include "async/task.hpp"
#include "core/log.hpp"
#include "host/commit_stages.hpp"

namespace ostrel::host {

namespace failure_code = actor::failure_code;

namespace {

namespace ec = actor::executor_connection;
constexpr std::string_view kAdmissionTarget = "ostrel::host::actor_host";
// Failure codes that, in interleaved mode, end just the one call. Another code there makes
// on_result stop the actor.
const std::array<std::string_view, 4> kMethodFailures{failure_code::kMethodNotFound, failure_code::kActorMethodFailed,
                                                      failure_code::kActorSocketFailed, failure_code::kMethodNotCallable};

// What an execution task sends back to the loop. It carries the operation itself, so ownership
// returns to the loop together with the reply.
struct ExecutionResult {
  QueuedOperationBox op;
  std::uint64_t admission = 0;
  ExecutorReply reply;
  std::uint64_t generation = 0;  // of the executor process it ran on
};

using ResultBox = std::shared_ptr<ExecutionResult>;

// What an interleaved execution runs on.
struct ExecutionContext {
  std::shared_ptr<ec::ActorExecutor> executor;
  std::chrono::steady_clock::duration limit;
  std::uint64_t generation = 0;
};

// One interleaved execution: only awaits the executor (within the time
// limit) and reports.
boost::asio::awaitable<void> execute_interleaved(QueuedOperationBox op, ExecutionContext context,
                                                 std::shared_ptr<const ExecutorSqliteState> state,
                                                 std::uint64_t admission, async::Sender<ResultBox> results) {
  // A starting value only: each path below either overwrites it or leaves by throwing. The
  // operation stays in this coroutine's frame during the call, so the invocation inside it remains
  // valid.
  ExecutorReply reply = fail("interleaved execution did not run");
  try {
    if (auto* invoke = std::get_if<ActorOperation::Invoke>(&op->operation.value)) {
      reply = co_await call_within(context.limit, context.executor->invoke_shared(invoke->invocation, std::move(state)));
      if (reply) record_commit_report(op->tracker, reply->commit_report);
    } else {
      // Activations never get here, because on_operation answers them without spawning an
      // execution.
      auto& socket = std::get<ActorOperation::SocketEvent>(op->operation.value);
      reply = co_await call_within(context.limit,
                                   context.executor->handle_socket_shared(socket.invocation, std::move(state)));
    }
  } catch (const boost::system::system_error& e) {
    // Cancellation is passed on instead of being turned into a failed reply, so a cancelled task
    // reports no result.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    reply = fail(std::string("actor executor call failed: ") + e.what());
  } catch (const std::exception& e) {
    reply = fail(std::string("actor executor call failed: ") + e.what());
  }
  // The results channel is created with the largest possible capacity, so this send needs no
  // waiting for room. The generation lets the loop recognise a reply from an executor it has since
  // replaced.
  results.try_send(std::make_shared<ExecutionResult>(
      ExecutionResult{std::move(op), admission, std::move(reply), context.generation}));
}

// Used just for the error text when an interleaved execution ends the loop.
std::string describe(const ExecutorReply& reply) {
  if (!reply) return reply.error().to_string();
  if (std::holds_alternative<ec::ActorExecutionOutcome::Completed>(reply->value)) return "reply without state";
  if (const auto* f = std::get_if<actor::ActorInvocationFailure>(&reply->value)) {
    return "failure reply " + f->code + ": " + f->message;
  }
  return "state reply";
}

// A state returned by the executor that waits until its sequence number is next to publish.
struct Held {
  QueuedOperationBox op;
  std::uint64_t admission = 0;
  ec::ActorInterleavedOutcome state;
};

// The loop is one coroutine that handles one event to its end before selecting the next, so its
// fields need no locking. Handlers return true to go on and false to end the loop.
class MailboxLoop {
 public:
  MailboxLoop(ActorRuntime runtime, std::string actor, OperationQueue queue, CompletionSender completions,
              AcceptingReceiver accepting, ec::SignalReceiver admission)
      : runtime_(std::move(runtime)),
        actor_(std::move(actor)),
        queue_(std::move(queue)),
        completions_(std::move(completions)),
        accepting_(std::move(accepting)),
        admission_(std::move(admission)) {
    auto [tx, rx] = async::channel<ResultBox>(std::numeric_limits<std::size_t>::max());
    results_tx_ = std::move(tx);
    results_rx_ = std::move(rx);
  }

  ~MailboxLoop() {
    // Executions may still be running when the loop ends early, for example after stop, so they
    // are aborted here before the receiving ends are closed.
    for (auto& [n, task] : in_flight_) task.abort();
    results_rx_.close();
    queue_.close();
  }

  boost::asio::awaitable<void> run() {
    for (;;) {
      // Example: sequence 2 is held while next_sequence_ is 1 and nothing is running. Sequence 1
      // can no longer arrive, so waiting would never end.
      if (in_flight_.empty() && !held_.empty()) {
        // No running execution can fill the gap before the held states.
        Held first = std::move(held_.begin()->second);
        held_.erase(held_.begin());
        co_await stop(std::move(first.op), Error("actor snapshot sequence gap"));
        co_return;
      }
      const bool results = !in_flight_.empty();
      const bool grants = awaiting_.has_value();
      // While an admission is awaited the queue is left alone, so at most one started operation at
      // a time lacks its grant.
      const bool queued = !awaiting_ && queue_open_;
      // The normal end: the queue is closed, no execution is running and no grant is awaited.
      if (!results && !grants && !queued) co_return;
      auto item = co_await async::select(async::when(results, results_rx_), async::when(grants, admission_),
                                         async::when(queued, queue_));
      if (item.index() == 0) {
        std::optional<ResultBox> result = std::move(std::get<0>(item));
        if (!result) co_return;
        in_flight_.erase((*result)->admission);
        if (!co_await on_result(std::move(**result))) co_return;
      } else if (item.index() == 1) {
        if (!std::get<1>(item)) co_return;  // the executor connection ended
        // A grant shows that the executor interleaves. From here on, replies must follow the
        // stricter interleaved rules in on_result.
        interleaved_ = true;
        awaiting_.reset();
      } else {
        std::optional<QueuedOperationBox> op = std::move(std::get<2>(item));
        if (!op) {
          // A closed queue does not end the loop at once: running executions still deliver their
          // results first.
          queue_open_ = false;
          continue;
        }
        if (!co_await on_operation(std::move(*op))) co_return;
      }
    }
  }

 private:
  boost::asio::awaitable<void> finish(QueuedOperationBox op, OperationOutcome outcome) {
    co_await finish_operation(&runtime_, actor_, completions_, std::move(op), std::move(outcome));
  }

  // Compares ids because a late result may belong to an older admission. If admission 3 is awaited
  // and the result of 2 arrives, 3 stays awaited.
  void clear_awaiting(std::uint64_t admission) {
    if (awaiting_ == admission) awaiting_.reset();
  }

  // Always false: the loop ends.
  boost::asio::awaitable<bool> stop(QueuedOperationBox op, Error error) {
    log::warn(kAdmissionTarget, "actor admission stopped; publication outcome may be unknown",
              {{"error", error}, {"actor", actor_}});
    // Eviction comes before the answer and uses the operation's actor, so it must run before the
    // operation is moved away.
    co_await runtime_.evict(op->operation.actor());
    co_await finish(std::move(op), OperationOutcome::outcome_unknown());
    co_return false;
  }

  boost::asio::awaitable<bool> on_operation(QueuedOperationBox op) {
    const bool accepting = accepting_.borrow();
    // Marks signals up to now as seen, so that a grant selected later counts for the operation
    // started below.
    admission_.borrow_and_update();
    // Once the host stops accepting, queued operations are answered as unavailable and the loop
    // goes on. Socket disconnects still run.
    if (!accepting && !op->operation.is_socket_disconnect()) {
      co_await finish(std::move(op), OperationOutcome::host_unavailable());
      co_return true;
    }
    if (op->waiting) op->waiting->mark_running();
    op->tracker.record_queue_admission();
    if (auto* activate = std::get_if<ActorOperation::Activate>(&op->operation.value)) {
      Result<ActorActivation> activated = co_await runtime_.activate(activate->actor);
      const bool ok = activated.has_value();
      // The caller gets the epoch or the error through this sender. The operation's own outcome is
      // completed either way, but a failed activation ends the loop.
      activate->activated.send(ok ? Result<std::uint64_t>(activated->owner_epoch)
                                  : Result<std::uint64_t>(std::unexpected(activated.error())));
      OperationOutcome completed = OperationOutcome::completed({}, nullptr);
      co_await finish(std::move(op), std::move(completed));
      co_return ok;
    }
    const bool invoke = std::holds_alternative<ActorOperation::Invoke>(op->operation.value);
    Result<PreparedInvocation> prepared =
        co_await runtime_.prepare_invocation(op->owner_epoch, op->operation.invocation(), &op->tracker, invoke);
    if (!prepared) co_return co_await stop(std::move(op), std::move(prepared.error()));
    // The outcome is settled without the executor, so no admission is awaited and the next queued
    // operation can be taken directly.
    if (auto* decided = std::get_if<PreparedInvocation::Decided>(&prepared->value)) {
      co_await finish(std::move(op), std::move(decided->outcome));
      co_return true;
    }
    auto state = std::get<PreparedInvocation::Execute>(prepared->value).state;
    // Ids start at 1 and are not reset by an executor restart, so an old execution never shares
    // its id with a new one.
    const std::uint64_t admission = ++admitted_;
    awaiting_ = admission;
    auto executor = co_await boost::asio::this_coro::executor;
    ExecutionContext context{runtime_.services().executor, runtime_.services().invocation_timeout, generation_};
    in_flight_.emplace(admission, async::spawn(executor, execute_interleaved(std::move(op), std::move(context),
                                                                             std::move(state), admission, results_tx_)));
    co_return true;
  }

  // A call ran past the time limit: it is answered with the time-limit
  // failure, and the executor is started again from the last committed
  // state. The calls still running on the old executor, and the states it
  // returned that wait for their turn, were never published: they are
  // answered as failed, and the executor's sequence and grants start over.
  // False when the executor could not be started again.
  boost::asio::awaitable<bool> on_time_limit(ExecutionResult r) {
    // Taken before the operation is moved into finish, since both the failure and the restart
    // below need it.
    actor::ActorInvocation view = r.op->operation.invocation();
    co_await finish(std::move(r.op), runtime_.time_limit_failure(view));
    // Makes results still to come from the old executor stale: on_result compares their generation
    // with this one.
    ++generation_;
    // Emptying held_ first keeps old states from being published under the sequence numbers that
    // start again at 1.
    std::map<std::uint64_t, Held> held = std::exchange(held_, {});
    for (auto& [sequence, entry] : held) co_await finish(std::move(entry.op), restarted_failure());
    next_sequence_ = 1;
    interleaved_ = false;
    awaiting_.reset();
    Status restarted = co_await runtime_.restart_executor(std::move(view));
    // The new executor's grants; those of the old one do not count.
    if (std::optional<ec::SignalReceiver> admission = runtime_.services().executor->invocation_admission()) {
      admission_ = std::move(*admission);
    }
    if (!restarted) {
      log::warn(kAdmissionTarget, "actor executor could not be restarted; the actor stops",
                {{"error", restarted.error()}, {"actor", actor_}});
      co_return false;
    }
    co_return true;
  }

  static OperationOutcome restarted_failure() {
    return OperationOutcome::failed(failure_code::kActorError,
                                    "the actor's executor was restarted before the call finished");
  }

  boost::asio::awaitable<bool> on_result(ExecutionResult r) {
    // Checked before anything else, so a stale state or a stale timeout can neither be published
    // nor cause a second restart.
    if (r.generation != generation_) {
      co_await finish(std::move(r.op), restarted_failure());
      clear_awaiting(r.admission);
      co_return true;
    }
    if (ran_past_time_limit(r.reply)) co_return co_await on_time_limit(std::move(r));
    if (r.reply) {
      if (auto* state = std::get_if<ec::ActorInterleavedOutcome>(&r.reply->value)) {
        interleaved_ = true;
        const std::uint64_t sequence = state->sequence;
        // With next_sequence_ at 3, a reply numbered 2 was already published, and a second 4 while
        // 4 is held is a duplicate. Either way the order can't be trusted, so the actor stops.
        if (sequence < next_sequence_ || held_.contains(sequence)) {
          co_return co_await stop(std::move(r.op), Error("actor snapshot sequence repeated"));
        }
        held_.emplace(sequence, Held{std::move(r.op), r.admission, std::move(*state)});
        co_return co_await publish_held();
      }
    }
    // Neither a grant nor an interleaved state has been seen since the start or the last restart,
    // so the reply takes the ordinary path of error mapping and finish_method.
    if (!interleaved_) {
      actor::ActorInvocation view = r.op->operation.invocation();
      MappedReply mapped = co_await runtime_.map_executor_error(std::move(r.reply), view);
      CommitAttribution attribution{r.op->operation.connection_id(), false};
      OperationOutcome outcome = co_await runtime_.finish_method(std::move(attribution), std::move(mapped), view,
                                                                 &r.op->tracker, r.op->owner_epoch);
      co_await finish(std::move(r.op), std::move(outcome));
      clear_awaiting(r.admission);
      co_return true;
    }
    if (r.reply) {
      if (auto* failure = std::get_if<actor::ActorInvocationFailure>(&r.reply->value)) {
        // The method failed without returning a state, so nothing is published and next_sequence_
        // stays as it is.
        if (std::find(kMethodFailures.begin(), kMethodFailures.end(), failure->code) != kMethodFailures.end()) {
          co_await finish(std::move(r.op), OperationOutcome::failed(failure_code::kActorError, std::move(failure->message),
                                                                    std::move(r.reply->stack)));
          clear_awaiting(r.admission);
          co_return true;
        }
      }
    }
    co_return co_await stop(std::move(r.op), Error("interleaved actor execution failed: " + describe(r.reply)));
  }

  boost::asio::awaitable<bool> publish_held() {
    // Example: 2 arrives first and is held. When 1 arrives, 1 is published, next_sequence_ becomes
    // 2, and 2 follows in the same call.
    while (!held_.empty() && held_.begin()->first == next_sequence_) {
      Held entry = std::move(held_.begin()->second);
      held_.erase(held_.begin());
      if (!co_await publish(std::move(entry))) co_return false;
    }
    co_return true;
  }

  boost::asio::awaitable<bool> publish(Held h) {
    // Authority, socket effects and ownership are all checked before the state is published. A
    // failure at any step stops the actor, and the caller is told the outcome is unknown.
    if (Status authority = runtime_.services().storage->ensure_authority(); !authority) {
      co_return co_await stop(std::move(h.op), std::move(authority.error()));
    }
    if (Status valid = actor::validate_socket_effects(h.state.effects); !valid) {
      co_return co_await stop(std::move(h.op), std::move(valid.error()));
    }
    h.op->tracker.record_phase(request_tracking::Phase::actor_execution_completed);
    if (!runtime_.cached()) co_return co_await stop(std::move(h.op), Error("interleaved activation has no state"));
    // The state was computed under the epoch the operation was queued with. If the cached
    // activation has another epoch, it is dropped and the state is not published.
    if (runtime_.cached()->owner_epoch != h.op->owner_epoch) {
      runtime_.drop_cached();
      co_return co_await stop(std::move(h.op), Error("interleaved ownership changed"));
    }
    actor::ActorInvocation view = h.op->operation.invocation();
    CommitAttribution attribution{h.op->operation.connection_id(), true};
    Result<PublishedState> published = co_await runtime_.publish_state(
        std::move(h.state.state.sqlite), std::move(attribution), std::move(h.state.result), view, h.op->owner_epoch);
    if (!published) co_return co_await stop(std::move(h.op), std::move(published.error()));
    h.op->tracker.record_phase(request_tracking::Phase::state_publication_completed);
    if (published->snapshot_publication_ms)
      h.op->tracker.record_stage(request_tracking::Stage::snapshot_publication, *published->snapshot_publication_ms);
    OperationOutcome outcome = co_await runtime_.complete_with_state(
        std::move(h.state.effects), std::move(published->result), view.actor, published->state_version);
    // The state is already published here, so an outcome other than completed can't be reported as
    // a simple failure.
    if (auto* err = std::get_if<OperationOutcome::HostError>(&outcome.value)) {
      co_return co_await stop(std::move(h.op), std::move(err->error));
    }
    if (!outcome.is_completed()) co_return co_await stop(std::move(h.op), Error("actor state publication failed"));
    // Advances only after full completion, which lets publish_held go on to the following
    // sequence.
    ++next_sequence_;
    co_await finish(std::move(h.op), std::move(outcome));
    clear_awaiting(h.admission);
    co_return true;
  }

  ActorRuntime runtime_;
  std::string actor_;
  OperationQueue queue_;
  CompletionSender completions_;
  AcceptingReceiver accepting_;
  ec::SignalReceiver admission_;
  std::map<std::uint64_t, async::TaskHandle<void>> in_flight_;
  async::Sender<ResultBox> results_tx_;
  async::Receiver<ResultBox> results_rx_;
  // Id of the started operation whose grant or result the loop waits for before taking another
  // from the queue.
  std::optional<std::uint64_t> awaiting_;
  std::uint64_t admitted_ = 0;
  // Keyed by sequence, so the first entry is the lowest one waiting.
  std::map<std::uint64_t, Held> held_;
  std::uint64_t next_sequence_ = 1;
  bool interleaved_ = false;
  bool queue_open_ = true;
  std::uint64_t generation_ = 0;  // executor restarts so far
};

}  // namespace

boost::asio::awaitable<bool> finish_operation(ActorRuntime* runtime, std::string actor, CompletionSender completions,
                                              QueuedOperationBox op, OperationOutcome outcome) {
  // Version 0 is recorded when the runtime has no cached state, for example after an eviction. The
  // runtime pointer must not be null.
  const std::uint64_t version = runtime->cached() ? runtime->cached()->state_version : 0;
  op->tracker.set_state_version(version);
  // The tracker is finished before its observation is logged, and the log call comes before the
  // request id is moved out of the invocation.
  op->tracker.finish(outcome.request_outcome());
  actor::ActorInvocation invocation = op->operation.invocation();
  log_invocation(runtime->host_id(), invocation, op->tracker.observation(), outcome);
  std::optional<std::string> request_id;
  if (op->holds_request_id) request_id = std::move(invocation.request_id);
  // The reply sender is taken out before the operation is dropped, because the completion needs it
  // to reach the caller.
  OutcomeSender reply = std::move(op->reply);
  op.reset();
  auto completion = std::make_shared<OperationCompletion>(
      OperationCompletion{std::move(actor), std::move(outcome), std::move(reply), std::move(request_id)});
  co_return co_await completions.send(std::move(completion));
}

boost::asio::awaitable<void> Mailbox::run(ActorRuntime runtime, std::string actor, OperationQueue queue,
                                          CompletionSender completions, AcceptingReceiver accepting,
                                          ec::SignalReceiver admission) {
  MailboxLoop loop(std::move(runtime), std::move(actor), std::move(queue), std::move(completions),
                   std::move(accepting), std::move(admission));
  co_await loop.run();
}

}  // namespace ostrel::host
