/*
 * Checks a bucket name with short-circuit tests; the size counts bytes, so 222 passes and 223
 * fails.
 */
#include "storage/validate.hpp"

#include "core/env_config.hpp"

namespace ostrel::storage {

Status validate_bucket(std::string_view name) {
  if (name.empty() || config::has_surrounding_whitespace(name) || name.size() > 222 ||
      name.find('/') != std::string_view::npos) {
    return fail("invalid storage bucket", ErrorKind::invalid_input);
  }
  return {};
}

}  // namespace ostrel::storage
