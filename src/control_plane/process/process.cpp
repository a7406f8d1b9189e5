/*
 * Builds the control plane from its configuration and serves it until it is told to stop.
 * serve_control_plane makes the run token, has an Assembly build the parts, binds the listener and
 * runs the server, and end_background_work then winds down what the assembly started. The steps
 * share one ControlPlaneParts: each stores its result there and later steps take their handles
 * from it, so the order of the steps is also their order of dependency. An error in a step returns
 * at once, and the guard on the run token then cancels the tasks bound to it.
 */
#include "control_plane/process/process.hpp"

#include <algorithm>
#include <cctype>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/timeout.hpp"
#include "bucket/access/runtime_access.hpp"
#include "bucket/access/token_source.hpp"
#include "bucket/rapid/gcs.hpp"
#include "bucket/rapid/store.hpp"
#include "bucket/runtime/runtime.hpp"
#include "clock.hpp"
#include "control_plane/admin_registry.hpp"
#include "control_plane/admin_service.hpp"
#include "control_plane/contract_api.hpp"
#include "control_plane/deployment/routes.hpp"
#include "control_plane/event_sink/event_sink.hpp"
#include "control_plane/gateway.hpp"
#include "control_plane/inspection/inspector.hpp"
#include "control_plane/inspection/router.hpp"
#include "control_plane/invocation/invoke.hpp"
#include "control_plane/invocation/socket_effects.hpp"
#include "control_plane/public_api.hpp"
#include "control_plane/public_api/grants.hpp"
#include "control_plane/public_api/resolution.hpp"
#include "control_plane/service/provisioner.hpp"
#include "control_plane/service/service.hpp"
#include "control_plane/socket_gateway/front_door.hpp"
#include "control_plane/socket_gateway/gateway_access.hpp"
#include "control_plane/socket_gateway/gateway_keeper.hpp"
#include "control_plane/socket_gateway/socket_directory.hpp"
#include "control_plane/socket_gateway/socket_dispatch.hpp"
#include "control_plane/socket_gateway/socket_gateway.hpp"
#include "control_plane/socket_gateway/socket_inventory.hpp"
#include "control_plane/socket_gateway/socket_operation.hpp"
#include "core/log.hpp"
#include "http/grpc_server.hpp"
#include "postgres/database.hpp"
#include "request_traces/persistence/postgres/persistence.hpp"
#include "kube/client.hpp"
#include "kube/config.hpp"
#include "sandbox/gke/assignment.hpp"
#include "sandbox/gke/kubernetes/cluster.hpp"
#include "sandbox/gke/provider.hpp"
#include "walship.hpp"

namespace ostrel::control_plane::process {

namespace asio = boost::asio;

namespace {

using request_traces::persistence::postgres::PostgresTracePersistence;

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  // The parameters are unsigned char because std::tolower is undefined for negative values other
  // than EOF, which a plain char can hold. Ranges of different lengths compare unequal:
  // "US-EAST1-B" matches "us-east1-b", but "us-east1" does not.
  return std::ranges::equal(a, b, [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

// Turns the trigger into the plain awaitable that the other serve_control_plane overload takes as
// its stop. The result of the wait is dropped, so the wait counts as a stop however it ends. The
// trigger is held by value in this frame and so lives as long as the wait.
asio::awaitable<void> until_shutdown(ShutdownTrigger shutdown) { (void)co_await shutdown.wait(); }

// The gateway state as the public API's handlers reach it through the
// command service.
class GatewayComponentOf final : public service::GatewayComponent {
 public:
  explicit GatewayComponentOf(std::shared_ptr<const gateway::Gateway> gateway) : gateway_(std::move(gateway)) {}
  const std::string& route() const override { return gateway_->endpoint(); }
  Result<auth::ActorAuthorization> verify_invocation(std::string_view authorization) const override {
    return gateway_->invocation_verifier().authenticate_authorization(authorization);
  }
  Result<std::string> invocation_route(const actor::ActorKey& actor, std::uint64_t owner_epoch,
                                       const auth::ActorAuthorization& claims) const override {
    return gateway_->invocation_route(actor, owner_epoch, claims);
  }

 private:
  // Shared ownership keeps the gateway alive for as long as the command service holds this
  // component, whatever becomes of the other handles.
  std::shared_ptr<const gateway::Gateway> gateway_;
};

}  // namespace

std::optional<SocketEventSinkSettings> socket_event_sink_settings(const ControlPlaneProcessConfig& config) {
  if (!config.socket_event_url) return std::nullopt;
  return SocketEventSinkSettings{*config.socket_event_url, config.secret};
}

// The returned lambda captures nothing. Captures belong to the lambda object and not to the
// coroutine's frame, so a captured value could be gone when the coroutine resumes; what it needs
// comes in as parameters by value instead.
AppendLogStoreFactory production_append_log_store() {
  // The control plane's store has no actor: nothing is prepared.
  return [](bucket::PersistenceConfig persistence, bucket::GcsClients clients,
            async::CancellationToken run) -> asio::awaitable<Result<std::shared_ptr<const bucket::SnapshotStore>>> {
    const auto executor = co_await asio::this_coro::executor;
    CO_TRY(auto store, bucket::rapid::RapidSnapshots::gcs(executor, persistence, clients, run, std::nullopt));
    co_return std::shared_ptr<const bucket::SnapshotStore>(std::move(store));
  };
}

namespace provider_factory {

// The Kubernetes provider: the cluster configuration found once (kubeconfig
// files or the in-cluster service account), its client, the cluster with
// its completed-pod clean-up, the assignment client, and one provider over
// them for the spare pool and the provisioner.
asio::awaitable<Result<std::shared_ptr<sandbox::SandboxProvider>>> kubernetes_provider(ClusterSettings cluster) {
  const auto executor = co_await asio::this_coro::executor;
  CO_TRY(auto config, kube::discover());
  CO_TRY(std::shared_ptr<const kube::Client> client, kube::Client::create(std::move(config)));
  sandbox::gke::kubernetes::KubernetesConfig settings;
  // The settings came in by value, so their strings and lists can be moved on without touching the
  // caller's configuration.
  settings.namespace_name = std::move(cluster.namespace_name);
  settings.zones = std::move(cluster.zones);
  auto kubernetes = sandbox::gke::kubernetes::Kubernetes::create(executor, std::move(client), std::move(settings));
  CO_TRY(auto assignment, sandbox::gke::HttpAssignment::create());
  co_return std::make_shared<sandbox::gke::GkeSandboxProvider>(std::move(kubernetes), std::move(assignment),
                                                                std::make_shared<clock::SystemClock>());
}

}  // namespace provider_factory

SandboxProviderFactory production_sandbox_provider() {
  return [](ClusterSettings cluster) -> asio::awaitable<Result<std::shared_ptr<sandbox::SandboxProvider>>> {
    // The lambda is an ordinary function that returns the awaitable of kubernetes_provider. The
    // settings must be moved into that coroutine's own frame, because the parameter here is gone
    // before the awaitable first runs.
    return provider_factory::kubernetes_provider(std::move(cluster));
  };
}

SocketEventSinkFactory production_socket_event_sink() {
  return [](const SocketEventSinkSettings& settings)
             -> Result<std::shared_ptr<const event_sink::SocketMessageEventSink>> {
    // Without a secret this stays nullopt and does not become an empty string, so the sink can
    // tell a missing token from an empty one.
    std::optional<std::string> token;
    if (settings.token) token = std::string(settings.token->reveal());
    return TRY(event_sink::HttpSocketMessageEventSink::create(settings.url, std::move(token)));
  };
}

// ---- Steps shared with the local control plane ---------------------------------

Result<std::shared_ptr<const auth::ActorJwtVerifier>> host_token_verifier(std::string_view verifier_keys,
                                                                         std::string jwt_issuer,
                                                                         std::string authority_audience,
                                                                         std::chrono::seconds max_ttl) {
  auto verifier = TRY(auth::ActorJwtVerifier::from_public_keys(verifier_keys, std::move(jwt_issuer),
                                                              std::move(authority_audience),
                                                              /*invocation_mode=*/false, max_ttl));
  // The verifier moves into one shared const object, so its holders use the same instance and none
  // of them can change it.
  return std::make_shared<const auth::ActorJwtVerifier>(std::move(verifier));
}

// The command service reaches the gateway through two separate interfaces: one wraps the keeper,
// the other the gateway state. Both have to be set before the service is copied, since a copy made
// earlier would lack them.
void attach_socket_gateway(service::ControlPlaneService& command,
                           std::shared_ptr<socket_gateway::GatewayKeeper> socket_gateway,
                           std::shared_ptr<const gateway::Gateway> gateway) {
  command.set_gateway(std::make_shared<socket_gateway::GatewayAccess>(std::move(socket_gateway)));
  command.set_gateway_component(std::make_shared<GatewayComponentOf>(std::move(gateway)));
}

Result<public_api::ApiState> api_state(const ServedParts& parts) {
  public_api::ApiState state;
  state.service = parts.service;
  state.admin = parts.admin;
  // The callback holds its own handle to the keeper, because the state outlives the ServedParts it
  // is built from. The keeper is asked at each call, as the gateway registered behind it can be
  // replaced during the run.
  state.gateway_authority = [gateway = parts.socket_gateway] { return gateway->ensure_authority(); };
  state.client = TRY(public_api::host_http_client());
  // These settings are read from the process environment and not from ControlPlaneProcessConfig,
  // so an error in them surfaces in the last step of the assembly, when background tasks are
  // already running.
  state.settings = TRY(public_api::api_settings(config::EnvSource::process()));
  return state;
}

Result<ServedRoutes> served_routes(asio::any_io_executor executor, const ServedParts& parts,
                                   public_api::ApiState state) {
  public_api::PublicHandlers handlers;
  public_api::MergedRouters merged;
  // The deployment resource and the contract API: how a project is deployed
  // and its contract read, in production as in development.
  deployment::install(handlers);
  // The state is passed on as it is here and to the gateway router below, and is moved only into
  // the public router at the end. Moving it sooner would leave the later routers with an emptied
  // state.
  merged.contract = TRY(contract_api::router(state));
  handlers.issue_session = public_api::issue_session;
  handlers.find_actor = public_api::find_actor;
  handlers.find_websocket = public_api::find_websocket;
  handlers.invoke = TRY(invocation::invoke_handler(parts.issuer));
  handlers.publish_socket_effects = invocation::publish_socket_effects_handler();
  merged.observe = TRY(inspection::router(*parts.inspector, parts.admin));
  socket_gateway::GatewayRoutes gateway_routes;
  // Socket operations and the dispatcher get the keeper and not one particular gateway, so they go
  // on working after the keeper has registered a new one.
  gateway_routes.socket_operation = socket_operation::api_handler(parts.socket_gateway);
  gateway_routes.dispatcher =
      std::make_shared<socket_gateway::GatewaySocketDispatcher>(parts.service, parts.socket_gateway);
  merged.gateway = TRY(socket_gateway::gateway_router(*parts.gateway, state, parts.admin, std::move(gateway_routes)));
  // Gives up state, handlers and merged together, so every handler and every merged router must be
  // in place before this line.
  auto router = TRY(public_api::router(std::move(state), std::move(handlers), std::move(merged)));
  // The internal service is made from a copy, which leaves the shared service usable by the HTTP
  // handlers. The gRPC server starts last, so an error in one of the routers returns before there
  // is a server to take down.
  auto grpc = TRY(http::GrpcServer::start(executor, service::ControlPlaneService(*parts.service).into_internal_service()));
  return ServedRoutes{std::move(router), std::move(grpc)};
}

// ---- Step 10 ----------------------------------------------------------------

asio::awaitable<Status> check_rapid_buckets(const bucket::GcsClients& clients,
                                            const bucket::PersistenceConfig& persistence) {
  // get_if gives null when the variant holds another kind of persistence, and that is reported as
  // invalid input instead of passing unchecked. The pointer refers into the caller's object, which
  // has to stay in place until this coroutine ends.
  const auto* rapid = std::get_if<bucket::RapidPersistence>(&persistence.value);
  if (!rapid) co_return fail(std::string(kRapidConfigurationRequired), ErrorKind::invalid_input);

  auto archive = bucket::GcsBucket::with_clients(rapid->archive_bucket, clients);
  // Errors from the storage client keep their own kind, while a bucket that was read but does not
  // fit the configuration gives invalid_input. A caller can thus tell a failed request from a
  // wrong set-up.
  if (!archive) co_return fail(std::move(archive).error());
  auto archive_metadata = co_await (*archive)->metadata();
  if (!archive_metadata) co_return fail(std::move(archive_metadata).error());
  if (archive_metadata->storage_class != "STANDARD")
    co_return fail(std::string(kArchiveNotStandard), ErrorKind::invalid_input);

  // The first bucket that fails ends the loop, and the later ones are not requested. With an empty
  // list only the archive bucket is checked.
  for (const bucket::RapidBucket& configured : rapid->buckets) {
    auto zonal = bucket::GcsBucket::with_clients(configured.bucket, clients);
    if (!zonal) co_return fail(std::move(zonal).error());
    auto metadata = co_await (*zonal)->metadata();
    if (!metadata) co_return fail(std::move(metadata).error());
    if (metadata->storage_class != "RAPID") co_return fail(std::string(kRapidWrongClass), ErrorKind::invalid_input);
    CO_TRY_VOID(bucket::rapid::gcs::validate_retention(*metadata));
    if (!metadata->data_locations) co_return fail(std::string(kRapidZoneMissing), ErrorKind::invalid_input);
    const auto& locations = *metadata->data_locations;
    // The size is tested first, because front() on an empty list is undefined. For the configured
    // zone us-central1-a, the list {"US-CENTRAL1-A"} passes; {"US-CENTRAL1-A", "US-CENTRAL1-B"}
    // fails on its size and {"US-CENTRAL1"} on the comparison.
    if (locations.size() != 1 || !equal_ignoring_ascii_case(locations.front(), configured.zone))
      co_return fail(std::string(kRapidWrongZone), ErrorKind::invalid_input);
  }
  co_return Status{};
}

asio::awaitable<Result<std::shared_ptr<const bucket::SnapshotStore>>> build_snapshot_store(
    std::shared_ptr<bucket::GcsBucket> bucket, bucket::PersistenceConfig persistence, async::CancellationToken run,
    AppendLogStoreFactory append_log_store) {
  // Standard persistence returns before the factory is called, so a factory that can only fail
  // does no harm there.
  if (!persistence.is_rapid()) {
    co_return std::shared_ptr<const bucket::SnapshotStore>(std::make_shared<bucket::BucketSnapshots>(bucket));
  }
  // The check takes its arguments by reference, which holds because it is awaited within the same
  // expression. The settings may be moved into the factory only afterwards, on the next line.
  CO_TRY_VOID(co_await check_rapid_buckets(bucket->clients(), persistence));
  co_return co_await append_log_store(std::move(persistence), bucket->clients(), std::move(run));
}

// ---- The assembly -------------------------------------------------------------

namespace {

// Holds the state of one start-up: the configuration, token and options that the steps read, and
// the parts that they fill. run() moves the parts out at its end, so an instance is good for a
// single run. After a failure the parts built so far are destroyed with it.
class Assembly {
 public:
  Assembly(ControlPlaneProcessConfig config, async::CancellationToken run, AssemblyOptions options)
      : config_(std::move(config)), run_(std::move(run)), options_(std::move(options)) {}

  asio::awaitable<Result<AssembledControlPlane>> run();

 private:
  // The callback runs synchronously between two steps, so a slow one delays the assembly. It gets
  // the parts by reference, and that reference must not be kept, since the parts are moved away
  // after the last step.
  void done(std::string_view name) const {
    if (options_.on_step) options_.on_step(name, parts_);
  }
  asio::awaitable<Status> build_host_provisioner();

  ControlPlaneProcessConfig config_;
  async::CancellationToken run_;
  AssemblyOptions options_;
  ControlPlaneParts parts_;
};

asio::awaitable<Result<AssembledControlPlane>> Assembly::run() {
  const auto executor = co_await asio::this_coro::executor;
  ControlPlaneParts& p = parts_;

  // 1-3: the issuer, its key set, and the verifier of host authority tokens
  // (delegated invocation credentials are not admitted).
  CO_TRY(auto issuer, issuer::ActorJwtIssuer::create(config_.jwt_signing_key, config_.jwt_key_id, config_.jwt_issuer,
                                                     config_.authority_jwt_audience, config_.invoke_jwt_audience,
                                                     config_.jwt_max_ttl));
  p.issuer = issuer;
  done(step::issuer);
  p.verifier_keys = issuer.verifier_keys_json();
  done(step::verifier_keys);
  CO_TRY(p.host_verifier, host_token_verifier(p.verifier_keys, config_.jwt_issuer, config_.authority_jwt_audience,
                                               config_.jwt_max_ttl));
  done(step::host_verifier);

  // 4-5: the database handle (nothing opened yet) and the trace persistence.
  CO_TRY(auto database, postgres::PostgresDatabase::lazy(config_.postgres_url.reveal()));
  p.database = database;
  done(step::database);
  p.trace_persistence = std::make_shared<PostgresTracePersistence>(database, config_.analytics_retention);
  done(step::trace_persistence);

  // 6: the change listener, bounded at start-up. It runs on a child of the
  // run token that the feed makes and keeps (a child lives only as long as
  // its token: one made here and dropped would cut the link).
  CO_TRY(auto changes, co_await postgres::ChangeFeed::postgres(database, std::string(config_.postgres_url.reveal()),
                                                               run_, options_.change_feed));
  p.changes = changes;
  done(step::change_feed);

  // 7: the trace store (the pool is created and the schema migrated here),
  // then its retention task.
  CO_TRY(auto traces, co_await request_traces::TraceStore::open(p.trace_persistence));
  // The store needs the change feed of step 6, which is why the feed is opened first.
  p.traces = traces.with_changes(changes);
  // Starts only after open() has migrated the schema; an earlier start could meet tables that do
  // not exist yet.
  p.trace_persistence->start_retention(executor, run_);
  done(step::trace_store);

  // 8-9: the state bucket (default application credentials) and the
  // deployment registry.
  // (Arguments named, not defaulted: g++ 12 frees a defaulted or braced
  // temporary argument of a coroutine call twice.)
  const bucket::GcsClientOptions gcs_options;
  CO_TRY(auto bucket, co_await bucket::GcsBucket::create(config_.bucket, gcs_options));
  p.bucket = bucket;
  done(step::bucket);
  p.registry = std::make_shared<admin::PostgresAdminRegistry>(database);
  done(step::admin_registry);

  // 10: the snapshot store and the shared read-only storage runtime.
  CO_TRY(p.snapshots, co_await build_snapshot_store(bucket, config_.persistence, run_, options_.append_log_store));
  auto reader = std::make_shared<bucket::runtime::RuntimeStorageReader>(
      bucket, std::make_shared<clock::SystemClock>(), std::make_shared<walship::EmbeddedRestore>());
  // The settings and the snapshot store must describe the same persistence, and both derive from
  // config_.persistence. They are applied before the reader is stored in the parts, so consumers
  // get it fully set up.
  CO_TRY_VOID(reader->with_persistence(config_.persistence, p.snapshots));
  p.storage_reader = reader;
  done(step::storage_reader);

  // 11: runtime storage access behind the shared token cache.
  std::shared_ptr<const bucket::access::StorageTokenSource> token_source;
  // Without a configured endpoint token_source stays null, and RuntimeAccess::create is given the
  // null pointer. With one, the endpoint is the only exchange option changed from its default.
  if (config_.sts_endpoint) {
    bucket::access::GcsTokenSourceOptions exchange;
    exchange.sts_endpoint = *config_.sts_endpoint;
    CO_TRY(token_source, bucket::access::GcsTokenSource::create(std::move(exchange)));
  }
  CO_TRY(auto access,
         bucket::access::RuntimeAccess::create(bucket::GcsLocation{config_.bucket, config_.artifact_bucket},
                                               config_.persistence, std::move(token_source)));
  // Only the form with the cache is stored. The provisioner and the command service both take it
  // from the parts and so work through the same cache.
  p.runtime_access = std::make_shared<const bucket::access::RuntimeAccess>(bucket::access::RuntimeAccess::with_token_cache(
      std::move(access), database, config_.google_service_account, executor, run_, config_.secret));
  done(step::runtime_access);

  // 12: the socket directory and this process's socket gateway, on a child
  // of the run token that the gateway makes and keeps; its keeper registers
  // a new one whenever it lapses.
  p.socket_directory = std::make_shared<socket_directory::PostgresSocketDirectory>(database);
  // Named for the reason given at step 8: a temporary must not be an argument of the coroutine
  // call below.
  const socket_gateway::GatewayTiming gateway_timing;
  CO_TRY(p.socket_gateway, co_await socket_gateway::GatewayKeeper::start(
                               config_.gateway_route, p.socket_directory, run_, config_.socket_max_connections,
                               config_.gateway_accept_connections, gateway_timing));
  done(step::socket_gateway);

  // 13: the gateway state over the issuer, the public gateway URL and the
  // socket gateway.
  CO_TRY(auto gateway_state, gateway::Gateway::create(issuer, config_.sandbox.cluster.public_url, p.socket_gateway));
  p.gateway = std::make_shared<const gateway::Gateway>(std::move(gateway_state));
  done(step::gateway);

  // 14: the sandbox provider, the spare pool and the host provisioner.
  CO_TRY_VOID(co_await build_host_provisioner());

  // 15: the socket message event sink, when configured.
  p.socket_event_sink_settings = socket_event_sink_settings(config_);
  // Without settings the factory is not called and the sink stays null, which step 16 tests before
  // it attaches one. The step is reported in both cases.
  if (p.socket_event_sink_settings) {
    CO_TRY(p.socket_event_sink, options_.socket_event_sink(*p.socket_event_sink_settings));
  }
  done(step::socket_event_sink);

  // 16: the command service.
  auto command = service::ControlPlaneService::create(p.storage_reader, p.host_verifier, p.registry, issuer,
                                                      p.provisioner)
                     .with_runtime_access(*p.runtime_access)
                     .with_traces(*p.traces);
  if (p.socket_event_sink) command = std::move(command).with_socket_event_sink(p.socket_event_sink, executor);
  // The inspector of step 19 reads the feed and the traces back from the service, so both have to
  // be in it by then.
  command.set_change_feed(changes);
  attach_socket_gateway(command, p.socket_gateway, p.gateway);
  command.set_region(config_.default_region);
  // From here on the service is shared, and step 20 copies it for gRPC. A setting added after that
  // copy would reach the HTTP handlers but not the hosts' commands.
  p.service = std::make_shared<service::ControlPlaneService>(std::move(command));
  done(step::command_service);

  // 17-19: the inventory across gateways, the admin service and the
  // inspector.
  p.gateway_inventory =
      std::make_shared<socket_inventory::GatewayInventoryReader>(p.storage_reader, p.socket_gateway, config_.secret);
  done(step::gateway_inventory);
  CO_TRY(auto admin, admin::AdminService::create(config_.secret, p.registry, issuer));
  p.admin = std::make_shared<const admin::AdminService>(std::move(admin));
  done(step::admin_service);
  // Taking the feed and the traces from the service makes the inspector work with the same ones as
  // the commands.
  auto inspector = inspection::ActorInspector::create(p.gateway_inventory, p.storage_reader, p.service->change_feed())
                       .with_traces(p.service->traces());
  p.inspector = std::make_shared<const inspection::ActorInspector>(inspector);
  done(step::inspector);

  // 20: the public router with the observe and gateway routes merged in, and
  // the gRPC service that takes the HTTP/2 connections of the listener.
  const ServedParts served{issuer, p.service, p.admin, p.socket_gateway, p.gateway, p.inspector};
  CO_TRY(auto state, api_state(served));
  CO_TRY(auto routes, served_routes(executor, served, std::move(state)));
  done(step::router);

  // Moves the parts out of the assembly, which is then spent. The caller needs them after serving,
  // when end_background_work reaches the pool's loop, the provider and the service through them.
  co_return AssembledControlPlane{std::move(routes.router), std::move(routes.grpc), std::move(parts_)};
}

// Runs step 14 in three stages: the provider, the pool that starts sandboxes through it, and the
// provisioner that draws on both. The database and the issuer are dereferenced without a test and
// the registry and runtime access are handed on, so steps 1, 4, 9 and 11 must have completed
// before the call.
asio::awaitable<Status> Assembly::build_host_provisioner() {
  const auto executor = co_await asio::this_coro::executor;
  ControlPlaneParts& p = parts_;
  const SandboxSettings& sandbox = config_.sandbox;

  CO_TRY(p.sandbox_provider, co_await options_.sandbox_provider(sandbox.cluster));
  done(step::sandbox_provider);

  sandbox::pool::SparePoolSettings pool;
  pool.zones = sandbox.pool.regions;
  pool.control_plane_url = sandbox.pool.control_plane_url;
  // The order matters: thousandths of a CPU first, then memory in MiB. Half a core with 256 MiB is
  // {500, 256}.
  pool.limits = {sandbox.pool.cpu_millis, sandbox.pool.memory_mib};
  pool.idle = sandbox.pool.spare_idle;
  pool.fleet_max = sandbox.pool.spare_fleet_max;
  pool.max_starting = sandbox.pool.spare_max_starting;
  pool.ttl_seconds = sandbox.pool.spare_ttl_seconds;
  CO_TRY(p.spare_pool, sandbox::pool::SparePool::create(*p.database, p.sandbox_provider, std::move(pool),
                                                        config_.secret, options_.spare_pool));
  // The loop ends with the run token, but cancelling does not wait for it. The handle is kept so
  // that end_background_work can join it.
  p.spare_maintenance = p.spare_pool->start(executor, std::make_shared<admin::RegistryLaunchSpecs>(p.registry), run_);
  done(step::spare_pool);

  const ProvisionerSettings& settings = sandbox.provisioner;
  service::SandboxHostSettings host;
  host.control_plane_url = settings.control_plane_url;
  host.jwt_issuer = settings.jwt_issuer;
  host.invoke_audience = settings.invoke_jwt_audience;
  // count() drops the unit, so the timeout has to be held in milliseconds to match the field. It
  // must not be negative either: -1 would turn into 18446744073709551615.
  host.default_idle_timeout_ms = static_cast<std::uint64_t>(settings.host_idle_timeout.count());
  host.runtime_images = service::RuntimeImages{settings.typescript_image, settings.python_image};
  p.provisioner = std::make_shared<service::SandboxHostProvisioner>(
      service::SandboxHostProvisioner(std::move(host), *p.issuer, p.sandbox_provider)
          .with_runtime_access(p.runtime_access)
          .with_pool(p.spare_pool));
  done(step::host_provisioner);
  co_return Status{};
}

}  // namespace

asio::awaitable<Result<AssembledControlPlane>> assemble_control_plane(ControlPlaneProcessConfig config,
                                                                      async::CancellationToken run,
                                                                      AssemblyOptions options) {
  // run() is a member coroutine and works through this object, so the object must live in this
  // frame until run() has finished. Returning the awaitable without awaiting it would leave it
  // with a destroyed Assembly.
  Assembly assembly(std::move(config), std::move(run), std::move(options));
  co_return co_await assembly.run();
}

// ---- The run ------------------------------------------------------------------

asio::awaitable<Status> serve_control_plane(ControlPlaneProcessConfig config, ShutdownTrigger shutdown) {
  ServeOptions options;  // named: g++ 12 frees a temporary argument of a coroutine call twice
  // An asio awaitable does nothing until it is awaited or spawned, so the wait for the trigger
  // cannot begin before serve_until is handed it, after the assembly and the bind.
  co_return co_await serve_control_plane(std::move(config), until_shutdown(std::move(shutdown)), std::move(options));
}

asio::awaitable<Status> serve_control_plane(ControlPlaneProcessConfig config, asio::awaitable<void> stop,
                                            ServeOptions options) {
  warn_if_authentication_disabled(config.bind, config.secret);

  async::CancellationToken run;
  async::DropGuard guard(run);  // cancels the run token on every way out
  if (options.on_run_token) options.on_run_token(run);

  // The address and the limits are copied out now, because the configuration is moved into the
  // assembly two lines below.
  const std::string bind = config.bind.to_string();
  const http::ConnectionLimits limits = config.http;
  // A failed assembly returns from here without end_background_work, as its parts are already
  // destroyed. The guard's cancel is then what stops the tasks it had started.
  CO_TRY(auto assembled, co_await assemble_control_plane(std::move(config), run, std::move(options.assembly)));

  // Tells that the assembly has succeeded and not that the address is bound, so an error from the
  // bind can still follow this line in the log.
  log::info(kProcessLogTarget, kReadyMessage, {{"bind", bind}});
  auto listener = http::TcpListener::bind(bind);
  if (!listener) {
    // The spare pool's loop is already running at this point. The guard would cancel it but not
    // wait for it, so this exit has to wind down as the normal one does.
    co_await end_background_work(run, assembled.parts, kSpareMaintenanceStopBound);
    co_return fail(std::move(listener).error().context(std::string(kBindContext)));
  }
  if (options.on_listening) options.on_listening(listener->local_address());

  http::ServerOptions server_options = std::move(options.server);
  // The limits and the gRPC server replace whatever the caller put into these two fields; the
  // other server options are kept as given.
  server_options.limits = limits;
  server_options.http2 = assembled.grpc;
  // Only the router is moved out of assembled. Its parts stay in place for the wind-down below.
  http::Server server(co_await asio::this_coro::executor, std::move(assembled.router), std::move(server_options));
  // The result is held back until the background work has ended, so an error while serving does
  // not skip the wind-down.
  auto served = co_await server.serve_until(std::move(*listener), std::move(stop));
  co_await end_background_work(run, assembled.parts, kSpareMaintenanceStopBound);
  if (!served) co_return fail(std::move(served).error().context(std::string(kServeContext)));
  co_return Status{};
}

asio::awaitable<void> end_background_work(async::CancellationToken run, const ControlPlaneParts& parts,
                                          std::chrono::steady_clock::duration bound) {
  // The token is a copy that shares its state with the caller's, so this cancels the whole run. It
  // has to come first: the join below waits for a loop that ends with this token and would
  // otherwise use up its bound.
  run.cancel();
  // This test and the two null checks below let the function take parts that are only partly
  // filled.
  if (parts.spare_maintenance.valid()) {
    auto ended = co_await async::with_timeout(bound, parts.spare_maintenance.join());
    // Only a timeout is logged. Neither it nor another error returns early, so the provider and
    // the deliveries still get their turn.
    if (!ended && ended.error().is(ErrorKind::timed_out)) {
      log::warn(kProcessLogTarget, "spare maintenance did not stop in time", {{"error", ended.error()}});
    }
  }
  // Stopping the provider before the join could miss deletions that the loop begins while it
  // unwinds.
  if (parts.sandbox_provider) co_await parts.sandbox_provider->stop();
  // The waits follow one another, so their bounds add up: with the values used here up to 10 s for
  // the pool and 5 s for the deliveries, plus whatever stop() takes in between.
  if (parts.service) co_await parts.service->finish_socket_deliveries(kSocketDeliveryStopBound);
}

}  // namespace ostrel::control_plane::process
