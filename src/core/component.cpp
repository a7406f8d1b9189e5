/*
 * Rejects a bad name by the cheapest test first: length is checked before the bytes are scanned,
 * and the scan stops at the first unsupported byte.
 */
#include "core/component.hpp"

#include <string>

namespace ostrel {

namespace {

// Literal ranges keep the rule independent of the locale, unlike isalnum.
bool is_component_byte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
         c == '_';
}

}  // namespace

Status validate_component(std::string_view label, std::string_view value, std::size_t max_bytes) {
  if (value.empty()) return fail(std::string(label) + " must not be empty", ErrorKind::invalid_input);
  if (value.size() > max_bytes) {
    return fail(std::string(label) + " must be at most " + std::to_string(max_bytes) + " bytes",
                ErrorKind::invalid_input);
  }
  for (char c : value) {
    if (!is_component_byte(c)) return fail(std::string(label) + " contains unsupported characters", ErrorKind::invalid_input);
  }
  return {};
}

}  // namespace ostrel
