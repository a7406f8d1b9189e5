/*
 * Runs one host from start-up to its end. serve_assigned_host starts the parts, makes the host
 * ready, spawns the tasks that serve and watch it, and hands their handles to
 * wait_for_stop_condition as ServingSources. The first stop condition gives a Status, which
 * shut_down_host carries through the drain, the task stop, the storage finish and the end of the
 * lease renewal. A task whose result the serving loop has taken leaves an invalid handle, and the
 * later steps rely on that to skip it.
 */
#include "host/serve.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/select.hpp"
#include "async/time.hpp"
#include "core/log.hpp"
#include "host/http.hpp"
#include "host/readiness.hpp"
#include "http/server.hpp"

namespace ostrel::host::process {

namespace asio = boost::asio;
namespace ec = actor::executor_connection;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kTarget = "ostrel::host::process";

// Flattens two layers: the outer error means the task itself gave no status, the inner Status is
// what its coroutine returned.
Status task_status(Result<Status> ended) {
  if (!ended) return std::unexpected(std::move(ended.error()));
  return std::move(*ended);
}

// The endpoint task: the host router on the listener until the token is
// cancelled, then a graceful stop.
asio::awaitable<Status> serve_host_endpoints(ostrel::http::Router router, ostrel::http::TcpListener listener,
                                             ostrel::http::ConnectionLimits limits, async::CancellationToken token) {
  auto executor = co_await asio::this_coro::executor;
  ostrel::http::ServerOptions options;
  options.limits = limits;
  ostrel::http::Server server(executor, std::move(router), std::move(options));
  Status served = co_await server.serve_until(std::move(listener), token.cancelled());
  if (!served) co_return fail(std::move(served.error()).context("serve actor host endpoints"));
  co_return Status{};
}

// The pointer is taken by value so that the spawned coroutine keeps the executor alive while it
// waits.
asio::awaitable<Status> wait_executor_closed(std::shared_ptr<SupervisedExecutor> executor,
                                             async::CancellationToken token) {
  co_return co_await executor->wait_closed(std::move(token));
}

// There is no token here: the wait goes on through the shutdown until the child exits or end_task
// aborts it.
asio::awaitable<Status> wait_executor_process(std::shared_ptr<SupervisedExecutor> executor) {
  co_return co_await executor->wait_exit();
}

// Waits at most `limit` for both tasks; an unfinished one is aborted.
asio::awaitable<void> stop_tasks(async::TaskHandle<Status>& endpoints, async::TaskHandle<Status>& executor_task,
                                 SteadyClock::duration limit) {
  auto executor = co_await asio::this_coro::executor;
  // Both tasks share one deadline: with a limit of 2 s, a first task that ends after 1.5 s leaves
  // the other 0.5 s.
  async::Deadline deadline(executor, async::now(executor) + limit);
  // An invalid handle is a task whose end was the stop condition; its result is gone, so it counts
  // as done.
  bool endpoints_done = !endpoints.valid(), executor_done = !executor_task.valid();
  while (!endpoints_done || !executor_done) {
    // A finished task is switched off in the select, since its result can be taken only once.
    auto first = async::when(!endpoints_done, endpoints);
    auto second = async::when(!executor_done, executor_task);
    auto event = co_await async::select(first, second, deadline);
    if (event.index() == 0) endpoints_done = true;
    if (event.index() == 1) executor_done = true;
    if (event.index() == 2) break;
  }
  if (!endpoints_done) endpoints.abort();
  if (!executor_done) executor_task.abort();
}

// Ends a task the run still owns and waits for it.
asio::awaitable<void> end_task(async::TaskHandle<Status>& task) {
  // The task may itself have been the stop condition, and then nothing is left to join.
  if (!task.valid()) co_return;
  task.abort();
  (void)co_await task.join();
}

}  // namespace

asio::awaitable<Status> wait_for_host_stop(async::CancellationToken shutdown, async::CancellationToken session) {
  auto event = co_await async::select(session, shutdown);
  if (event.index() == 0) co_return fail("host session is permanently fenced");
  co_return Status{};
}

asio::awaitable<Status> wait_for_stop_condition(ServingSources& sources) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    // Checked on every pass, before waiting: the flag may have been set before the loop began, and
    // a wake-up in case 0 comes back here to read it.
    if (sources.lifecycle.borrow()) co_return fail("actor activation stopped; host self-fenced");
    // Marking the activity as seen before the select means that a later change wakes it and the
    // deadline is worked out anew.
    const HostActivity activity = sources.activity.borrow_and_update();
    // The timeout counts from the last change, not from this pass: a change at 100 s with a
    // timeout of 60 s gives 160 s, however often other sources wake the loop.
    async::Deadline idle_deadline(executor, activity.last_change + sources.idle_timeout);
    // While an operation runs, the idle branch is off and cannot end the host, even when the
    // deadline has passed.
    auto idle = async::when(activity.in_flight == 0, idle_deadline);
    // The positions set both the priority among sources that are ready together and the case
    // numbers below, so a reordering must change both.
    auto event = co_await async::select(sources.lifecycle, sources.endpoints, sources.executor,
                                        sources.executor_process, sources.stop_request, sources.lease,
                                        sources.activity, idle);
    switch (event.index()) {
      case 0:
        // False means the watch closed; true only says that the flag changed, and the top of the
        // loop reads it.
        if (!std::get<0>(event)) co_return fail("actor lifecycle tracker stopped");
        continue;
      case 1: {
        Status ended = task_status(std::get<1>(std::move(event)));
        if (!ended) co_return fail(std::move(ended.error()).context("serve actor host network endpoints"));
        co_return Status{};
      }
      case 2: {
        Status ended = task_status(std::get<2>(std::move(event)));
        if (!ended) co_return fail(std::move(ended.error()).context("run JavaScript actor executor"));
        // A connection that ended because its executor died is that death.
        if (std::optional<Result<Status>> exited = sources.executor_process.poll_ready())
          co_return task_status(std::move(*exited));
        // The child has not been seen to exit, so the end of the connection alone counts as a
        // clean stop.
        co_return Status{};
      }
      case 3:
        co_return task_status(std::get<3>(std::move(event)));
      case 4:
        co_return task_status(std::get<4>(std::move(event)));
      case 5:
        // A wake-up with the flag still false is a renewal, and serving goes on.
        if (!std::get<5>(event) || sources.lease.borrow()) co_return fail("host lease expired; host self-fenced");
        continue;
      case 6:
        if (!std::get<6>(event)) co_return fail("actor activity tracker stopped");
        continue;
      default: {
        // The activity as it is at the deadline: closed, changed, or idle.
        std::optional<bool> changed = sources.activity.poll_ready();
        if (changed && !*changed) co_return fail("actor activity tracker stopped");
        // An operation that began or ended right at the deadline wins over idleness, and the next
        // pass computes a new deadline.
        if (changed) continue;
        co_return Status{};
      }
    }
  }
}

asio::awaitable<Status> shut_down_host(Status stop, ShutdownSteps steps, ServingSources& sources) {
  auto executor = co_await asio::this_coro::executor;
  const SteadyClock::time_point stopped = async::now(executor);
  // Measured from the stop, so time spent on draining and stopping tasks comes out of the
  // storage's share.
  const SteadyClock::time_point storage_deadline = stopped + kStorageDeadline;

  Status drained = co_await steps.drain(kDrainLimit);
  // A failed drain is only logged; it neither stops the later steps nor enters the result.
  if (!drained) log::error(kTarget, "actor invocations did not drain cleanly", {{"error", drained.error().to_string()}});
  // Cancelled only after the drain, so the endpoints and the executor connection stay up while
  // invocations in flight finish.
  steps.task_token.cancel();
  co_await stop_tasks(sources.endpoints, sources.executor, kTaskStopLimit);

  // The deadline is 30 s - 2 s = 28 s after the stop. If the drain and the task stop use their
  // full 5 s and 2 s, 21 s remain for the storage.
  Status storage = co_await steps.finish_storage(storage_deadline - kStorageReserve);
  // The renewal is stopped after the storage has finished, so the lease is still being renewed
  // during that work.
  Status renewal = co_await steps.stop_renewal();

  const double duration_ms = std::chrono::duration<double, std::milli>(async::now(executor) - stopped).count();
  std::vector<log::Field> fields;
  fields.emplace_back("event", "host_shutdown");
  fields.emplace_back("duration_ms", duration_ms);
  fields.emplace_back("storage_released", storage.has_value());
  if (!storage) fields.emplace_back("error", storage.error().to_string());
  log::write(log::Level::info, kTarget, "", fields);
  log::info(kTarget, "ostrel host stopped", {{"host_id", steps.host_id}});

  // All steps have run by now; the order of these returns only picks which error is reported.
  if (!stop) co_return stop;
  if (!renewal) co_return renewal;
  co_return storage;
}

namespace {

asio::awaitable<Status> drain_host(ActorHost host, SteadyClock::duration limit) { return host.drain(limit); }

// Holding the pointer by value keeps the storage alive until finish completes.
asio::awaitable<Status> finish_storage(std::shared_ptr<HostStorage> storage, SteadyClock::time_point deadline) {
  co_return co_await storage->finish(deadline);
}

// Moves the renewal task out of `cell` (held by the run) and stops it.
asio::awaitable<Status> stop_renewal(std::shared_ptr<std::optional<LeaseRenewalTask>> cell) {
  // An empty cell means the renewal was already taken and stopped, which counts as success.
  if (!*cell) co_return Status{};
  LeaseRenewalTask task = std::move(**cell);
  // Emptied before the wait, so a second call finds nothing to stop.
  cell->reset();
  co_return co_await LeaseRenewalTask::shutdown(std::move(task));
}

// Ends the session (the tasks bound to its token stop) and waits, bounded,
// for the credential refresh, so it does not outlive the run.
asio::awaitable<void> end_host_session(const StartedHost& started) {
  // The cancel comes first so that the session's tasks are already ending when the wait for the
  // refresh begins.
  started.storage->session_token().cancel();
  co_await started.credentials->stop(kTaskStopLimit);
}

// Readiness after start-up: the activation and the ready report. The epoch
// and the lease go into the report.
asio::awaitable<Result<HostReadyReport>> become_ready(StartedHost& started, const ActorHostConfig& config) {
  auto activation = executor_activation(started.executor, walship_commit_handler(started.replicator),
                                        started.sockets, started.host);
  // The epoch is 0 for a host without an assigned actor.
  CO_TRY(std::uint64_t epoch, co_await activate_host(config.actor, *activation));
  // Read after the activation, so the report carries the lease as it stands then, not as it was at
  // start-up.
  CO_TRY(host_leases::HostLease lease, started.storage->current_lease());
  HostReadyReport report{config.host_id, config.session_id, started.route, config.storage.region, epoch,
                         std::move(lease)};
  // Written last, so the file appears only once the other steps have succeeded; a failed write
  // makes the whole start fail.
  if (config.ready_file) CO_TRY_VOID(write_ready_file(*config.ready_file, report));
  co_return report;
}

}  // namespace

asio::awaitable<Status> serve_assigned_host(std::optional<SparePreparation> prepared, ActorHostConfig config,
                                            async::CancellationToken shutdown, StartupSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  HostStartupTimings timings = HostStartupTimings::from(config);
  // Without a preparation, start_host gets empty parts.
  SparePreparation parts = prepared ? std::move(*prepared) : SparePreparation{};
  // The reply is taken out before start_host consumes the parts, because it can be answered only
  // when the host is ready. If the start fails, it is destroyed unsent.
  std::optional<async::OneshotSender<HostReadyReport>> reply = std::move(parts.reply);
  parts.reply.reset();

  Result<StartedHost> started_host = co_await start_host(std::move(parts), config, timings, std::move(settings));
  if (!started_host) {
    log_startup(config, timings, "failed", started_host.error());
    co_return std::unexpected(std::move(started_host.error()));
  }
  StartedHost& started = *started_host;
  // The session ends with the run: the tasks bound to it (credential
  // refresh, trace sender) stop once the run returns; the run's own ends
  // (end_host_session) also wait for the refresh.
  async::DropGuard session_guard(started.storage->session_token());
  // The shared cell lets both the failure path and the copyable shutdown step reach the one
  // renewal task; whichever runs takes it out.
  auto renewal = std::make_shared<std::optional<LeaseRenewalTask>>(std::move(started.renewal));

  host::http::ActorHostHttpService service{config.session_id, started.verifier, http_invoker(started.host),
                                           started.sockets};
  ostrel::http::Router router = host::http::ActorHostHttpService::router(std::move(service));

  // The router exists already, but the server that uses it is spawned only after this succeeds.
  Result<HostReadyReport> report = co_await become_ready(started, config);
  if (!report) {
    // This path unregisters the host, unlike the normal shutdown, and does not finish the storage.
    // The results of the clean-up are dropped so that the caller gets the readiness error.
    log_startup(config, timings, "failed", report.error());
    (void)co_await started.maintainer->unregister();
    (void)co_await stop_renewal(renewal);
    co_await started.executor->stop();
    co_await end_host_session(started);
    co_return std::unexpected(std::move(report.error()));
  }
  started.maintainer->observe(started.executor, started.host.queues());
  if (reply) {
    reply->send(*report);  // a receiver that has gone away is no concern
    reply.reset();
  }
  timings.executor_notified_at_ms = timings.elapsed_ms();
  log_startup(config, timings, "ready", std::nullopt);

  // Separate from `shutdown`, which only ends the serving loop; cancelling this one ends the
  // endpoints, and that has to wait for the drain.
  async::CancellationToken task_token;
  // The values follow the field order of ServingSources. The listener's ownership passes to the
  // server task through release and adopt.
  ServingSources sources{
      started.host.actor_stopped(),
      async::spawn(executor, serve_host_endpoints(std::move(router),
                                                  ostrel::http::TcpListener::adopt(started.listener.release()),
                                                  config.http, task_token)),
      async::spawn(executor, wait_executor_closed(started.executor, task_token)),
      async::spawn(executor, wait_executor_process(started.executor)),
      async::spawn(executor, wait_for_host_stop(shutdown, started.storage->session_token())),
      (**renewal).lease_expired(),
      started.host.activity(),
      config.idle_timeout};
  log::info(kTarget, "ostrel host is ready", {{"host_id", config.host_id}, {"route", started.route}});

  Status stop = co_await wait_for_stop_condition(sources);

  ShutdownSteps steps{config.host_id,
                      [host = started.host](SteadyClock::duration limit) { return drain_host(host, limit); },
                      task_token,
                      [storage = started.storage](SteadyClock::time_point deadline) {
                        return finish_storage(storage, deadline);
                      },
                      [renewal] { return stop_renewal(renewal); }};
  Status ended = co_await shut_down_host(std::move(stop), std::move(steps), sources);
  // shut_down_host ends only the endpoint and executor tasks. These two are joined before the
  // executor is stopped, so no exit wait is left when the run stops the child itself.
  co_await end_task(sources.executor_process);
  co_await end_task(sources.stop_request);
  co_await started.executor->stop();
  co_await end_host_session(started);
  co_return ended;
}

}  // namespace ostrel::host::process
