// Starting the executor process that runs the customer's actor code.
//
// The executor is `bun` (TypeScript bundles, ".mjs") or the Python
// interpreter (".pyz"). It connects back to the host over the executor
// socket. Its environment is the host's, less the host's credentials.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/manifest.hpp"
#include "core/error.hpp"
#include "sys/child.hpp"

namespace ostrel::host::process {

using ExecutorRuntime = artifacts::ActorRuntime;

// The script bun evaluates: it imports the SDK's host module
// (OSTREL_SDK_HOST, else "ostrel/host") and runs its generic or actor host.
inline constexpr std::string_view kBunHostScript =
    "import(process.env.OSTREL_SDK_HOST ?? \"ostrel/host\").then(module => "
    "module[process.env.OSTREL_GENERIC_EXECUTOR === \"1\" ? \"runGenericHost\" : \"runActorHost\"]())";

// Chooses the executor from the entrypoint's name and the operator's
// OSTREL_EXECUTOR_RUNTIME value. Errors: "OSTREL_EXECUTOR_RUNTIME must be
// typescript or python", "actor entrypoint must be a compiled .mjs or .pyz
// artifact", "actor artifact does not match the image's executor runtime".
Result<ExecutorRuntime> executor_runtime(std::optional<std::string_view> entrypoint,
                                         std::optional<std::string_view> runtime);

// The executor's program, argv and environment, built from `host_env` (the
// host's environment as "NAME=value" entries):
// - TypeScript: bun --no-install --eval <kBunHostScript>. `--no-install`
//   keeps bun from fetching a missing SDK package from a registry and
//   running it; a missing SDK fails to load instead.
// - Python: $OSTREL_PYTHON (else "python3") -m ostrel.host [--generic].
// The environment sets OSTREL_GENERIC_EXECUTOR ("1" or "0") and
// OSTREL_EXECUTOR_SOCKET, and drops OSTREL_SPARE_TOKEN,
// OSTREL_RUNTIME_CONFIG, OSTREL_HOST_TOKEN and GOOGLE_APPLICATION_CREDENTIALS.
sys::SpawnOptions executor_command(bool generic, std::string_view socket_path, ExecutorRuntime runtime,
                                   const std::vector<std::string>& host_env);

// Starts the executor with the host's own environment: standard input the
// null device, standard output and error shared with the host. The returned
// child is killed and reaped when dropped. A start failure: "start actor
// executor" over the operating-system error.
Result<sys::Child> spawn_executor_process(bool generic, std::string_view socket_path, ExecutorRuntime runtime);

// The launch the executor connection's start-up is given: chooses the
// runtime with executor_runtime from OSTREL_ENTRYPOINT and
// OSTREL_EXECUTOR_RUNTIME as the process environment holds them when it is
// called (unset or not UTF-8 counts as absent), stops on its error, then
// calls spawn_executor_process.
std::function<Result<sys::Child>(bool generic, std::string_view socket_path)> executor_spawner();

}  // namespace ostrel::host::process
