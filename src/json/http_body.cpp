/*
 * Judges content types, maps decode errors to HTTP statuses and rewrites query strings as JSON. A
 * query passes through parse_query, which splits and decodes it, then query_as_json, whose text
 * goes to the same decoder as a body.
 */
#include "json/http_body.hpp"

#include <cctype>

#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace ostrel::json {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative char values, hence the casts.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    // Leaves out controls, space, non-ASCII bytes and separators. As "/" is among them,
    // "application/a/json" fails on its subtype.
    if (u <= 0x20 || u >= 0x7F || std::string_view("()<>@,;:\\\"/[]?=").find(c) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// Percent escapes go first: the bytes of one character may come as separate escapes, such as
// %C3%A9, and are valid UTF-8 only once joined.
std::string decode_component(std::string_view s) { return lossy_utf8(percent_decode_bytes(s, true)); }

}  // namespace

bool is_json_content_type(std::string_view content_type) {
  std::string_view essence = content_type.substr(0, content_type.find(';'));
  essence = trim(essence);
  std::size_t slash = essence.find('/');
  // Also the way out for an absent header, passed as empty text.
  if (slash == std::string_view::npos) return false;
  std::string_view type = essence.substr(0, slash);
  std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !iequals(type, "application")) return false;
  if (iequals(subtype, "json")) return true;
  // More than five characters, so a bare "+json" with nothing before it is refused.
  return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

Error body_error(const DecodeError& error) {
  if (error.error_class == ErrorClass::data) {
    return Error("Failed to deserialize the JSON body into the target type: " + error.text(),
                 ErrorKind::invalid_input)
        .with_http_status(kStatusUnprocessableEntity);
  }
  return Error("Failed to parse the request body as JSON: " + error.text(), ErrorKind::invalid_input)
      .with_http_status(kStatusBadRequest);
}

Error content_type_error() {
  return Error("Expected request with `Content-Type: application/json`", ErrorKind::invalid_input)
      .with_http_status(kStatusUnsupportedMediaType);
}

Error query_error(const DecodeError& error) {
  // Data errors get 400 here too, unlike those of a body.
  return Error("Failed to deserialize query string: " + error.text(), ErrorKind::invalid_input)
      .with_http_status(kStatusBadRequest);
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Skips the gap in "a=1&&b=2".
    if (piece.empty()) continue;
    // Splits at the first "=": "a=b=c" gives "a" and "b=c", "flag" an empty value. Decoding comes
    // after both splits, so an escaped %26 or %3D stays part of its text.
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    pairs.emplace_back(decode_component(key), decode_component(value));
  }
  return pairs;
}

std::string query_as_json(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out = "{";
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    if (i > 0) out += ',';
    // A repeated key is written again, not merged. No pairs at all give "{}".
    append_quoted(out, pairs[i].first);
    out += ':';
    append_quoted(out, pairs[i].second);
  }
  out += '}';
  return out;
}

}  // namespace ostrel::json
