/*
 * Checks sealing with a key derived from a secret and a label. `seal` writes a prefix followed by
 * base64url of nonce, ciphertext and tag. `open` succeeds only with the same key, prefix and
 * associated data, so the main test opens good text first and then changes one input at a time.
 */
#include "crypto/sealing.hpp"

#include <gtest/gtest.h>

#include "json/base64.hpp"

namespace ostrel::crypto {
namespace {
namespace sealing_test {

SealingKey key(std::string secret, std::string_view label) {
  auto k = SealingKey::derive(Secret(std::move(secret)), label);
  EXPECT_TRUE(k) << k.error().to_string();
  return std::move(*k);
}

TEST(SealingKey, SealsUnderFreshNoncesAndOpensOnlyWithTheSameKeyLabelAndData) {
  const SealingKey k = key("cluster secret", "use a");
  auto a = k.seal("p:", "row-1", "the token");
  auto b = k.seal("p:", "row-1", "the token");
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->starts_with("p:"));
  EXPECT_EQ(a->find("the token"), std::string::npos);
  EXPECT_NE(*a, *b);  // a fresh nonce each time
  EXPECT_EQ(k.open("p:", "row-1", *a), "the token");
  EXPECT_EQ(k.open("p:", "row-1", *b), "the token");

  // nonce 12 + text 9 + tag 16 bytes
  auto raw = json::base64_decode(a->substr(2), json::kBase64Url);
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->size(), 12u + 9u + 16u);

  std::string tampered = *a;
  // Swaps one character for another that is certain to differ. The place matters: the last
  // character that encodes 37 bytes has spare bits, and a change there might not alter the decoded
  // bytes.
  tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
  struct Case {
    const char* what;
    const SealingKey& key;
    std::string_view prefix, aad, sealed;
  };
  const SealingKey other_label = key("cluster secret", "use b");
  const SealingKey other_secret = key("another secret", "use a");
  // "p:AAAA" decodes to three bytes, fewer than the 28 that nonce and tag alone take.
  for (const Case& c : {Case{"other row", k, "p:", "row-2", *a}, Case{"other label", other_label, "p:", "row-1", *a},
                        Case{"other secret", other_secret, "p:", "row-1", *a},
                        Case{"tampered", k, "p:", "row-1", tampered}, Case{"no prefix", k, "q:", "row-1", *a},
                        Case{"too short", k, "p:", "row-1", "p:AAAA"}, Case{"not base64", k, "p:", "row-1", "p:*"}}) {
    EXPECT_FALSE(c.key.open(c.prefix, c.aad, c.sealed)) << c.what;
  }
}

TEST(SealingKey, EmptyPlainTextRoundTrips) {
  const SealingKey k = key("s", "l");
  auto sealed = k.seal("", "", "");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(k.open("", "", *sealed), "");
}

}  // namespace sealing_test
}  // namespace
}  // namespace ostrel::crypto
