// Self-describing object contents for the multi-process tests: a header
// "<writer> <generation>\n" followed by filler derived from both, so a torn
// or mixed object, or one stored under the wrong generation, is detected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::bucket::race {

inline std::string content(int writer, std::int64_t generation, std::size_t size) {
  std::string out = std::to_string(writer) + " " + std::to_string(generation) + "\n";
  std::uint64_t x = static_cast<std::uint64_t>(generation) * 0x9E3779B97F4A7C15ULL + static_cast<std::uint64_t>(writer);
  while (out.size() < size) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    out.push_back(static_cast<char>('a' + x % 26));
  }
  return out;
}

// The writer of a well-formed object stored under `generation`, or none.
inline std::optional<int> check(std::string_view bytes, std::int64_t generation) {
  std::size_t space = bytes.find(' ');
  std::size_t newline = bytes.find('\n');
  if (space == std::string_view::npos || newline == std::string_view::npos || space > newline) return std::nullopt;
  int writer = 0;
  std::int64_t written_generation = 0;
  try {
    writer = std::stoi(std::string(bytes.substr(0, space)));
    written_generation = std::stoll(std::string(bytes.substr(space + 1, newline - space - 1)));
  } catch (...) {
    return std::nullopt;
  }
  if (written_generation != generation) return std::nullopt;
  if (content(writer, generation, bytes.size()) != bytes) return std::nullopt;
  return writer;
}

}  // namespace ostrel::bucket::race
