#include "host/http/body.hpp"

#include <utility>

namespace ostrel::host::http {

boost::asio::awaitable<Result<std::string>> read_request_body(ostrel::http::Request& request) {
  auto body = co_await request.read_body();
  if (!body) {
    const int status = body.error().status() == 413 ? 413 : 400;
    co_return fail(
        Error("Failed to buffer the request body: " + body.error().to_string(), ErrorKind::invalid_input)
            .with_status(status));
  }
  co_return std::move(*body);
}

}  // namespace ostrel::host::http
