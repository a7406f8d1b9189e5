// The control plane's command service for actor hosts: the gRPC Execute call
// of ostrel.v1.ActorControlPlaneService.
//
//   auto service = ControlPlaneService::create(placements, verifier, registry, issuer, provisioner)
//                      .with_runtime_access(access)
//                      .with_traces(store);
//   service.set_gateway(gateway);
//   auto grpc = TRY(http::GrpcServer::start(executor, std::move(service).into_internal_service()));
//
// Each call is decided on from its "authorization" metadata before its
// message is read: no entry is UNAUTHENTICATED "actor token is required",
// a value that is not printable ASCII "actor token is not valid metadata",
// a token the verifier refuses the verifier's full error chain. A refused
// call's message is never read or decoded, so only authenticated hosts can
// make the service buffer a message (of any size). An admitted call decodes
// its command (INVALID_ARGUMENT "invalid command: " and the reader's text)
// and runs it; a command's failure is FAILED_PRECONDITION with the error's
// outermost message, except a socket operation without a gateway
// (UNAVAILABLE "socket gateway is unavailable").
//
// Socket operations, storage-access refreshes and trace batches need the
// actor's owner record to name the calling host (host ID, lease ID and
// storage region) under an unexpired lease of the token's session
// (authorize_host); an inventory notification needs only the owner host and
// session.
//
// Thread safety: the service is read-only once assembled; any number of
// calls run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/records.hpp"
#include "auth/ticket_verifier.hpp"
#include "bucket/access/runtime_access.hpp"
#include "clock.hpp"
#include "control_plane/admin_registry.hpp"
#include "control_plane/admin_service.hpp"
#include "control_plane/client/protocol.hpp"
#include "control_plane/event_sink/event_sink.hpp"
#include "control_plane/issuer.hpp"
#include "control_plane/service/local_builds.hpp"
#include "core/error.hpp"
#include "http/client.hpp"
#include "http/grpc_server.hpp"
#include "placement/placement.hpp"
#include "postgres/notifications/change_feed.hpp"
#include "request_traces/store.hpp"
#include "sockets.hpp"

namespace ostrel::control_plane::service {

// How the control plane gets, awaits and retires actor hosts; held here for
// target resolution, not used by Execute.
class HostProvisioner;

inline constexpr std::size_t kMaxTraceBatch = 64;

// The gateway that owns an actor's room.
struct RoomOwner {
  std::string gateway_id;
  std::string route;  // its origin, as published
};

// The control plane's socket gateway, as the command service uses it.
class SocketGatewayAccess {
 public:
  virtual ~SocketGatewayAccess() = default;
  // This gateway's own ID (by value: the process's gateway may be replaced
  // by a newly registered one between two calls).
  virtual std::string gateway_id() const = 0;
  // "socket gateway lease expired" when this gateway may no longer serve
  // its rooms.
  virtual Status ensure_authority() const = 0;
  // The gateway that owns the actor's room; checks this gateway's authority
  // first.
  virtual boost::asio::awaitable<Result<RoomOwner>> room_owner(actor::ActorKey actor) const = 0;
  virtual sockets::SocketRegistry registry() const = 0;
  // The client that forwards operations to other gateways.
  virtual std::shared_ptr<const http::HttpClient> http_client() const = 0;
};

// The control plane's gateway component as the public API uses it: the
// route every target it hands out names, and the check that turns a cached
// target's invocation token into the host's route, in two steps so that a
// request verifies the token's signature once and keeps its claims.
class GatewayComponent {
 public:
  virtual ~GatewayComponent() = default;
  // The gateway's public origin.
  virtual const std::string& route() const = 0;
  // The claims of `authorization` ("Bearer " and an invocation token) as the
  // gateway's invocation-mode verifier accepts them, or its error.
  virtual Result<auth::ActorAuthorization> verify_invocation(std::string_view authorization) const = 0;
  // The host's route (an HTTP origin) for claims verify_invocation gave, of
  // an invocation capability of `actor` (part by part) at `owner_epoch`:
  // "invocation capability missing" or "invocation target mismatch"
  // otherwise.
  virtual Result<std::string> invocation_route(const actor::ActorKey& actor, std::uint64_t owner_epoch,
                                               const auth::ActorAuthorization& claims) const = 0;
};

class ControlPlaneService {
 public:
  // The service with a default in-memory trace store, a change feed of its
  // own (without a database), and no runtime access or gateway.
  static ControlPlaneService create(std::shared_ptr<placement::ObjectPlacementStore> placements,
                                    std::shared_ptr<const auth::ActorTicketVerifier> verifier,
                                    std::shared_ptr<admin::AdminRegistry> registry, issuer::ActorJwtIssuer issuer,
                                    std::shared_ptr<HostProvisioner> provisioner);

  ControlPlaneService with_runtime_access(bucket::access::RuntimeAccess access) &&;
  ControlPlaneService with_traces(request_traces::TraceStore store) &&;
  // The wall clock of the lease checks (the system clock by default).
  ControlPlaneService with_clock(std::shared_ptr<const clock::Clock> clock) &&;
  // Development mode: every deployment is built on this machine
  // (LocalBuilds::prepare) instead of being prepared by the provisioner.
  // Replaces any earlier local builds.
  ControlPlaneService with_local_builds(std::shared_ptr<const local_build::LocalBuilds> builds) &&;

  // The webhook of handled browser messages; its deliveries run as detached
  // tasks on `executor`.
  ControlPlaneService with_socket_event_sink(std::shared_ptr<const event_sink::SocketMessageEventSink> sink,
                                             boost::asio::any_io_executor executor) &&;

  // Installed by the control-plane assembly.
  void set_gateway(std::shared_ptr<const SocketGatewayAccess> gateway) { gateway_ = std::move(gateway); }
  void set_change_feed(postgres::ChangeFeed changes) { changes_ = std::move(changes); }
  void set_region(std::string region) { region_ = std::move(region); }
  void set_gateway_component(std::shared_ptr<const GatewayComponent> component) {
    gateway_component_ = std::move(component);
  }

  // The handler of the Execute call, sharing this service.
  std::shared_ptr<http::ControlPlaneHandler> into_internal_service() &&;

  // The ownership check of a verified host credential: "actor has no current
  // placement", "host no longer owns actor", "host lease is not active",
  // "host lease belongs to another session"; a read or clock error unchanged.
  boost::asio::awaitable<Result<placement::ObjectPlacement>> authorize_host(
      const auth::ActorAuthorization& host) const;

  // Runs one command of an authenticated host; `authorization` is the raw
  // metadata value, forwarded with socket operations sent to another gateway.
  boost::asio::awaitable<Result<protocol::ControlPlaneCommandReply>> run(const auth::ActorAuthorization& host,
                                                                         std::string authorization,
                                                                         protocol::ControlPlaneCommand command) const;

  // ---- Deployment host termination -----------------------------------------
  // Hosts are always stopped before the registry changes, and the change
  // feed is told after every successful registry write. Saved actor state is
  // never touched.

  // Retires every host started for `spec`'s host configuration in all seven
  // sandbox regions, then logs the INFO event "replaced deployment hosts
  // terminated" (event "actor_hosts_terminated", with the provider, the
  // number of resources and the time taken). A provisioner failure is
  // "previous actor hosts could not be terminated; retry the deployment
  // update" with that failure as its cause, and nothing is logged.
  boost::asio::awaitable<Status> terminate_deployment_hosts(admin::HostLaunchSpec spec) const;

  // Registers `spec` with `contract` on the held `update` (the caller keeps the
  // project's deployment lock until this returns): reads the current launch
  // configuration, validates the new one, stops the current launch
  // configuration's hosts (whenever there is one, even an identical one),
  // registers and notifies. True when the registry reported a change or a
  // previous deployment existed.
  boost::asio::awaitable<Result<bool>> replace_deployment(std::shared_ptr<const admin::AdminService> admin,
                                                          admin::DeploymentUpdate& update, admin::HostLaunchSpec spec,
                                                          std::optional<contracts::PublicActorContract> contract) const;

  // Removes the project's deployment under its deployment lock after stopping
  // its hosts; false (nothing stopped, removed or notified) when it had none.
  // `project_id` has been validated by the caller.
  boost::asio::awaitable<Result<bool>> remove_deployment(std::shared_ptr<const admin::AdminService> admin,
                                                         std::string project_id) const;

  // Reports a browser message the actor's host handled: logged, and
  // delivered to the socket event sink when there is one (see
  // control_plane/event_sink/event_sink.hpp). Connect and disconnect events
  // are ignored. Returns at once; never fails.
  void record_socket_message(const actor::ActorKey& actor, std::optional<std::string> trigger_id,
                             const actor::ActorSocketEvent& event) const;
  // At the role's shutdown: the socket event deliveries still in flight
  // get `bound` to end, then are cancelled (SocketMessageDeliveries::drain).
  boost::asio::awaitable<void> finish_socket_deliveries(std::chrono::steady_clock::duration bound) const;

  const request_traces::TraceStore& traces() const { return traces_; }
  const postgres::ChangeFeed& change_feed() const { return changes_; }
  const std::shared_ptr<HostProvisioner>& provisioner() const { return provisioner_; }
  const std::shared_ptr<admin::AdminRegistry>& registry() const { return registry_; }
  const issuer::ActorJwtIssuer& issuer() const { return issuer_; }
  const std::optional<std::string>& region() const { return region_; }
  const std::shared_ptr<const local_build::LocalBuilds>& local_builds() const { return local_builds_; }
  const std::shared_ptr<placement::ObjectPlacementStore>& placements() const { return placements_; }
  const std::shared_ptr<const auth::ActorTicketVerifier>& verifier() const { return verifier_; }
  const clock::Clock& clock() const { return *clock_; }
  // None when this control plane runs no socket gateway.
  const std::shared_ptr<const GatewayComponent>& gateway_component() const { return gateway_component_; }

 private:
  ControlPlaneService(std::shared_ptr<placement::ObjectPlacementStore> placements,
                      std::shared_ptr<const auth::ActorTicketVerifier> verifier,
                      std::shared_ptr<admin::AdminRegistry> registry, issuer::ActorJwtIssuer issuer,
                      std::shared_ptr<HostProvisioner> provisioner, request_traces::TraceStore traces);

  boost::asio::awaitable<Result<protocol::ControlPlaneCommandReply>> socket_operation(
      const auth::ActorAuthorization& host, std::string authorization,
      protocol::ControlPlaneCommand::SocketOperation command) const;
  boost::asio::awaitable<Result<protocol::ControlPlaneCommandReply>> refresh_storage_access(
      const auth::ActorAuthorization& host) const;
  boost::asio::awaitable<Result<protocol::ControlPlaneCommandReply>> inventory_changed(
      const auth::ActorAuthorization& host) const;
  boost::asio::awaitable<Result<protocol::ControlPlaneCommandReply>> request_traces(
      const auth::ActorAuthorization& host, protocol::ControlPlaneCommand::RequestTraces command) const;

  std::shared_ptr<placement::ObjectPlacementStore> placements_;
  std::shared_ptr<const auth::ActorTicketVerifier> verifier_;
  std::shared_ptr<admin::AdminRegistry> registry_;
  issuer::ActorJwtIssuer issuer_;
  std::shared_ptr<HostProvisioner> provisioner_;
  request_traces::TraceStore traces_;
  postgres::ChangeFeed changes_;
  std::optional<bucket::access::RuntimeAccess> runtime_access_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<const SocketGatewayAccess> gateway_;
  std::optional<std::string> region_;
  std::shared_ptr<const local_build::LocalBuilds> local_builds_;
  std::shared_ptr<const event_sink::SocketMessageDeliveries> socket_events_;
  std::shared_ptr<const GatewayComponent> gateway_component_;

  friend class ExecuteHandler;
};

// POSTs the operation to the owner gateway's "/internal/socket-operation"
// (the route with its trailing "/" removed) with `authorization` and the body
// {"actor","gateway_id","operation"}; a 2xx body is the reply ("read gateway
// operation reply" when it does not decode), any other status fails with
// "gateway operation failed (<code> <reason>): <body>".
boost::asio::awaitable<Result<sockets::SocketOperationReply>> forward_socket_operation(
    const http::HttpClient& client, const RoomOwner& owner, std::string authorization, const actor::ActorKey& actor,
    const sockets::SocketOperation& operation);

}  // namespace ostrel::control_plane::service
