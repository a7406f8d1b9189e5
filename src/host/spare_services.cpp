/*
 * Implements the spare's warm-up steps over real clients and keeps their results in one object
 * until the host takes them. Each step fills its own member, so the steps can run side by side;
 * serve_assigned_host then moves the members into a SparePreparation. That makes the hand-over a
 * single use, and keep_warm must have ended first because it works on the same storage clients.
 */
#include "host/spare_services.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "actor/executor_connection/startup.hpp"
#include "host/serve.hpp"
#include "walship.hpp"

namespace ostrel::host::spare {

namespace asio = boost::asio;
namespace ec = actor::executor_connection;
using asio::ip::tcp;

namespace {

// A listening TCP socket taken over by an Asio acceptor of its family.
Result<tcp::acceptor> adopt_listener(asio::any_io_executor executor, ostrel::http::TcpListener listener) {
  sockaddr_storage address{};
  socklen_t length = sizeof address;
  if (::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
    return fail(Error::from_errno(errno));
  // Asio must be told the family when it adopts a descriptor, so it is read from the bound
  // address: an IPv6 listener gives v6, anything else v4.
  const tcp protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  boost::system::error_code error;
  tcp::acceptor acceptor(executor);
  // The old listener gives up the descriptor only after the assignment succeeded, so there is one
  // owner throughout: on failure the listener still closes it, on success the acceptor does.
  acceptor.assign(protocol, listener.fd(), error);
  if (error) return fail(Error::from_error_code(error));
  (void)listener.release();
  return acceptor;
}

class ProductionServices final : public SpareServices {
 public:
  explicit ProductionServices(process::StartupSettings settings) : settings_(std::move(settings)) {}

  Status create_replication() override {
    replicator_ = std::make_shared<walship::Walship>();
    return {};
  }

  asio::awaitable<Status> wait_warm(int listener_fd, std::string socket_path) override {
    // The spare keeps its own descriptor; the wait takes a duplicate.
    const int fd = ::fcntl(listener_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) co_return fail(Error::from_errno(errno));
    ec::UnixListener listener(co_await asio::this_coro::executor);
    boost::system::error_code error;
    listener.assign(asio::local::stream_protocol(), fd, error);
    // A failed assign leaves the duplicate without an owner, so it is closed by hand. After a
    // successful one the Asio listener closes it.
    if (error) {
      ::close(fd);
      co_return fail(Error::from_error_code(error));
    }
    CO_TRY(auto warm, co_await ec::wait_for_warm(std::move(listener), std::move(socket_path)));
    warm_.emplace(std::move(warm));
    co_return Status{};
  }

  asio::awaitable<Status> warm_storage() override {
    CO_TRY(auto clients, co_await bucket::WarmGcs::create(settings_.gcs));
    co_await clients.warm();
    // Stored only after the warm-up read, so gcs_ stays empty if creation fails or the task is
    // aborted before this point.
    gcs_.emplace(std::move(clients));
    co_return Status{};
  }

  asio::awaitable<Status> prewarm_control_plane(std::string url) override {
    CO_TRY(control_plane_, co_await control_plane::client::GrpcControlPlaneClient::prewarm(std::move(url)));
    co_return Status{};
  }

  asio::awaitable<void> keep_warm() override {
    if (gcs_) {
      co_await gcs_->keep_warm();
      co_return;
    }
    // Without storage clients there is nothing to refresh, yet the task must not finish early. The
    // timer of 8760 hours, one year, keeps it pending until it is aborted.
    asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24 * 365));
    co_await forever.async_wait(asio::use_awaitable);
  }

  asio::awaitable<Status> serve_assigned_host(SpareHandover handover) override {
    auto executor = co_await asio::this_coro::executor;
    process::SparePreparation prepared;
    prepared.reply.emplace(std::move(handover.assignment->reply));
    prepared.replicator = replicator_;
    // The replicator is shared by copy, while the control-plane client and the storage clients are
    // moved out and no longer usable from this object.
    prepared.control_plane = std::move(control_plane_);
    prepared.warm_gcs = std::move(gcs_);
    CO_TRY(auto listener, adopt_listener(executor, std::move(handover.host_listener)));
    prepared.listener.emplace(std::move(listener));
    // Tested before either is dereferenced: the executor needs both the process from the handover
    // and the connection kept by wait_warm.
    if (!warm_ || !handover.executor) co_return fail("generic actor executor is not warm");
    prepared.executor.emplace(
        ec::PrewarmedExecutor{std::move(*handover.executor), std::move(warm_->reader), std::move(warm_->writer)});
    // Its reader and writer now belong to the prewarmed executor, so the emptied record is cleared
    // and a second hand-over would fail the test above.
    warm_.reset();
    prepared.entrypoint = std::move(handover.entrypoint);
    co_return co_await process::serve_assigned_host(std::move(prepared), std::move(handover.config),
                                                    std::move(handover.shutdown), settings_);
  }

 private:
  process::StartupSettings settings_;
  std::shared_ptr<walship::Walship> replicator_;
  std::optional<ec::WarmExecutor> warm_;
  std::optional<bucket::WarmGcs> gcs_;
  std::shared_ptr<control_plane::client::GrpcControlPlaneClient> control_plane_;
};

}  // namespace

std::shared_ptr<SpareServices> production_services(process::StartupSettings settings) {
  return std::make_shared<ProductionServices>(std::move(settings));
}

}  // namespace ostrel::host::spare
