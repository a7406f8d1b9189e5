// The run of the control_plane role: the services of the shared control plane
// built in one fixed order over PostgreSQL, Google Cloud Storage and the
// sandbox provider, and one listener serving the public API, the observe API
// and the hosts' gRPC command service until the shutdown signal.
//
//   serve_control_plane(config, shutdown)
//     1. the warning about an open API          (warn_if_authentication_disabled)
//     2. the run token, cancelled by a guard on every way out
//     3. assemble_control_plane(config, run token)
//     4. "ostrel control plane is ready"        (field `bind`)
//     5. the listener                           ("bind ostrel control plane")
//     6. serving until the trigger fires        ("serve ostrel control plane")
//     7. the background work ended (end_background_work), on every way out
//        once the assembly has succeeded
//
// The assembly takes its steps one after the other on the caller's executor;
// the first error ends it, and the background tasks it has started so far
// stop with the run token. Subsystems that are not part of every build (the
// append-log store, the Kubernetes sandbox provider, the socket message event
// sink) are reached through factories in `AssemblyOptions`; the production
// factories of the ones this build lacks end start-up with an error naming
// what is missing.
//
// Every shared instance is built once and handed to its consumers as copies of
// one handle (`ControlPlaneParts` holds them while the assembly runs).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "async/task.hpp"
#include "auth/verifier.hpp"
#include "bucket/gcs.hpp"
#include "bucket/persistence.hpp"
#include "bucket/snapshots/snapshot_store.hpp"
#include "control_plane/issuer.hpp"
#include "control_plane/process_config.hpp"
#include "control_plane/public_api.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "postgres/notifications/change_feed.hpp"
#include "request_traces/store.hpp"
#include "sandbox/pool/pool.hpp"
#include "sandbox/provider.hpp"
#include "shutdown.hpp"

namespace ostrel::bucket::access {
class RuntimeAccess;
}
namespace ostrel::bucket::runtime {
class RuntimeStorageReader;
}
namespace ostrel::control_plane::admin {
class AdminRegistry;
class AdminService;
}  // namespace ostrel::control_plane::admin
namespace ostrel::control_plane::event_sink {
class SocketMessageEventSink;
}
namespace ostrel::control_plane::gateway {
class Gateway;
}
namespace ostrel::control_plane::inspection {
struct ActorInspector;
}
namespace ostrel::control_plane::service {
class ControlPlaneService;
class HostProvisioner;
}  // namespace ostrel::control_plane::service
namespace ostrel::control_plane::socket_directory {
class SocketDirectory;
}
namespace ostrel::control_plane::socket_gateway {
class GatewayKeeper;
}
namespace ostrel::http {
class GrpcServer;
}
namespace ostrel::placement {
class ActorInventoryReader;
}
namespace ostrel::request_traces::persistence::postgres {
class PostgresTracePersistence;
}

namespace ostrel::control_plane::process {

inline constexpr std::string_view kProcessLogTarget = "ostrel::control_plane::process";
inline constexpr std::string_view kReadyMessage = "ostrel control plane is ready";
inline constexpr std::string_view kBindContext = "bind ostrel control plane";
inline constexpr std::string_view kServeContext = "serve ostrel control plane";

// The Rapid bucket checks' failures.
inline constexpr std::string_view kRapidConfigurationRequired = "Rapid persistence configuration required";
inline constexpr std::string_view kArchiveNotStandard = "archive bucket must use Standard GCS";
inline constexpr std::string_view kRapidWrongClass = "Rapid bucket has the wrong storage class";
inline constexpr std::string_view kRapidZoneMissing = "Rapid bucket zone missing";
inline constexpr std::string_view kRapidWrongZone = "Rapid bucket does not occupy its configured zone";

// The names of the assembly's steps, in their order, as `AssemblyOptions::on_step`
// reports them once each has completed. Step 14 reports its parts too, before
// its own name: the sandbox provider and the started spare pool.
namespace step {
inline constexpr std::string_view issuer = "actor token issuer";
inline constexpr std::string_view verifier_keys = "verifier keys";
inline constexpr std::string_view host_verifier = "host token verifier";
inline constexpr std::string_view database = "PostgreSQL database";
inline constexpr std::string_view trace_persistence = "trace persistence";
inline constexpr std::string_view change_feed = "change listener";
inline constexpr std::string_view trace_store = "trace store";
inline constexpr std::string_view bucket = "state bucket";
inline constexpr std::string_view admin_registry = "admin registry";
inline constexpr std::string_view storage_reader = "snapshot store and storage reader";
inline constexpr std::string_view runtime_access = "runtime access";
inline constexpr std::string_view socket_gateway = "socket gateway";
inline constexpr std::string_view gateway = "gateway state";
inline constexpr std::string_view sandbox_provider = "sandbox provider";
inline constexpr std::string_view spare_pool = "spare pool";
inline constexpr std::string_view host_provisioner = "host provisioner";
inline constexpr std::string_view socket_event_sink = "socket event sink";
inline constexpr std::string_view command_service = "command service";
inline constexpr std::string_view gateway_inventory = "gateway inventory reader";
inline constexpr std::string_view admin_service = "admin service";
inline constexpr std::string_view inspector = "actor inspector";
inline constexpr std::string_view router = "router";
}  // namespace step

// What the socket message event sink is built from: the configured URL and
// the API key as its bearer token (none without OSTREL_SECRET).
struct SocketEventSinkSettings {
  std::string url;
  std::optional<Secret> token;
};
// None without OSTREL_SOCKET_EVENT_URL.
std::optional<SocketEventSinkSettings> socket_event_sink_settings(const ControlPlaneProcessConfig& config);

// The append-log snapshot store ("rapid" persistence), built after the Rapid
// bucket checks from the persistence settings, the state bucket's shared
// storage clients and a clone of the run token.
using AppendLogStoreFactory = std::function<boost::asio::awaitable<Result<std::shared_ptr<const bucket::SnapshotStore>>>(
    bucket::PersistenceConfig, bucket::GcsClients, async::CancellationToken)>;

// The provider of hosts and spares over the cluster settings: the Kubernetes
// client configuration inferred once, the client, the cluster with its
// completed-pod clean-up (bound to no token), the host-assignment client and
// the provider over them.
using SandboxProviderFactory =
    std::function<boost::asio::awaitable<Result<std::shared_ptr<sandbox::SandboxProvider>>>(ClusterSettings)>;

// Builds the socket message event sink of the command service; called only
// when the sink is configured.
using SocketEventSinkFactory =
    std::function<Result<std::shared_ptr<const event_sink::SocketMessageEventSink>>(const SocketEventSinkSettings&)>;

// The production factories. Those of subsystems this build lacks fail with
// "<what> is not available in this build: <what is missing>"; the event
// sink's is `HttpSocketMessageEventSink::create`.
AppendLogStoreFactory production_append_log_store();
SandboxProviderFactory production_sandbox_provider();
SocketEventSinkFactory production_socket_event_sink();

// Everything the assembly has built so far, in step order; each member is a
// shared handle that its consumers hold copies of.
struct ControlPlaneParts {
  std::optional<issuer::ActorJwtIssuer> issuer;                  // 1
  std::string verifier_keys;                                     // 2
  std::shared_ptr<const auth::ActorJwtVerifier> host_verifier;   // 3
  std::optional<postgres::PostgresDatabase> database;            // 4
  std::shared_ptr<request_traces::persistence::postgres::PostgresTracePersistence> trace_persistence;  // 5
  std::optional<postgres::ChangeFeed> changes;                   // 6
  std::optional<request_traces::TraceStore> traces;              // 7
  std::shared_ptr<bucket::GcsBucket> bucket;                     // 8
  std::shared_ptr<admin::AdminRegistry> registry;                // 9
  std::shared_ptr<const bucket::SnapshotStore> snapshots;        // 10
  std::shared_ptr<bucket::runtime::RuntimeStorageReader> storage_reader;
  std::shared_ptr<const bucket::access::RuntimeAccess> runtime_access;  // 11
  std::shared_ptr<socket_directory::SocketDirectory> socket_directory;  // 12
  std::shared_ptr<socket_gateway::GatewayKeeper> socket_gateway;
  std::shared_ptr<const gateway::Gateway> gateway;               // 13
  std::shared_ptr<sandbox::SandboxProvider> sandbox_provider;    // 14
  std::shared_ptr<sandbox::pool::SparePool> spare_pool;
  async::TaskHandle<void> spare_maintenance;  // the pool's loop, ended by the run token
  std::shared_ptr<service::HostProvisioner> provisioner;
  std::optional<SocketEventSinkSettings> socket_event_sink_settings;  // 15
  std::shared_ptr<const event_sink::SocketMessageEventSink> socket_event_sink;
  std::shared_ptr<service::ControlPlaneService> service;         // 16
  std::shared_ptr<placement::ActorInventoryReader> gateway_inventory;  // 17
  std::shared_ptr<const admin::AdminService> admin;              // 18
  std::shared_ptr<const inspection::ActorInspector> inspector;   // 19
};

struct AssemblyOptions {
  AppendLogStoreFactory append_log_store = production_append_log_store();
  SandboxProviderFactory sandbox_provider = production_sandbox_provider();
  SocketEventSinkFactory socket_event_sink = production_socket_event_sink();
  // The change listener's start-up bound (10 s) and reconnect pause (1 s).
  postgres::ChangeFeedOptions change_feed;
  sandbox::pool::SparePoolTiming spare_pool;
  // Told of every completed step with what has been built so far (tests).
  std::function<void(std::string_view step, const ControlPlaneParts& parts)> on_step;
};

// The assembled control plane: the merged router of the public and observe
// APIs, and the gRPC command service that takes the listener's HTTP/2
// connections.
struct AssembledControlPlane {
  http::Router router;
  std::shared_ptr<http::GrpcServer> grpc;
  ControlPlaneParts parts;
};

// The twenty steps, in order, on the caller's executor. The background
// tasks started are bound to `run` (or to child tokens of it).
boost::asio::awaitable<Result<AssembledControlPlane>> assemble_control_plane(ControlPlaneProcessConfig config,
                                                                             async::CancellationToken run,
                                                                             AssemblyOptions options);
// With the default options. (Overloads rather than defaulted arguments on
// coroutines: g++ 12 destroys a defaulted class-type argument twice.)
inline boost::asio::awaitable<Result<AssembledControlPlane>> assemble_control_plane(ControlPlaneProcessConfig config,
                                                                                    async::CancellationToken run) {
  return assemble_control_plane(std::move(config), std::move(run), AssemblyOptions{});
}

// Step 10's store: the bucket's snapshots for standard persistence (no I/O);
// for rapid persistence the Rapid bucket checks, then the append-log store.
boost::asio::awaitable<Result<std::shared_ptr<const bucket::SnapshotStore>>> build_snapshot_store(
    std::shared_ptr<bucket::GcsBucket> bucket, bucket::PersistenceConfig persistence, async::CancellationToken run,
    AppendLogStoreFactory append_log_store);

// The Rapid bucket checks, each over the state bucket's shared clients: the
// archive bucket's storage class first, then each Rapid bucket in configured
// order (storage class, lifecycle rules, placement, zone compared without
// regard to ASCII letter case). A failed metadata request is returned as is.
boost::asio::awaitable<Status> check_rapid_buckets(const bucket::GcsClients& clients,
                                                   const bucket::PersistenceConfig& persistence);

// ---- Steps shared with development mode's local control plane ---------------

// The verifier of host authority tokens over the issuer's own key set
// (delegated invocation credentials are not admitted).
Result<std::shared_ptr<const auth::ActorJwtVerifier>> host_token_verifier(std::string_view verifier_keys,
                                                                         std::string jwt_issuer,
                                                                         std::string authority_audience,
                                                                         std::chrono::seconds max_ttl);

// Puts this process's socket gateway into the command service: the gateway
// the socket operations reach, and the gateway state that checks invocation
// tickets.
void attach_socket_gateway(service::ControlPlaneService& command,
                           std::shared_ptr<socket_gateway::GatewayKeeper> socket_gateway,
                           std::shared_ptr<const gateway::Gateway> gateway);

// What the served routes are built over.
struct ServedParts {
  issuer::ActorJwtIssuer issuer;
  std::shared_ptr<service::ControlPlaneService> service;
  std::shared_ptr<const admin::AdminService> admin;
  std::shared_ptr<socket_gateway::GatewayKeeper> socket_gateway;
  std::shared_ptr<const gateway::Gateway> gateway;
  std::shared_ptr<const inspection::ActorInspector> inspector;
};

// The public API's state over the parts: the service, the admin service, the
// socket gateway's lease check and the host client.
Result<public_api::ApiState> api_state(const ServedParts& parts);

struct ServedRoutes {
  http::Router router;
  std::shared_ptr<http::GrpcServer> grpc;
};

// The public router (sessions, find-actor, find-websocket, invoke, socket
// effects, the deployment resource and the contract API) with the observe
// routes (behind the admin check) and the gateway's routes merged in, and the
// gRPC service that takes the listener's HTTP/2 connections.
Result<ServedRoutes> served_routes(boost::asio::any_io_executor executor, const ServedParts& parts,
                                   public_api::ApiState state);

struct ServeOptions {
  AssemblyOptions assembly;
  // The server's drain bound and accept pause; `http2` is the assembly's and
  // `limits` the configuration's.
  http::ServerOptions server;
  // Told the run token once it exists, and the listener's bound address once
  // it listens (tests).
  std::function<void(const async::CancellationToken&)> on_run_token;
  std::function<void(const std::string& address)> on_listening;
};

// The end of a run: the run token cancelled, the spare pool's loop awaited
// (bounded by `bound`; its starts cut short begin their sandboxes'
// deletions as they unwind), then the sandbox provider's stop(), which
// waits, bounded, for those deletions, and the socket event deliveries
// still in flight given kSocketDeliveryStopBound.
boost::asio::awaitable<void> end_background_work(async::CancellationToken run, const ControlPlaneParts& parts,
                                                 std::chrono::steady_clock::duration bound);
inline constexpr std::chrono::seconds kSpareMaintenanceStopBound{10};
inline constexpr std::chrono::seconds kSocketDeliveryStopBound{5};

// The run of the role: returns success when serving ended after the trigger,
// otherwise the first error.
boost::asio::awaitable<Status> serve_control_plane(ControlPlaneProcessConfig config, ShutdownTrigger shutdown);
// The same run, stopped gracefully when `stop` completes.
boost::asio::awaitable<Status> serve_control_plane(ControlPlaneProcessConfig config, boost::asio::awaitable<void> stop,
                                                   ServeOptions options);

}  // namespace ostrel::control_plane::process
