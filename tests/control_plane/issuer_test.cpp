// The actor-token issuer: lifetimes at a fixed wall-clock instant, the
// signing key's strict form, the exact token and JWK-set layout, issue then
// verify in both modes, and the host-origin rule of invocation targets.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "control_plane/gateway.hpp"
#include "control_plane/issuer.hpp"
#include "json/base64.hpp"
#include "json/text.hpp"
#include "support/test_tokens.hpp"

namespace ostrel::control_plane::issuer {
namespace {
namespace issuer_test {

using JsonValue = nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The text contains cfg.abc, the same config key that the helpers below also pass as a separate
// argument.
constexpr std::string_view kHost = "host.v3.cfg.abc.h1";
constexpr std::string_view kSession = "9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
const actor::ActorKey kActor{"proj", "counter", "a1"};

std::chrono::system_clock::time_point at_ms(std::int64_t ms) {
  return std::chrono::system_clock::time_point(milliseconds(ms));
}

// An unencrypted PKCS#8 document of a fresh key of another algorithm.
std::string pkcs8_of_type(const char* type, const char* curve = nullptr) {
  // The curve name is a variadic argument that EC keys need and X25519 does not take, hence the
  // two calls.
  EVP_PKEY* key = curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve) : EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  // With a null output pointer, OpenSSL allocates the buffer itself and returns its length. The
  // bytes are copied into the string before that buffer is released with OPENSSL_free.
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(info);
  EVP_PKEY_free(key);
  return out;
}

Secret pkcs8_text(const auth::Ed25519Signer& signer) {
  // The standard alphabet with padding is the form the issuer accepts; the construction test below
  // shows that the URL-safe characters are refused.
  return Secret(json::base64_encode(signer.pkcs8(), json::kBase64Standard));
}

// The clock returns the same instant on each call, so expiry times can be compared exactly. The
// key is fresh for each issuer unless a test passes its own signer to compare the public half.
ActorJwtIssuer make_issuer(nanoseconds max_lifetime, std::int64_t now_ms,
                           const auth::Ed25519Signer& signer = auth::Ed25519Signer::generate()) {
  auto issuer = ActorJwtIssuer::create(pkcs8_text(signer), "k1", "ostrel-control-plane", "ostrel-authority",
                                       "ostrel-invoke", max_lifetime, [now_ms] { return at_ms(now_ms); });
  // A helper that returns a value cannot use ASSERT macros, so a failed setup is thrown and ends
  // the test with its message.
  if (!issuer) throw std::runtime_error(issuer.error().to_string());
  return *issuer;
}

// Returns the decoded text of one dot-separated part: 0 is the header and 1 the claims. For
// "aa.bb.cc" and index 1, begin is 3 and end is 5, which gives "bb". The index must name an
// existing part, because a failed find would wrap begin back to 0.
std::string segment_json(const std::string& token, int index) {
  std::size_t begin = 0;
  for (int i = 0; i < index; ++i) begin = token.find('.', begin) + 1;
  const std::size_t end = token.find('.', begin);
  return json::base64_decode(token.substr(begin, end - begin), json::kBase64Url).value();
}

// Parsing sorts the object keys, so this suits checks of single values. Tests of the written order
// compare the text from segment_json() instead.
JsonValue claims_of(const std::string& token) { return json::parse_value(segment_json(token, 1)); }

Result<IssuedActorToken> host_token(const ActorJwtIssuer& issuer) {
  return issuer.issue_host(std::string(kHost), std::string(kSession), "cfg.abc", "europe-west", kActor);
}

// The defaults form a valid request, so each test changes only the input it is about. Without a
// grant the token is a plain invocation, with one it is a delegated invocation.
Result<IssuedActorToken> target(const ActorJwtIssuer& issuer, std::optional<auth::InvocationGrant> grant = {},
                                std::string_view route = "http://10.0.0.7:7101", std::string region = "europe-west",
                                std::uint64_t epoch = 4) {
  return issuer.issue_invocation_target(kActor, std::string(kHost), std::string(kSession), "cfg.abc",
                                        std::move(region), epoch, std::move(grant), route);
}

TEST(IssuerLifetimes, HostCredentialsAndTargetsFollowTheMaximum) {
  // The instant lies half a second past a whole second, so that rounding shows: iat and nbf are
  // expected to round down to 1,000,000.
  constexpr std::int64_t kNowMs = 1'000'000'500;
  struct Case {
    nanoseconds max_lifetime;
    std::int64_t host_exp, target_exp;
  };
  // Host credentials are capped at 1800 s and targets at 60 s, and a shorter maximum lowers both.
  // One nanosecond above 1800 s must not add a second. In the last case the target's expiry equals
  // 30 whole seconds from 1,000,000, while the host's keeps the fractions until the end and lands
  // one second later.
  const std::vector<Case> cases = {
      {seconds(86400), 1'000'000 + 1800, 1'000'000 + 60},
      {seconds(1800), 1'000'000 + 1800, 1'000'000 + 60},
      {seconds(1800) + nanoseconds(1), 1'000'000 + 1800, 1'000'000 + 60},
      {seconds(30), 1'000'030, 1'000'030},
      // 30.6 s of host lifetime from 1,000,000.5 s ends in 1,000,031.1 s.
      {milliseconds(30'600), 1'000'031, 1'000'030},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_lifetime.count());
    ActorJwtIssuer issuer = make_issuer(c.max_lifetime, kNowMs);
    auto host = host_token(issuer);
    ASSERT_TRUE(host) << host.error().to_string();
    JsonValue claims = claims_of(host->token);
    EXPECT_EQ(claims["iat"], 1'000'000);
    EXPECT_EQ(claims["nbf"], 1'000'000);
    EXPECT_EQ(claims["exp"], c.host_exp);
    // The reported expiry is the exp claim in milliseconds, not the exact end of the lifetime: the
    // 30.6 s case gives 1,000,031,000 rather than 1,000,031,100. Callers and verifiers thus agree
    // on the same moment.
    EXPECT_EQ(host->expires_at_ms, c.host_exp * 1000);
    auto invocation = target(issuer);
    ASSERT_TRUE(invocation) << invocation.error().to_string();
    EXPECT_EQ(claims_of(invocation->token)["exp"], c.target_exp);
    EXPECT_EQ(invocation->expires_at_ms, c.target_exp * 1000);
  }
}

TEST(IssuerLifetimes, AGrantCapsTheTargetAndOneEndingNowRefusesIt) {
  ActorJwtIssuer issuer = make_issuer(seconds(86400), 1'000'000'500);
  // The grant ends 20 s after the issue second, before the usual 60 s are over, so exp becomes
  // 1,000,020 instead of 1,000,060.
  auto capped = target(issuer, auth::InvocationGrant{"user-9", "g-1", 1'000'020, {"increment"}});
  ASSERT_TRUE(capped) << capped.error().to_string();
  EXPECT_EQ(claims_of(capped->token)["exp"], 1'000'020);
  EXPECT_EQ(capped->expires_at_ms, 1'000'020'000);

  // This grant ends in the very second of issue, which would make exp equal to iat. The issuer
  // refuses instead of writing a token that has no lifetime.
  auto ending = target(issuer, auth::InvocationGrant{"user-9", "g-1", 1'000'000, {"increment"}});
  ASSERT_FALSE(ending);
  EXPECT_EQ(ending.error().to_string(), "invocation credential expires too soon");
}

TEST(IssuerRefusals, TargetInputsAreCheckedInOrder) {
  ActorJwtIssuer issuer = make_issuer(seconds(86400), 1'000'000'500);
  struct Case {
    std::string name;
    std::string region;
    std::uint64_t epoch;
    std::string route;
    std::string error;  // empty: issued
  };
  // The order shows in the cases with several bad inputs. An empty region, epoch 0 and a ws route
  // together report the region; with the region corrected, the epoch is reported; the route comes
  // last. The lengths 64 and 65 mark both sides of the region limit.
  const std::vector<Case> cases = {
      {"region of 64 bytes", std::string(64, 'a'), 4, "http://h:1/", ""},
      {"region of the allowed bytes", "a-z.0_9", 4, "http://h:1/", ""},
      {"upper-case region", "Europe", 4, "http://h:1/", "sandbox region is invalid"},
      {"empty region", "", 4, "http://h:1/", "sandbox region is invalid"},
      {"region of 65 bytes", std::string(65, 'a'), 4, "http://h:1/", "sandbox region is invalid"},
      {"region before epoch", "", 0, "ws://h/", "sandbox region is invalid"},
      {"epoch 0 before the route", "eu", 0, "ws://h/", "actor owner epoch must be positive"},
      {"route with a path", "eu", 4, "http://127.0.0.1:7101/api", "invalid host origin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto token = target(issuer, std::nullopt, c.route, c.region, c.epoch);
    if (c.error.empty()) {
      EXPECT_TRUE(token) << token.error().to_string();
    } else {
      ASSERT_FALSE(token);
      EXPECT_EQ(token.error().to_string(), c.error);
    }
  }
  // The actor is checked for host credentials too. The absent config key is not what fails here,
  // since the format test issues a token without one.
  auto bad_actor = issuer.issue_host(std::string(kHost), std::string(kSession), std::nullopt, "eu",
                                     actor::ActorKey{"proj", "", "a1"});
  ASSERT_FALSE(bad_actor);
  EXPECT_EQ(bad_actor.error().to_string(), "actor name must not be empty");
}

TEST(IssuerConstruction, SettingsAndTheSigningKeyAreCheckedStrictly) {
  const auth::Ed25519Signer signer = auth::Ed25519Signer::generate();
  const std::string key = pkcs8_text(signer).reveal();
  // Each altered key keeps its length and swaps in one character of the URL-safe alphabet, so only
  // the alphabet check can refuse it.
  std::string with_url_chars = key;
  with_url_chars[0] = '-';
  std::string with_underscore = key;
  with_underscore[5] = '_';
  // 47 bytes end in one "=", which is dropped.
  std::string unpadded = json::base64_encode(signer.pkcs8().substr(0, 47));
  // The 47 bytes are 15 groups of three plus two, which encode to 64 characters ending in "=".
  // Dropping it leaves 63, not a multiple of four.
  unpadded.pop_back();
  // Both keys are well-formed PKCS#8 documents, so they get past the decoding and are refused for
  // their algorithm alone.
  const std::string x25519 = json::base64_encode(pkcs8_of_type("X25519"));
  const std::string p256 = json::base64_encode(pkcs8_of_type("EC", "P-256"));
  struct Case {
    std::string name;
    std::string key, key_id, issuer, authority, invocation;
    nanoseconds max_lifetime;
    std::string error;
  };
  const std::string kBase64 = "OSTREL_JWT_SIGNING_KEY must be base64-encoded PKCS#8";
  // The early cases leave the later fields empty as well, so the reported error shows the order:
  // key ID, lifetime, issuer, authority audience, invocation audience and finally the signing key.
  // Moving a check in create() changes which message these cases get.
  const std::vector<Case> cases = {
      {"valid", key, "k1", "i", "a", "v", seconds(1), ""},
      {"empty key ID first", "", "", "", "", "", nanoseconds(0), "OSTREL_JWT_KEY_ID must not be empty"},
      {"zero lifetime", "", "k1", "", "", "", nanoseconds(0), "actor JWT lifetime must be positive"},
      {"empty issuer", "", "k1", "", "", "", seconds(1), "actor JWT issuer must not be empty"},
      {"empty authority audience", "", "k1", "i", "", "", seconds(1), "actor authority JWT audience must not be empty"},
      {"empty invocation audience", "", "k1", "i", "a", "", seconds(1),
       "actor invocation JWT audience must not be empty"},
      {"base64url characters", with_url_chars, "k1", "i", "a", "v", seconds(1), kBase64},
      {"an underscore", with_underscore, "k1", "i", "a", "v", seconds(1), kBase64},
      {"missing padding", unpadded, "k1", "i", "a", "v", seconds(1), kBase64},
      {"a trailing newline", key + "\n", "k1", "i", "a", "v", seconds(1), kBase64},
      {"not a PKCS#8 document", json::base64_encode("not a key"), "k1", "i", "a", "v", seconds(1),
       "OSTREL_JWT_SIGNING_KEY is not an Ed25519 PKCS#8 key"},
      {"an X25519 key", x25519, "k1", "i", "a", "v", seconds(1), "OSTREL_JWT_SIGNING_KEY is not an Ed25519 PKCS#8 key"},
      {"a P-256 key", p256, "k1", "i", "a", "v", seconds(1), "OSTREL_JWT_SIGNING_KEY is not an Ed25519 PKCS#8 key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No clock is passed, as nothing is issued here and construction alone is tested.
    auto issuer = ActorJwtIssuer::create(Secret(c.key), c.key_id, c.issuer, c.authority, c.invocation, c.max_lifetime);
    if (c.error.empty()) {
      ASSERT_TRUE(issuer) << issuer.error().to_string();
      std::ostringstream shown;
      // Printing an issuer, for example into a log, must hide the signing key. The check looks for
      // the exact base64 text that was passed in and for the marker that replaces it.
      shown << *issuer;
      EXPECT_EQ(shown.str().find(c.key), std::string::npos);
      EXPECT_NE(shown.str().find("[redacted]"), std::string::npos) << shown.str();
    } else {
      ASSERT_FALSE(issuer);
      EXPECT_EQ(issuer.error().to_string(), c.error);
    }
  }
}

TEST(IssuerFormat, HeaderClaimsAndJwkSetAreWrittenInTheirOrder) {
  const auth::Ed25519Signer signer = auth::Ed25519Signer::generate();
  ActorJwtIssuer issuer = make_issuer(seconds(86400), 1'000'000'500, signer);
  const auth::Ed25519PublicKey public_key = signer.public_key();
  // The x member of a JWK holds the raw public key bytes in base64url, so the expected text is
  // built from the signer's key rather than from the issuer.
  const std::string x = json::base64_encode(
      std::string_view(reinterpret_cast<const char*>(public_key.data()), public_key.size()), json::kBase64Url);
  EXPECT_EQ(issuer.verifier_keys_json(),
            R"({"keys":[{"alg":"EdDSA","kid":"k1","kty":"OKP","crv":"Ed25519","x":")" + x + R"("}]})");

  auto host = host_token(issuer);
  ASSERT_TRUE(host);
  EXPECT_EQ(segment_json(host->token, 0), R"({"typ":"JWT","alg":"EdDSA","kid":"k1"})");
  // The claims are compared as text because the order of the members is part of what is tested. A
  // host credential names both audiences and both scopes, and its exp of 1001800 is the issue
  // second plus the 1800 s cap.
  EXPECT_EQ(segment_json(host->token, 1),
            R"({"actor":{"project_id":"proj","actor_name":"counter","actor_id":"a1"},"iss":"ostrel-control-plane",)"
            R"("aud":["ostrel-authority","ostrel-invoke"],"sub":"host.v3.cfg.abc.h1","processId":"host.v3.cfg.abc.h1",)"
            R"("sessionId":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d","storageRegion":"europe-west","hostConfigKey":"cfg.abc",)"
            R"("scope":"actor:authority actor:invoke","iat":1000000,"nbf":1000000,"exp":1001800})");
  auto without_key = issuer.issue_host(std::string(kHost), std::string(kSession), std::nullopt, "eu", kActor);
  ASSERT_TRUE(without_key);
  EXPECT_EQ(claims_of(without_key->token)["hostConfigKey"], nullptr);

  auto plain = target(issuer, std::nullopt, "HTTP://10.0.0.7:80");
  ASSERT_TRUE(plain);
  EXPECT_EQ(segment_json(plain->token, 1),
            R"({"actor":{"project_id":"proj","actor_name":"counter","actor_id":"a1"},"iss":"ostrel-control-plane",)"
            R"("aud":["ostrel-invoke"],"sub":"host.v3.cfg.abc.h1","processId":"host.v3.cfg.abc.h1",)"
            R"("sessionId":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d","storageRegion":"europe-west","hostConfigKey":"cfg.abc",)"
            R"("scope":"actor:invoke","iat":1000000,"nbf":1000000,"exp":1000060,"invocation":{"route":"http://10.0.0.7/",)"
            R"("actor":{"project_id":"proj","actor_name":"counter","actor_id":"a1"},"hostId":"host.v3.cfg.abc.h1",)"
            R"("ownerEpoch":4}})");
  // The methods are given out of alphabetical order to show that the token keeps the order of the
  // grant.
  auto delegated = target(issuer, auth::InvocationGrant{"user-9", "g-1", 1'000'030, {"b", "a"}});
  ASSERT_TRUE(delegated);
  JsonValue claims = claims_of(delegated->token);
  EXPECT_EQ(claims["scope"], "actor:delegated-invoke");
  // The parsed grant prints its keys sorted, with expiresAt first. The next check therefore
  // searches the raw token text, where subject comes first, to pin the order in which the grant
  // was written.
  EXPECT_EQ(json::dump_value(claims["invocation"]["grant"]),
            R"({"expiresAt":1000030,"grantId":"g-1","methods":["b","a"],"subject":"user-9"})");
  EXPECT_NE(segment_json(delegated->token, 1).find(R"("grant":{"subject":"user-9","grantId":"g-1","expiresAt":1000030,"methods":["b","a"]})"),
            std::string::npos);

  auto gateway = issuer.gateway_verifier();
  ASSERT_TRUE(gateway);
  EXPECT_EQ(gateway->issuer, "ostrel-control-plane");
  // The gateway's audience is the authority audience with ":websocket" added. It differs from both
  // audiences written into the actor tokens above.
  EXPECT_EQ(gateway->audience, "ostrel-authority:websocket");
  // The size is asserted first, so that the lookup by key ID does not run on an empty set.
  ASSERT_EQ(gateway->keys->size(), 1u);
  EXPECT_EQ(gateway->keys->at("k1"), public_key);
}

TEST(IssuerRoundTrip, TokensVerifyInTheModesTheyAreFor) {
  // The system clock on both sides: tokens are checked as issued.
  auto issuer = ActorJwtIssuer::create(pkcs8_text(auth::Ed25519Signer::generate()), "k1", "ostrel-control-plane",
                                       "ostrel-authority", "ostrel-invoke", seconds(86400));
  ASSERT_TRUE(issuer);
  auto invocation_verifier = issuer->verifier();
  ASSERT_TRUE(invocation_verifier) << invocation_verifier.error().to_string();
  // This verifier is built from the published JWK text, so the round trip also proves that the key
  // set can be read back. It expects the authority audience.
  auto authority_verifier = auth::ActorJwtVerifier::from_public_keys(
      issuer->verifier_keys_json(), issuer->issuer(), issuer->authority_audience(), false, seconds(86400));
  ASSERT_TRUE(authority_verifier);

  auto host = host_token(*issuer);
  ASSERT_TRUE(host);
  // A host credential names both audiences, so both verifiers must accept it. It carries no
  // invocation claim, so the result has no invocation part that could name a route or an epoch.
  for (const auth::ActorJwtVerifier* verifier : {&*invocation_verifier, &*authority_verifier}) {
    auto authorization = verifier->authenticate_authorization("Bearer " + host->token);
    ASSERT_TRUE(authorization) << authorization.error().to_string();
    EXPECT_EQ(authorization->process_id, kHost);
    EXPECT_EQ(authorization->host_config_key, "cfg.abc");
    EXPECT_FALSE(authorization->invocation);
  }

  auto invocation = target(*issuer, std::nullopt, "https://Host.Example:443/");
  ASSERT_TRUE(invocation);
  auto admitted = invocation_verifier->authenticate_authorization("Bearer " + invocation->token);
  ASSERT_TRUE(admitted) << admitted.error().to_string();
  ASSERT_TRUE(admitted->invocation);
  // The verified token returns the normalised route, with the host name in lower case and the
  // default port 443 removed, not the text passed to target().
  EXPECT_EQ(admitted->invocation->route, "https://host.example/");
  EXPECT_EQ(admitted->invocation->owner_epoch, 4u);
  auto refused = authority_verifier->authenticate_authorization("Bearer " + invocation->token);
  ASSERT_FALSE(refused);
  // Its only audience is the invocation audience.
  EXPECT_EQ(refused.error().to_string(), "verify actor JWT: the token has another audience");

  // A grant's expiry is an absolute second, so it is counted from the issuer's own clock. At 30 s
  // ahead it is still valid when verified and stays below the 60 s cap.
  auto now = issuer->now_seconds();
  ASSERT_TRUE(now);
  auto delegated = target(*issuer, auth::InvocationGrant{"user-9", "g-1", *now + 30, {"increment"}});
  ASSERT_TRUE(delegated);
  auto granted = invocation_verifier->authenticate_authorization("Bearer " + delegated->token);
  ASSERT_TRUE(granted) << granted.error().to_string();
  EXPECT_EQ(granted->invocation->grant->methods, std::vector<std::string>{"increment"});
}

TEST(BackendOrigin, AcceptsOnlyBareHttpOrigins) {
  struct Case {
    std::string route;
    std::string result;  // the normalised text, or the error
    bool accepted;
  };
  // A default port is dropped for its own scheme, 80 for http and 443 for https, while 8443 stays.
  // Anything beyond scheme, host and port is refused, even an empty query such as "/?" or a user
  // part with only a password.
  const std::vector<Case> cases = {
      {"http://127.0.0.1:7101", "http://127.0.0.1:7101/", true},
      {"http://127.0.0.1:7101/", "http://127.0.0.1:7101/", true},
      {"HTTP://127.0.0.1:80", "http://127.0.0.1/", true},
      {"https://Gateway.Example:443/", "https://gateway.example/", true},
      {"https://[::1]:8443/", "https://[::1]:8443/", true},
      {"http://127.0.0.1:7101/api", "invalid host origin", false},
      {"http://127.0.0.1:7101/?", "invalid host origin", false},
      {"http://127.0.0.1:7101/#x", "invalid host origin", false},
      {"http://user@127.0.0.1:7101/", "invalid host origin", false},
      {"http://:secret@127.0.0.1:7101/", "invalid host origin", false},
      {"ws://127.0.0.1:7101/", "invalid host origin", false},
      {"http:/path", "invalid host origin", false},
  };
  // Asked again, after more routes than are remembered, each answer stays.
  for (int pass = 0; pass < 2; ++pass) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.route + " (pass " + std::to_string(pass) + ")");
      auto origin = gateway::backend_origin(c.route);
      ASSERT_EQ(origin.has_value(), c.accepted) << (origin ? *origin : origin.error().to_string());
      // One comparison serves both outcomes, because result holds either the normalised origin or
      // the error text.
      EXPECT_EQ(origin ? *origin : origin.error().to_string(), c.result);
    }
  }
  // Text that does not parse as a URL must report a different error from a URL that parses but is
  // no bare origin, so the two mistakes can be told apart.
  for (std::string_view not_a_url : {"127.0.0.1:7101", ""}) {
    auto origin = gateway::backend_origin(not_a_url);
    ASSERT_FALSE(origin);
    EXPECT_NE(origin.error().to_string(), "invalid host origin");
  }
}

}  // namespace issuer_test
}  // namespace
}  // namespace ostrel::control_plane::issuer
