// The host's start-up: from a validated configuration to the running
// services of one actor host.
//
//   HostStartupTimings timings = HostStartupTimings::from(config);
//   Result<StartedHost> started = co_await start_host(std::move(prepared), config, timings);
//
// In order: the replication registry (a spare's, or a new one); the
// invocation-token verifier; the control-plane client and the bound listener
// with the published metadata file, prepared side by side (the first failure
// ends both); the session token; the storage credentials, the bucket (a
// directory, or Cloud Storage through a spare's warm clients or new ones),
// the runtime storage and the host storage; the first lease registration
// with its renewal task and the executor start, side by side; the snapshot
// writer, the socket service and the actor host with its trace sender.
//
// A step that fails drops what the earlier steps made and returns its error
// unchanged. Only the executor step can fail after a lease exists: the lease
// is then unregistered and the renewal task stopped before the error is
// returned. The session token is never cancelled here; the host storage
// keeps it.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "actor/executor_connection/startup.hpp"
#include "async/oneshot.hpp"
#include "auth/verifier.hpp"
#include "bucket/gcs.hpp"
#include "control_plane/client/grpc.hpp"
#include "core/error.hpp"
#include "host/actor_host.hpp"
#include "host/executor_supervisor.hpp"
#include "host/lease_maintenance.hpp"
#include "host/metadata.hpp"
#include "host/process_config.hpp"
#include "host/sockets.hpp"
#include "host/storage.hpp"
#include "walship.hpp"

namespace ostrel::host::process {

// What a spare prepared while it waited, handed to the host it becomes.
// Every part may be absent; an absent part is created by start-up.
struct SparePreparation {
  // Answers the spare's assignment once the host is ready.
  std::optional<async::OneshotSender<HostReadyReport>> reply;
  std::shared_ptr<walship::Walship> replicator;
  // The prewarmed client; it keeps the URL it was opened for.
  std::shared_ptr<control_plane::client::GrpcControlPlaneClient> control_plane;
  std::optional<bucket::WarmGcs> warm_gcs;
  std::optional<boost::asio::ip::tcp::acceptor> listener;
  // The running generic executor and the entrypoint it is to load.
  std::optional<actor::executor_connection::PrewarmedExecutor> executor;
  std::string entrypoint;
};

// The running services of a started host.
struct StartedHost {
  boost::asio::ip::tcp::acceptor listener;
  std::string route;
  std::shared_ptr<control_plane::client::GrpcControlPlaneClient> control_plane;
  std::shared_ptr<auth::ActorJwtVerifier> verifier;
  std::shared_ptr<walship::Walship> replicator;
  std::shared_ptr<HostStorage> storage;
  // Its refresh task ends with the storage's session token; stop() waits for it.
  std::shared_ptr<HostCredentials> credentials;
  std::shared_ptr<HostLeaseMaintainer> maintainer;
  LeaseRenewalTask renewal;
  // The executor across restarts; the actor host's executor.
  std::shared_ptr<SupervisedExecutor> executor;
  std::shared_ptr<HostSockets> sockets;
  ActorHost host;
};

// Tunables of start-up that tests replace; production uses the defaults.
struct StartupSettings {
  // Cloud Storage client settings (the endpoint of a test server).
  bucket::GcsClientOptions gcs;
};

// The control-plane step: the prewarmed client when it was opened for
// exactly `config.control_plane_url` (byte for byte), given the host token;
// otherwise a new client that connects on its first call.
Result<std::shared_ptr<control_plane::client::GrpcControlPlaneClient>> connect_control_plane(
    std::shared_ptr<control_plane::client::GrpcControlPlaneClient> prewarmed, const ActorHostConfig& config);

// Stamps the milestones into `timings` (never executor_notified_at_ms).
// REQUIRES: `config` and `timings` outlive the call.
boost::asio::awaitable<Result<StartedHost>> start_host(SparePreparation prepared, const ActorHostConfig& config,
                                                       HostStartupTimings& timings, StartupSettings settings);

}  // namespace ostrel::host::process
