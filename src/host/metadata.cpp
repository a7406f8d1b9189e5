/*
 * Gives the host its listening socket and public route, publishes its identity as JSON, and logs
 * how startup went. Control starts in write_host_metadata, which binds a listener unless it is
 * handed one, settles the route, and only then writes the metadata file, so a socket bound here is
 * already listening when the file appears. The file write runs on the blocking pool, while the
 * ready file is written on the calling thread. Both JSON forms come from record tables built once
 * and shared by later calls.
 */
#include "host/metadata.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/runtime.hpp"
#include "core/log.hpp"
#include "json/record.hpp"
#include "sys/fs.hpp"
#include "sys/uuid.hpp"

namespace ostrel::host::process {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr std::string_view kTarget = "ostrel::host::process";

// The metadata file and the ready report: this program only writes them,
// compactly and in member order.
const json::Record<HostMetadata>& metadata_json() {
  static const auto record = json::Record<HostMetadata>("HostMetadata")
                                 .field("canonicalRegion", &HostMetadata::canonical_region)
                                 .field("hostId", &HostMetadata::host_id)
                                 .field("route", &HostMetadata::route)
                                 .field("sessionId", &HostMetadata::session_id);
  return record;
}

const json::Record<HostReadyReport>& ready_report_json() {
  static const auto record = json::Record<HostReadyReport>("HostReadyReport")
                                 .field("hostId", &HostReadyReport::host_id)
                                 .field("sessionId", &HostReadyReport::session_id)
                                 .field("route", &HostReadyReport::route)
                                 .field("canonicalRegion", &HostReadyReport::canonical_region)
                                 .field("ownerEpoch", &HostReadyReport::owner_epoch)
                                 .field("lease", &HostReadyReport::lease);
  return record;
}

// Each step runs only while ec is clear, because a later successful call would reset it and hide
// the first failure. On an early return the acceptor's destructor closes the socket.
Result<tcp::acceptor> bind_listener(asio::any_io_executor executor, const config::SocketAddress& bind) {
  boost::system::error_code ec;
  // Parses numeric IPv4 or IPv6 text only; a host name such as "localhost" fails here, since
  // nothing is resolved.
  asio::ip::address address = asio::ip::make_address(bind.ip, ec);
  if (ec) return fail(Error::from_error_code(ec));
  tcp::endpoint endpoint(address, bind.port);
  tcp::acceptor acceptor(executor);
  acceptor.open(endpoint.protocol(), ec);
  // Must come before bind to have any effect on it.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error::from_error_code(ec));
  return acceptor;
}

// What the blocking pool hands back: a result, or the step that failed.
Status publish_metadata(const std::filesystem::path& target, std::string bytes) {
  // The random UUID keeps two writers of the same target from sharing a temporary file. Writing
  // there first means the target is replaced only once the new bytes are complete.
  std::filesystem::path temp = sys::unique_temporary_path(target, sys::random_uuid_text());
  TRY_CTX(sys::write_file_synced(temp, bytes), "write actor host metadata");
  Status renamed = sys::rename_synced(temp, target);
  if (!renamed) {
    // Cleanup gets its own error code, so a failed removal neither throws nor replaces the rename
    // error returned below.
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    return fail(std::move(renamed).error().context("publish actor host metadata"));
  }
  return {};
}

asio::awaitable<Status> publish_on_pool(std::filesystem::path target, std::string bytes) {
  // The job owns its path and bytes because it runs on another thread.
  auto job = [target = std::move(target), bytes = std::move(bytes)] { return publish_metadata(target, bytes); };
  bool completed = false;
  Status status;
  try {
    status = co_await async::spawn_blocking(std::move(job));
    // Stays false only if the await threw. A Status that publish_metadata returned, even a failed
    // one, is passed on unchanged.
    completed = true;
  } catch (const std::exception&) {
  }
  if (!completed) co_return fail(Error("background task failed").context("write actor host metadata"));
  co_return status;
}

}  // namespace

std::string HostMetadata::to_json() const { return json::write(*this, metadata_json()); }

std::string HostReadyReport::to_json() const { return json::write(*this, ready_report_json()); }

// Appends after whatever out already holds; nothing is cleared.
void HostReadyReport::append_json(std::vector<std::uint8_t>& out) const {
  std::string text = to_json();
  out.insert(out.end(), text.begin(), text.end());
}

// Fractional milliseconds on the monotonic clock, so wall-clock changes do not distort them: 1500
// microseconds gives 1.5.
double HostStartupTimings::elapsed_ms() const {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

// Takes ownership of the listener and hands it back in the result; on failure it is closed with
// this coroutine's frame.
asio::awaitable<Result<HostListener>> write_host_metadata(std::optional<tcp::acceptor> listener,
                                                          const ActorHostConfig& config) {
  if (!listener) {
    auto executor = co_await asio::this_coro::executor;
    CO_TRY(tcp::acceptor bound, bind_listener(executor, config.bind));
    listener.emplace(std::move(bound));
  }
  boost::system::error_code ec;
  // Asks the socket rather than the configuration: when bound to port 0 the system picks a port,
  // say 49152, and the route must carry that one.
  tcp::endpoint local = listener->local_endpoint(ec);
  if (ec) co_return fail(Error::from_error_code(ec));
  std::string route;
  // A configured route is used as given, without comparing it to the bound address.
  if (config.host_route) {
    route = *config.host_route;
  } else {
    config::SocketAddress address{local.address().to_string(), local.address().is_v6(), local.port()};
    route = "http://" + address.to_string();
  }
  if (config.metadata) {
    HostMetadata metadata{config.metadata->region, config.host_id, route, config.session_id};
    Status published = co_await publish_on_pool(config.metadata->path, metadata.to_json());
    if (!published) co_return std::unexpected(std::move(published).error());
  }
  co_return HostListener{std::move(*listener), config.host_id, std::move(route)};
}

Status write_ready_file(const std::filesystem::path& path, const HostReadyReport& report) {
  return sys::publish_file(path, report.to_json(), sys::temporary_path(path));
}

void log_startup(const ActorHostConfig& config, const HostStartupTimings& timings, std::string_view outcome,
                 const std::optional<Error>& error) {
  if (!log::enabled(log::Level::info, kTarget)) return;
  // Taken before the fields are built, so assembling them is not counted.
  double completed = timings.elapsed_ms();
  std::vector<log::Field> fields;
  fields.emplace_back("event", "actor_host_startup");
  fields.emplace_back("host_id", config.host_id);
  // The start is the zero point of the other times.
  fields.emplace_back("started_at_ms", 0);
  fields.emplace_back("configuration_loaded_at_ms", timings.configuration_loaded_at_ms);
  auto milestone = [&](const char* name, const std::optional<double>& value) {
    // A milestone never recorded is left out, so it cannot be mistaken for one reached at 0 ms.
    if (value) fields.emplace_back(name, *value);
  };
  milestone("authentication_ready_at_ms", timings.authentication_ready_at_ms);
  milestone("control_plane_ready_at_ms", timings.control_plane_ready_at_ms);
  milestone("storage_ready_at_ms", timings.storage_ready_at_ms);
  milestone("executor_ready_at_ms", timings.executor_ready_at_ms);
  milestone("replication_ready_at_ms", timings.replication_ready_at_ms);
  milestone("javascript_spawned_at_ms", timings.javascript_spawned_at_ms);
  milestone("lease_registered_at_ms", timings.lease_registered_at_ms);
  milestone("executor_notified_at_ms", timings.executor_notified_at_ms);
  fields.emplace_back("completed_at_ms", completed);
  fields.emplace_back("outcome", outcome);
  if (error) fields.emplace_back("error", error->to_string());
  log::write(log::Level::info, kTarget, "actor host startup completed", fields);
}

}  // namespace ostrel::host::process
