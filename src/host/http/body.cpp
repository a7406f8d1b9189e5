#include "host/http/body.hpp"

#include <utility>

namespace ostrel::host::http {

namespace {

Error buffering_error(const Error& cause) {
  const int status = cause.http_status() == 413 ? 413 : 400;
  return Error("Failed to buffer the request body: " + cause.to_string(), ErrorKind::invalid_input)
      .with_http_status(status);
}

}  // namespace

boost::asio::awaitable<Result<std::string>> read_request_body(ostrel::http::Request& request) {
  auto body = co_await request.read_body();
  if (!body) co_return fail(buffering_error(body.error()));
  co_return std::move(*body);
}

boost::asio::awaitable<Result<payload::Bytes>> spool_request_body(ostrel::http::Request& request) {
  // The sink is a named local and holds the spool by pointer: both live in
  // this frame across the read (no temporaries inside the co_await).
  payload::Spool spool;
  ostrel::http::BodySink sink = [target = &spool](std::string_view chunk) -> Status {
    const bool over_cap = target->written() + chunk.size() > payload::Spool::kSizeLimit;
    auto written = target->write(chunk);
    if (!written) return fail(over_cap ? Error(written.error()).with_http_status(413) : written.error());
    return Status{};
  };
  Status read = co_await request.read_body_chunks(std::move(sink));
  if (!read) co_return fail(buffering_error(read.error()));
  auto bytes = std::move(spool).finish();
  if (!bytes) co_return fail(buffering_error(bytes.error()));
  co_return std::move(*bytes);
}

}  // namespace ostrel::host::http
