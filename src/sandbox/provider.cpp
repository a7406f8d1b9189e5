/*
 * Supplies the behaviour a provider inherits unless it overrides it: waiting for a host and
 * stopping finish at once, while creating or retiring a spare fails with kNoGenericSpares.
 */
#include "sandbox/provider.hpp"

namespace ostrel::sandbox {

boost::asio::awaitable<Status> SandboxProvider::wait_ready(std::string) { co_return Status{}; }

boost::asio::awaitable<void> SandboxProvider::stop() { co_return; }

boost::asio::awaitable<Result<SpareHandle>> SandboxProvider::create_spare(SpareRequest) {
  co_return fail(std::string(kNoGenericSpares));
}

boost::asio::awaitable<Status> SandboxProvider::retire_spare(SpareHandle) {
  co_return fail(std::string(kNoGenericSpares));
}

}  // namespace ostrel::sandbox
