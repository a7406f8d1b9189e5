/*
 * Checks and repairs UTF-8 by hand. valid_utf8_prefix() does the strict decoding; lossy_utf8()
 * alternates between it, to copy the good part, and maximal_subpart(), to decide how many bad
 * bytes one replacement character stands for. The two must agree on what is well formed, or bytes
 * would be replaced wrongly.
 */
#include "core/utf8.hpp"

#include <cstdint>

namespace ostrel {

std::size_t valid_utf8_prefix(std::string_view s) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    // Fast path for ASCII runs, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      __builtin_memcpy(&w, p + i, 8);
      // A set top bit in any of the eight bytes means non-ASCII, which the code below takes one
      // character at a time.
      if (w & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    std::uint8_t c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t min;
    std::uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      len = 2, min = 0x80, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return i;
    }
    if (i + len > n) return i;
    for (std::size_t k = 1; k < len; ++k) {
      std::uint8_t cc = p[i + k];
      if ((cc & 0xC0) != 0x80) return i;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // min rejects overlong forms: C0 AF decodes to 0x2F, below 0x80. Surrogates and values past
    // U+10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
    i += len;
  }
  return n;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// The length of the maximal subpart at the start of `s`, which does not start
// with a well-formed sequence: how many of its bytes could still begin one.
std::size_t maximal_subpart(std::string_view s) {
  const auto lead = static_cast<std::uint8_t>(s[0]);
  std::size_t continuations = 0;
  std::uint8_t low = 0x80;   // the range of the second byte
  std::uint8_t high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuations = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuations = 2;
    // These narrowed ranges shut out overlong forms (E0, F0), surrogates (ED) and values past
    // U+10FFFF (F4). So ED A0 80 breaks at its second byte and becomes three replacements.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuations = 3;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 1;
  }
  std::size_t length = 1;
  while (length <= continuations && length < s.size()) {
    const auto c = static_cast<std::uint8_t>(s[length]);
    const bool fits = length == 1 ? (c >= low && c <= high) : (c & 0xC0) == 0x80;
    if (!fits) break;
    ++length;
  }
  return length;
}

}  // namespace

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    const std::size_t valid = valid_utf8_prefix(bytes);
    out.append(bytes.substr(0, valid));
    bytes.remove_prefix(valid);
    if (bytes.empty()) break;
    out.append(kReplacement);
    // Needs a non-empty rest, which the check above ensures, and removes at least one byte, so the
    // loop ends.
    bytes.remove_prefix(maximal_subpart(bytes));
  }
  return out;
}

std::size_t utf8_char_count(std::string_view s) {
  std::size_t count = 0;
  // Continuation bytes (10xxxxxx) are skipped, so each character counts once, at its lead byte.
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++count;
  return count;
}

bool has_control_character(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // A C2 at the very end has no second byte and does not count as a control character.
    if (c == 0xc2 && i + 1 < s.size()) {
      const auto next = static_cast<unsigned char>(s[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

}  // namespace ostrel
