// UTF-8 validation, the lossy conversion of bytes to text, and the test for
// control characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel {

// The length of the longest valid UTF-8 prefix of `s` (s.size() when all of it is valid).
std::size_t valid_utf8_prefix(std::string_view s);

inline bool is_valid_utf8(std::string_view s) { return valid_utf8_prefix(s) == s.size(); }

// `bytes` as text: valid UTF-8 is kept, and each maximal invalid subsequence
// (the longest start of a well-formed sequence, or one byte that starts none)
// becomes one U+FFFD, the Unicode standard's recommended substitution. So
// "\xF0\x9F\x98" (a truncated four-byte sequence) gives one U+FFFD and
// "\xC0\xAF" (an overlong form) gives two. Every path, file name or body
// shown as text goes through this one rule.
std::string lossy_utf8(std::string_view bytes);

// Number of Unicode scalar values in valid UTF-8 text.
std::size_t utf8_char_count(std::string_view s);

// Whether `s` holds a control character: U+0000 to U+001F and U+007F to
// U+009F (the latter as C2 80 to C2 9F).
bool has_control_character(std::string_view s);

}  // namespace ostrel
