// UTF-8 validation.
#pragma once

#include <cstddef>
#include <string_view>

namespace ostrel {

// The length of the longest valid UTF-8 prefix of `s` (s.size() when all of it is valid).
std::size_t valid_utf8_prefix(std::string_view s);

inline bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_char_count(std::string_view s);

}  // namespace ostrel
