/*
 * Checks hex writing, hex number parsing and percent-decoding, with tables of inputs and expected
 * results for the two readers. Text that is not a fitting number gives an empty optional, while a
 * bad percent escape is copied through unchanged.
 */
#include "core/hex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel {
namespace {

TEST(Hex, WritesTwoDigitsPerByteInTheAskedCase) {
  const std::array<std::uint8_t, 6> bytes = {0x00, 0x09, 0x0a, 0x7f, 0xc3, 0xff};
  EXPECT_EQ(to_hex(bytes), "00090a7fc3ff");
  std::string upper = "%";
  append_hex(upper, bytes, HexCase::upper);
  EXPECT_EQ(upper, "%00090A7FC3FF") << "appends after what is there";
  EXPECT_EQ(to_hex({}), "");
  for (unsigned v = 0; v < 16; ++v) {
    EXPECT_EQ(hex_value(hex_digit(v)), static_cast<int>(v));
    EXPECT_EQ(hex_value(hex_digit(v, HexCase::upper)), static_cast<int>(v));
  }
  EXPECT_EQ(hex_digit(0x1b), 'b') << "only the low four bits count";
}

TEST(Hex, ReadsUnsignedNumbersThatFitIn64Bits) {
  struct Case {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // The limit is on the value, not the digit count: a long run of leading zeros fits, while a 1
  // followed by 16 zeros does not. A leading plus is accepted; a minus or an `0x` prefix is not.
  const Case cases[] = {
      {"0", 0},
      {"+1f", 0x1f},
      {"DeadBeef", 0xdeadbeef},
      {"00000000000000000000ff", 0xff},
      {"ffffffffffffffff", UINT64_MAX},
      {"10000000000000000", std::nullopt},  // 65 bits
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"1g", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_hex_u64(c.text), c.value) << '"' << c.text << '"';
}

TEST(Hex, PercentDecodingKeepsWhatIsNotAnEscape) {
  struct Case {
    const char* text;
    const char* path;  // "+" stays
    const char* form;  // "+" is a space
  };
  // Decoding goes on after the escape just read: "%2541" turns "%25" into "%" and copies "41", and
  // the new "%" is not read again.
  const Case cases[] = {
      {"a%20b+c", "a b+c", "a b c"},
      {"%C3%a9", "\xC3\xA9", "\xC3\xA9"},
      {"%ff", "\xFF", "\xFF"},         // bytes, not necessarily UTF-8
      {"100%", "100%", "100%"},          // a "%" without two digits stays
      {"%4", "%4", "%4"},
      {"%zz%41", "%zzA", "%zzA"},
      {"%2541", "%41", "%41"},           // decoded once
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode_bytes(c.text, false), c.path) << c.text;
    EXPECT_EQ(percent_decode_bytes(c.text, true), c.form) << c.text;
  }
}

}  // namespace
}  // namespace ostrel
