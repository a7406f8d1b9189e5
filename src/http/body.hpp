// Reading the body of a request whose route defers it, for routes that take
// bodies of any size up to the payload spool's cap: the host's endpoints, the
// spare's assignment route and the control plane's public API.
#pragma once

#include <cstddef>
#include <string>

#include "core/error.hpp"
#include "http/message.hpp"
#include "json/http_body.hpp"
#include "payload/spool.hpp"

namespace ostrel::http {

// The largest body these routes take (the payload spool's cap).
inline constexpr std::size_t spooled_body_limit = std::size_t{1} << 31;

// The text every failed body read begins with.
inline constexpr std::string_view body_buffering_message = "Failed to buffer the request body";

// The whole body in memory. A body that cannot be read fails with "Failed to
// buffer the request body: ..." (status 400; 413 past the route's limit).
awaitable<Result<std::string>> read_request_body(Request& request);

// The same body streamed into a payload spool (in memory up to 64 KiB, in a
// temporary file beyond), failing the same way; a body past the spool's cap
// fails with status 413 too.
awaitable<Result<payload::Bytes>> spool_request_body(Request& request);

// A record read from a spooled body, with the body: views the record's
// reader took (such as captured JSON text) point into `body`.
template <class T>
struct SpooledJson {
  T value;
  payload::Bytes body;
};

// A JSON body spooled, then read with `reader` over the spooled bytes: a
// content type that is not JSON is refused before any byte is read (the JSON
// layer's 415 rejection); then the spool's failures, then the JSON layer's.
template <class T, class R>
awaitable<Result<SpooledJson<T>>> read_spooled_json(Request& request, const R& reader) {
  const std::string type(request.headers.get("content-type").value_or(""));
  if (!json::is_json_content_type(type)) co_return std::unexpected(json::content_type_error());
  CO_TRY(auto body, co_await spool_request_body(request));
  CO_TRY(auto value, json::read_json_body<T>(type, body.view(), reader));
  co_return SpooledJson<T>{std::move(value), std::move(body)};
}

// The same, the record alone.
template <class T, class R>
awaitable<Result<T>> read_spooled_json_body(Request& request, const R& reader) {
  CO_TRY(auto read, co_await read_spooled_json<T>(request, reader));
  co_return std::move(read.value);
}

}  // namespace ostrel::http
