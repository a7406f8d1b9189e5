#include "roles.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/cancel.hpp"
#include "async/task.hpp"
#include "control_plane/process_config.hpp"
#include "host/process_config.hpp"
#include "host/serve.hpp"

namespace ostrel {

namespace {

// Cancels `token` once the shutdown trigger fires.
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
    auto trigger = async::spawn(co_await boost::asio::this_coro::executor, cancel_on_shutdown(std::move(shutdown), stop));
    // A named record: g++ 12 mishandles temporaries inside co_await.
    host::process::StartupSettings settings;
    Status ended = co_await host::process::serve_assigned_host(std::nullopt, std::move(config), stop,
                                                               std::move(settings));
    trigger.abort();
    co_return ended;
  }
  if (role == "spare") {
    co_return fail("the spare role is not available in this build: the spare runner is missing");
  }
  CO_TRY(auto config, control_plane::process::ControlPlaneProcessConfig::from_env());
  control_plane::process::warn_if_authentication_disabled(config.bind, config.secret);
  co_return fail("the control_plane role is not available in this build: control-plane assembly is missing");
}

}  // namespace ostrel
