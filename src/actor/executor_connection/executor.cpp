/*
 * Turns calls on an actor executor into commands for the connection's driver and maps the replies
 * back to outcomes or errors. Hydration, invocation, socket events and eviction all pass through
 * request(), which hands the command to the running driver, or to the request queue before the
 * driver has started, and then waits on a one-shot reply channel. Starting a connection builds the
 * state shared by executor and driver and spawns the connection task; the returned handle owns
 * that task and aborts it when dropped. Activation travels through the request queue with a
 * one-shot channel of its own.
 */
#include "actor/executor_connection/executor.hpp"

#include <algorithm>

#include <boost/asio/strand.hpp>

#include "async/oneshot.hpp"
#include "async/select.hpp"
#include "core/log.hpp"

namespace ostrel::actor::executor_connection {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kLogTarget = "ostrel::actor::executor_connection";

// Hands the command to the running driver; false while the connection task
// has not started it.
bool submit_to_driver(const std::shared_ptr<DriverLink>& link, PendingCommand& pending) {
  // The link's lock covers only reading the flag and taking a strong reference. The driver takes
  // its own lock in submit(), so calling that outside this scope avoids nesting the two, and the
  // reference keeps the driver alive during the call.
  std::shared_ptr<ExecutorDriver> driver;
  {
    std::lock_guard lock(link->mu);
    // `pending` is still untouched here, so the caller can move it into the request queue.
    if (!link->started) return false;
    driver = link->driver.lock();
  }
  // Started but expired means the driver has come and gone. The error goes through the command's
  // own reply channel, and true tells the caller not to queue the command as well.
  if (!driver) {
    pending.reply->send(fail("actor executor stopped"));
    return true;
  }
  driver->submit(std::move(pending));
  return true;
}

// The run_* coroutines are free functions that take `self` by value: the coroutine frame then owns
// the executor, and a caller may drop its own reference before awaiting. CO_TRY passes on
// connection errors, so the code after it sees only what the executor answered.
asio::awaitable<Status> run_hydrate(std::shared_ptr<JsActorExecutor> self, ActorKey actor,
                                    std::shared_ptr<const SqliteState> sqlite) {
  using R = ExecutorReply;
  ExecutorCommand command{ExecutorCommand::Hydrate{std::move(actor)}};
  CO_TRY(ExecutorReply reply, co_await self->request(std::move(command), std::move(sqlite)));
  if (std::holds_alternative<R::Hydrated>(reply.value)) co_return Status{};
  if (auto* failed = std::get_if<R::Failed>(&reply.value)) {
    co_return fail("actor hydration failed (" + failed->code + "): " + failed->message);
  }
  co_return fail("unexpected actor hydration reply");
}

// The presence of a sequence decides the kind of outcome, not its value: a sequence of 0 still
// gives an interleaved outcome, and only an absent one gives Completed.
ActorExecutionOutcome outcome(std::optional<std::uint64_t> sequence, nlohmann::json result, ActorState state,
                              std::vector<ActorSocketEffect> effects, std::optional<CommitReportTimes> report) {
  if (sequence) {
    return {ActorInterleavedOutcome{*sequence, std::move(result), std::move(state), std::move(effects)},
            std::move(report)};
  }
  return {ActorExecutionOutcome::Completed{std::move(result), std::move(state), std::move(effects)},
          std::move(report)};
}

// A failure reported by the executor becomes an outcome value rather than an error, so callers can
// tell it from a broken connection, which arrives as the error side of the Result. Hydration and
// eviction have no outcome type and turn the same reply into an error.
ActorExecutionOutcome failure_outcome(ExecutorReply::Failed failed) {
  ActorExecutionOutcome out{ActorInvocationFailure{std::move(failed.code), std::move(failed.message)}};
  out.stack = std::move(failed.stack);
  return out;
}

asio::awaitable<Result<ActorExecutionOutcome>> run_invoke(std::shared_ptr<JsActorExecutor> self,
                                                          ActorInvocation invocation,
                                                          std::shared_ptr<const SqliteState> sqlite) {
  using R = ExecutorReply;
  ExecutorCommand command{ExecutorCommand::Invoke{std::move(invocation)}};
  CO_TRY(ExecutorReply reply, co_await self->request(std::move(command), std::move(sqlite)));
  if (auto* invoked = std::get_if<R::Invoked>(&reply.value)) {
    // `invoked` points into `reply.value`, while the commit report is a separate member of
    // `reply`, so both can be moved out in one call.
    co_return outcome(invoked->sequence, std::move(invoked->result), std::move(invoked->state),
                      std::move(invoked->effects), std::move(reply.commit_report));
  }
  if (auto* failed = std::get_if<R::Failed>(&reply.value)) co_return failure_outcome(std::move(*failed));
  if (std::holds_alternative<R::WebsocketHandled>(reply.value)) {
    co_return fail("actor executor returned socket reply to invocation");
  }
  co_return fail("actor executor returned eviction reply to invocation");
}

asio::awaitable<Result<ActorExecutionOutcome>> run_socket(std::shared_ptr<JsActorExecutor> self,
                                                          ActorSocketInvocation invocation,
                                                          std::shared_ptr<const SqliteState> sqlite) {
  using R = ExecutorReply;
  ExecutorCommand command{ExecutorCommand::WebsocketEvent{std::move(invocation)}};
  CO_TRY(ExecutorReply reply, co_await self->request(std::move(command), std::move(sqlite)));
  if (auto* handled = std::get_if<R::WebsocketHandled>(&reply.value)) {
    // A socket event yields no return value, so the result is JSON null.
    co_return outcome(handled->sequence, nullptr, std::move(handled->state), std::move(handled->effects),
                      std::move(reply.commit_report));
  }
  if (auto* failed = std::get_if<R::Failed>(&reply.value)) co_return failure_outcome(std::move(*failed));
  co_return fail("actor executor returned the wrong reply to socket event");
}

asio::awaitable<Status> run_evict(std::shared_ptr<JsActorExecutor> self, ActorKey actor) {
  using R = ExecutorReply;
  ExecutorCommand command{ExecutorCommand::Evict{std::move(actor)}};
  CO_TRY(ExecutorReply reply, co_await self->request(std::move(command), nullptr));
  if (std::holds_alternative<R::Evicted>(reply.value)) co_return Status{};
  if (auto* failed = std::get_if<R::Failed>(&reply.value)) {
    co_return fail("actor executor rejected eviction (" + failed->code + "): " + failed->message);
  }
  if (std::holds_alternative<R::StateRequired>(reply.value) || std::holds_alternative<R::WebsocketHandled>(reply.value)) {
    co_return fail("actor executor returned socket reply to eviction");
  }
  co_return fail("actor executor returned the wrong reply to eviction");
}

// Absent state becomes a null pointer, which is how the shared variants receive "no state".
std::shared_ptr<const SqliteState> share(std::optional<SqliteState> sqlite) {
  if (!sqlite) return nullptr;
  return std::make_shared<const SqliteState>(std::move(*sqlite));
}

asio::awaitable<Status> run_mark_ready(std::shared_ptr<JsActorExecutor> self, async::Sender<DriverRequest> requests,
                                       std::shared_ptr<SqliteCommitHandler> replicator,
                                       std::shared_ptr<HostSockets> sockets) {
  auto [tx, rx] = async::oneshot<Status>();
  // The same HostSockets object is passed twice because it serves as both publisher and source.
  ActivateRequest activate{std::move(replicator), sockets, sockets,
                           std::make_shared<async::OneshotSender<Status>>(std::move(tx))};
  DriverRequest request{std::move(activate)};
  if (!co_await requests.send(std::move(request))) co_return fail("actor executor stopped");
  // An empty optional means the sender was dropped unanswered, as when the connection ends first.
  // A present value is the driver's own result and may still be an error.
  std::optional<Status> done = co_await rx.recv();
  if (!done) co_return fail("actor executor disconnected before readiness");
  if (!*done) co_return std::move(*done);
  log::info(kLogTarget, "customer JavaScript process attached to actor executor",
            {{"actor_names", self->actor_names_text()}});
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<ActorExecutionOutcome>> ActorExecutor::invoke(ActorInvocation invocation,
                                                                     std::optional<SqliteState> sqlite) {
  return invoke_shared(std::move(invocation), share(std::move(sqlite)));
}

asio::awaitable<Result<ActorExecutionOutcome>> ActorExecutor::handle_socket(ActorSocketInvocation invocation,
                                                                            std::optional<SqliteState> sqlite) {
  return handle_socket_shared(std::move(invocation), share(std::move(sqlite)));
}

// Completed only in this source file, so other code can name the type but not create one. The
// constructor can then be public, as make_shared needs, while start() remains the way to build an
// executor, and shared_from_this() has an owner to refer to.
struct JsActorExecutor::Private {};

JsActorExecutor::JsActorExecutor(Private, std::vector<std::string> names, async::Sender<DriverRequest> requests,
                                 DriverShared shared)
    : actor_names_(std::make_move_iterator(names.begin()), std::make_move_iterator(names.end())),
      requests_(std::move(requests)),
      shared_(std::move(shared)) {}

ActorExecutorConnection JsActorExecutor::start(BufferedReader reader, SocketWriter writer,
                                               std::vector<std::string> actor_names, ExecutorOptions options) {
  auto [requests_tx, requests_rx] = async::channel<DriverRequest>(kRequestQueue);
  // The initial receivers are dropped at once: only later subscriptions exist.
  auto admission = async::watch<std::monostate>({}).first;
  auto residency_changes = async::watch<std::monostate>({}).first;
  // An empty std::function tests false, which selects the runtime clock.
  DriverShared shared{std::make_shared<ResidencyReport>(), admission, residency_changes,
                      options.clock ? options.clock : runtime_clock(options.executor)};
  // `shared` is copied here and moved only into the parts below. Both sides thus point at one
  // residency report, and `link_` is shared likewise, so the executor can find the driver once the
  // task has set it.
  auto executor = std::make_shared<JsActorExecutor>(Private{}, std::move(actor_names), std::move(requests_tx), shared);
  ConnectionParts parts{std::move(reader), std::move(writer), std::move(requests_rx), std::move(shared),
                        options.executor, executor->link_};
  async::TaskHandle<Status> task = async::spawn(options.executor, run_connection(std::move(parts)));
  return ActorExecutorConnection(std::move(executor), std::move(task));
}

bool JsActorExecutor::supports(std::string_view actor_name) const {
  // The set has no transparent hash, so the lookup needs a std::string built from the view.
  return actor_names_.contains(std::string(actor_name));
}

// This implementation always subscribes, so its callers never get the empty optional.
std::optional<SignalReceiver> JsActorExecutor::invocation_admission() const { return shared_.admission.subscribe(); }

SignalReceiver JsActorExecutor::residency_changes() const { return shared_.residency_changes.subscribe(); }

std::optional<std::vector<ActorKey>> JsActorExecutor::resident_actors() const {
  std::lock_guard lock(shared_.residency->mu);
  // Checked before the age, since `reported_at` means nothing until a first report. An empty list
  // is a real answer (nothing resident), whereas nullopt means unknown.
  if (!shared_.residency->actors) return std::nullopt;
  // The limit is exclusive: a report stamped at 10 s is still returned at 14.9 s but not at 15 s.
  // The stamp must come from this same clock for the difference to make sense.
  if (shared_.clock() - shared_.residency->reported_at >= std::chrono::seconds(5)) return std::nullopt;
  return *shared_.residency->actors;
}

// An awaitable does not run until awaited, so the executor must still be alive at that point; from
// then on `self` holds it.
asio::awaitable<Result<ExecutorReply>> JsActorExecutor::request(ExecutorCommand command,
                                                                std::shared_ptr<const SqliteState> sqlite) {
  // The request queue's sender is used in place: a copy made and dropped
  // per call would wake the driver's run loop each time.
  std::shared_ptr<JsActorExecutor> self = shared_from_this();
  auto [tx, rx] = async::oneshot<Result<ExecutorReply>>();
  PendingCommand pending{std::move(command), std::move(sqlite), std::make_shared<ReplySender>(std::move(tx)),
                         std::nullopt, false, false, false};
  if (!submit_to_driver(self->link_, pending)) {
    DriverRequest request{std::move(pending)};
    // The queue is bounded, so this may suspend until there is room; false means the receiving end
    // is closed.
    if (!co_await self->requests_.send(std::move(request))) co_return fail("actor executor stopped");
  }
  // There are two layers: an empty optional means the sender was dropped without a reply, while a
  // present Result can itself hold an error, such as the "actor executor stopped" sent by
  // submit_to_driver().
  std::optional<Result<ExecutorReply>> reply = co_await rx.recv();
  if (!reply) co_return fail("customer actor executor disconnected before replying");
  co_return std::move(*reply);
}

asio::awaitable<Status> JsActorExecutor::hydrate(ActorKey actor, std::shared_ptr<const SqliteState> sqlite) {
  return run_hydrate(shared_from_this(), std::move(actor), std::move(sqlite));
}

asio::awaitable<Result<ActorExecutionOutcome>> JsActorExecutor::invoke_shared(
    ActorInvocation invocation, std::shared_ptr<const SqliteState> sqlite) {
  return run_invoke(shared_from_this(), std::move(invocation), std::move(sqlite));
}

asio::awaitable<Result<ActorExecutionOutcome>> JsActorExecutor::handle_socket_shared(
    ActorSocketInvocation invocation, std::shared_ptr<const SqliteState> sqlite) {
  return run_socket(shared_from_this(), std::move(invocation), std::move(sqlite));
}

asio::awaitable<Status> JsActorExecutor::evict(ActorKey actor) { return run_evict(shared_from_this(), std::move(actor)); }

std::string JsActorExecutor::actor_names_text() const {
  std::vector<std::string> names(actor_names_.begin(), actor_names_.end());
  // Set iteration order is unspecified, so sorting keeps the text stable: names b and a give {"a",
  // "b"}, and no names give {}.
  std::sort(names.begin(), names.end());
  std::string out = "{";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  out += "}";
  return out;
}

ActorExecutorConnection::ActorExecutorConnection(std::shared_ptr<JsActorExecutor> executor,
                                                 async::TaskHandle<Status> task)
    : executor_(std::move(executor)), task_(std::move(task)) {}

ActorExecutorConnection& ActorExecutorConnection::operator=(ActorExecutorConnection&& other) noexcept {
  // Without this check, self-assignment would abort a live connection. Otherwise the connection
  // held so far is ended before its handle is overwritten.
  if (this != &other) {
    abort();
    executor_ = std::move(other.executor_);
    task_ = std::move(other.task_);
  }
  return *this;
}

ActorExecutorConnection::~ActorExecutorConnection() { abort(); }

void ActorExecutorConnection::abort() {
  // A null executor marks an empty or moved-from handle. Moving clears `executor_`, so destroying
  // the source does not abort the task that its new owner now holds.
  if (executor_) task_.abort();
}

// Needs a non-empty handle, since `executor_` is dereferenced at once. The coroutine gets its own
// executor reference and sender, so it does not refer back to this handle.
asio::awaitable<Status> ActorExecutorConnection::mark_ready(std::shared_ptr<SqliteCommitHandler> replicator,
                                                            std::shared_ptr<HostSockets> sockets) {
  return run_mark_ready(executor_, executor_->requests_, std::move(replicator), std::move(sockets));
}

asio::awaitable<Status> wait_closed(ActorExecutorConnection connection, async::CancellationToken shutdown) {
  auto event = co_await async::select(connection.task(), shutdown);
  if (event.index() == 0) {
    // The outer error says the task itself gave no status; the inner Status is how the connection
    // ended. Both reach the caller as a plain Status.
    Result<Status> ended = std::move(std::get<0>(event));
    if (!ended) co_return std::unexpected(std::move(ended.error()));
    co_return std::move(*ended);
  }
  // On shutdown the abort is followed by a join, so the task has ended before this returns. Its
  // result is discarded because the stop was requested, hence success.
  connection.abort();
  (void)co_await connection.task().join();
  co_return Status{};
}

}  // namespace ostrel::actor::executor_connection
