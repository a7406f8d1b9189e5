// What the host hands the executor connection's start-up and takes back
// from it: the start settings read from the host configuration, and the
// start-up's stamps copied into the host's timings.
#pragma once

#include "actor/executor_connection/startup.hpp"
#include "host/metadata.hpp"
#include "host/process_config.hpp"

namespace ostrel::host::process {

// The three fields of the host configuration the start-up reads.
actor::executor_connection::ExecutorStartConfig executor_start_config(const ActorHostConfig& config);

// Copies the start-up's stamps into the host's timings.
void record_timings(const actor::executor_connection::StartedExecutor& started, HostStartupTimings& timings);

}  // namespace ostrel::host::process
