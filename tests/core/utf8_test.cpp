#include "core/utf8.hpp"

#include <gtest/gtest.h>

namespace ostrel {
namespace {

TEST(Utf8, ValidatesEncodings) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain ascii text that is longer than eight bytes", true},
      {"h\xC3\xA9llo", true},
      {"\xE2\x82\xAC", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xC3", false},                  // truncated
      {"\xC0\xAF", false},              // overlong
      {"\xED\xA0\x80", false},          // surrogate
      {"\xF4\x90\x80\x80", false},      // beyond U+10FFFF
      {"abc\xFF", false},
      {std::string("a\0b", 3), true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
  EXPECT_EQ(valid_utf8_prefix("abc\xFF"), 3u);
  EXPECT_EQ(utf8_char_count("h\xC3\xA9llo"), 5u);
}

}  // namespace
}  // namespace ostrel
