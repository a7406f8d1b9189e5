// Reading HTTP request bodies and query strings into records.
//
// The body reader accepts only a JSON content type, reads the body as one
// JSON document with path tracking, and classifies failures as the HTTP layer
// answers them:
//   415 "Expected request with `Content-Type: application/json`"
//   400 "Failed to parse the request body as JSON: <error text>"   (syntax, end of body, trailing text)
//   422 "Failed to deserialize the JSON body into the target type: <error text>"  (data)
// The query reader decodes "a=1&b=x" (percent-decoding, "+" as space) into a
// record whose members are read from text; its failures are
//   400 "Failed to deserialize query string: <error text>".
// The returned Error carries the status (Error::status) and kind invalid_input.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "json/record.hpp"

namespace ostrel::json {

inline constexpr int kStatusBadRequest = 400;
inline constexpr int kStatusUnsupportedMediaType = 415;
inline constexpr int kStatusUnprocessableEntity = 422;

// True for "application/json" and "application/<subtype>+json", parameters
// allowed, case-insensitive.
bool is_json_content_type(std::string_view content_type);

// The HTTP error for a failed body reading.
Error body_error(const DecodeError& error);
Error content_type_error();
Error query_error(const DecodeError& error);

// Reads `body` with `reader`. `content_type` is the Content-Type header's
// value (empty when the header is absent).
template <class T, class R>
Result<T> read_json_body(std::string_view content_type, std::string_view body, const R& reader) {
  if (!is_json_content_type(content_type)) return std::unexpected(content_type_error());
  auto value = decode<T>(body, reader, ReadOptions{.track_path = true});
  if (!value) return std::unexpected(body_error(value.error()));
  return std::move(*value);
}
template <class T>
Result<T> read_json_body(std::string_view content_type, std::string_view body) {
  return read_json_body<T>(content_type, body, DefaultReader<T>{});
}

// The pairs of a query string, percent-decoded ("+" is a space), in order.
// Malformed percent escapes are kept as written; bytes that are not UTF-8
// are replaced by U+FFFD.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query);

// The query pairs as a JSON object text whose values are all strings; the
// record readers then read it in query mode, where numbers and booleans are
// parsed from the text.
std::string query_as_json(const std::vector<std::pair<std::string, std::string>>& pairs);

// Reads a query string (without "?") into a record. In query mode a member's
// integer, float and boolean readers parse the text ("invalid digit found in
// string", "provided string was not `true` or `false`").
template <class T, class R>
Result<T> read_query(std::string_view query, const R& reader) {
  std::string text = query_as_json(parse_query(query));
  auto value = decode<T>(text, reader, ReadOptions{.track_path = true, .query = true});
  if (!value) return std::unexpected(query_error(value.error()));
  return std::move(*value);
}
template <class T>
Result<T> read_query(std::string_view query) {
  return read_query<T>(query, DefaultReader<T>{});
}

}  // namespace ostrel::json
