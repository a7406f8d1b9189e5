// The development runtime (`ostrel dev`): one whole local system in this
// process, from the parsed options to the ordered shutdown.
//
//   start-up   the project and its entry point are checked; the data
//              directory is created and locked ("runtime.lock") and its
//              ".gitignore" written; 127.0.0.1 is bound; the actor state
//              storage (the "objects" directory or a Cloud Storage bucket),
//              the trace store and the local host store are opened; the
//              hosts a run that ended without its orderly stop left are
//              ended and what they held released (LocalRuntime::recover);
//              the watcher takes its first snapshot (--watch); the local control
//              plane is assembled and the project deployed once
//              (assembly.hpp); the server starts; the launcher is told
//              and the banner printed
//   serving    until the shutdown signal or the end of the server, the
//              watcher redeploying changed sources meanwhile; a host that
//              ends has its activation released, so the next call on its
//              actor starts a new host that takes over at once
//   shutdown   the local hosts are retired and awaited, then the server is
//              given kServerDrainBound to finish its open connections
//
// The lock is held by a descriptor no child inherits, so it ends with this
// process whatever the way out.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "async/task.hpp"
#include "control_plane/local/local.hpp"
#include "core/error.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "sys/fd.hpp"

namespace ostrel {
class ShutdownTrigger;
}
namespace ostrel::http {
class GrpcServer;
}
namespace ostrel::sandbox::local {
class LocalSandboxProvider;
}

namespace ostrel::control_plane::local {

inline constexpr std::string_view kDevLogTarget = "ostrel::dev";
inline constexpr std::string_view kDataDirName = ".ostrel";
inline constexpr std::string_view kLockFileName = "runtime.lock";
inline constexpr std::string_view kGitignoreName = ".gitignore";
inline constexpr std::string_view kGitignoreContent = "*\n";
inline constexpr std::string_view kObjectsDirName = "objects";
inline constexpr std::string_view kTracesFileName = "request-traces.sqlite3";

inline constexpr std::string_view kLockHeld = "another local runtime is already using this data directory";
inline constexpr std::string_view kProjectContext = "find actor project directory";
inline constexpr std::string_view kBindContext = "bind local runtime; use --port to select another port";
inline constexpr std::string_view kBucketRequired = "GCS bucket required";
inline constexpr std::string_view kServerFailed = "local server failed";
inline constexpr std::string_view kServerTaskFailed = "local server task failed";

// How long the server may finish its open connections once told to stop.
inline constexpr std::chrono::seconds kServerDrainBound{5};

// Creates the data directory with its missing parents, opens (never
// truncates) and locks its "runtime.lock" (flock) without waiting (kLockHeld
// over the lock's error when another process holds it), and writes ".gitignore" ("*"
// and a line feed, replacing any earlier file). The returned descriptor is
// close-on-exec and holds the lock until it is closed. Blocking.
Result<sys::UniqueFd> prepare_directory(const std::filesystem::path& data_dir);

// The request log of the local server: the event "request completed" at
// INFO under kDevLogTarget with the response's `status` and `latency_ms`,
// inside the span kRequestSpan with the request's `method` and `path`
// (without its query):
//   INFO control_plane_request: request completed status=200 latency_ms=1.5 method=GET path=/healthz
inline constexpr std::string_view kRequestSpan = "control_plane_request";
void log_request(const http::RequestRecord& request);

// The running local server: the router (and the hosts' gRPC service on the
// same listener) served by one task until its token is cancelled.
class LocalServer {
 public:
  // Spawns the server task on `executor`, its connections held to `limits`;
  // never fails. The provider is kept alive as long as the server.
  static LocalServer start(boost::asio::any_io_executor executor, http::TcpListener listener, http::Router router,
                           std::shared_ptr<http::GrpcServer> grpc,
                           std::shared_ptr<sandbox::local::LocalSandboxProvider> provider,
                           http::ConnectionLimits limits);

  // Ends with the server: its I/O result.
  async::OwnedTask<Status>& task() { return task_; }

  // Cancels the token and waits for the task: the server finishes open
  // connections within kServerDrainBound and closes the rest; a task still
  // running a second later is aborted. Its result is not looked at.
  boost::asio::awaitable<void> stop();

 private:
  LocalServer(std::shared_ptr<sandbox::local::LocalSandboxProvider> provider, async::CancellationToken shutdown,
              async::OwnedTask<Status> task)
      : provider_(std::move(provider)), shutdown_(std::move(shutdown)), task_(std::move(task)) {}

  std::shared_ptr<sandbox::local::LocalSandboxProvider> provider_;
  async::CancellationToken shutdown_;
  async::OwnedTask<Status> task_;
};

// Runs the local development mode until the shutdown trigger fires or the
// server ends: success then, or the error that ended it.
boost::asio::awaitable<Status> run(DevOptions options, ShutdownTrigger shutdown);

}  // namespace ostrel::control_plane::local
