#include "roles.hpp"

#include "control_plane/process.hpp"
#include "control_plane/process_config.hpp"
#include "host/process_config.hpp"

namespace ostrel {

boost::asio::awaitable<Status> run_process_role(std::string role, ShutdownTrigger shutdown) {
  // Each role reads its whole configuration before anything starts. The
  // runners arrive with their subsystems; until then a role whose
  // configuration is valid fails honestly, naming what is missing.
  if (role == "host") {
    CO_TRY(auto config, host::process::ActorHostConfig::from_env());
    (void)config;
    co_return fail("the host role is not available in this build: the host runner is missing");
  }
  if (role == "spare") {
    co_return fail("the spare role is not available in this build: the spare runner is missing");
  }
  CO_TRY(auto config, control_plane::process::ControlPlaneProcessConfig::from_env());
  co_return co_await control_plane::process::serve_control_plane(std::move(config), std::move(shutdown));
}

}  // namespace ostrel
