// Spare mode: a host process that prepares everything that does not depend
// on its actor, announces itself in a ready file and waits for one
// assignment on its assignment endpoint.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "async/cancel.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "host/assignment.hpp"
#include "http/server.hpp"

namespace ostrel::host::spare {

// Serves the assignment router on `listener` until `token` is cancelled,
// then stops gracefully. A failure of the server is its I/O error.
boost::asio::awaitable<Status> serve(ostrel::http::TcpListener listener, std::string spare_token,
                                     assignment::AssignmentSender assignment, async::CancellationToken token);

// OSTREL_SPARE_TOKEN: "spare token missing" (unset or not Unicode) or
// "spare token is too short" (under 32 bytes).
Result<Secret> spare_token_from(const char* value);

// The entrypoint of an assignment: at least 10 bytes, under "/customer/",
// ".mjs" or ".pyz", no ".." component.
Status check_customer_entrypoint(std::string_view entrypoint);

// Removes a stale Unix socket at `path` (refusing any other kind of file)
// and creates its parent directories.
Status prepare_executor_socket_path(const std::filesystem::path& path);

// "ready\n", creating or replacing the file.
Status write_ready_file(const std::filesystem::path& path);

}  // namespace ostrel::host::spare
