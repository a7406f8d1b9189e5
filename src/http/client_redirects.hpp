// The redirect handling of HttpClient (RedirectPolicy in client.hpp), apart
// from the exchange itself.
#pragma once

#include <cstddef>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "http/client.hpp"

namespace ostrel::http::detail {

// One exchange of the client, without redirects.
using Exchange = std::function<asio::awaitable<ClientResult<ClientResponse>>(ClientRequest)>;

// Runs `request` through `once`, following at most `max` redirects.
asio::awaitable<ClientResult<ClientResponse>> follow_redirects(ClientRequest request, std::size_t max,
                                                               Exchange once);

}  // namespace ostrel::http::detail
