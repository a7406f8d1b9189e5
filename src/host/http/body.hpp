// Reading the bodies of the host's routes and of the spare's assignment route.
#pragma once

#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "http/message.hpp"
#include "payload/spool.hpp"

namespace ostrel::host::http {

// The largest body any of these routes takes (the payload spool's cap).
inline constexpr std::size_t kBodyLimit = std::size_t{1} << 31;

// The whole body of a request whose route defers it. A body that cannot be
// read fails with "Failed to buffer the request body: ..." (status 400; 413
// past kBodyLimit).
boost::asio::awaitable<Result<std::string>> read_request_body(ostrel::http::Request& request);

// The same body streamed into a payload spool (in memory up to 64 KiB, in a
// temporary file beyond), failing the same way; a body past the spool's cap
// fails with status 413 too.
boost::asio::awaitable<Result<payload::Bytes>> spool_request_body(ostrel::http::Request& request);

}  // namespace ostrel::host::http
