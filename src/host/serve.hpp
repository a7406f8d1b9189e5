// One actor host's run, from its configuration to its end: start-up, the
// activation of the assigned actor and the readiness report, serving until
// the first stop condition, and the ordered shutdown.
//
//   Status ended = co_await serve_assigned_host(std::nullopt, std::move(config), shutdown_token);
//
// Serving waits for the first of eight conditions, looked at in this order
// when several hold at once:
//
//   lifecycle         the actor's activation stopped   "actor activation stopped; host self-fenced"
//                     (its watch closed)                "actor lifecycle tracker stopped"
//   endpoints         the HTTP server returned          clean, or its error under "serve actor host
//                                                       network endpoints"
//   executor          the executor connection ended     clean, or its error under "run JavaScript actor
//                                                       executor"
//   executor process  the executor child exited         "JavaScript actor executor exited with <status>"
//   stop request      the shutdown token                clean
//                     the session token (the session    "host session is permanently fenced"
//                     is fenced for good)
//   lease             the lease expired (or its watch   "host lease expired; host self-fenced"
//                     closed); renewed: go on
//   activity          an operation began or ended: go on; its watch closed: "actor activity tracker stopped"
//   idle              no operation for the idle timeout clean (only while no operation runs)
//
// The fixed order puts the host's own failures before a stop request that
// may have come with them, so one fault always ends the same way. A session
// fenced for good (a snapshot write failed or was abandoned) ends the host
// with an error, never as a clean stop.
//
// Shutdown, whatever the stop: drain the invocations in flight (5 s; a
// failure is logged and shutdown goes on); cancel the task token and wait
// at most 2 s for the endpoint and executor tasks (an unfinished one is
// dropped); finish the host storage by 28 s after the stop; stop the lease
// renewal (2 s). The lease is not unregistered: finishing the storage
// releases the actor. The result is the stop's error, else the renewal's,
// else the storage's, else success.
//
// Everything runs in the caller's task; the endpoint server, the executor
// connection wait, the child's exit wait and the stop request are tasks the
// run owns and ends before it returns. Every way out kills and reaps the
// executor child.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "async/task.hpp"
#include "async/watch.hpp"
#include "core/error.hpp"
#include "host/actor_host.hpp"
#include "host/process_config.hpp"
#include "host/startup.hpp"
#include "sys/child.hpp"

namespace ostrel::host::process {

inline constexpr std::chrono::seconds kDrainLimit{5};
inline constexpr std::chrono::seconds kTaskStopLimit{2};
inline constexpr std::chrono::seconds kStorageDeadline{30};
inline constexpr std::chrono::seconds kStorageReserve{2};

// Completes with success when `shutdown` is cancelled and with "host session
// is permanently fenced" when `session` is; the session first when both
// are, so a fenced host never ends as a clean stop.
boost::asio::awaitable<Status> wait_for_host_stop(async::CancellationToken shutdown,
                                                  async::CancellationToken session);

// What the serving loop watches.
struct ServingSources {
  async::WatchReceiver<bool> lifecycle;
  async::TaskHandle<Status> endpoints;
  async::TaskHandle<Status> executor;
  async::TaskHandle<Status> executor_process;
  async::TaskHandle<Status> stop_request;
  async::WatchReceiver<bool> lease;
  async::WatchReceiver<HostActivity> activity;
  std::chrono::milliseconds idle_timeout{0};
};

// The serving loop: the stop outcome (success for a clean stop). The tasks
// that ended stay taken; the others keep running.
boost::asio::awaitable<Status> wait_for_stop_condition(ServingSources& sources);

// The steps of the shutdown, as seams.
struct ShutdownSteps {
  std::string host_id;
  // The actor host's drain with its limit.
  std::function<boost::asio::awaitable<Status>(std::chrono::steady_clock::duration)> drain;
  // Cancelled once the drain is over; ends the endpoint and executor tasks.
  async::CancellationToken task_token;
  // HostStorage::finish with its deadline.
  std::function<boost::asio::awaitable<Status>(std::chrono::steady_clock::time_point)> finish_storage;
  // LeaseRenewalTask::shutdown.
  std::function<boost::asio::awaitable<Status>()> stop_renewal;
};

// The ordered shutdown after `stop` (see the file comment); logs
// "host_shutdown" and "ostrel host stopped" and returns the run's result.
boost::asio::awaitable<Status> shut_down_host(Status stop, ShutdownSteps steps, ServingSources& sources);

// The run. `shutdown` is the process's (or the spare's) shutdown token.
// (A coroutine takes no default arguments: g++ 12 mishandles them.)
boost::asio::awaitable<Status> serve_assigned_host(std::optional<SparePreparation> prepared,
                                                   ActorHostConfig config, async::CancellationToken shutdown,
                                                   StartupSettings settings);

}  // namespace ostrel::host::process
