/*
 * Keeps one executor process and its connection running behind a stable object, and replaces both
 * on restart. Each process with its connection and two watcher tasks forms a Generation; calls go
 * to the one in running_, and fail or return empty while there is none. Watchers record how the
 * connection and process ended, and changed() wakes the waiters, which check the state again under
 * mu_. Restart and stop run their steps on the strand: they take the generation out of running_,
 * then kill it and wait for its exit. A failed restart or a stop sets failure_, which ends the
 * waits and refuses later restarts.
 */
#include "host/executor_supervisor.hpp"

#include <utility>

#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/select.hpp"
#include "core/log.hpp"

namespace ostrel::host::process {

namespace asio = boost::asio;
namespace ec = actor::executor_connection;

namespace {

constexpr std::string_view kSupervisorTarget = "ostrel::host::process";

}  // namespace

asio::awaitable<Status> wait_for_executor_exit(std::shared_ptr<sys::Child> child) {
  // An exit is reported as an error whatever its code, zero included, so a finished wait never
  // yields success.
  CO_TRY(auto status, co_await child->wait());
  co_return fail("JavaScript actor executor exited with " + status.to_string());
}

// Tag that the constructor demands. create() passes it through make_shared, which gives the object
// the shared owner that weak_from_this and shared_from_this need.
struct SupervisedExecutor::Private {};

// One executor process with its connection, and the tasks that watch them.
struct SupervisedExecutor::Generation {
  std::shared_ptr<ec::JsActorExecutor> executor;
  ec::ActorExecutorConnection connection;
  std::shared_ptr<sys::Child> process;
  async::OwnedTask<void> watch_connection;
  async::OwnedTask<void> watch_process;
  // Set by the watchers, read under the supervisor's lock.
  std::optional<Status> closed;
  // Stays empty until the process has been waited for; end_generation relies on it to know that
  // the child is gone.
  std::optional<Status> exited;
};

// install() cannot run in the constructor, because weak_from_this yields nothing until a
// shared_ptr owns the object.
std::shared_ptr<SupervisedExecutor> SupervisedExecutor::create(asio::any_io_executor executor,
                                                               ec::StartedExecutor started, Relaunch relaunch) {
  auto self = std::make_shared<SupervisedExecutor>(Private{}, std::move(executor), std::move(relaunch));
  self->install(std::move(started));
  return self;
}

SupervisedExecutor::SupervisedExecutor(Private, asio::any_io_executor executor, Relaunch relaunch)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      relaunch_(std::move(relaunch)),
      closed_signal_(async::watch<std::monostate>({}).second),
      changes_(async::watch<std::uint64_t>(0).first) {}

SupervisedExecutor::~SupervisedExecutor() = default;

// The count itself means nothing; raising it wakes the waiters. Call it after changing state that
// they check and after releasing mu_, since they take that lock on waking.
void SupervisedExecutor::changed() { changes_.send_modify([](std::uint64_t& n) { ++n; }); }

void SupervisedExecutor::install(ec::StartedExecutor started) {
  auto generation = std::make_shared<Generation>();
  generation->executor = started.connection.executor();
  generation->process = std::make_shared<sys::Child>(std::move(started.process));
  // The executor and task handle are taken before the connection is moved into the generation.
  async::TaskHandle<Status> connection_task = started.connection.task();
  generation->connection = std::move(started.connection);
  generation->watch_connection =
      async::spawn_owned(executor_, watch_connection(weak_from_this(), generation, std::move(connection_task)));
  // The child is waited for on the supervisor's strand, where restarts kill it.
  generation->watch_process = async::spawn_owned(strand_, watch_process(weak_from_this(), generation));
  {
    std::lock_guard lock(mu_);
    // names_ is not cleared when running_ is, so supports() can still answer during a restart.
    names_ = generation->executor;
    running_ = std::move(generation);
  }
  changed();
}

void SupervisedExecutor::record(const std::weak_ptr<Generation>& generation, Status status, bool exit) {
  {
    std::lock_guard lock(mu_);
    // The result goes to the generation that was watched, not to whichever is current, so a late
    // exit of a replaced process cannot be taken for the new one's.
    auto g = generation.lock();
    if (!g) return;
    (exit ? g->exited : g->closed) = std::move(status);
  }
  changed();
}

// The watchers hold the generation weakly: it owns them.
asio::awaitable<void> SupervisedExecutor::watch_connection(std::weak_ptr<SupervisedExecutor> owner,
                                                           std::weak_ptr<Generation> generation,
                                                           async::TaskHandle<Status> task) {
  Result<Status> ended = co_await task.join();
  // join() has two layers: the outer error means the task itself did not finish normally, the
  // inner Status is how the connection ended. Both become one Status.
  Status status = ended ? std::move(*ended) : Status(std::unexpected(std::move(ended.error())));
  if (auto self = owner.lock()) self->record(generation, std::move(status), false);
}

asio::awaitable<void> SupervisedExecutor::watch_process(std::weak_ptr<SupervisedExecutor> owner,
                                                        std::weak_ptr<Generation> generation) {
  std::shared_ptr<sys::Child> child;
  // The child is held by its own pointer and the generation is released before the wait, so a
  // long-running process does not keep its generation alive.
  if (auto g = generation.lock()) child = g->process;
  if (!child) co_return;
  Status exited = co_await wait_for_executor_exit(std::move(child));
  if (auto self = owner.lock()) self->record(generation, std::move(exited), true);
}

// Returns a shared pointer, so a caller can go on using this executor after releasing the lock. A
// call already forwarded stays with it and is not moved to the replacement by a restart.
std::shared_ptr<ec::ActorExecutor> SupervisedExecutor::current() const {
  std::lock_guard lock(mu_);
  if (!running_) return nullptr;
  return running_->executor;
}

bool SupervisedExecutor::supports(std::string_view actor_name) const {
  std::shared_ptr<ec::ActorExecutor> names;
  {
    std::lock_guard lock(mu_);
    names = names_;
  }
  return names && names->supports(actor_name);
}

std::optional<ec::SignalReceiver> SupervisedExecutor::invocation_admission() const {
  auto executor = current();
  if (!executor) return std::nullopt;
  return executor->invocation_admission();
}

std::optional<std::vector<actor::ActorKey>> SupervisedExecutor::resident_actors() const {
  auto executor = current();
  if (!executor) return std::nullopt;
  return executor->resident_actors();
}

ec::SignalReceiver SupervisedExecutor::residency_changes() const {
  std::lock_guard lock(mu_);
  if (running_) return running_->executor->residency_changes();
  // Nothing runs, so the caller gets a receiver whose sender was dropped in the constructor and
  // which can never deliver a change.
  return closed_signal_;
}

asio::awaitable<Status> SupervisedExecutor::hydrate(actor::ActorKey actor,
                                                    std::shared_ptr<const ec::SqliteState> sqlite) {
  auto executor = current();
  if (!executor) co_return fail("actor executor stopped");
  co_return co_await executor->hydrate(std::move(actor), std::move(sqlite));
}

asio::awaitable<Result<ec::ActorExecutionOutcome>> SupervisedExecutor::invoke_shared(
    actor::ActorInvocation invocation, std::shared_ptr<const ec::SqliteState> sqlite) {
  auto executor = current();
  if (!executor) co_return fail("actor executor stopped");
  co_return co_await executor->invoke_shared(std::move(invocation), std::move(sqlite));
}

asio::awaitable<Result<ec::ActorExecutionOutcome>> SupervisedExecutor::handle_socket_shared(
    actor::ActorSocketInvocation invocation, std::shared_ptr<const ec::SqliteState> sqlite) {
  auto executor = current();
  if (!executor) co_return fail("actor executor stopped");
  co_return co_await executor->handle_socket_shared(std::move(invocation), std::move(sqlite));
}

asio::awaitable<Status> SupervisedExecutor::evict(actor::ActorKey actor) {
  auto executor = current();
  if (!executor) co_return fail("actor executor stopped");
  co_return co_await executor->evict(std::move(actor));
}

asio::awaitable<Status> SupervisedExecutor::mark_ready(std::shared_ptr<ec::SqliteCommitHandler> commits,
                                                       std::shared_ptr<ec::HostSockets> sockets) {
  std::shared_ptr<Generation> running;
  {
    std::lock_guard lock(mu_);
    // Kept even when nothing is running, because a restart hands the same handlers to the next
    // connection.
    commits_ = commits;
    sockets_ = sockets;
    running = running_;
  }
  if (!running) co_return fail("actor executor stopped");
  co_return co_await running->connection.mark_ready(std::move(commits), std::move(sockets));
}

asio::awaitable<void> SupervisedExecutor::end_generation(std::shared_ptr<Generation> generation) {
  // Subscribed before the kill, so an exit recorded between the check and the wait below still
  // wakes this loop. The generation parameter keeps the object alive; without it the watcher's
  // weak pointer would expire and exited would not be set.
  async::WatchReceiver<std::uint64_t> changes = changes_.subscribe();
  generation->connection.abort();
  (void)generation->process->kill();  // errors ignored: the wait below ends either way
  // Its watcher reaps it (on this strand, where the kill ran).
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (generation->exited) break;
    }
    // Other state changes wake this too, hence the loop around the check.
    if (!co_await changes.changed()) break;
  }
}

asio::awaitable<Status> SupervisedExecutor::restart_steps(std::shared_ptr<SupervisedExecutor> self) {
  std::shared_ptr<Generation> old;
  std::shared_ptr<ec::SqliteCommitHandler> commits;
  std::shared_ptr<ec::HostSockets> sockets;
  {
    std::lock_guard lock(self->mu_);
    // Failure is final: after a failed restart or a stop, each further restart returns the same
    // error.
    if (self->failure_) co_return std::unexpected(*self->failure_);
    // Together with the emptied running_, this makes wait_closed and wait_exit sit through the
    // planned end of the old process instead of reporting it.
    self->restarting_ = true;
    old = std::move(self->running_);
    commits = self->commits_;
    sockets = self->sockets_;
  }
  self->changed();
  // The old process is gone before relaunch_ starts the new one, so the two do not overlap.
  if (old) co_await self->end_generation(std::move(old));

  Status ready = Status{};
  Result<ec::StartedExecutor> started = co_await self->relaunch_();
  if (!started) ready = std::unexpected(std::move(started.error()));
  if (ready) {
    self->install(std::move(*started));
    std::shared_ptr<Generation> running;
    {
      std::lock_guard lock(self->mu_);
      running = self->running_;
    }
    // Skipped if mark_ready has not been called yet; the new connection then waits for that call
    // as the first one did.
    if (commits || sockets) ready = co_await running->connection.mark_ready(commits, sockets);
  }
  std::optional<Error> failure;
  if (!ready) failure = Error(ready.error()).context("restart actor executor");
  std::shared_ptr<Generation> failed;
  {
    std::lock_guard lock(self->mu_);
    // Held until mark_ready has finished, so an early end of the new connection surfaces as this
    // restart's failure and not through the waiters.
    self->restarting_ = false;
    if (ready) {
      ++self->restarts_;
    } else {
      self->failure_ = failure;
      // Taken out of running_ in the same locked step that sets failure_, so new calls fail at
      // once while the process is still being ended.
      failed = std::move(self->running_);
    }
  }
  // Waiters look again now: they return failure_, or report a new generation that ended while
  // restarting_ hid it.
  self->changed();
  if (failed) co_await self->end_generation(std::move(failed));
  if (failure) co_return std::unexpected(std::move(*failure));
  log::info(kSupervisorTarget, "actor executor restarted", {});
  co_return Status{};
}

asio::awaitable<Status> SupervisedExecutor::restart() {
  // On the strand, one restart at a time, with the exit watchers.
  async::TaskHandle<Status> steps = async::spawn(strand_, restart_steps(shared_from_this()));
  Result<Status> done = co_await steps.join();
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::move(*done);
}

asio::awaitable<Status> SupervisedExecutor::wait_closed(async::CancellationToken shutdown) {
  async::WatchReceiver<std::uint64_t> changes = changes_.subscribe();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (failure_) co_return std::unexpected(*failure_);
      // Looks at whichever generation is current, so one call spans restarts and returns only for
      // an end that was not planned.
      if (!restarting_ && running_ && running_->closed) co_return *running_->closed;
    }
    auto event = co_await async::select(shutdown, changes);
    // Index 0 is the shutdown token. Shutdown aborts the connection and counts as success.
    if (event.index() == 0) {
      std::lock_guard lock(mu_);
      if (running_) running_->connection.abort();
      co_return Status{};
    }
    if (!std::get<1>(event)) co_return Status{};
  }
}

asio::awaitable<Status> SupervisedExecutor::wait_exit() {
  async::WatchReceiver<std::uint64_t> changes = changes_.subscribe();
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // Checked first, so after a stop or failed restart the caller gets that error and not the
      // exit status.
      if (failure_) co_return std::unexpected(*failure_);
      if (!restarting_ && running_ && running_->exited) co_return *running_->exited;
    }
    if (!co_await changes.changed()) co_return Status{};
  }
}

asio::awaitable<void> SupervisedExecutor::stop_steps(std::shared_ptr<SupervisedExecutor> self) {
  std::shared_ptr<Generation> running;
  {
    std::lock_guard lock(self->mu_);
    running = std::move(self->running_);
    // An earlier restart failure is kept, since it tells more than the plain stop.
    if (!self->failure_) self->failure_ = Error("actor executor stopped");
  }
  self->changed();
  if (running) co_await self->end_generation(std::move(running));
}

asio::awaitable<void> SupervisedExecutor::stop() {
  // Runs on the strand, because end_generation kills the child there, alongside the watcher that
  // waits for it.
  async::TaskHandle<void> steps = async::spawn(strand_, stop_steps(shared_from_this()));
  (void)co_await steps.join();
}

// Counts only restarts that got through mark_ready; the first start and failed attempts are left
// out.
std::uint64_t SupervisedExecutor::restarts() const {
  std::lock_guard lock(mu_);
  return restarts_;
}

}  // namespace ostrel::host::process
