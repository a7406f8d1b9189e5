#include "roles.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/cancel.hpp"
#include "async/task.hpp"
#include "control_plane/process/process.hpp"
#include "control_plane/process_config.hpp"
#include "host/process_config.hpp"
#include "host/serve.hpp"
#include "host/spare.hpp"
#include "host/spare_services.hpp"

namespace ostrel {

namespace {

// Cancels `token` once the shutdown trigger fires. It is left waiting when
// the role ends first: the process exits then.
boost::asio::awaitable<void> cancel_on_shutdown(ShutdownTrigger shutdown, async::CancellationToken token) {
  (void)co_await shutdown.wait();
  token.cancel();
}

}  // namespace

boost::asio::awaitable<Status> run_process_role(std::string role, ShutdownTrigger shutdown) {
  // Each role reads its whole configuration before anything starts.
  if (role == "host") {
    CO_TRY(auto config, host::process::ActorHostConfig::from_env());
    async::CancellationToken stop;
    (void)async::spawn(co_await boost::asio::this_coro::executor, cancel_on_shutdown(std::move(shutdown), stop));
    // A named record: g++ 12 mishandles temporaries inside co_await.
    host::process::StartupSettings settings;
    Status ended = co_await host::process::serve_assigned_host(std::nullopt, std::move(config), stop,
                                                               std::move(settings));
    co_return ended;
  }
  if (role == "spare") {
    async::CancellationToken stop;
    (void)async::spawn(co_await boost::asio::this_coro::executor, cancel_on_shutdown(std::move(shutdown), stop));
    host::process::StartupSettings settings;
    Status ended = co_await host::spare::run(stop, host::spare::production_services(std::move(settings)));
    co_return ended;
  }
  CO_TRY(auto config, control_plane::process::ControlPlaneProcessConfig::from_env());
  co_return co_await control_plane::process::serve_control_plane(std::move(config), std::move(shutdown));
}

}  // namespace ostrel
