/*
 * Answers a start of the development mode with a failure at once, using neither the options nor
 * the trigger.
 */
#include "control_plane/local.hpp"

#include "shutdown.hpp"

namespace ostrel::control_plane::local {

boost::asio::awaitable<Status> run(DevOptions options, ShutdownTrigger shutdown) {
  (void)options;
  (void)shutdown;
  co_return fail("the local development mode is not available in this build: its runtime is missing");
}

}  // namespace ostrel::control_plane::local
