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

// Each maximal invalid subsequence becomes one U+FFFD; the last row is the
// Unicode standard's own example of the substitution.
TEST(Utf8, LossyConversionReplacesEachMaximalInvalidSubsequence) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"h\xC3\xA9llo \xF0\x9F\x98\x80", "h\xC3\xA9llo \xF0\x9F\x98\x80"},
      {"bad\xFF", "bad" + r},
      {"\xFF\xFE", r + r},
      {"\xF0\x9F\x98", r},                 // a truncated four-byte sequence
      {"\xF0\x9F\x98x", r + "x"},
      {"\xE2\x82", r},                      // a truncated three-byte sequence
      {"\xC0\xAF", r + r},                  // an overlong form starts no sequence
      {"\xE0\x80\x80", r + r + r},          // overlong: E0 needs A0..BF next
      {"\xED\xA0\x80", r + r + r},          // a surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // beyond U+10FFFF
      {"\x80\xBF", r + r},                  // lone continuation bytes
      {"\xC3\xC3\xA9", r + "\xC3\xA9"},
      {"\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + r + r + r + "b" + r + "c" + r + r + "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(lossy_utf8(c.bytes), c.text);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(c.bytes)));
  }
}

}  // namespace
}  // namespace ostrel
