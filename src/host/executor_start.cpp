/*
 * Converts between the host's own structures and those of the executor start-up: settings on the
 * way in, time stamps on the way out.
 */
#include "host/executor_start.hpp"

namespace ostrel::host::process {

actor::executor_connection::ExecutorStartConfig executor_start_config(const ActorHostConfig& config) {
  return {config.executor_socket.string(), config.code_artifact, config.customer_env};
}

void record_timings(const actor::executor_connection::StartedExecutor& started, HostStartupTimings& timings) {
  // A stamp the start-up did not take leaves the earlier value in timings untouched.
  if (started.javascript_spawned_at_ms) timings.javascript_spawned_at_ms = started.javascript_spawned_at_ms;
  if (started.executor_ready_at_ms) timings.executor_ready_at_ms = started.executor_ready_at_ms;
}

}  // namespace ostrel::host::process
