/*
 * Checks that a storage key is usable as a single path component, failing with invalid_input at
 * the first broken rule: whole-string tests run first, then a walk over the decoded UTF-8
 * characters.
 */
#include "actor_state/storage_key.hpp"

#include <cstdint>

namespace ostrel::actor_state {

namespace {

// Decodes the next scalar value of `s` at `i`; invalid bytes decode as
// themselves (they are never a separator or a control character).
std::uint32_t next_scalar(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](std::size_t k) -> std::uint32_t {
    return i + k < s.size() ? (static_cast<unsigned char>(s[i + k]) & 0x3Fu) : 0u;
  };
  if (b0 < 0x80) {
    i += 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && i + 1 < s.size()) {
    std::uint32_t cp = ((b0 & 0x1Fu) << 6) | cont(1);
    i += 2;
    return cp;
  }
  if ((b0 & 0xF0) == 0xE0 && i + 2 < s.size()) {
    std::uint32_t cp = ((b0 & 0x0Fu) << 12) | (cont(1) << 6) | cont(2);
    i += 3;
    return cp;
  }
  if ((b0 & 0xF8) == 0xF0 && i + 3 < s.size()) {
    std::uint32_t cp = ((b0 & 0x07u) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
    i += 4;
    return cp;
  }
  // A stray continuation byte or a sequence cut off by the end lands here; consuming one byte
  // keeps the caller's loop advancing.
  i += 1;
  return 0xFFFD;
}

}  // namespace

Status ActorStorageKey::validate(std::string_view key) {
  if (key.empty()) return fail("actor storage key must not be empty", ErrorKind::invalid_input);
  // Counts bytes, not characters: 128 two-byte characters make 256 and fail.
  if (key.size() > 255)
    return fail("actor storage key must be at most 255 bytes", ErrorKind::invalid_input);
  if (key == "." || key == "..")
    return fail("actor storage key must not be a relative path component", ErrorKind::invalid_input);
  // No increment here, since next_scalar moves i by one to four bytes.
  for (std::size_t i = 0; i < key.size();) {
    const std::uint32_t cp = next_scalar(key, i);
    // Compares decoded values because controls from 0x80 up take two bytes: C2 85 gives (2 << 6) |
    // 5 = 0x85, rejected.
    if (cp == '/' || cp == '\\' || cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F))
      return fail("actor storage key must not contain path separators or control characters",
                  ErrorKind::invalid_input);
  }
  return {};
}

}  // namespace ostrel::actor_state
