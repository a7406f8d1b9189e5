/*
 * Hosts a single actor: a dispatcher coroutine takes operations from a bounded inbox, checks them
 * and passes them to the actor's task through an unbounded mailbox. The actor task runs them and
 * sends completions back, from which the dispatcher updates its counts, answers the caller and
 * answers duplicates of the same request. Counters and the request table belong to the dispatcher
 * coroutine alone, so they need no lock. Draining first stops admission and then waits for the
 * in-flight count to reach zero. The dispatcher ends when the last inbox sender is gone, and its
 * destructor aborts the actor task.
 */
#include "host/actor_host.hpp"

#include <limits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "async/select.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "core/log.hpp"
#include "host/commit_stages.hpp"

namespace ostrel::host {

namespace failure_code = actor::failure_code;

namespace {

namespace ec = actor::executor_connection;
using request_tracking::RequestOutcome;
constexpr std::string_view kTarget = "ostrel::host::actor_host";

}  // namespace

// ---- Actor task --------------------------------------------------------------------

namespace {

// Runs operations strictly one after another: the next is not taken from the queue until the
// current one has its outcome and has been handed to finish_operation. It is used when the
// executor offers no admission signal.
class SequentialActor {
 public:
  SequentialActor(ActorRuntime runtime, std::string actor, CompletionSender completions)
      : runtime_(std::move(runtime)), actor_(std::move(actor)), completions_(std::move(completions)) {}

  // Ends when the queue is closed and empty, or when finish_operation returns false. The receiver
  // is a parameter of this coroutine, so it is gone once the coroutine ends.
  boost::asio::awaitable<void> run(OperationQueue queue, AcceptingReceiver accepting) {
    while (std::optional<QueuedOperationBox> next = co_await queue.recv()) {
      QueuedOperationBox op = std::move(*next);
      // This outcome stands for an operation that was queued before a drain began but reached
      // afterwards. Socket disconnects are the exception and still run while draining, just as
      // admit() still lets them in.
      OperationOutcome outcome = OperationOutcome::host_unavailable();
      if (accepting.borrow() || op->operation.is_socket_disconnect()) {
        // Activations have no waiting entry, since admit() creates one only for other operations.
        if (op->waiting) op->waiting->mark_running();
        op->tracker.record_queue_admission();
        outcome = co_await run_one(op.get());
      }
      if (!co_await finish_operation(&runtime_, actor_, completions_, std::move(op), std::move(outcome))) co_return;
    }
  }

 private:
  // An activation answers through its own channel, and its outcome is plain completion even when
  // it failed. activate_operation reads that channel for the real result.
  boost::asio::awaitable<OperationOutcome> run_one(QueuedOperation* op) {
    if (auto* activate = std::get_if<ActorOperation::Activate>(&op->operation.value)) {
      Result<ActorActivation> activated = co_await runtime_.activate(activate->actor);
      // Only the owner epoch is passed on; the error is copied because the activation result keeps
      // its own.
      activate->activated.send(activated ? Result<std::uint64_t>(activated->owner_epoch)
                                         : Result<std::uint64_t>(std::unexpected(activated.error())));
      co_return OperationOutcome::completed({}, nullptr);
    }
    if (std::holds_alternative<ActorOperation::Invoke>(op->operation.value)) co_return co_await invoke(op);
    co_return co_await socket_event(op);
  }

  ActorStorage& storage() { return *runtime_.services().storage; }

  // A call that ran past the time limit fails; the executor is started again
  // from the last committed state before the next operation is taken. When
  // it cannot be, the calls that follow fail on the stopped executor.
  boost::asio::awaitable<OperationOutcome> after_time_limit(const actor::ActorInvocation& invocation) {
    Status restarted = co_await runtime_.restart_executor(invocation);
    if (!restarted) {
      log::warn(kTarget, "actor executor could not be restarted", {{"error", restarted.error()}});
    }
    co_return runtime_.time_limit_failure(invocation);
  }

  // Authority lost before the call answers at once; after the call, a lost
  // authority replaces whatever the call ended with.
  boost::asio::awaitable<OperationOutcome> invoke(QueuedOperation* op) {
    if (Status authority = storage().ensure_authority(); !authority) {
      co_return OperationOutcome::host_error(std::move(authority.error()));
    }
    // The steps suspend many times, and authority may be lost during them. The check after them
    // keeps a result from being reported as this host's answer when it no longer has the authority
    // to give it.
    OperationOutcome outcome = co_await invoke_steps(op);
    if (Status authority = storage().ensure_authority(); !authority) {
      outcome = OperationOutcome::host_error(std::move(authority.error()));
    }
    co_return outcome;
  }

  // Prepares the call, runs it in the executor under the time limit, translates executor errors
  // and then lets the runtime finish the method. Each stage may end the call early with its own
  // outcome.
  boost::asio::awaitable<OperationOutcome> invoke_steps(QueuedOperation* op) {
    const actor::ActorInvocation& invocation = std::get<ActorOperation::Invoke>(op->operation.value).invocation;
    Result<PreparedInvocation> prepared =
        co_await runtime_.prepare_invocation(op->owner_epoch, invocation, &op->tracker, true);
    if (!prepared) co_return OperationOutcome::host_error(std::move(prepared.error()));
    // Preparation can settle the call by itself, in which case the executor is not started.
    if (auto* decided = std::get_if<PreparedInvocation::Decided>(&prepared->value)) co_return std::move(decided->outcome);
    auto state = std::get<PreparedInvocation::Execute>(prepared->value).state;
    ExecutorReply reply = co_await runtime_.bounded(runtime_.services().executor->invoke_shared(invocation, std::move(state)));
    // The time limit is tested before the reply is used in any other way, because this path
    // restarts the executor and ignores the reply's content.
    if (ran_past_time_limit(reply)) co_return co_await after_time_limit(invocation);
    // The commit report is read before the reply is moved into map_executor_error.
    if (reply) record_commit_report(op->tracker, reply->commit_report);
    MappedReply mapped = co_await runtime_.map_executor_error(std::move(reply), invocation);
    // A method call has no connection to attribute its commit to, so the default value is used;
    // socket_steps fills in the connection ID.
    CommitAttribution attribution;
    co_return co_await runtime_.finish_method(std::move(attribution), std::move(mapped), invocation, &op->tracker,
                                              op->owner_epoch);
  }

  // Unlike invoke(), this checks authority only after the steps. A host_unavailable outcome is
  // kept as it is, while any other is replaced by a host error once authority is lost.
  boost::asio::awaitable<OperationOutcome> socket_event(QueuedOperation* op) {
    OperationOutcome outcome = co_await socket_steps(op);
    if (!std::holds_alternative<OperationOutcome::HostUnavailable>(outcome.value)) {
      if (Status authority = storage().ensure_authority(); !authority) {
        outcome = OperationOutcome::host_error(std::move(authority.error()));
      }
    }
    co_return outcome;
  }

  // The socket reply as a failure, or none for a state to publish.
  boost::asio::awaitable<std::optional<actor::ActorInvocationFailure>> map_socket_reply(const ExecutorReply& reply,
                                                                                       const actor::ActorKey& key) {
    using Failure = actor::ActorInvocationFailure;
    // An executor error without a reply becomes an actor error, and the actor is not evicted here.
    if (!reply) co_return Failure{failure_code::kActorError, "actor executor failed: " + reply.error().to_string()};
    if (const auto* f = std::get_if<Failure>(&reply->value)) {
      // A failure confined to the socket keeps the actor in place; other failures evict it below.
      // The code is reported as a plain actor error in both cases, except that resource exhaustion
      // keeps its own.
      if (f->code == failure_code::kActorSocketFailed) co_return Failure{failure_code::kActorError, f->message};
      co_await runtime_.evict(key);
      if (f->code == failure_code::kResourceExhausted) co_return Failure{failure_code::kResourceExhausted, f->message};
      co_return Failure{failure_code::kActorError, f->message};
    }
    const auto* state = std::get_if<ec::ActorInterleavedOutcome>(&reply->value);
    if (state == nullptr) co_return Failure{failure_code::kActorError, "unexpected interleaved result"};
    // Effects are validated before socket_steps publishes anything, so a reply with invalid
    // effects commits no state.
    if (Status valid = actor::validate_socket_effects(state->effects); !valid) {
      co_await runtime_.evict(key);
      co_return Failure{failure_code::kActorError, "actor returned invalid socket effects: " + valid.error().to_string()};
    }
    co_return std::nullopt;
  }

  // Runs a socket event in the order prepare, execute, check the reply, publish the state, release
  // the effects. The effects come last so that they are not handed on for a state that failed to
  // publish.
  boost::asio::awaitable<OperationOutcome> socket_steps(QueuedOperation* op) {
    const actor::ActorSocketInvocation& socket = std::get<ActorOperation::SocketEvent>(op->operation.value).invocation;
    // The runtime helpers take a method invocation, so the socket event is presented to them in
    // that form; the executor itself gets the socket invocation.
    actor::ActorInvocation view = op->operation.invocation();
    Result<PreparedInvocation> prepared =
        co_await runtime_.prepare_invocation(op->owner_epoch, view, &op->tracker, false);
    if (!prepared) co_return OperationOutcome::host_error(std::move(prepared.error()));
    if (auto* decided = std::get_if<PreparedInvocation::Decided>(&prepared->value)) co_return std::move(decided->outcome);
    auto state = std::get<PreparedInvocation::Execute>(prepared->value).state;
    ExecutorReply reply =
        co_await runtime_.bounded(runtime_.services().executor->handle_socket_shared(socket, std::move(state)));
    if (ran_past_time_limit(reply)) co_return co_await after_time_limit(view);
    std::optional<actor::ActorInvocationFailure> failure = co_await map_socket_reply(reply, socket.actor);
    // Recorded before the failure is examined, so failed and successful executions both get this
    // phase. A run past the time limit has already returned and does not.
    op->tracker.record_phase(request_tracking::Phase::actor_execution_completed);
    if (failure) {
      // When the executor returned an error there is no reply to take a stack from.
      std::optional<std::string> stack = reply ? std::move(reply->stack) : std::nullopt;
      co_return OperationOutcome{OperationOutcome::Failed{std::move(*failure), std::move(stack)}};
    }
    // The get cannot throw: map_socket_reply returns no failure only after finding this
    // alternative in the reply.
    auto& reply_state = std::get<ec::ActorInterleavedOutcome>(reply->value);

    if (!runtime_.cached()) co_return OperationOutcome::host_error(Error("actor socket event has no state"));
    CommitAttribution attribution{op->operation.connection_id(), false};
    Result<PublishedState> published =
        co_await runtime_.publish_state(std::move(reply_state.state.sqlite), std::move(attribution),
                                        std::move(reply_state.result), view, op->owner_epoch);
    // The phase is recorded for a failed publication and for one that committed, but not for a
    // successful one with nothing to commit.
    if (!published || published->committed) {
      op->tracker.record_phase(request_tracking::Phase::state_publication_completed);
    }
    // After a failed publication it is not known whether the state was stored, so the caller gets
    // outcome_unknown instead of a definite failure, and the actor is evicted.
    if (!published) {
      co_await runtime_.evict(socket.actor);
      co_return OperationOutcome::outcome_unknown();
    }
    co_return co_await runtime_.complete_with_state(std::move(reply_state.effects), std::move(published->result),
                                                    socket.actor, published->state_version);
  }

  ActorRuntime runtime_;
  std::string actor_;
  CompletionSender completions_;
};

}  // namespace

// Picks the way the actor runs: an executor with an admission signal gets the Mailbox, any other
// the sequential loop. The signal is fetched first because runtime is moved away in both branches.
boost::asio::awaitable<void> run_actor(ActorRuntime runtime, std::string actor, OperationQueue queue,
                                       CompletionSender completions, AcceptingReceiver accepting) {
  std::optional<ec::SignalReceiver> admission = runtime.services().executor->invocation_admission();
  if (admission) {
    co_await Mailbox::run(std::move(runtime), std::move(actor), std::move(queue), std::move(completions),
                          std::move(accepting), std::move(*admission));
    co_return;
  }
  SequentialActor task(std::move(runtime), std::move(actor), std::move(completions));
  co_await task.run(std::move(queue), std::move(accepting));
}

// ---- Dispatcher ----------------------------------------------------------------------

namespace {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Owns the admission rules and the counts for one host. Its methods other than run() are not
// coroutines, so each finishes its changes to the shared state before another message or
// completion is handled.
class HostDispatcher {
 public:
  HostDispatcher(RuntimeServices services, ActorQueues queues, async::WatchSender<HostActivity> activity,
                 async::WatchSender<bool> actor_stopped, async::WatchSender<bool> accepting, Clock now,
                 std::chrono::steady_clock::time_point created)
      : services_(std::move(services)),
        queues_(std::move(queues)),
        activity_(std::move(activity)),
        actor_stopped_(std::move(actor_stopped)),
        accepting_(std::move(accepting)),
        now_(std::move(now)),
        last_change_(created) {}

  // Without the abort, the actor task could go on after its dispatcher, with nobody left to handle
  // its completions.
  ~HostDispatcher() {
    if (task_) task_->abort();
  }

  // Waits on three sources at once: completions, the end of the actor task, and new messages. One
  // item is handled per round, and only a closed inbox leaves the loop.
  boost::asio::awaitable<void> run(async::Receiver<std::shared_ptr<DispatcherMessage>> inbox) {
    auto [completion_tx, completion_rx] = async::channel<CompletionBox>(256);
    completion_tx_ = std::move(completion_tx);
    // The select needs a handle in its second place even when there is no task; this empty one
    // fills it while the condition keeps that branch disabled.
    async::TaskHandle<void> none;
    for (;;) {
      const bool has_task = task_.has_value();
      auto item = co_await async::select(completion_rx, async::when(has_task, has_task ? *task_ : none), inbox);
      if (item.index() == 0) {
        if (std::optional<CompletionBox> completion = std::move(std::get<0>(item))) {
          complete(std::move(**completion));
        }
      } else if (item.index() == 1) {
        // task_stopped() clears task_, so the next round disables this branch and the ended task
        // is not reported twice.
        task_stopped(std::move(std::get<1>(item)));
      } else {
        std::optional<std::shared_ptr<DispatcherMessage>> boxed = std::move(std::get<2>(item));
        // No value means that every inbox sender is gone, so no further operation or drain can
        // arrive.
        if (!boxed) break;
        DispatcherMessage* message = boxed->get();
        if (auto* operation = std::get_if<DispatcherMessage::Operation>(&message->value)) {
          admit(std::move(operation->op));
        } else {
          // Admission is closed before the waiter is added. publish_activity() then answers the
          // waiter at once if nothing is in flight, which is how draining an idle host returns
          // immediately.
          accepting_.send(false);
          // Drops waiters whose caller has given up, for example after a timeout, so that repeated
          // drains do not pile up.
          std::erase_if(drain_waiters_, [](const auto& w) { return w.is_closed(); });
          drain_waiters_.push_back(std::move(std::get<DispatcherMessage::Drain>(message->value).done));
          publish_activity();
        }
      }
    }
    completion_rx.close();
    completion_tx_ = {};
    inbox.close();
  }

 private:
  // The checks run from cheapest refusal to admission, and each refusal answers the operation
  // without touching a counter. Only an operation that joins a duplicate or enters the mailbox
  // raises in_flight_.
  void admit(QueuedOperationBox op) {
    const HostId& host = services_.host_id;
    if (!accepting_.borrow() && !op->operation.is_socket_disconnect()) {
      return QueuedOperation::finish(std::move(op), host, OperationOutcome::host_unavailable());
    }
    // A value separate from the operation, so its request ID can still be used after op has been
    // moved into the mailbox.
    actor::ActorInvocation view = op->operation.invocation();
    if (Status valid = view.validate(); !valid) {
      return QueuedOperation::finish(std::move(op), host, OperationOutcome::host_error(std::move(valid.error())));
    }
    if (!services_.executor->supports(view.actor.actor_name)) {
      return QueuedOperation::finish(std::move(op), host,
                                     OperationOutcome::failed(failure_code::kActorError, "actor name is not loaded by this host"));
    }
    std::string key = view.actor.storage_key();
    // The first valid operation for a supported actor name binds the host to that actor. If it was
    // for key A, a later operation for key B is answered with reroute, and the binding is not
    // undone when the actor task ends.
    if (!actor_) actor_ = key;
    if (*actor_ != key) return QueuedOperation::finish(std::move(op), host, OperationOutcome::reroute());
    if (!mailbox_) start_task(key);
    // Registered before the duplicate check, so an invocation that merely waits for another's
    // outcome also counts as waiting for its actor and method.
    if (!op->operation.is_activate()) op->waiting.emplace(queues_.wait(view.actor, view.method));
    // One execution per request ID: while an invocation with this ID is
    // admitted or running, another one waits for its outcome instead of
    // running a second time.
    const bool invoke = std::holds_alternative<ActorOperation::Invoke>(op->operation.value);
    if (invoke) {
      if (auto held = requests_.find(view.request_id); held != requests_.end()) {
        // A duplicate raises only in_flight_, because it is not in the mailbox. One running call
        // with two duplicates gives task_in_flight_ 1 and in_flight_ 3; the completion takes away
        // 1 and release_request the other 2.
        held->second.push_back(std::move(op));
        ++in_flight_;
        publish_activity();
        return;
      }
      // Must be set before the send, after which the operation belongs to the actor task.
      op->holds_request_id = true;
    }
    // The refusal branch relies on op still being held after a send that did not succeed, since it
    // answers the caller through it.
    if (mailbox_.try_send(std::move(op)) != async::TrySend::sent) {
      // The actor task has ended (the queue is unbounded: only closing refuses).
      op->holds_request_id = false;
      return QueuedOperation::finish(std::move(op), host, OperationOutcome::host_unavailable());
    }
    // The ID is entered only after a successful send, so a refused invocation leaves no entry for
    // later ones to wait on. No completion can slip in between, as nothing here suspends.
    if (invoke) requests_.try_emplace(std::move(view.request_id));
    ++task_in_flight_;
    ++in_flight_;
    publish_activity();
  }

  // Answers the invocations that waited for `request_id` with `outcome` (as
  // the one that ran was answered), and lets the ID go.
  void release_request(const std::string& request_id, const OperationOutcome& outcome) {
    auto held = requests_.find(request_id);
    if (held == requests_.end()) return;
    // The waiting list is taken out and the entry erased before anyone is answered, so the table
    // no longer holds the ID when the replies go out. An ID without duplicates has an empty list
    // and takes nothing from in_flight_.
    std::vector<QueuedOperationBox> waiting = std::move(held->second);
    requests_.erase(held);
    in_flight_ -= waiting.size();
    for (QueuedOperationBox& op : waiting) QueuedOperation::finish(std::move(op), services_.host_id, outcome.for_duplicate());
  }

  // The mailbox has no practical limit because admit() is not a coroutine and could not wait for
  // room. The task gets its own copies of the completion sender and the accepting watch; executor_
  // must be set by then.
  void start_task(const std::string& key) {
    auto [tx, rx] = async::channel<QueuedOperationBox>(std::numeric_limits<std::size_t>::max());
    mailbox_ = std::move(tx);
    task_in_flight_ = 0;
    task_.emplace(async::spawn(executor_, run_actor(ActorRuntime(services_), key, std::move(rx), completion_tx_,
                                                    accepting_.subscribe())));
  }

  // Counts are updated and published before the reply is sent, so a caller that has its answer
  // does not see itself still counted as in flight.
  void complete(OperationCompletion completion) {
    // A completion may still be in the channel when the task's end is handled first. If two were
    // in flight, task_stopped() has already subtracted both, and a late completion must subtract
    // nothing or the unsigned counters would wrap.
    if (task_in_flight_ > 0) {
      --task_in_flight_;
      --in_flight_;
    }
    // Duplicates are answered first because the outcome is moved into the caller's reply at the
    // end.
    if (completion.request_id) release_request(*completion.request_id, completion.outcome);
    last_change_ = now_();
    publish_activity();
    completion.reply.send(std::move(completion.outcome));
  }

  void task_stopped(Status ended) {
    if (!ended) log::error(kTarget, "actor task stopped unexpectedly", {{"error", ended.error().to_string()}});
    task_.reset();
    // This removes only what the task itself held. The duplicates are subtracted by
    // release_request in the loop below, so neither group is counted twice.
    in_flight_ -= task_in_flight_;
    task_in_flight_ = 0;
    // The invocations the ended task still held were dropped with it: their
    // callers get the unconfirmed outcome, and so do those that waited.
    while (!requests_.empty()) {
      // The key is copied because release_request erases the entry that owns it while still using
      // the ID's value. Every pass removes one entry, so the loop ends.
      const std::string request_id = requests_.begin()->first;
      release_request(request_id, OperationOutcome::outcome_unknown());
    }
    actor_stopped_.send(true);
    publish_activity();
  }

  // Has to follow every change of in_flight_, since reaching zero here is the one event that
  // answers drain waiters. They are cleared afterwards because each can be answered only once.
  void publish_activity() {
    activity_.send(HostActivity{in_flight_, last_change_});
    if (in_flight_ == 0) {
      for (auto& waiter : drain_waiters_) waiter.send(std::monostate{});
      drain_waiters_.clear();
    }
  }

 public:
  // Set by ActorHost::create before the dispatcher is spawned; start_task() spawns the actor task
  // on it.
  boost::asio::any_io_executor executor_;

 private:
  RuntimeServices services_;
  ActorQueues queues_;
  async::WatchSender<HostActivity> activity_;
  async::WatchSender<bool> actor_stopped_;
  async::WatchSender<bool> accepting_;
  Clock now_;
  std::chrono::steady_clock::time_point last_change_;
  std::vector<async::OneshotSender<std::monostate>> drain_waiters_;
  // Storage key of the actor this host is bound to, empty until the first operation passes the
  // checks in admit().
  std::optional<std::string> actor_;
  // The request IDs of the invocations admitted into the mailbox and not yet
  // completed, each with the invocations of the same ID that wait for it.
  std::unordered_map<std::string, std::vector<QueuedOperationBox>> requests_;
  async::Sender<QueuedOperationBox> mailbox_;
  std::optional<async::TaskHandle<void>> task_;
  async::Sender<CompletionBox> completion_tx_;
  // Operations in the mailbox or running in the task. in_flight_ also includes the duplicates
  // waiting in requests_, so it is at least as large.
  std::uint64_t task_in_flight_ = 0;
  std::uint64_t in_flight_ = 0;
};

// Keeps the dispatcher alive in the coroutine's frame for as long as run() needs it, and destroys
// it when that ends.
boost::asio::awaitable<void> dispatcher_main(std::unique_ptr<HostDispatcher> dispatcher,
                                             async::Receiver<std::shared_ptr<DispatcherMessage>> inbox) {
  co_await dispatcher->run(std::move(inbox));
}

}  // namespace

ActorHost ActorHost::create(boost::asio::any_io_executor executor, RuntimeServices services,
                            ActorHostOptions options) {
  // A caller may supply its own clock, which then drives the creation time, the activity times and
  // the request timing alike.
  if (!options.monotonic_now) options.monotonic_now = [] { return std::chrono::steady_clock::now(); };
  auto [inbox_tx, inbox_rx] = async::channel<std::shared_ptr<DispatcherMessage>>(256);
  // Read once, so the first published activity and the dispatcher's last change hold the same
  // instant.
  const auto created = options.monotonic_now();
  auto [activity_tx, activity_rx] = async::watch<HostActivity>(HostActivity{0, created});
  auto [stopped_tx, stopped_rx] = async::watch<bool>(false);
  ActorQueues queues;
  auto [accepting_tx, accepting_rx] = async::watch<bool>(true);
  // Both values are copied out here because services is moved into the dispatcher before the host
  // is built.
  HostId host_id = services.host_id;
  std::string session_id = services.session_id;
  auto dispatcher = std::make_unique<HostDispatcher>(std::move(services), queues, std::move(activity_tx),
                                                     std::move(stopped_tx), std::move(accepting_tx),
                                                     options.monotonic_now, created);
  dispatcher->executor_ = executor;
  async::spawn(executor, dispatcher_main(std::move(dispatcher), std::move(inbox_rx)));
  return ActorHost(std::move(host_id), std::move(session_id), std::move(queues), std::move(inbox_tx),
                   std::move(activity_rx), std::move(stopped_rx), std::move(options));
}

// Callable only on a temporary or moved host, whose contents are moved into the returned one.
ActorHost ActorHost::with_traces(ObserverFactory observers) && {
  traces_ = std::move(observers);
  return std::move(*this);
}

// Returns null when no factory is set and for activations, which are thus not traced.
std::unique_ptr<request_tracking::RequestObserver> ActorHost::observer(const ActorOperation& operation) const {
  if (!traces_ || operation.is_activate()) return nullptr;
  return traces_(operation);
}

namespace {

using Inbox = async::Sender<std::shared_ptr<DispatcherMessage>>;

// Sends one operation and waits for its answer, suspending first if the inbox already holds 256
// messages. All parameters are values, so the coroutine does not refer back to the host that
// created it.
boost::asio::awaitable<SubmitResult> submit_operation(Inbox inbox, QueuedOperationBox op,
                                                      async::OneshotReceiver<OperationOutcome> reply,
                                                      async::OneshotReceiver<request_tracking::RequestTiming> timing) {
  auto message = std::make_shared<DispatcherMessage>(DispatcherMessage{DispatcherMessage::Operation{std::move(op)}});
  if (!co_await inbox.send(std::move(message))) {
    // The operation did not reach the dispatcher, so a definite host error is correct here. Once
    // it has been sent, a reply channel that closes without a value gives outcome_unknown instead,
    // because the operation may have run.
    co_return SubmitResult{OperationOutcome::host_error(Error("actor dispatcher stopped")), std::nullopt};
  }
  // A waiting caller does not keep the dispatcher alive.
  inbox = Inbox();
  std::optional<OperationOutcome> outcome = co_await reply.recv();
  std::optional<request_tracking::RequestTiming> metadata = co_await timing.recv();
  co_return SubmitResult{outcome ? std::move(*outcome) : OperationOutcome::outcome_unknown(), std::move(metadata)};
}

boost::asio::awaitable<Result<std::uint64_t>> activate_operation(boost::asio::awaitable<SubmitResult> submitted,
                                                                 async::OneshotReceiver<Result<std::uint64_t>> done) {
  SubmitResult result = co_await std::move(submitted);
  // A host error means the activation was refused or not delivered, and its message is more useful
  // than the closed channel that would be seen next.
  if (auto* err = std::get_if<OperationOutcome::HostError>(&result.outcome.value)) {
    co_return std::unexpected(std::move(err->error));
  }
  std::optional<Result<std::uint64_t>> activated = co_await done.recv();
  // Reached when the operation was dropped without running, for instance after a reroute or
  // host_unavailable outcome: the sender inside it is destroyed unused.
  if (!activated) co_return fail("actor activation was not completed");
  co_return std::move(*activated);
}

boost::asio::awaitable<Status> drain_steps(Inbox inbox) {
  auto [done_tx, done_rx] = async::oneshot<std::monostate>();
  auto message = std::make_shared<DispatcherMessage>(DispatcherMessage{DispatcherMessage::Drain{std::move(done_tx)}});
  if (!co_await inbox.send(std::move(message))) {
    co_return fail(Error("channel closed").context("actor dispatcher stopped"));
  }
  inbox = Inbox();
  // An answer means the in-flight count reached zero; a closed channel means the dispatcher ended
  // before that.
  if (!co_await done_rx.recv()) co_return fail("actor dispatcher stopped while draining");
  co_return Status{};
}

// Only the timeout is reworded; other failures pass through. Giving up does not reopen admission,
// so once the dispatcher has taken the drain message the host goes on refusing new work.
boost::asio::awaitable<Status> drain_within(Inbox inbox, std::chrono::steady_clock::duration timeout) {
  Status drained = co_await async::with_timeout(timeout, drain_steps(std::move(inbox)));
  if (!drained && drained.error().is(ErrorKind::timed_out)) {
    co_return fail("actor invocations did not drain before shutdown");
  }
  co_return drained;
}

}  // namespace

// Not a coroutine itself: the operation and a copy of the inbox sender are made during the call,
// so the returned awaitable may outlive this host object.
boost::asio::awaitable<SubmitResult> ActorHost::submit(Submission submission) const {
  auto [reply_tx, reply_rx] = async::oneshot<OperationOutcome>();
  // The observer has to look at the operation here, before it is moved into the queued entry
  // below.
  auto [tracker, timing_rx] =
      request_tracking::RequestTracker::create(submission.start, submission.host_state, observer(submission.operation),
                                               submission.routing_ms, options_.monotonic_now);
  auto op = std::make_shared<QueuedOperation>(QueuedOperation{std::move(tracker), std::nullopt,
                                                              std::move(submission.operation), submission.owner_epoch,
                                                              std::move(reply_tx)});
  return submit_operation(inbox_, std::move(op), std::move(reply_rx), std::move(timing_rx));
}

// Goes through the same queue as other operations, so an activation takes its turn behind the work
// already admitted. The second channel carries the owner epoch, which an outcome has no place for.
boost::asio::awaitable<Result<std::uint64_t>> ActorHost::activate(actor::ActorKey actor) const {
  auto [done_tx, done_rx] = async::oneshot<Result<std::uint64_t>>();
  Submission activation{ActorOperation{ActorOperation::Activate{std::move(actor), std::move(done_tx)}},
                        options_.monotonic_now(), 0, 0.0, request_tracking::HostState::warm};
  return activate_operation(submit(std::move(activation)), std::move(done_rx));
}

boost::asio::awaitable<Status> ActorHost::drain(std::chrono::steady_clock::duration timeout) const {
  return drain_within(inbox_, timeout);
}

namespace {

// Holds its own host, and with it an inbox sender, so the dispatcher keeps running at least as
// long as this invoker exists.
class DispatcherInvoker final : public HostInvoker {
 public:
  explicit DispatcherInvoker(ActorHost host) : host_(std::move(host)) {}

  const std::string& host_id() const override { return host_.host_id().text(); }

  boost::asio::awaitable<SubmitResult> submit(Submission submission) const override {
    return host_.submit(std::move(submission));
  }

 private:
  ActorHost host_;
};

}  // namespace

std::shared_ptr<const HostInvoker> http_invoker(ActorHost host) {
  return std::make_shared<DispatcherInvoker>(std::move(host));
}

}  // namespace ostrel::host
