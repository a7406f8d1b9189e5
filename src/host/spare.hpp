// Spare mode: a host process that prepares everything that does not depend
// on its actor, announces itself in a ready file and waits for one
// assignment on its assignment endpoint.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "host/assignment.hpp"
#include "host/executor_launch.hpp"
#include "host/process_config.hpp"
#include "http/server.hpp"
#include "sys/child.hpp"

namespace ostrel::host::spare {

// Serves the assignment router on `listener` until `token` is cancelled,
// then stops gracefully. A failure of the server is its I/O error.
boost::asio::awaitable<Status> serve(ostrel::http::TcpListener listener, std::string spare_token,
                                     assignment::AssignmentSender assignment, async::CancellationToken token);

// Binds a TCP listener to "host:port": a numeric address as given, or a
// host name resolved and tried address by address until one binds. A bind
// failure is the plain I/O error (the last one tried).
boost::asio::awaitable<Result<ostrel::http::TcpListener>> bind_tcp_listener(std::string address);

// OSTREL_SPARE_TOKEN: "spare token missing" (unset or not Unicode) or
// "spare token is too short" (under 32 bytes).
Result<Secret> spare_token_from(const char* value);

// The entrypoint of an assignment: at least 10 bytes, under "/customer/",
// ".mjs" or ".pyz", no ".." component.
Status check_customer_entrypoint(std::string_view entrypoint);

// Removes a stale Unix socket at `path` (refusing any other kind of file)
// and creates its parent directories.
Status prepare_executor_socket_path(const std::filesystem::path& path);

// "spare assignment server stopped: " and the server task's outcome, both
// levels shown: Ok(Ok(())) for a clean stop, Ok(Err(..)) for a server
// failure, Err(..) for a task that ended abnormally.
Error server_stopped_error(const Result<Status>& outcome);

// "ready\n", creating or replacing the file.
Status write_ready_file(const std::filesystem::path& path);

// Everything the spare hands to the host it becomes.
struct SpareHandover {
  assignment::AssignmentBox assignment;  // its reply channel answers the caller
  ostrel::http::TcpListener host_listener;
  std::shared_ptr<sys::Child> executor;
  std::string entrypoint;
  process::ActorHostConfig config;
  async::CancellationToken shutdown;
};

// The warm-up steps and the hand-over that other modules provide: the
// replication registry, the executor's warm connection, the warm storage
// clients, the control-plane channel and the host's main routine. An
// implementation keeps what it prepares and gives it to the host.
class SpareServices {
 public:
  virtual ~SpareServices() = default;
  // The replication registry.
  virtual Status create_replication() = 0;
  // Accepts the generic executor on `listener_fd` (borrowed), refusing a
  // peer whose uid is not this process's (as the executor connection's
  // wait_for_warm does), and requires its warm message.
  virtual boost::asio::awaitable<Status> wait_warm(int listener_fd, std::string socket_path) = 0;
  // Builds the storage clients and makes one warm-up read (outcome ignored).
  virtual boost::asio::awaitable<Status> warm_storage() = 0;
  // Connects the control-plane channel with the placeholder host token.
  virtual boost::asio::awaitable<Status> prewarm_control_plane(std::string url) = 0;
  // Never completes: the storage warm-up read every 20 seconds.
  virtual boost::asio::awaitable<void> keep_warm() = 0;
  // The host's main routine; answers the assignment once the host is ready.
  virtual boost::asio::awaitable<Status> serve_assigned_host(SpareHandover handover) = 0;
};

struct SpareOptions {
  // The process environment; a variable that is unset or not UTF-8 is absent.
  std::function<std::optional<std::string>(const std::string&)> env;
  // Starts the generic executor (spawn_executor_process in generic mode).
  std::function<Result<sys::Child>(std::string_view socket_path, process::ExecutorRuntime runtime)>
      spawn_executor;
  std::chrono::steady_clock::duration warm_limit = std::chrono::seconds(30);
};

// Runs the spare until it is shut down before an assignment (success),
// fails, or has become a host that has stopped (the host's result).
boost::asio::awaitable<Status> run(async::CancellationToken shutdown, std::shared_ptr<SpareServices> services,
                                   SpareOptions options);
// With the default options. (An overload rather than a defaulted argument:
// g++ 12 destroys a coroutine's defaulted class-type argument twice.)
inline boost::asio::awaitable<Status> run(async::CancellationToken shutdown, std::shared_ptr<SpareServices> services) {
  return run(std::move(shutdown), std::move(services), SpareOptions{});
}

}  // namespace ostrel::host::spare
