/*
 * Starts one gateway, then runs a background task that waits for that gateway's token to be
 * cancelled and registers a successor. The task reaches the keeper through a weak pointer and
 * swaps current_ under the mutex. Callers take a shared pointer from current(), so a swap leaves a
 * request with the gateway it began with. Cancelling the keeper's token ends the wait, the retries
 * and the task.
 */
#include "control_plane/socket_gateway/gateway_keeper.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "async/task.hpp"
#include "async/time.hpp"
#include "async/timeout.hpp"
#include "core/log.hpp"

namespace ostrel::control_plane::socket_gateway {

namespace asio = boost::asio;

namespace {
constexpr std::string_view kKeeperLogTarget = "ostrel::control_plane::socket_gateway";
}

asio::awaitable<Result<std::shared_ptr<GatewayKeeper>>> GatewayKeeper::start(
    std::string route, std::shared_ptr<SocketDirectory> directory, async::CancellationToken run,
    std::uint32_t max_connections, bool accepts_rooms, GatewayTiming timing) {
  // A child token lets the keeper stop its own gateways without cancelling the caller's run.
  Settings settings{std::move(route), std::move(directory), run.child(), max_connections, accepts_rooms,
                    std::move(timing)};
  Result<std::shared_ptr<SocketGateway>> first = co_await settings.start_gateway();
  if (!first) {
    // No keeper exists yet whose destructor would cancel the child token, so it is cancelled here.
    settings.run.cancel();
    co_return std::unexpected(std::move(first).error());
  }
  // Read before the gateway is moved into the keeper on the next line.
  async::CancellationToken lapsed = (*first)->cancellation();
  std::shared_ptr<GatewayKeeper> keeper(new GatewayKeeper(settings.run, std::move(*first)));
  // The handle is dropped: the task ends with the keeper's token.
  (void)async::spawn(co_await asio::this_coro::executor, keep(keeper, std::move(settings), std::move(lapsed)));
  co_return keeper;
}

asio::awaitable<Result<std::shared_ptr<SocketGateway>>> GatewayKeeper::Settings::start_gateway() const {
  co_return co_await SocketGateway::start(route, directory, run, max_connections, accepts_rooms, timing);
}

// Wakes keep() through the child token it waits on; its is_cancelled check then returns.
GatewayKeeper::~GatewayKeeper() { stop_.cancel(); }

std::shared_ptr<SocketGateway> GatewayKeeper::current() const {
  std::lock_guard lock(mu_);
  return current_;
}

Status GatewayKeeper::ensure_authority() const { return current()->ensure_authority(); }

void GatewayKeeper::replace(std::shared_ptr<SocketGateway> gateway) {
  std::lock_guard lock(mu_);
  current_ = std::move(gateway);
}

asio::awaitable<void> GatewayKeeper::keep(std::weak_ptr<GatewayKeeper> weak, Settings settings,
                                          async::CancellationToken lapsed) {
  for (;;) {
    // The current gateway's token: cancelled when its lease lapses, and
    // with the keeper's own.
    co_await lapsed.cancelled();
    if (settings.run.is_cancelled()) co_return;
    std::string previous_id;
    // The strong reference lasts only for this block. Held across the awaits below, it would keep
    // the keeper alive and its destructor from running.
    if (std::shared_ptr<GatewayKeeper> keeper = weak.lock()) {
      previous_id = keeper->current()->owner().id;
    } else {
      co_return;
    }

    std::shared_ptr<SocketGateway> next;
    for (auto pause = settings.timing.registration_retry;;) {
      Result<std::shared_ptr<SocketGateway>> started = co_await settings.start_gateway();
      if (started) {
        next = std::move(*started);
        break;
      }
      if (settings.run.is_cancelled()) co_return;
      log::warn(kKeeperLogTarget, "socket gateway registration failed", {{"error", started.error()}});
      Status slept = co_await async::with_cancel(settings.run, async::sleep_for(pause));
      if (!slept) co_return;
      // With a retry of 1 s and a maximum of 5 s, the pauses would be 1, 2, 4, 5 and 5 s.
      pause = std::min(pause * 2, settings.timing.registration_retry_max);
    }

    std::shared_ptr<GatewayKeeper> keeper = weak.lock();
    if (!keeper) co_return;  // the new gateway's token is a child of the cancelled one
    log::info(kKeeperLogTarget, "socket gateway registered",
              {{"gateway_id", next->owner().id}, {"previous_gateway_id", previous_id}});
    // Taken before next is moved away; the loop's next turn waits on the new gateway's token.
    lapsed = next->cancellation();
    keeper->replace(std::move(next));
  }
}

}  // namespace ostrel::control_plane::socket_gateway
