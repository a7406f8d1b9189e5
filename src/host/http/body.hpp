// Reading the bodies of the host's routes and of the spare's assignment route.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "http/message.hpp"

namespace ostrel::host::http {

// The largest body any of these routes takes (the payload spool's cap).
inline constexpr std::size_t kBodyLimit = std::size_t{1} << 31;

// The whole body of a request whose route defers it. A body that cannot be
// read fails with "Failed to buffer the request body: ..." (status 400; 413
// past kBodyLimit).
boost::asio::awaitable<Result<std::string>> read_request_body(ostrel::http::Request& request);

}  // namespace ostrel::host::http
