// The gateway's socket-ticket verifier: tickets signed here with OpenSSL
// directly (so that the verifier is not checked against its own encoder),
// each check's boundary and the order of the checks, and the claims' strict
// JSON form.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "control_plane/socket_ticket.hpp"
#include "json/record.hpp"
#include "json/text.hpp"

namespace ostrel::control_plane::socket_ticket {
namespace {
namespace socket_ticket_test {

using JsonValue = nlohmann::json;
// The clock stands half a second into a second, so kNowS * 1000 is 500 less than kNowMs. Limits
// counted from `iat`, in whole seconds, thus fall at other instants than limits counted from the
// clock, and the cases below can tell them apart.
constexpr std::int64_t kNowMs = 1'700'000'000'500;
constexpr std::int64_t kNowS = kNowMs / 1000;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// Encodes without padding, as JWT segments require. `bits` is never cleared: old bits move up and
// out of the unsigned word, and the mask takes six at a time. For "M", 0x4D, the top six bits give
// 19, "T", and two bits, 01, are left.
std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int count = 0;
  for (unsigned char c : bytes) {
    bits = (bits << 8) | c;
    count += 8;
    while (count >= 6) {
      count -= 6;
      out.push_back(alphabet[(bits >> count) & 63]);
    }
  }
  // Two or four bits can be left over; zeros on the right fill them to six. For "M", 01 becomes
  // 010000, which is 16, "Q", so the result is "TQ".
  if (count > 0) out.push_back(alphabet[(bits << (6 - count)) & 63]);
  return out;
}

// An Ed25519 key made and used through OpenSSL's EVP interface alone.
class OpenSslKey {
 public:
  OpenSslKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {}
  ~OpenSslKey() { EVP_PKEY_free(key_); }
  // The object owns the raw key and frees it in its destructor, so a copy would free it twice.
  OpenSslKey(const OpenSslKey&) = delete;
  OpenSslKey& operator=(const OpenSslKey&) = delete;

  // Builds a set of one key, the public half alone, under the given `kid`. `length` goes in as the
  // buffer's size and comes back as the bytes written, 32 for Ed25519.
  std::string jwk_set(std::string_view kid) const {
    unsigned char raw[32];
    std::size_t length = sizeof raw;
    EVP_PKEY_get_raw_public_key(key_, raw, &length);
    JsonValue jwk = {{"kty", "OKP"}, {"crv", "Ed25519"}, {"alg", "EdDSA"}, {"kid", kid},
                     {"x", base64url(std::string_view(reinterpret_cast<const char*>(raw), length))}};
    return json::dump_value(JsonValue{{"keys", JsonValue::array({jwk})}});
  }

  std::string sign(std::string_view header_json, std::string_view claims_json) const {
    // The signature covers the encoded segments and the dot between them, not the JSON itself.
    const std::string signed_part = base64url(header_json) + "." + base64url(claims_json);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so no digest is named, and the whole text is signed in one
    // EVP_DigestSign call rather than fed in pieces.
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    unsigned char signature[64];
    std::size_t length = sizeof signature;
    EVP_DigestSign(ctx, signature, &length, reinterpret_cast<const unsigned char*>(signed_part.data()),
                   signed_part.size());
    EVP_MD_CTX_free(ctx);
    return signed_part + "." + base64url(std::string_view(reinterpret_cast<const char*>(signature), length));
  }

 private:
  EVP_PKEY* key_;
};

// Claims as the issuing side writes them at kNowMs.
JsonValue valid_claims() {
  // `iat` and `nbf` equal to the current second are already active. The deadline lies 60,000 ms
  // after the clock, which is 60,500 ms after `iat` and so under the 61,000 ms that the boundary
  // cases allow. `homeRegion` is left out because it is optional.
  return {{"iss", "ostrel-control-plane"},
          {"aud", "ostrel-authority:websocket"},
          {"scope", "actor:socket"},
          {"iat", kNowS},
          {"nbf", kNowS},
          {"exp", kNowS + 60},
          {"actor", {{"project_id", "p"}, {"actor_name", "counter"}, {"actor_id", "a1"}}},
          {"region", "local"},
          {"metadata", {{"user", "u1"}}},
          {"connectByMs", kNowMs + 60000}};
}

// Each test gets a new key and a verifier that knows it as "k1". The clock is a field, so a test
// can move time without waiting.
class SocketTicketTest : public ::testing::Test {
 protected:
  SocketTicketTest() {
    auto keys = auth::decode_public_keys(key_.jwk_set("k1"));
    EXPECT_TRUE(keys) << keys.error().to_string();
    // The clock callback holds `this` and reads `now_ms_` when it is called, so a test's later
    // change is seen. It is usable only while the fixture lives.
    auto made = SocketTicketVerifier::create(*keys, "ostrel-control-plane", "ostrel-authority:websocket",
                                             [this] { return std::chrono::system_clock::time_point(
                                                          std::chrono::milliseconds(now_ms_)); });
    EXPECT_TRUE(made) << made.error().to_string();
    verifier_.emplace(std::move(*made));
  }

  // Signs whatever it is given with the key the verifier knows, so when a test edits the claims or
  // the header the signature still holds and a refusal comes from the edited value.
  std::string ticket(const JsonValue& claims, const JsonValue& header = {{"alg", "EdDSA"}, {"kid", "k1"}}) const {
    return key_.sign(json::dump_value(header), json::dump_value(claims));
  }
  Result<sockets::SocketTicket> verify(std::string_view text) const { return verifier_->verify(text); }
  // The error text, or "ok".
  std::string outcome(std::string_view text) const {
    auto result = verify(text);
    return result ? "ok" : result.error().to_string();
  }

  OpenSslKey key_;
  std::int64_t now_ms_ = kNowMs;
  std::optional<SocketTicketVerifier> verifier_;
};

TEST_F(SocketTicketTest, AValidTicketGivesItsClaimsWhole) {
  JsonValue claims = valid_claims();
  claims["homeRegion"] = "eu-west";
  auto result = verify(ticket(claims));
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->actor, (actor::ActorKey{"p", "counter", "a1"}));
  EXPECT_EQ(result->region, "local");
  EXPECT_EQ(result->home_region, "eu-west");
  EXPECT_EQ(result->metadata, (JsonValue{{"user", "u1"}}));
  EXPECT_EQ(result->connect_by_ms, kNowMs + 60000);
  // The same ticket verifies again while connectByMs lies ahead.
  EXPECT_TRUE(verify(ticket(claims)));
}

// A valid ticket of exactly `size` bytes, padded through a header member
// the verifier ignores (and the metadata, for the last byte or two).
std::string ticket_of_size(const OpenSslKey& key, std::size_t size) {
  // Unpadded base64url never has a length of 4n + 1: 3, 4, 5 and 6 bytes give 4, 6, 7 and 8
  // characters. Growing the header alone can therefore step over `size`; another byte of metadata
  // changes the claims segment's length and shifts the totals that can be reached.
  for (std::size_t extra = 0; extra < 3; ++extra) {
    JsonValue claims = valid_claims();
    claims["metadata"] = std::string(extra, 'm');
    // Three bytes of padding add four characters: jump most of the way,
    // then take single steps, so only a few tickets are signed.
    for (std::size_t pad = 0;;) {
      JsonValue header = {{"alg", "EdDSA"}, {"kid", "k1"}, {"pad", std::string(pad, 'p')}};
      std::string text = key.sign(json::dump_value(header), json::dump_value(claims));
      if (text.size() == size) return text;
      if (text.size() > size) break;
      const std::size_t short_by = size - text.size();
      // Keeps four characters in hand so that the jump cannot pass the target. When 100 short, 96
      // * 3 / 4 adds 72 bytes, exactly 96 characters, and single steps cover the last four.
      pad += short_by > 8 ? (short_by - 4) * 3 / 4 : 1;
    }
  }
  throw std::runtime_error("no ticket of that size");
}

TEST_F(SocketTicketTest, TheSizeLimitIsInclusiveAndCheckedBeforeDecoding) {
  EXPECT_EQ(outcome(ticket_of_size(key_, kMaxTicketBytes)), "ok");
  EXPECT_EQ(outcome(ticket_of_size(key_, kMaxTicketBytes + 1)), "socket ticket is too large");
  // Past the limit nothing is decoded: no token at all fails the same way.
  EXPECT_EQ(outcome(std::string(kMaxTicketBytes + 1, '.')), "socket ticket is too large");
}

TEST_F(SocketTicketTest, TheHeaderIsJudgedAlgorithmFirstThenKeyId) {
  struct Case {
    JsonValue header;
    std::string expected;
  };
  // The first row has both values wrong and still reports the algorithm, which shows the order. A
  // missing `kid` and an unknown one have different texts, and an extra header member such as
  // `typ` does no harm.
  const Case cases[] = {
      {{{"alg", "HS256"}, {"kid", "nobody"}}, "invalid socket ticket algorithm"},
      {{{"alg", "HS256"}}, "invalid socket ticket algorithm"},
      {{{"alg", "EdDSA"}}, "socket signing key missing"},
      {{{"alg", "EdDSA"}, {"kid", "nobody"}}, "unknown socket signing key"},
      {{{"alg", "EdDSA"}, {"kid", "k1"}, {"typ", "JWT"}}, "ok"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(outcome(ticket(valid_claims(), c.header)), c.expected) << json::dump_value(c.header);
  // Not three segments, or a header that is not base64url JSON: malformed.
  EXPECT_NE(outcome("abc.def"), "ok");
  EXPECT_NE(outcome("!!!.e30.AAAA"), "ok");
}

TEST_F(SocketTicketTest, ASignatureOfAnotherKeyOrOverOtherClaimsFails) {
  OpenSslKey other;
  // The foreign ticket also names "k1", so the key is found and the signature itself has to fail.
  const std::string foreign = other.sign(R"({"alg":"EdDSA","kid":"k1"})", json::dump_value(valid_claims()));
  EXPECT_NE(outcome(foreign), "ok");
  const std::string good = ticket(valid_claims());
  JsonValue changed = valid_claims();
  changed["region"] = "other";
  // Puts new claims between the good ticket's header, taken up to and including the first dot, and
  // its signature, taken from the last dot on. Each segment still decodes; only the signed bytes
  // differ.
  const std::string forged = good.substr(0, good.find('.') + 1) + base64url(json::dump_value(changed)) +
                             good.substr(good.rfind('.'));
  EXPECT_NE(outcome(forged), "ok");
}

TEST_F(SocketTicketTest, ClaimsAreReadStrictlyAndCheckedInOrder) {
  using Edit = std::function<void(JsonValue&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string expected;  // "ok", an exact text, or "!" for any error
  };
  const std::string big(16383, 'x');  // "..." of 16385 bytes
  // `iat` equal to the current second is active, but `connectByMs` equal to now has expired.
  // Expiry is judged before lifetime, as the row with both values at kMin shows. The metadata
  // limit counts JSON text, so 16,382 letters plus two quotes make the allowed 16,384. `exp` must
  // be present, yet one an hour past is accepted.
  const Case cases[] = {
      {"missing exp", [](JsonValue& c) { c.erase("exp"); }, "!"},
      {"past exp", [](JsonValue& c) { c["exp"] = kNowS - 3600; }, "ok"},
      {"unknown claim sub", [](JsonValue& c) { c["sub"] = "u1"; }, "!"},
      {"aud as an array", [](JsonValue& c) { c["aud"] = JsonValue::array({"ostrel-authority:websocket"}); }, "!"},
      {"another issuer", [](JsonValue& c) { c["iss"] = "someone"; }, "!"},
      {"another audience", [](JsonValue& c) { c["aud"] = "ostrel-authority"; }, "!"},
      {"bad actor", [](JsonValue& c) { c["actor"]["actor_id"] = ""; }, "!"},
      {"upper-case region", [](JsonValue& c) { c["region"] = "Local"; }, "sandbox region is invalid"},
      {"upper-case homeRegion", [](JsonValue& c) { c["homeRegion"] = "EU"; }, "sandbox region is invalid"},
      {"null homeRegion", [](JsonValue& c) { c["homeRegion"] = nullptr; }, "ok"},
      {"null metadata", [](JsonValue& c) { c["metadata"] = nullptr; }, "ok"},
      {"missing metadata", [](JsonValue& c) { c.erase("metadata"); }, "!"},
      {"metadata at the limit", [&](JsonValue& c) { c["metadata"] = std::string(16382, 'x'); }, "ok"},
      {"metadata past the limit", [&](JsonValue& c) { c["metadata"] = big; }, "socket metadata exceeds 16384 bytes"},
      {"scope with a blank", [](JsonValue& c) { c["scope"] = "actor:socket "; }, "invalid socket ticket scope"},
      {"invoke scope", [](JsonValue& c) { c["scope"] = "actor:invoke"; }, "invalid socket ticket scope"},
      // The scope is checked before the times.
      {"scope before times", [](JsonValue& c) { c["scope"] = "x"; c["nbf"] = kNowS + 10; }, "invalid socket ticket scope"},
      {"issued now", [](JsonValue& c) { c["iat"] = kNowS; }, "ok"},
      {"issued a second ahead", [](JsonValue& c) { c["iat"] = kNowS + 1; }, "socket ticket is not active"},
      {"nbf a second ahead", [](JsonValue& c) { c["nbf"] = kNowS + 1; }, "socket ticket is not active"},
      {"connectByMs now", [](JsonValue& c) { c["connectByMs"] = kNowMs; }, "socket ticket has expired"},
      {"connectByMs a ms ahead", [](JsonValue& c) { c["connectByMs"] = kNowMs + 1; }, "ok"},
      {"admission 61000", [](JsonValue& c) { c["connectByMs"] = kNowS * 1000 + 61000; }, "ok"},
      {"admission 61001", [](JsonValue& c) { c["connectByMs"] = kNowS * 1000 + 61001; },
       "invalid socket ticket admission lifetime"},
      // Extreme values get the integers' answer, without overflow.
      {"iat max", [](JsonValue& c) { c["iat"] = kMax; }, "socket ticket is not active"},
      {"nbf max", [](JsonValue& c) { c["nbf"] = kMax; }, "socket ticket is not active"},
      {"iat min", [](JsonValue& c) { c["iat"] = kMin; }, "invalid socket ticket admission lifetime"},
      {"iat min, connectByMs past", [](JsonValue& c) { c["iat"] = kMin; c["connectByMs"] = kMin; },
       "socket ticket has expired"},
      {"nbf min", [](JsonValue& c) { c["nbf"] = kMin; }, "ok"},
      {"connectByMs max", [](JsonValue& c) { c["connectByMs"] = kMax; }, "invalid socket ticket admission lifetime"},
      {"connectByMs min", [](JsonValue& c) { c["connectByMs"] = kMin; }, "socket ticket has expired"},
  };
  for (const Case& c : cases) {
    // Every row starts from fresh claims, so one edit cannot reach the next, and the edit is made
    // before signing.
    JsonValue claims = valid_claims();
    c.edit(claims);
    const std::string got = outcome(ticket(claims));
    if (c.expected == "!")
      EXPECT_NE(got, "ok") << c.name;
    else
      EXPECT_EQ(got, c.expected) << c.name;
  }
}

TEST_F(SocketTicketTest, AClockBeforeTheEpochFails) {
  now_ms_ = -1;
  EXPECT_NE(outcome(ticket(valid_claims())), "ok");
}

TEST(SocketTicketJson, WritesInDeclaredOrderLeavingOutAnAbsentHomeRegion) {
  // Fields are set by position, in the order of the JSON. The numbers 1 to 4 are distinct, so two
  // swapped times would show. Null metadata is written as `null`, while an absent home region gets
  // no member at all.
  sockets::SocketTicket ticket{"i", "a", "actor:socket", 1, 2, 3, {"p", "n", "x"}, "r", std::nullopt, nullptr, 4};
  EXPECT_EQ(json::to_json(ticket),
            R"({"iss":"i","aud":"a","scope":"actor:socket","iat":1,"nbf":2,"exp":3,)"
            R"("actor":{"project_id":"p","actor_name":"n","actor_id":"x"},"region":"r","metadata":null,"connectByMs":4})");
  ticket.home_region = "h";
  auto back = json::read<sockets::SocketTicket>(json::to_json(ticket));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->home_region, "h");
  EXPECT_EQ(back->connect_by_ms, 4);
}

}  // namespace socket_ticket_test
}  // namespace
}  // namespace ostrel::control_plane::socket_ticket
