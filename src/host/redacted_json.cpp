/*
 * Rewrites JSON decode errors so that they give the kind of a rejected value in place of the
 * value. The document is parsed again and the error's path followed to find that kind, which then
 * replaces the quoted value in the message. Messages that name members or counts pass unchanged,
 * as do errors outside the data class.
 */
#include "host/redacted_json.hpp"

#include <nlohmann/json.hpp>

#include "json/text.hpp"

namespace ostrel::host::process {

namespace {

// The value at `path` in `text`, as far as the path can be followed.
std::string kind_at(std::string_view text, const json::Path& path) {
  // The decode error carries a path but not the value's kind, hence the second parse.
  nlohmann::json doc = json::parse_value_or_discarded(text);
  if (doc.is_discarded()) return "value";
  const nlohmann::json* node = &doc;
  for (const json::Path::Segment& segment : path.segments()) {
    if (segment.kind == json::Path::Kind::member && node->is_object() && node->contains(segment.name)) {
      node = &(*node)[segment.name];
    } else if (segment.kind == json::Path::Kind::element && node->is_array() && segment.index < node->size()) {
      node = &(*node)[segment.index];
    } else {
      // The deepest value reached decides: path a.b in {"a":5} stops at a and gives "integer".
      break;
    }
  }
  switch (node->type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::array: return "sequence";
    default: return "value";
  }
}

// Messages that name members or counts only, never values.
bool names_no_value(std::string_view message) {
  // Only the start of the message is compared, so a new decoder message counts as naming a value
  // until its prefix is added here.
  for (std::string_view prefix : {"missing field ", "unknown field ", "duplicate field ", "invalid length "}) {
    if (message.starts_with(prefix)) return true;
  }
  return false;
}

}  // namespace

Error redacted_decode_error(const json::DecodeError& error, std::string_view text, std::string_view variable) {
  json::DecodeError safe = error;
  if (error.error_class == json::ErrorClass::data && !names_no_value(error.message)) {
    std::string kind = kind_at(text, error.path);
    std::string expected;
    // The last match is needed because the value may contain the same words: `string "x, expected
    // y", expected u64` must yield ", expected u64".
    if (std::size_t at = error.message.rfind(", expected "); at != std::string::npos) {
      expected = error.message.substr(at);
    }
    if (error.message.starts_with("invalid type: ")) {
      safe.message = "invalid type: " + kind + expected;
    } else if (error.message.starts_with("invalid value: ")) {
      safe.message = "invalid value: " + kind + expected;
    } else if (error.message.starts_with("unknown variant ")) {
      safe.message = "unknown variant" + expected;
    } else {
      // A message of unknown form is dropped whole, its expected part included, leaving for
      // example "invalid string".
      safe.message = "invalid " + kind;
    }
  }
  return Error(std::string(variable) + ": " + safe.text(), ErrorKind::invalid_data);
}

}  // namespace ostrel::host::process
