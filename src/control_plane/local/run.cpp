#include "control_plane/local/run.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <variant>

#include <boost/asio/this_coro.hpp>

#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/time.hpp"
#include "bucket/access/runtime_access.hpp"
#include "bucket/file/file_bucket.hpp"
#include "bucket/gcs.hpp"
#include "bucket/runtime/runtime.hpp"
#include "clock.hpp"
#include "control_plane/local/assembly.hpp"
#include "control_plane/local/build.hpp"
#include "control_plane/local/watch.hpp"
#include "core/component.hpp"
#include "core/env.hpp"
#include "core/log.hpp"
#include "core/utf8.hpp"
#include "http/grpc_server.hpp"
#include "request_traces/persistence/sqlite/persistence.hpp"
#include "request_traces/store.hpp"
#include "sandbox/local/provider.hpp"
#include "sandbox/local/runtime.hpp"
#include "sandbox/local_store/store.hpp"
#include "shutdown.hpp"
#include "sys/fs.hpp"

namespace ostrel::control_plane::local {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace local_run_detail {

// The server task: the router with the request log, the hosts' gRPC
// connections handed over, until the token is cancelled.
asio::awaitable<Status> serve_local(http::TcpListener listener, http::Router router,
                                    std::shared_ptr<http::GrpcServer> grpc, http::ConnectionLimits limits,
                                    async::CancellationToken shutdown) {
  http::ServerOptions options;
  options.drain_bound = kServerDrainBound;
  options.limits = limits;
  options.http2 = std::move(grpc);
  options.on_request = log_request;
  http::Server server(co_await asio::this_coro::executor, std::move(router), std::move(options));
  asio::awaitable<void> stop = shutdown.cancelled();
  co_return co_await server.serve_until(std::move(listener), std::move(stop));
}

// The process's shutdown signal as a task result.
asio::awaitable<Status> wait_for_shutdown(ShutdownTrigger trigger) {
  (void)co_await trigger.wait();
  co_return Status{};
}

// The watch loop as a task result; it never ends by itself.
asio::awaitable<Status> watch_sources(std::optional<local_watch::Sources> sources, LocalDeployment deployment) {
  co_await local_watch::watch(std::move(sources), std::move(deployment));
  co_return Status{};
}

// Writes the whole text to standard output; a closed pipe (or any other
// failure of the terminal) is not the run's concern.
void print_to_stdout(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Step 8: the bucket of the chosen storage and its location.
struct OpenedBucket {
  std::shared_ptr<const bucket::Bucket> bucket;
  bucket::BucketLocation location;
};

asio::awaitable<Result<OpenedBucket>> open_bucket(DevStorage storage, fs::path data_dir) {
  if (storage == DevStorage::gcs) {
    std::optional<std::string> name = env_var("OSTREL_BUCKET");
    if (!name) co_return fail(Error("environment variable not found").context(std::string(kBucketRequired)));
    if (!is_valid_utf8(*name))
      co_return fail(Error("environment variable was not valid unicode").context(std::string(kBucketRequired)));
    CO_TRY(auto gcs, co_await bucket::GcsBucket::create(*name));
    co_return OpenedBucket{std::move(gcs), bucket::GcsLocation{*name, *name}};
  }
  std::error_code ec;
  const fs::path canonical = fs::canonical(data_dir, ec);
  if (ec) co_return fail(Error::from_error_code(ec).context("find local data directory " + data_dir.string()));
  const fs::path objects = canonical / kObjectsDirName;
  fs::create_directories(objects, ec);
  if (ec) co_return fail(Error::from_error_code(ec).context("create local object directory " + objects.string()));
  co_return OpenedBucket{std::make_shared<bucket::FileBucket>(objects), bucket::FileLocation{objects}};
}

// What a local host held, released once its process has ended: the lease
// in its actor's ownership record is ended (the record is left unsealed, so
// the next owner recovers the session's stream), and the next host takes
// the actor over at once. Only this process, holding the data directory's
// lock, runs local hosts on this storage, and it calls this only for a host
// whose process it has seen end, so no host of that session can write any
// more.
asio::awaitable<Status> release_ended_host(std::shared_ptr<bucket::runtime::RuntimeStorage> storage,
                                           sandbox::local::EndedHost host) {
  co_return co_await storage->release(std::move(host.actor), std::move(host.host_id), std::move(host.session_id),
                                      std::nullopt);
}

// The shutdown of the local hosts: the runtime cancelled and the store
// marked stopping with its hosts retiring (a failure only logged), every
// waiter woken, every host task awaited.
asio::awaitable<void> stop_local_hosts(std::shared_ptr<sandbox::local::LocalSandboxProvider> provider) {
  co_await provider->shutdown();
  provider->runtime().bump();
  co_await provider->runtime().join_hosts();
}

}  // namespace local_run_detail

Result<sys::UniqueFd> prepare_directory(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) return fail(Error::from_error_code(ec).context("create local data directory " + data_dir.string()));
  sys::UniqueFd lock = TRY(sys::open_file(data_dir / kLockFileName, O_RDWR | O_CREAT, 0666));
  int locked;
  do {
    locked = ::flock(lock.get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) return fail(Error::from_errno(errno).context(std::string(kLockHeld)));
  const fs::path gitignore = data_dir / kGitignoreName;
  sys::UniqueFd file = TRY(sys::open_file(gitignore, O_WRONLY | O_CREAT | O_TRUNC, 0666));
  if (Status written = sys::write_all(file.get(), kGitignoreContent, gitignore); !written) return fail(std::move(written).error());
  return lock;
}

void log_request(const http::RequestRecord& request) {
  if (!log::enabled(log::Level::info, kDevLogTarget)) return;
  const auto latency = std::chrono::duration_cast<std::chrono::nanoseconds>(request.latency).count();
  const double latency_ms = (static_cast<double>(latency / 1'000'000'000) +
                             static_cast<double>(latency % 1'000'000'000) / 1e9) * 1000.0;
  const log::Field span_fields[] = {{"method", request.method}, {"path", request.path}};
  const log::Span span{kRequestSpan, span_fields};
  log::event_in(span, log::Level::info, kDevLogTarget, "request completed",
                {{"status", request.status}, {"latency_ms", latency_ms}});
}

LocalServer LocalServer::start(asio::any_io_executor executor, http::TcpListener listener, http::Router router,
                               std::shared_ptr<http::GrpcServer> grpc,
                               std::shared_ptr<sandbox::local::LocalSandboxProvider> provider,
                               http::ConnectionLimits limits) {
  async::CancellationToken shutdown;
  auto task = async::spawn_owned(executor, local_run_detail::serve_local(std::move(listener), std::move(router),
                                                                         std::move(grpc), limits, shutdown));
  return LocalServer(std::move(provider), std::move(shutdown), std::move(task));
}

asio::awaitable<void> LocalServer::stop() {
  shutdown_.cancel();
  if (task_.is_finished()) co_return;
  const auto executor = co_await asio::this_coro::executor;
  // The server closes what is still open at its drain bound; the task is
  // aborted only if it outlives that by a margin.
  async::Deadline deadline(executor, async::now(executor) + kServerDrainBound + std::chrono::seconds(1));
  auto ended = co_await async::select(task_, deadline);
  if (ended.index() == 1) (void)co_await task_.abort_and_join();
}

asio::awaitable<Status> run(DevOptions options, ShutdownTrigger shutdown) {
  using namespace local_run_detail;
  const auto executor = co_await asio::this_coro::executor;
  // Listening starts now, so that a signal sent once the banner is out is
  // never taken by the default action; it is looked at once serving begins.
  async::TaskHandle<Status> shutdown_signal = async::spawn(executor, wait_for_shutdown(std::move(shutdown)));

  // The project and its entry point, before anything is written.
  CO_TRY_VOID(validate_component("project ID", options.project_id, 64));
  std::error_code ec;
  const fs::path project_dir = fs::canonical(fs::path(options.project), ec);
  if (ec) co_return fail(Error::from_error_code(ec).context(std::string(kProjectContext)));
  CO_TRY(const std::string entrypoint, local_build::resolve_entrypoint(project_dir, options.entrypoint));
  if (!fs::is_regular_file(project_dir / entrypoint, ec))
    co_return fail("actor file " + entrypoint + " is missing", ErrorKind::invalid_input);
  options.entrypoint = entrypoint;
  CO_TRY(const http::ConnectionLimits limits, http::connection_limits_from_env(config::EnvSource::process()));

  // The data directory, locked for the whole run.
  const fs::path data_dir = options.data_dir ? fs::path(*options.data_dir) : project_dir / kDataDirName;
  CO_TRY(const sys::UniqueFd lock, prepare_directory(data_dir));

  CO_TRY_CTX(http::TcpListener listener, std::string(kBindContext),
             http::TcpListener::bind("127.0.0.1:" + std::to_string(options.port)));
  const std::string url = "http://" + listener.local_address();

  // Actor state, traces and the local hosts.
  CO_TRY(OpenedBucket opened, co_await open_bucket(options.storage, data_dir));
  auto clock = std::make_shared<clock::SystemClock>();
  auto storage = std::make_shared<bucket::runtime::RuntimeStorage>(opened.bucket, clock);
  CO_TRY(auto access, bucket::access::RuntimeAccess::create(opened.location, bucket::PersistenceConfig{}));
  auto persistence = std::make_shared<request_traces::persistence::sqlite::SqliteTracePersistence>(
      (data_dir / kTracesFileName).string());
  CO_TRY(auto traces, co_await request_traces::TraceStore::open(persistence));
  LocalContext context{std::string(kLocalRegion), std::move(traces), storage,
                       std::make_shared<const bucket::access::RuntimeAccess>(std::move(access))};

  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) co_return fail(Error::from_error_code(ec).context("find the running executable"));
  CO_TRY(sandbox::local_store::OpenedStore store, co_await sandbox::local_store::LocalHostStore::open_with_left(
                                                       data_dir / std::string(sandbox::local_store::kStoreFileName)));
  sandbox::local::LocalRuntimeOptions host_options;
  host_options.program = self;
  host_options.working_directory = project_dir;
  if (options.sdk_host) host_options.sdk_host = fs::path(*options.sdk_host);
  host_options.release_ended = [storage](sandbox::local::EndedHost host) {
    return release_ended_host(storage, std::move(host));
  };
  sandbox::local::LocalRuntime hosts(executor, std::move(store.store), std::move(host_options));
  // A run that ended without its orderly stop left its hosts' rows: those
  // hosts are ended and what they held released before any host starts.
  co_await hosts.recover(std::move(store.left));
  auto provider = std::make_shared<sandbox::local::LocalSandboxProvider>(hosts, project_dir, storage, clock);

  // From here on the hosts are stopped on every way out.
  async::CancellationToken run_token;
  async::DropGuard run_guard(run_token);
  std::optional<local_watch::Sources> sources;
  if (options.watch) {
    auto first = [project_dir, data_dir] { return local_watch::Sources::create(project_dir, data_dir); };
    Result<local_watch::Sources> created = co_await async::spawn_blocking(std::move(first));
    if (!created) {
      co_await stop_local_hosts(provider);
      co_return fail(std::move(created).error());
    }
    sources.emplace(std::move(*created));
  }
  Result<LocalControlPlane> assembled =
      co_await assemble_service(options, project_dir, url, data_dir, context, provider, run_token);
  if (!assembled) {
    co_await stop_local_hosts(provider);
    co_return fail(std::move(assembled).error());
  }

  LocalServer server = LocalServer::start(executor, std::move(listener), std::move(assembled->router),
                                         assembled->grpc, provider, limits);
  Status result = notify_launcher(url, options.api_key, kLocalRegion, options.project_id, options.ready_fd);
  if (result) {
    std::string banner = styled_local_ready_message(url, data_dir, options.project_id, options.api_key) + "\n";
    print_to_stdout(stdout_takes_colour() ? banner : without_styles(banner));

    async::OwnedTask<Status> watcher =
        async::spawn_owned(executor, watch_sources(std::move(sources), assembled->deployment));
    bool watching = true;
    for (;;) {
      auto ended = co_await async::select(shutdown_signal, server.task(), async::when(watching, watcher));
      if (ended.index() == 2) {
        // The loop never ends by itself; if it failed, serving goes on.
        Result<Status>& watched = std::get<2>(ended);
        const Status why = watched ? std::move(*watched) : fail(std::move(watched).error());
        log::error(kDevLogTarget, "actor source watcher stopped",
                   {{"error", why ? std::string("the watch loop returned") : why.error().to_string()}});
        watching = false;
        continue;
      }
      if (ended.index() == 1) {
        Result<Status>& served = std::get<1>(ended);
        if (!served) {
          result = fail(std::move(served).error().context(std::string(kServerTaskFailed)));
        } else if (!*served) {
          result = fail(std::move(*served).error().context(std::string(kServerFailed)));
        }
      }
      break;
    }
    if (watching) (void)co_await watcher.abort_and_join();
  }

  // The hosts first, then the server.
  co_await stop_local_hosts(provider);
  co_await server.stop();
  co_return result;
}

}  // namespace ostrel::control_plane::local
