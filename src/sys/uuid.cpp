/*
 * Makes random version 4 UUIDs and converts UUIDs to and from text. parse_uuid chooses a layout by
 * length, checks any braces or prefix, and leaves the digits to parse_digits; require_uuid turns a
 * mismatch into an error quoting the input.
 */
#include "sys/uuid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include "core/hex.hpp"

namespace ostrel::sys {

Uuid random_uuid() {
  Uuid uuid{};
  std::size_t filled = 0;
  while (filled < uuid.size()) {
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from what
    // is filled.
    ssize_t n = ::getrandom(uuid.data() + filled, uuid.size() - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // no entropy source: nothing sensible can continue
    }
    filled += static_cast<std::size_t>(n);
  }
  // Sets the version in the high four bits, 0xab becoming 0x4b; the next line sets the variant in
  // the top two, 0xff becoming 0xbf.
  uuid[6] = static_cast<std::uint8_t>((uuid[6] & 0x0f) | 0x40);
  uuid[8] = static_cast<std::uint8_t>((uuid[8] & 0x3f) | 0x80);
  return uuid;
}

std::string to_string(const Uuid& uuid) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    // Hyphens before these bytes give groups of 8-4-4-4-12 digits, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    append_hex(out, uuid[i]);
  }
  return out;
}

namespace {

std::optional<Uuid> parse_digits(std::string_view text, bool hyphenated) {
  Uuid uuid{};
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    // Each group has an even number of digits, so a pair never straddles a hyphen.
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    int hi = hex_value(text[i]);
    int lo = i + 1 < text.size() ? hex_value(text[i + 1]) : -1;
    if (hi < 0 || lo < 0 || byte >= uuid.size()) return std::nullopt;
    uuid[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  if (byte != uuid.size()) return std::nullopt;
  return uuid;
}

}  // namespace

std::optional<Uuid> parse_uuid(std::string_view text) {
  if (text.size() == 32) return parse_digits(text, false);
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    return parse_digits(text.substr(1, 36), true);
  }
  constexpr std::string_view urn = "urn:uuid:";
  // The prefix has 9 characters and the hyphenated form 36, hence 45.
  if (text.size() == 45 && text.substr(0, urn.size()) == urn) return parse_digits(text.substr(urn.size()), true);
  return std::nullopt;
}

Result<Uuid> require_uuid(std::string_view text) {
  if (auto uuid = parse_uuid(text)) return *uuid;
  return fail("invalid UUID \"" + std::string(text) + "\"", ErrorKind::invalid_input);
}

}  // namespace ostrel::sys
