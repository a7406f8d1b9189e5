// This process's socket gateway, kept across lapsed leases.
//
//   auto keeper = co_await GatewayKeeper::start(route, directory, run, 32768, true);
//   std::shared_ptr<SocketGateway> gateway = keeper->current();  // one request's gateway
//
// A SocketGateway that lost its lease has lost it for good: its token is
// cancelled and its ID and rooms are gone. The keeper replaces it. Once the
// current gateway's token is cancelled while `run` goes on (the directory
// could not be reached for longer than the fence allows, say), it registers
// a new gateway, with a new ID, exactly as a fresh start would; a refused
// registration logs WARN "socket gateway registration failed" with `error`
// and is tried again after a pause that starts at the timing's
// `registration_retry` and doubles up to `registration_retry_max`. A new
// gateway logs INFO "socket gateway registered" with `gateway_id` and
// `previous_gateway_id`, and from then on current() answers it.
//
// Between the lapse and the new registration current() is the lapsed
// gateway, whose every operation fails with "socket gateway lease expired":
// ensure_authority() fails exactly while the process has no gateway that
// may act. Sessions and requests hold the gateway they started with, so a
// session of a lapsed gateway ends with it and never moves to the new one.
//
// The replacement task runs on the executor that started the keeper, holds
// the keeper only weakly and ends with `run` or the keeper. Destroying the
// keeper stops its gateways (their tokens are children of the keeper's).
//
// Thread safety: every member may be called from any task at once.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "async/cancel.hpp"
#include "control_plane/socket_gateway/socket_gateway.hpp"
#include "core/error.hpp"

namespace ostrel::control_plane::socket_gateway {

class GatewayKeeper {
 public:
  // Starts the first gateway with SocketGateway::start (its failure is
  // returned, and nothing is kept), then the replacement task. Every gateway
  // the keeper starts gets these arguments; their tokens are children of
  // `run`.
  static boost::asio::awaitable<Result<std::shared_ptr<GatewayKeeper>>> start(
      std::string route, std::shared_ptr<SocketDirectory> directory, async::CancellationToken run,
      std::uint32_t max_connections, bool accepts_rooms, GatewayTiming timing = {});

  GatewayKeeper(const GatewayKeeper&) = delete;
  GatewayKeeper& operator=(const GatewayKeeper&) = delete;
  ~GatewayKeeper();

  // The latest gateway this process registered; never null.
  std::shared_ptr<SocketGateway> current() const;
  // The current gateway's authority.
  Status ensure_authority() const;

 private:
  struct Settings {
    std::string route;
    std::shared_ptr<SocketDirectory> directory;
    async::CancellationToken run;
    std::uint32_t max_connections = 0;
    bool accepts_rooms = true;
    GatewayTiming timing;

    // Registers a new gateway with these settings.
    boost::asio::awaitable<Result<std::shared_ptr<SocketGateway>>> start_gateway() const;
  };

  GatewayKeeper(async::CancellationToken stop, std::shared_ptr<SocketGateway> first)
      : stop_(std::move(stop)), current_(std::move(first)) {}

  void replace(std::shared_ptr<SocketGateway> gateway);
  static boost::asio::awaitable<void> keep(std::weak_ptr<GatewayKeeper> weak, Settings settings,
                                           async::CancellationToken lapsed);

  // A child of the caller's run token, the parent of every gateway's.
  const async::CancellationToken stop_;
  mutable std::mutex mu_;
  std::shared_ptr<SocketGateway> current_;  // GUARDED_BY(mu_)
};

}  // namespace ostrel::control_plane::socket_gateway
