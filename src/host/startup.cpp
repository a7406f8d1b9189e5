#include "host/startup.hpp"

#include <utility>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "async/task.hpp"
#include "async/time.hpp"
#include "bucket/file/file_bucket.hpp"
#include "bucket/rapid/store.hpp"
#include "bucket/runtime/runtime.hpp"
#include "clock.hpp"
#include "host/executor_launch.hpp"
#include "host/executor_start.hpp"
#include "host/persistence.hpp"
#include "host/traces.hpp"
#include "request_traces/sender/sender.hpp"

namespace ostrel::host::process {

namespace asio = boost::asio;
namespace ec = actor::executor_connection;
using control_plane::client::GrpcControlPlaneClient;

namespace {

// The host sockets' view of the host storage: its fence and ownership check.
class StorageAuthority final : public SocketAuthority {
 public:
  explicit StorageAuthority(std::shared_ptr<HostStorage> storage) : storage_(std::move(storage)) {}
  Status ensure_authority() const override { return storage_->ensure_authority(); }
  asio::awaitable<Status> verify_actor_ownership(actor::ActorKey actor, std::string host_id,
                                                 std::uint64_t owner_epoch) const override {
    return storage_->verify_actor_ownership(std::move(actor), HostId{std::move(host_id)}, owner_epoch);
  }

 private:
  std::shared_ptr<HostStorage> storage_;
};

// The bucket of the storage configuration, with the Cloud Storage client
// artifact reads use (none for a directory).
struct HostBucket {
  std::shared_ptr<const bucket::Bucket> bucket;
  std::shared_ptr<const bucket::StorageClient> artifact_client;
  bool gcs = false;
  // A share of the Cloud Storage clients, for the append-log store.
  bucket::GcsClients clients;
};

asio::awaitable<Result<HostBucket>> open_bucket(bucket::BucketLocation location,
                                                std::optional<bucket::WarmGcs> warm,
                                                google::CredentialsHandle credentials,
                                                bucket::GcsClientOptions options) {
  if (auto* directory = std::get_if<bucket::FileLocation>(&location)) {
    CO_TRY(auto files, bucket::FileBucket::create(directory->directory));
    co_return HostBucket{std::move(files), nullptr, false, {}};
  }
  auto& gcs = std::get<bucket::GcsLocation>(location);
  std::shared_ptr<bucket::GcsBucket> bound;
  if (warm) {
    CO_TRY(bound, bucket::WarmGcs::bind(std::move(*warm), gcs.bucket, std::move(credentials)));
  } else {
    CO_TRY(bound, co_await bucket::GcsBucket::connect(gcs.bucket, std::move(credentials), std::move(options)));
  }
  bucket::GcsClients clients = bound->clients();
  auto artifacts = clients.storage;
  co_return HostBucket{std::move(bound), std::move(artifacts), true, std::move(clients)};
}

// The executor step: a spare's generic executor is loaded with its
// entrypoint, otherwise the customer's executor is started.
// `runtime`: the host's executor (not the step's own strand), on which the
// connection runs once started.
asio::awaitable<Result<ec::StartedExecutor>> start_host_executor(asio::any_io_executor runtime,
                                                                 std::optional<ec::PrewarmedExecutor> prewarmed,
                                                                 std::string entrypoint, ec::ExecutorStartConfig config,
                                                                 ec::HostStorageArtifacts artifacts,
                                                                 std::chrono::steady_clock::time_point started) {
  ec::StartupOptions options;
  options.executor = ec::ExecutorOptions{std::move(runtime), {}};
  options.spawn = executor_spawner();
  options.started = started;
  co_return co_await ec::start_executor(std::move(prewarmed), std::move(entrypoint), std::move(config),
                                        std::move(artifacts), std::move(options));
}

asio::awaitable<Result<ec::StartedExecutor>> relaunch_host_executor(asio::any_io_executor runtime,
                                                                    std::optional<std::string> generic_entrypoint,
                                                                    ec::ExecutorStartConfig config) {
  ec::StartupOptions options;
  options.executor = ec::ExecutorOptions{std::move(runtime), {}};
  options.spawn = executor_spawner();
  co_return co_await ec::restart_executor(std::move(generic_entrypoint), std::move(config), std::move(options));
}

// How the executor is started again after a restart: as the customer's
// executor, or, for a host that began as a spare, as a generic one loaded
// with the same entrypoint.
SupervisedExecutor::Relaunch executor_relaunch(asio::any_io_executor runtime,
                                               std::optional<std::string> generic_entrypoint,
                                               ec::ExecutorStartConfig config) {
  return [runtime, generic_entrypoint, config] {
    return relaunch_host_executor(runtime, generic_entrypoint, config);
  };
}

// Runs `op` as a task's body, its result put into `out` (a spawned task's
// own value must be default-constructible).
template <class T>
asio::awaitable<Status> into(asio::awaitable<Result<T>> op, std::shared_ptr<std::optional<Result<T>>> out) {
  *out = co_await std::move(op);
  co_return Status{};
}

// The result of a task run through `into`, or how the task ended abnormally.
template <class T>
Result<T> taken(Result<Status> ended, std::optional<Result<T>>& out) {
  if (!ended) return std::unexpected(std::move(ended.error()));
  if (!out) return fail("task ended without a result");
  return std::move(*out);
}

}  // namespace

Result<std::shared_ptr<GrpcControlPlaneClient>> connect_control_plane(std::shared_ptr<GrpcControlPlaneClient> prewarmed,
                                                                      const ActorHostConfig& config) {
  return control_plane::client::host_control_plane_client(std::move(prewarmed), config.control_plane_url,
                                                          config.host_token);
}

asio::awaitable<Result<StartedHost>> start_host(SparePreparation prepared, const ActorHostConfig& config,
                                                HostStartupTimings& timings, StartupSettings settings) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<const clock::Clock> clock = std::make_shared<clock::SystemClock>();

  // 1. The replication registry.
  std::shared_ptr<walship::Walship> replicator =
      prepared.replicator ? std::move(prepared.replicator) : std::make_shared<walship::Walship>();
  timings.replication_ready_at_ms = timings.elapsed_ms();

  // 2. The invocation-token verifier.
  CO_TRY(auto verifier, invocation_auth(config));
  auto shared_verifier = std::make_shared<auth::ActorJwtVerifier>(std::move(verifier));
  timings.authentication_ready_at_ms = timings.elapsed_ms();

  // 3. A reply sender left in the preparation completes its channel empty.
  prepared.reply.reset();

  // 4. The control plane and the listener with its metadata file. The
  // client is made without I/O; a failure there drops the metadata branch.
  auto listened = std::make_shared<std::optional<Result<HostListener>>>();
  auto metadata = async::spawn(executor, into(write_host_metadata(std::move(prepared.listener), config), listened));
  auto connected = connect_control_plane(std::move(prepared.control_plane), config);
  if (!connected) {
    metadata.abort();
    (void)co_await metadata.join();
    co_return std::unexpected(std::move(connected.error()));
  }
  CO_TRY(HostListener listener, taken(co_await metadata.join(), *listened));
  std::shared_ptr<GrpcControlPlaneClient> client = std::move(*connected);
  timings.control_plane_ready_at_ms = timings.elapsed_ms();

  // 5. The session token; the host storage keeps it. A start-up that fails
  // cancels it, ending the tasks started over it (the credential refresh).
  async::CancellationToken session;
  async::DropGuard session_guard(session);

  // 6. Storage.
  auto credentials = HostCredentials::create({config.storage.token, client, session, executor, clock});
  CO_TRY(HostBucket opened,
         co_await open_bucket(config.storage.bucket, std::move(prepared.warm_gcs), credentials, settings.gcs));
  auto runtime = std::make_shared<bucket::runtime::RuntimeStorage>(opened.bucket, clock);
  if (config.storage.persistence.is_rapid()) {
    if (!opened.gcs) co_return fail("Rapid persistence requires GCS");
    // The assigned actor's first log segment is prepared while start-up
    // goes on; the store's tasks end with the session token.
    CO_TRY(auto rapid, bucket::rapid::RapidSnapshots::gcs(executor, config.storage.persistence, opened.clients,
                                                          session, config.actor));
    CO_TRY_VOID(runtime->with_persistence(config.storage.persistence, std::move(rapid)));
  }
  auto storage = std::make_shared<HostStorage>(HostStorageServices{config.host_id, config.session_id,
                                                                   config.storage.region, config.actor, runtime,
                                                                   session, credentials, executor, {},
                                                                   opened.artifact_client});
  storage->with_activation(config.actor_is_new, config.owner_hint);

  // 7. The first lease registration and the executor start, side by side;
  // both run to completion.
  std::optional<ec::PrewarmedExecutor> prewarmed = std::move(prepared.executor);
  std::optional<std::string> generic_entrypoint;
  if (prewarmed) generic_entrypoint = prepared.entrypoint;
  auto executor_result = std::make_shared<std::optional<Result<ec::StartedExecutor>>>();
  auto executor_step = async::spawn(
      executor, into(start_host_executor(executor, std::move(prewarmed), std::move(prepared.entrypoint),
                                         executor_start_config(config), storage->artifacts(), config.started),
                     executor_result));
  std::shared_ptr<HostLeaseMaintainer> maintainer;
  Result<LeaseRenewalTask> renewal = fail("host lease maintainer was not created");
  if (auto created = HostLeaseMaintainer::create(
          {config.host_id, listener.route, config.session_id, storage, clock, config.lease, config.renew,
           config.queue_renewal_gap})) {
    maintainer = std::move(*created);
    renewal = co_await HostLeaseMaintainer::start(maintainer);
    if (renewal) timings.storage_ready_at_ms = timings.elapsed_ms();
  } else {
    renewal = std::unexpected(std::move(created.error()));
  }
  Result<ec::StartedExecutor> started = taken(co_await executor_step.join(), *executor_result);
  if (!renewal) co_return std::unexpected(std::move(renewal.error()));  // the executor is dropped
  if (!started) {
    (void)co_await maintainer->unregister();
    (void)co_await LeaseRenewalTask::shutdown(std::move(*renewal));
    co_return std::unexpected(std::move(started.error()));
  }
  record_timings(*started, timings);
  auto supervised = SupervisedExecutor::create(
      executor, std::move(*started), executor_relaunch(executor, std::move(generic_entrypoint), executor_start_config(config)));

  // 8-10. The snapshot writer, the socket service and the actor host.
  auto persistence = std::make_shared<ActorPersistence>(storage);
  auto sockets = std::make_shared<HostSockets>(std::make_shared<StorageAuthority>(storage), client);
  RuntimeServices services{HostId{config.host_id}, config.session_id, supervised,
                           storage,                persistence,       sockets,
                           walship_captures(replicator), clock};
  services.invocation_timeout = config.invocation_timeout;
  services.restart_executor = [supervised] { return supervised->restart(); };
  ActorHostOptions host_options;
  host_options.monotonic_now = [executor] { return async::now(executor); };
  ActorHost host = ActorHost::create(executor, std::move(services), std::move(host_options));
  auto traces = request_traces::TraceSender::start(executor, client, session.child());
  host = std::move(host).with_traces(trace_observers(std::move(traces)));

  // 11.
  (void)session_guard.disarm();
  timings.lease_registered_at_ms = timings.elapsed_ms();
  co_return StartedHost{std::move(listener.listener),
                        std::move(listener.route),
                        std::move(client),
                        std::move(shared_verifier),
                        std::move(replicator),
                        std::move(storage),
                        std::move(credentials),
                        std::move(maintainer),
                        std::move(*renewal),
                        std::move(supervised),
                        std::move(sockets),
                        std::move(host)};
}

}  // namespace ostrel::host::process
