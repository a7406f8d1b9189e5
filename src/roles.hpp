// The runners of the process roles chosen by OSTREL_PROCESS_ROLE.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "shutdown.hpp"

namespace ostrel {

// Reads the role's configuration and runs the role until it ends.
// `role` is one of "host", "spare" and "control_plane".
boost::asio::awaitable<Status> run_process_role(std::string role, ShutdownTrigger shutdown);

}  // namespace ostrel
