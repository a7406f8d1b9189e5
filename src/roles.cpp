#include "roles.hpp"

namespace ostrel {

boost::asio::awaitable<Status> run_process_role(std::string role, ShutdownTrigger shutdown) {
  (void)shutdown;
  // Each runner arrives with its subsystem; until then the role fails honestly.
  if (role == "host") {
    co_return fail("the host role is not available in this build: host configuration and the host runner are missing");
  }
  if (role == "spare") {
    co_return fail("the spare role is not available in this build: the spare runner is missing");
  }
  co_return fail(
      "the control_plane role is not available in this build: control-plane configuration and assembly are missing");
}

}  // namespace ostrel
