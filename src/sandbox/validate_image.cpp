/*
 * Accepts an image reference only if it is pinned by digest, judging the text alone without asking
 * a registry whether the image exists.
 */
#include "sandbox/validate_image.hpp"

#include "core/env_config.hpp"
#include "core/hex.hpp"

namespace ostrel::sandbox {

Status validate_image(std::string_view image) {
  constexpr std::string_view marker = "@sha256:";
  std::size_t at = image.find(marker);
  if (at == std::string_view::npos) {
    return fail("container image must be pinned to a sha256 digest", ErrorKind::invalid_input);
  }
  std::string_view name = image.substr(0, at);
  std::string_view digest = image.substr(at + marker.size());
  auto invalid = [] { return fail("invalid container image digest", ErrorKind::invalid_input); };
  // The length test is what refuses "app@sha256:", since the loop below would pass an empty
  // digest.
  if (name.empty() || config::contains_whitespace(name) || digest.size() != 64) return invalid();
  for (char c : digest) {
    if (hex_value(c) < 0) return invalid();
  }
  return {};
}

}  // namespace ostrel::sandbox
