#include "http/body.hpp"

#include <utility>

namespace ostrel::http {

namespace {

Error body_buffering_error(const Error& cause) {
  const int status = cause.http_status() == 413 ? 413 : 400;
  return Error(std::string(body_buffering_message) + ": " + cause.to_string(), ErrorKind::invalid_input)
      .with_http_status(status);
}

}  // namespace

awaitable<Result<std::string>> read_request_body(Request& request) {
  auto body = co_await request.read_body();
  if (!body) co_return fail(body_buffering_error(body.error()));
  co_return std::move(*body);
}

awaitable<Result<payload::Bytes>> spool_request_body(Request& request) {
  // The sink is a named local and holds the spool by pointer: both live in
  // this frame across the read (no temporaries inside the co_await).
  payload::Spool spool;
  BodySink sink = [target = &spool](std::string_view chunk) -> Status {
    const bool over_cap = target->written() + chunk.size() > payload::Spool::kSizeLimit;
    auto written = target->write(chunk);
    if (!written) return fail(over_cap ? Error(written.error()).with_http_status(413) : written.error());
    return Status{};
  };
  Status read = co_await request.read_body_chunks(std::move(sink));
  if (!read) co_return fail(body_buffering_error(read.error()));
  auto bytes = std::move(spool).finish();
  if (!bytes) co_return fail(body_buffering_error(bytes.error()));
  co_return std::move(*bytes);
}

}  // namespace ostrel::http
