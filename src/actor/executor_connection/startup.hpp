// Executor start-up and the attach handshake.
//
// A customer executor: bind the executor socket (mode 0600), spawn the
// executor, accept its one connection (the peer must run under the host's
// own uid), read its attach message, remove the socket path and start the
// connection. A prewarmed generic executor (a spare's): bind, spawn generic,
// wait_for_warm; after the assignment start_executor writes it one load
// message and waits (60 s) for its attach.
//
// The accept and attach of a customer executor are raced against the
// executor's exit: an executor that dies before it attaches fails the
// start-up with "JavaScript actor executor exited with <status>".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "actor/executor_connection/connection.hpp"
#include "actor/executor_connection/executor.hpp"
#include "actor/executor_connection/services.hpp"
#include "artifacts/manifest.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "sys/child.hpp"

namespace ostrel::actor::executor_connection {

using UnixListener = boost::asio::local::stream_protocol::acceptor;

inline constexpr std::chrono::seconds kLoadTimeLimit{60};
inline constexpr std::chrono::seconds kWarmTimeLimit{30};

// What the start-up reads of the host configuration.
struct ExecutorStartConfig {
  std::string socket_path;                   // OSTREL_EXECUTOR_SOCKET
  std::optional<artifacts::ArtifactManifest> code_artifact;  // OSTREL_CODE_ARTIFACT
  std::map<std::string, Secret> customer_env;  // OSTREL_CUSTOMER_ENV
};

// Starts the executor process for `socket_path`: `generic` for a spare's
// warm executor that receives its code later. The host's launch
// (host::process::executor_spawner) chooses the executor runtime first and
// fails with its error before anything is started.
using ExecutorSpawner = std::function<Result<sys::Child>(bool generic, std::string_view socket_path)>;

struct StartupOptions {
  ExecutorOptions executor;
  std::filesystem::path code_directory = "/customer";
  std::chrono::steady_clock::duration load_limit = kLoadTimeLimit;
  // Starts a customer executor; required for start_customer_executor.
  ExecutorSpawner spawn;
  // The start instant of the host's start-up timings.
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

// A spare's generic executor, warm and waiting for its load message.
struct PrewarmedExecutor {
  sys::Child process;
  BufferedReader reader;
  SocketWriter writer;
};

struct StartedExecutor {
  ActorExecutorConnection connection;
  sys::Child process;
  // Milliseconds since StartupOptions::started.
  std::optional<double> javascript_spawned_at_ms;
  std::optional<double> executor_ready_at_ms;
};

boost::asio::awaitable<Result<StartedExecutor>> start_executor(std::optional<PrewarmedExecutor> prewarmed,
                                                               std::string entrypoint, ExecutorStartConfig config,
                                                               HostStorageArtifacts storage, StartupOptions options);

boost::asio::awaitable<Result<StartedExecutor>> start_customer_executor(std::string socket_path,
                                                                        StartupOptions options);

// Starts the executor again once the first has been ended (its code is on
// disk already): a customer executor, or, with `generic_entrypoint` (a host
// that began as a spare), a generic one that is sent its load message with
// that entrypoint and the customer environment.
boost::asio::awaitable<Result<StartedExecutor>> restart_executor(std::optional<std::string> generic_entrypoint,
                                                                 ExecutorStartConfig config, StartupOptions options);

// Removes a stale socket, creates the parent directories, binds and listens
// with the socket file's mode set to 0600 before listening.
boost::asio::awaitable<Result<UnixListener>> bind_executor_socket(std::string socket_path);
Status remove_stale_socket(const std::string& socket_path);
Status remove_socket(const std::string& socket_path);

// Refuses a peer whose uid is not this process's effective uid.
Status check_executor_peer(UnixSocket& socket);

boost::asio::awaitable<Result<ActorExecutorConnection>> accept_executor(UnixListener listener, std::string socket_path,
                                                                        ExecutorOptions options);
boost::asio::awaitable<Result<ActorExecutorConnection>> attach_executor(BufferedReader reader, SocketWriter writer,
                                                                        ExecutorOptions options);
boost::asio::awaitable<Result<ActorExecutorConnection>> load_executor(BufferedReader reader, SocketWriter writer,
                                                                      std::string entrypoint,
                                                                      std::map<std::string, Secret> environment,
                                                                      ExecutorOptions options);

struct WarmExecutor {
  BufferedReader reader;
  SocketWriter writer;
};
boost::asio::awaitable<Result<WarmExecutor>> wait_for_warm(UnixListener listener, std::string socket_path);

}  // namespace ostrel::actor::executor_connection
