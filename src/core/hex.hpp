// Hexadecimal digits: reading them (percent-decoding too), and writing bytes
// as them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ostrel {

// The value of one hexadecimal digit (either case), or -1 for any other
// character.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An unsigned hexadecimal number (either case) with an optional leading '+',
// or nothing when the text is empty, holds another character or does not fit
// in 64 bits.
constexpr std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int digit = hex_value(c);
    if (digit < 0 || value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(digit);
  }
  return value;
}

// Percent-decoding: each "%" followed by two hexadecimal digits becomes the
// byte they spell, and with `plus_is_space` (form encoding) each "+" a space;
// every other character, a "%" without two digits included, stays as it is.
// The result is bytes, not necessarily UTF-8.
inline std::string percent_decode_bytes(std::string_view text, bool plus_is_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Which letters the digits 10 to 15 are written with: lower case unless a
// format asks for upper case (as percent-encoding does).
enum class HexCase { lower, upper };

// The digit of the low four bits of `value`.
constexpr char hex_digit(unsigned value, HexCase letters = HexCase::lower) {
  constexpr std::string_view kLower = "0123456789abcdef";
  constexpr std::string_view kUpper = "0123456789ABCDEF";
  return (letters == HexCase::lower ? kLower : kUpper)[value & 0xF];
}

// Appends the two digits of one byte, the high one first.
inline void append_hex(std::string& out, std::uint8_t byte, HexCase letters = HexCase::lower) {
  out += hex_digit(byte >> 4, letters);
  out += hex_digit(byte, letters);
}

// Appends two digits for each byte, in order.
inline void append_hex(std::string& out, std::span<const std::uint8_t> bytes, HexCase letters = HexCase::lower) {
  out.reserve(out.size() + 2 * bytes.size());
  for (std::uint8_t b : bytes) append_hex(out, b, letters);
}

// The bytes as lower-case digits, two for each.
inline std::string to_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  append_hex(out, bytes);
  return out;
}

}  // namespace ostrel
