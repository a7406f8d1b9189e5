/*
 * Copies values out of getenv's storage before returning them; a variable holding invalid UTF-8 is
 * unset to env_var yet present to env_present.
 */
#include "core/env.hpp"

#include <cstdlib>

#include "core/utf8.hpp"

namespace ostrel {

std::optional<std::string> env_var(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (!v) return std::nullopt;
  std::string value(v);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

bool env_present(const std::string& name) { return std::getenv(name.c_str()) != nullptr; }

}  // namespace ostrel
