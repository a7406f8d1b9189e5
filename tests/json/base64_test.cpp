/*
 * Checks base64 decoding and encoding in the standard and the URL alphabet. Tables of short texts
 * fix the exact decoded value or error message, including the offset of the offending character.
 * Two round-trip tests then cover streaming in uneven pieces and short inputs of each length from
 * zero to four.
 */
#include "json/base64.hpp"

#include <gtest/gtest.h>

#include <random>

namespace ostrel::json {
namespace {

// Folds success and failure into one string so a table row needs a single expected value.
// Successful results get the prefix `ok:`, which keeps them apart from error messages.
std::string decode_error(std::string_view text, Base64Options options) {
  auto r = base64_decode(text, options);
  if (r) return "ok:" + *r;
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_data);
  return r.error().message();
}

// Symbols in the messages are byte values, so 82 is `R`. In `QQ==` the two symbols hold 12 bits,
// 010000 010000: the first eight make `A` and the last four must be zero. `R` ends in 0001, so
// `QR==` is refused.
TEST(Base64, StandardStrictness) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "ok:"},
      {"QQ==", "ok:A"},
      {"QUI=", "ok:AB"},
      {"QUJD", "ok:ABC"},
      {"QQ", "invalid padding"},                    // padding missing
      {"QUI", "invalid padding"},
      {"Q", "invalid input length"},
      {"QR==", "invalid last symbol 82, offset 1"},  // non-zero unused bits
      {"QUJ=", "invalid last symbol 74, offset 2"},
      {"Q===", "invalid symbol 61, offset 1"},
      {"====", "invalid symbol 61, offset 0"},
      {"QQ=A", "invalid symbol 65, offset 3"},
      {"QQ==QUJD", "invalid symbol 81, offset 4"},   // nothing after padding
      {"QQ==\n", "invalid symbol 10, offset 4"},
      {"QU JD", "invalid symbol 32, offset 2"},
      {"-_-_", "invalid symbol 45, offset 0"},       // the other alphabet
      {"+/+/", "ok:\xfb\xff\xbf"},
      // Whole quanta before the fault: offsets count every character.
      {"QUJDQUJDQQ==", "ok:ABCABCA"},
      {"QUJDQUJDQU JD", "invalid symbol 32, offset 10"},
      {"QUJDQUJDQQ==QUJD", "invalid symbol 81, offset 12"},
      {"QUJDQUJDQR==", "invalid last symbol 82, offset 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_error(c.text, kBase64Standard), c.want);
  }
}

TEST(Base64, UrlWithoutPadding) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"QQ", "ok:A"},
      {"QUI", "ok:AB"},
      {"QQ==", "invalid symbol 61, offset 2"},
      {"QR", "invalid last symbol 82, offset 1"},
      {"Q", "invalid input length"},
      {"QUJDR", "invalid input length"},
      {"-_-_", "ok:\xfb\xff\xbf"},
      {"+/+/", "invalid symbol 43, offset 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_error(c.text, kBase64Url), c.want);
  }
  // The 16 bits split into 111110, 111111 and 1111, filled up to 111100. Those are symbols 62, 63
  // and 60; the alphabets differ in the first two.
  EXPECT_EQ(base64_encode("\xfb\xff", kBase64Url), "-_8");
  EXPECT_EQ(base64_encode("\xfb\xff", kBase64Standard), "+/8=");
}

TEST(Base64, StreamsLargeInputsInPieces) {
  std::mt19937_64 rng(7);
  // Two bytes more than a multiple of three, so the text ends in a partial group that finish()
  // must write.
  std::string data(3 * 1024 * 1024 + 2, '\0');
  for (auto& c : data) c = static_cast<char>(rng());
  for (Base64Options options : {kBase64Standard, kBase64Url}) {
    // Encode in uneven pieces, decode the text in other uneven pieces.
    std::string text;
    Base64Encoder encoder(options);
    std::size_t at = 0;
    // Sizes run 1, 8, 57, 400 and so on. Groups get split between calls, and the added one keeps a
    // piece from being empty.
    for (std::size_t piece = 1; at < data.size(); piece = piece * 7 % 65537 + 1) {
      std::size_t n = std::min(piece, data.size() - at);
      encoder.update(std::string_view(data).substr(at, n), text);
      at += n;
    }
    encoder.finish(text);
    EXPECT_EQ(text, base64_encode(data, options));

    std::string decoded;
    Base64Decoder decoder(options);
    at = 0;
    for (std::size_t piece = 3; at < text.size(); piece = piece * 5 % 40009 + 1) {
      std::size_t n = std::min(piece, text.size() - at);
      ASSERT_TRUE(decoder.update(std::string_view(text).substr(at, n), decoded));
      at += n;
    }
    ASSERT_TRUE(decoder.finish(decoded));
    // Compared inside EXPECT_TRUE so that a failure does not print megabytes of binary data.
    EXPECT_TRUE(decoded == data);
  }
}

TEST(Base64, EveryShortInputRoundTripsCanonically) {
  for (int len = 0; len < 5; ++len) {
    std::string bytes(static_cast<std::size_t>(len), '\0');
    for (int v = 0; v < 256; ++v) {
      // Byte i becomes v * 31 + i, cut to eight bits. As 31 is odd, the first byte takes all 256
      // values.
      for (auto& c : bytes) c = static_cast<char>(v * 31 + (&c - bytes.data()));
      for (Base64Options options : {kBase64Standard, kBase64Url}) {
        std::string text = base64_encode(bytes, options);
        auto back = base64_decode(text, options);
        ASSERT_TRUE(back) << text;
        EXPECT_EQ(*back, bytes);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::json
