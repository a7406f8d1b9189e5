// The actor-token verifier against tokens signed from arbitrary header and
// claims JSON, at a fixed wall-clock second.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "auth/jws.hpp"
#include "auth/verifier.hpp"
#include "json/text.hpp"
#include "support/test_tokens.hpp"

namespace ostrel::auth {
namespace {
namespace verifier_test {

using nlohmann::json;

// The second at which the test clocks stand and to which the claims relate. Its digits also appear
// as literals in the text edits of the message table: 1700000000 for `iat` and 1700000300 for
// `exp`. Changing it here alone would make those searches find nothing, and replace() would then
// throw.
constexpr std::int64_t kNow = 1'700'000'000;
constexpr std::string_view kHost = "host.v3.cfg.test.h1";
constexpr std::string_view kSession = "2f1c7a52-9d4e-4b7a-8f3e-0c6d5b4a3e21";

std::chrono::system_clock::time_point at(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

// The accepted starting point in both modes; the other claims are made by altering a copy of it.
json base_claims() { return testing::host_token_claims(kHost, kSession, kNow); }

json actor_json(std::string name = "counter") {
  return {{"project_id", "proj"}, {"actor_name", std::move(name)}, {"actor_id", "a1"}};
}

// Narrows the scope to the single word actor:invoke and adds the capability that goes with it.
// `hostId` repeats the host of the base claims, because a capability for another host is refused,
// and `ownerEpoch` is 3 because 0 is refused.
json invocation_claims() {
  json c = base_claims();
  c["scope"] = "actor:invoke";
  c["invocation"] = {
      {"route", "http://127.0.0.1:7101/"}, {"actor", actor_json()}, {"hostId", kHost}, {"ownerEpoch", 3}};
  return c;
}

// The grant expires at kNow + 300, the same second as the token. That is the earliest expiry
// accepted for this token: a grant ending at kNow + 299 is refused as expired although the clock
// still reads kNow.
json delegated_claims() {
  json c = invocation_claims();
  c["scope"] = "actor:delegated-invoke";
  c["invocation"]["grant"] = {
      {"subject", "user-9"}, {"grantId", "g-1"}, {"expiresAt", kNow + 300}, {"methods", {"increment"}}};
  return c;
}

// Works on its own copy, so calls can be nested to change two members, as the empty-subject case
// does with `sub` and `processId`. A member that is missing is added.
json with(json c, const std::string& member, json value) {
  c[member] = std::move(value);
  return c;
}

json without(json c, const std::string& member) {
  c.erase(member);
  return c;
}

// Claims whose lifetime runs from `iat` to `exp`, not before `iat`.
json times(json c, std::int64_t iat, std::int64_t exp) {
  // `nbf` moves with `iat`, so a case that puts `iat` ahead of the clock sets `nbf` back to kNow
  // through with(). With both at kNow + 6, the 5 s tolerance on `nbf` would refuse the token first
  // as "verify actor JWT", and "actor token was issued in the future" would not be reached.
  c["iat"] = iat;
  c["nbf"] = iat;
  c["exp"] = exp;
  return c;
}

json grant_with(const std::string& member, json value) {
  json c = delegated_claims();
  c["invocation"]["grant"][member] = std::move(value);
  return c;
}

// Acts one level above grant_with, on the invocation object itself, and starts from claims without
// a grant, so the grant checks play no part in these cases.
json capability_with(const std::string& member, json value) {
  json c = invocation_claims();
  c["invocation"][member] = std::move(value);
  return c;
}

// Names m0, m1 and so on, no two alike and all acceptable, so that 257 of them are refused for
// their number and not for a repeat or a bad name.
std::vector<std::string> methods(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

// The top message of an error: its outermost context, or the root.
std::string top(const Error& error) {
  std::vector<std::string> contexts = error.contexts();
  // Failures of decoding, signature and registered claims share the context "verify actor JWT"
  // over differing root messages. Comparing the outermost text pins down the stage that refused
  // the token, and the full chain is printed when a comparison fails.
  return contexts.empty() ? error.message() : contexts.front();
}

// Says which verifier a case is run against. A token can be good for one and refused by the other:
// the scope actor:invoke alone is accepted in invocation mode and is a scope error in authority
// mode, so it has a row for each.
enum class Mode { authority, invocation, both };

struct Case {
  std::string name;
  // A function and not a ready string: run() calls it once per mode it uses, and the token is
  // built and signed at that point, inside the case's trace.
  std::function<std::string()> authorization;
  Mode mode;
  std::string error;  // the top message; empty: accepted
};

class VerifierTest : public ::testing::Test {
 public:
  testing::TestTokenKey key{"k1"};
  // Another key under the same ID. Looking up "k1" succeeds for tokens signed by either, so the
  // signature is the one thing that tells them apart.
  testing::TestTokenKey stranger{"k1"};
  // Built from `key`, which therefore has to be declared first, as members are initialised in
  // order of declaration. The flag `true` selects invocation mode. The 600 s maximum is what the
  // lifetime cases measure: from kNow - 100 to kNow + 500 is exactly 600 s and accepted, while
  // kNow + 501 makes 601 s and is refused.
  ActorJwtVerifier invocation = key.verifier(true, std::chrono::seconds(600), [] { return at(kNow); });
  ActorJwtVerifier authority = key.verifier(false, std::chrono::seconds(600), [] { return at(kNow); });

  std::string bearer(const json& claims) const { return "Bearer " + key.token(claims); }
  std::string bearer_header(const json& header, const json& claims) const {
    return "Bearer " + key.sign(header, claims);
  }
  // Signs the two texts as they are given. This lets a case carry forms that a json object would
  // not keep, such as a member given twice or a number written with an exponent, under a signature
  // that is itself correct.
  std::string bearer_texts(std::string_view header, std::string_view claims) const {
    return "Bearer " + key.sign_texts(header, claims);
  }

  // Runs each case in the modes it names, with the mode in the trace because one case can fail in
  // one mode and pass in the other.
  void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      for (bool invocation_mode : {false, true}) {
        if (c.mode == Mode::authority && invocation_mode) continue;
        if (c.mode == Mode::invocation && !invocation_mode) continue;
        SCOPED_TRACE(c.name + (invocation_mode ? " (invocation mode)" : " (authority mode)"));
        const ActorJwtVerifier& verifier = invocation_mode ? invocation : authority;
        Result<ActorAuthorization> result = verifier.authenticate_authorization(c.authorization());
        if (c.error.empty()) {
          EXPECT_TRUE(result) << result.error().to_string();
        } else {
          // An unexpected acceptance leaves run() altogether, since there is no error to read, and
          // the cases after it are not run. A wrong message is merely recorded and the loop goes
          // on.
          ASSERT_FALSE(result);
          EXPECT_EQ(top(result.error()), c.error) << result.error().to_string();
        }
      }
    }
  }
};

// One error is reported per token, that of the first check it fails. A case therefore has to
// satisfy the checks that come before the one it aims at: the empty subject, for example, goes
// with an empty `processId`, so that the two still match.
TEST_F(VerifierTest, ChecksTokensInOrderWithTheExactMessages) {
  const std::string header = ostrel::json::dump_value(key.header());
  const std::string valid = key.token(base_claims());
  const std::string kBearer = "actor token must use Bearer authentication";
  const std::string kHeader = "actor token header is invalid";
  const std::string kVerify = "verify actor JWT";
  const std::string kScope = "actor token credential scope is invalid";
  json other_kid = key.header();
  // The quote inside the ID shows that the message escapes it: the expected text holds a backslash
  // before the quote.
  other_kid["kid"] = "other\"kid";
  // A header that carries the stranger's own public key. The signature does verify under that key,
  // so the refusal shows that keys come from the verifier's set, by `kid`, and not from the token.
  json pointing_at_stranger = stranger.header();
  pointing_at_stranger["jwk"] = ostrel::json::parse_value(stranger.jwk_set())["keys"][0];
  std::string claims_text = ostrel::json::dump_value(base_claims());
  std::string duplicate_sub = claims_text;
  // Goes in just before the closing brace. The second `sub` has the same value as the first, so
  // the repetition itself is what gets refused, not a mismatch between the two.
  duplicate_sub.insert(duplicate_sub.size() - 1, R"(,"sub":"host.v3.cfg.test.h1")");
  std::string fractional_iat = claims_text;
  // The 16 characters replaced are the six of `"iat":` and the ten digits. The search relies on
  // the dump having no space after the colon.
  fractional_iat.replace(fractional_iat.find("\"iat\":1700000000"), 16, "\"iat\":1700000000.5");
  std::string exponent_exp = claims_text;
  // 1.7000003e9 is the same number as 1700000300, so it is the way of writing it that is refused,
  // not the time.
  exponent_exp.replace(exponent_exp.find("\"exp\":1700000300"), 16, "\"exp\":1.7000003e9");
  // An Ed25519 signature of 64 bytes takes 86 base64url characters, two more than a multiple of
  // four. The "==" appended to this text below is thus exactly the padding that the padded form
  // would have, and it is refused all the same.
  const std::string no_pad = valid;

  // The lambdas refer to the locals above and to the fixture, so the table must be run before this
  // function returns. Expiry is judged twice, as the messages show: an `exp` of kNow - 6 already
  // fails under "verify actor JWT", while an `exp` of exactly kNow gets through that tolerant
  // stage and is refused by a strict one as "actor token has expired".
  const std::vector<Case> cases = {
      {"a valid host token", [&] { return "Bearer " + valid; }, Mode::both, ""},
      // The Bearer value.
      {"lower-case scheme", [&] { return "bearer " + valid; }, Mode::both, kBearer},
      {"no space", [] { return std::string("Bearer"); }, Mode::both, kBearer},
      {"empty value", [] { return std::string(); }, Mode::both, kBearer},
      {"nothing after the scheme", [] { return std::string("Bearer "); }, Mode::both, "actor token is invalid"},
      {"a second space", [&] { return "Bearer  " + valid; }, Mode::both, "actor token is invalid"},
      {"trailing no-break space", [&] { return "Bearer " + valid + "\u00a0"; }, Mode::both,
       "actor token is invalid"},
      // Segments and header.
      {"no dot", [] { return std::string("Bearer abc"); }, Mode::both, kHeader},
      {"one dot", [] { return std::string("Bearer abc.def"); }, Mode::both, kHeader},
      {"four segments", [&] { return "Bearer eyJ9." + valid; }, Mode::both, kHeader},
      {"header not base64url", [&] { return "Bearer " + valid.substr(0, 3) + "=" + valid.substr(3); },
       Mode::both, kHeader},
      {"alg none", [&] { return bearer_texts(R"({"alg":"none","kid":"k1"})", claims_text); }, Mode::both,
       kHeader},
      {"typ in lower case", [&] { return bearer_texts(R"({"typ":"jwt","alg":"EdDSA","kid":"k1"})", claims_text); },
       Mode::both, "actor token has an invalid type"},
      {"no typ", [&] { return bearer_texts(R"({"alg":"EdDSA","kid":"k1"})", claims_text); }, Mode::both, ""},
      {"no kid", [&] { return bearer_texts(R"({"typ":"JWT","alg":"EdDSA"})", claims_text); }, Mode::both,
       "actor token key ID is empty"},
      {"empty kid", [&] { return bearer_texts(R"({"typ":"JWT","alg":"EdDSA","kid":""})", claims_text); },
       Mode::both, "actor token key ID is empty"},
      {"unknown kid", [&] { return bearer_header(other_kid, base_claims()); }, Mode::both,
       R"(actor token uses unknown key ID "other\"kid")"},
      // Signature and registered claims.
      {"correctly signed with alg RS256",
       [&] { return bearer_texts(R"({"typ":"JWT","alg":"RS256","kid":"k1"})", claims_text); }, Mode::both,
       kVerify},
      {"another key under a known kid", [&] { return "Bearer " + stranger.token(base_claims()); }, Mode::both,
       kVerify},
      {"another key named by a jwk header",
       [&] { return "Bearer " + stranger.sign(pointing_at_stranger, base_claims()); }, Mode::both, kVerify},
      {"claims changed after signing",
       [&] {
         // The result is the header of `valid`, the claims of `other` with its leading dot, and
         // the signature of `valid`, again with its dot. The claims are well formed and one second
         // different in `exp`, so the signature alone can give the change away.
         std::string other = key.token(with(base_claims(), "exp", kNow + 301));
         return "Bearer " + valid.substr(0, valid.find('.')) + other.substr(other.find('.'), other.rfind('.') - other.find('.')) +
                valid.substr(valid.rfind('.'));
       },
       Mode::both, kVerify},
      {"padded signature", [&] { return "Bearer " + no_pad + "=="; }, Mode::both, kVerify},
      {"short signature", [&] { return "Bearer " + valid.substr(0, valid.size() - 3); }, Mode::both, kVerify},
      {"no aud", [&] { return bearer(without(base_claims(), "aud")); }, Mode::both, kVerify},
      {"another aud", [&] { return bearer(with(base_claims(), "aud", "ostrel-other")); }, Mode::both, kVerify},
      {"aud as one string", [&] { return bearer(with(base_claims(), "aud", "ostrel-invoke")); },
       Mode::invocation, ""},
      {"no iss", [&] { return bearer(without(base_claims(), "iss")); }, Mode::both, kVerify},
      {"another iss", [&] { return bearer(with(base_claims(), "iss", "someone")); }, Mode::both, kVerify},
      {"iss in an array", [&] { return bearer(with(base_claims(), "iss", {"x", "ostrel-control-plane"})); },
       Mode::both, ""},
      {"iat with a fraction", [&] { return bearer_texts(header, fractional_iat); }, Mode::both, kVerify},
      {"exp with an exponent", [&] { return bearer_texts(header, exponent_exp); }, Mode::both, kVerify},
      {"sub given twice", [&] { return bearer_texts(header, duplicate_sub); }, Mode::both, kVerify},
      {"no sub", [&] { return bearer(without(base_claims(), "sub")); }, Mode::both, kVerify},
      {"an undeclared member", [&] { return bearer(with(base_claims(), "extra", {{"a", 1}})); }, Mode::both, ""},
      {"no storage region", [&] { return bearer(without(base_claims(), "storageRegion")); }, Mode::both, kVerify},
      {"nbf 5 s ahead", [&] { return bearer(with(base_claims(), "nbf", kNow + 5)); }, Mode::both, ""},
      {"nbf 6 s ahead", [&] { return bearer(with(base_claims(), "nbf", kNow + 6)); }, Mode::both, kVerify},
      {"exp 6 s ago", [&] { return bearer(times(base_claims(), kNow - 100, kNow - 6)); }, Mode::both, kVerify},
      // Scope.
      {"scope words split by a tab", [&] { return bearer(with(base_claims(), "scope", "actor:authority\tactor:invoke")); },
       Mode::both, ""},
      {"actor:invoke alone", [&] { return bearer(with(base_claims(), "scope", "actor:invoke")); }, Mode::authority,
       kScope},
      {"actor:invoke alone", [&] { return bearer(with(base_claims(), "scope", "actor:invoke")); },
       Mode::invocation, ""},
      {"actor:authority alone", [&] { return bearer(with(base_claims(), "scope", "actor:authority")); },
       Mode::invocation, kScope},
      {"delegated word without a grant",
       [&] { return bearer(with(base_claims(), "scope", "actor:invoke actor:authority actor:delegated-invoke")); },
       Mode::both, kScope},
      {"an invocation token", [&] { return bearer(invocation_claims()); }, Mode::authority, kScope},
      {"an invocation token", [&] { return bearer(invocation_claims()); }, Mode::invocation, ""},
      {"a delegated token", [&] { return bearer(delegated_claims()); }, Mode::authority, kScope},
      {"a delegated token", [&] { return bearer(delegated_claims()); }, Mode::invocation, ""},
      {"a delegated token with another word",
       [&] { return bearer(with(delegated_claims(), "scope", "actor:delegated-invoke actor:invoke")); },
       Mode::invocation, kScope},
      // Identity and session.
      {"empty subject", [&] { return bearer(with(with(base_claims(), "sub", ""), "processId", "")); }, Mode::both,
       "actor token subject is empty"},
      {"subject is not the process", [&] { return bearer(with(base_claims(), "sub", "host.v3.other")); }, Mode::both,
       "host token subject does not match its process identity"},
      {"session not a UUID", [&] { return bearer(with(base_claims(), "sessionId", "sess-1")); }, Mode::both,
       "actor token session ID is invalid"},
      {"session in urn form, upper case",
       [&] { return bearer(with(base_claims(), "sessionId", "urn:uuid:2F1C7A52-9D4E-4B7A-8F3E-0C6D5B4A3E21")); },
       Mode::both, ""},
      {"session of 32 digits",
       [&] { return bearer(with(base_claims(), "sessionId", "2f1c7a529d4e4b7a8f3e0c6d5b4a3e21")); }, Mode::both, ""},
      // Lifetimes (maximum 600 s).
      {"lifetime at the maximum", [&] { return bearer(times(base_claims(), kNow - 100, kNow + 500)); }, Mode::both,
       ""},
      {"lifetime a second past the maximum", [&] { return bearer(times(base_claims(), kNow - 100, kNow + 501)); },
       Mode::both, "actor token lifetime exceeds the configured maximum"},
      {"exp equal to iat", [&] { return bearer(times(base_claims(), kNow + 1, kNow + 1)); }, Mode::both,
       "actor token lifetime is invalid"},
      {"lifetime beyond 64 bits",
       [&] { return bearer(with(times(base_claims(), INT64_MIN, kNow + 10), "nbf", kNow)); }, Mode::both,
       "actor token lifetime is invalid"},
      {"exp equal to now", [&] { return bearer(times(base_claims(), kNow - 100, kNow)); }, Mode::both,
       "actor token has expired"},
      {"iat 5 s ahead", [&] { return bearer(with(times(base_claims(), kNow + 5, kNow + 305), "nbf", kNow)); },
       Mode::both, ""},
      {"iat 6 s ahead", [&] { return bearer(with(times(base_claims(), kNow + 6, kNow + 306), "nbf", kNow)); },
       Mode::both, "actor token was issued in the future"},
      // Actor, host identity, storage region.
      {"invalid actor", [&] { return bearer(with(base_claims(), "actor", actor_json(std::string(49, 'n')))); },
       Mode::both, "actor name must be at most 48 bytes"},
      {"process exactly host.v3.",
       [&] { return bearer(with(with(base_claims(), "sub", "host.v3."), "processId", "host.v3.")); }, Mode::both,
       ""},
      {"process starting with Host.v3.",
       [&] { return bearer(with(with(base_claims(), "sub", "Host.v3.x"), "processId", "Host.v3.x")); }, Mode::both,
       "invalid host identity"},
      {"region of letters, digits and hyphens",
       [&] { return bearer(with(base_claims(), "storageRegion", "europe-west4")); }, Mode::both, ""},
      {"region with an upper-case letter", [&] { return bearer(with(base_claims(), "storageRegion", "Europe")); },
       Mode::both, "actor token storage region is invalid"},
      {"empty region", [&] { return bearer(with(base_claims(), "storageRegion", "")); }, Mode::both,
       "actor token storage region is invalid"},
      {"region of 64 bytes", [&] { return bearer(with(base_claims(), "storageRegion", std::string(64, 'r'))); },
       Mode::both, ""},
      {"region of 65 bytes", [&] { return bearer(with(base_claims(), "storageRegion", std::string(65, 'r'))); },
       Mode::both, "actor token storage region is invalid"},
      // Grants and capabilities (invocation mode).
      {"grant expiring with the token", [&] { return bearer(delegated_claims()); }, Mode::invocation, ""},
      {"grant expiring before the token", [&] { return bearer(grant_with("expiresAt", kNow + 299)); },
       Mode::invocation, "delegated authorization has expired"},
      {"grant expiring now",
       [&] { return bearer(times(grant_with("expiresAt", kNow), kNow - 10, kNow + 1)); }, Mode::invocation,
       "delegated authorization has expired"},
      {"empty grant subject", [&] { return bearer(grant_with("subject", "")); }, Mode::invocation,
       "delegated identity is invalid"},
      {"grant ID of 129 bytes", [&] { return bearer(grant_with("grantId", std::string(129, 'g'))); },
       Mode::invocation, "delegated identity is invalid"},
      {"256 methods", [&] { return bearer(grant_with("methods", methods(256))); }, Mode::invocation, ""},
      {"257 methods", [&] { return bearer(grant_with("methods", methods(257))); }, Mode::invocation,
       "too many delegated methods"},
      {"a method with a slash", [&] { return bearer(grant_with("methods", {"ok", "a/b"})); }, Mode::invocation,
       "delegated method contains unsupported characters"},
      {"an empty method", [&] { return bearer(grant_with("methods", {""})); }, Mode::invocation,
       "delegated method must not be empty"},
      {"a method of 129 bytes", [&] { return bearer(grant_with("methods", {std::string(129, 'm')})); },
       Mode::invocation, "delegated method must be at most 128 bytes"},
      {"grant with an undeclared member", [&] { return bearer(grant_with("extra", 1)); }, Mode::invocation, kVerify},
      {"capability for another host", [&] { return bearer(capability_with("hostId", "host.v3.other")); },
       Mode::invocation, "actor invocation capability targets another host"},
      {"capability for an invalid actor",
       [&] { return bearer(capability_with("actor", actor_json(std::string(49, 'n')))); }, Mode::invocation,
       "actor name must be at most 48 bytes"},
      {"owner epoch 0", [&] { return bearer(capability_with("ownerEpoch", 0)); }, Mode::invocation,
       "actor invocation capability owner epoch is invalid"},
      {"capability with an undeclared member", [&] { return bearer(capability_with("extra", true)); },
       Mode::invocation, ""},
      {"capability without a route",
       [&] {
         // capability_with can add or replace a member but not remove one, so the route is erased
         // by hand.
         json c = invocation_claims();
         c["invocation"].erase("route");
         return bearer(c);
       },
       Mode::invocation, kVerify},
  };
  run(cases);
}

TEST_F(VerifierTest, TheAuthorizationCarriesTheTokensRecords) {
  // Delegated claims fill the most fields, the grant included, and the invocation verifier has to
  // be used because the authority one refuses their scope.
  json c = delegated_claims();
  c["hostConfigKey"] = "cfg.abc";
  auto granted = invocation.authenticate_authorization(bearer(c));
  ASSERT_TRUE(granted) << granted.error().to_string();
  EXPECT_EQ(granted->actor, (actor::ActorKey{"proj", "counter", "a1"}));
  EXPECT_EQ(granted->process_id, kHost);
  EXPECT_EQ(granted->session_id, kSession);
  EXPECT_EQ(granted->storage_region, "local");
  EXPECT_EQ(granted->host_config_key, "cfg.abc");
  ASSERT_TRUE(granted->invocation);
  EXPECT_EQ(*granted->invocation,
            (ActorInvocationCapability{"http://127.0.0.1:7101/", {"proj", "counter", "a1"}, std::string(kHost), 3,
                                       InvocationGrant{"user-9", "g-1", kNow + 300, {"increment"}}}));

  // A null `hostConfigKey` and a missing one must read alike, as no value. These host tokens carry
  // no invocation object, so that record has to be absent too.
  for (const json& host : {with(base_claims(), "hostConfigKey", nullptr), without(base_claims(), "hostConfigKey")}) {
    auto plain = authority.authenticate_authorization(bearer(host));
    ASSERT_TRUE(plain) << plain.error().to_string();
    EXPECT_EQ(plain->host_config_key, std::nullopt);
    EXPECT_EQ(plain->invocation, std::nullopt);
  }
}

TEST(VerifierConstruction, SettingsAreCheckedInOrderAndTheKeySetDecodedOnce) {
  testing::TestTokenKey key("k1");
  const std::string keys = key.jwk_set();
  struct Case {
    std::string key_set, issuer, audience;
    std::int64_t max_lifetime;
    std::string error;
  };
  // Each row puts one more setting right and leaves the later ones wrong, so its message shows
  // which is looked at first: the key set, then the lifetime, the issuer and the audience. The
  // first row has all four wrong and must report the keys.
  const std::vector<Case> cases = {
      {R"({"keys":[]})", "", "", 0, "ostrel JWT public keys must contain at least one key"},
      {keys, "", "", 0, "actor JWT maximum lifetime must be positive"},
      {keys, "", "", 1, "actor JWT issuer must not be empty"},
      {keys, "i", "", 1, "actor JWT audience must not be empty"},
  };
  for (const Case& c : cases) {
    auto verifier = ActorJwtVerifier::from_public_keys(c.key_set, c.issuer, c.audience, false,
                                                       std::chrono::seconds(c.max_lifetime));
    ASSERT_FALSE(verifier) << c.error;
    EXPECT_EQ(verifier.error().to_string(), c.error);
  }
  // create takes keys that are already decoded, so an empty map gets past the key-set decoding and
  // needs a check, and a message, of its own.
  auto empty = ActorJwtVerifier::create(KeyMap(), "i", "a", std::chrono::seconds(1));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().to_string(), "actor JWT public-key set must not be empty");

  // Of two keys under one ID the later one verifies.
  testing::TestTokenKey earlier("k1");
  const json later_set = ostrel::json::parse_value(key.jwk_set());
  json both = ostrel::json::parse_value(earlier.jwk_set());
  // `key` is appended after `earlier`, both under "k1", so its entry must replace the first. A
  // token of `earlier` then still finds a key by ID and fails at the signature, not as an unknown
  // key ID.
  both["keys"].push_back(later_set["keys"][0]);
  auto verifier = ActorJwtVerifier::from_public_keys(ostrel::json::dump_value(both), "ostrel-control-plane",
                                                     "ostrel-invoke", true, std::chrono::seconds(600),
                                                     [] { return at(kNow); });
  ASSERT_TRUE(verifier) << verifier.error().to_string();
  EXPECT_TRUE(verifier->authenticate_authorization("Bearer " + key.token(base_claims())));
  auto refused = verifier->authenticate_authorization("Bearer " + earlier.token(base_claims()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(top(refused.error()), "verify actor JWT");
}

TEST(VerifierClock, AClockBeforeTheEpochIsAnError) {
  testing::TestTokenKey key("k1");
  // One second before the epoch. The token's times lie far in this clock's future, yet the clock
  // is what gets reported, so it has to be examined before the token's times are compared with it.
  ActorJwtVerifier verifier = key.verifier(true, std::chrono::seconds(600), [] { return at(-1); });
  auto result = verifier.authenticate_authorization("Bearer " + key.token(base_claims()));
  ASSERT_FALSE(result);
  EXPECT_EQ(top(result.error()), "system clock is before the Unix epoch");
}

// One verifier, copied or shared, checks tokens on several threads at once.
TEST_F(VerifierTest, CopiesVerifyConcurrently) {
  const std::string host = bearer(base_claims());
  const std::string forged = "Bearer " + stranger.token(base_claims());
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    // Each thread owns a copy of `invocation` and shares `authority` by reference, so copying and
    // sharing are exercised together. Failures are counted in an atomic and checked once after the
    // joins; the strings captured by reference live until then.
    threads.emplace_back([&, copy = invocation] {
      for (int i = 0; i < 50; ++i) {
        if (!copy.authenticate_authorization(host)) ++wrong;
        if (authority.authenticate_authorization(forged)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A signature found valid is remembered by its exact text: the same text is
// valid again, any other text is checked anew, and one pushed out by newer
// ones is still valid when it comes back.
TEST(Ed25519Remembered, OnlyTheExactSignedTextIsFoundValidAgain) {
  const Ed25519Signer signer = Ed25519Signer::generate();
  const Ed25519Verifier verifier = Ed25519Verifier::from_raw(signer.public_key()).value();
  const Ed25519Verifier copy = verifier;
  const std::string message = "header.claims";
  const std::string signature = signer.sign(message).value();
  ASSERT_TRUE(verifier.verify(message, signature));
  EXPECT_TRUE(copy.verify(message, signature));
  std::string flipped = signature;
  // Flips a single bit and keeps the length, so a comparison of sizes or of the message alone
  // would take it for the remembered signature.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  EXPECT_FALSE(verifier.verify(message, flipped));
  // The signature is the remembered one here; the message is a character longer, then a character
  // shorter. Both message and signature have to match for the memory to answer.
  EXPECT_FALSE(verifier.verify(message + "x", signature));
  EXPECT_FALSE(verifier.verify(message.substr(1), signature));

  // Eight more distinct messages than the memory holds, so the first signature is no longer in it.
  // The checks after the loop must come from a fresh verification, which accepts the true
  // signature and refuses the flipped one.
  for (std::size_t i = 0; i < Ed25519Verifier::kRemembered + 8; ++i) {
    const std::string other = "message " + std::to_string(i);
    ASSERT_TRUE(verifier.verify(other, signer.sign(other).value())) << i;
  }
  EXPECT_TRUE(verifier.verify(message, signature)) << "pushed out, then verified again";
  EXPECT_FALSE(verifier.verify(message, flipped));
}

// What the signature check remembers never stands in for the time checks:
// a token accepted once is refused once the clock passes its expiry.
TEST(Ed25519Remembered, ATokenAcceptedBeforeIsRefusedOnceItExpires) {
  testing::TestTokenKey key("k1");
  std::atomic<std::int64_t> now{kNow};
  // The clock reads `now` by reference, so the test can move time on without building a new
  // verifier, which would start with an empty memory. `now` is declared first and so outlives the
  // verifier.
  ActorJwtVerifier verifier = key.verifier(false, std::chrono::seconds(600), [&] { return at(now.load()); });
  const std::string token = "Bearer " + key.token(times(base_claims(), kNow, kNow + 300));
  ASSERT_TRUE(verifier.authenticate_authorization(token));
  ASSERT_TRUE(verifier.authenticate_authorization(token));
  // Exactly the token's `exp`. A token is expired from that second on, so the same text accepted
  // twice above must now be refused.
  now = kNow + 300;
  auto late = verifier.authenticate_authorization(token);
  ASSERT_FALSE(late);
  EXPECT_EQ(top(late.error()), "actor token has expired");
}

// What the verifier remembers of a token it read stands only for that exact
// text: a token changed anywhere is read and checked anew, another
// verifier's keys are not trusted for it, and one pushed out by newer tokens
// is still accepted when it comes back.
TEST(DecodedTokens, OnlyTheExactTokenTextIsTakenFromMemory) {
  testing::TestTokenKey key("k1");
  testing::TestTokenKey stranger("k1");  // the same key ID, another key
  ActorJwtVerifier verifier = key.verifier(false, std::chrono::seconds(600), [] { return at(kNow); });
  ActorJwtVerifier other = stranger.verifier(false, std::chrono::seconds(600), [] { return at(kNow); });
  const std::string token = key.token(times(base_claims(), kNow, kNow + 300));
  ASSERT_TRUE(verifier.authenticate_authorization("Bearer " + token));

  const std::size_t signature_at = token.rfind('.') + 1;
  const std::size_t claims_at = token.find('.') + 1;
  // One character in each segment: signature, claims, header. The fourth character is used because
  // its six bits are all data, while the last one of a segment can hold spare bits.
  for (const std::size_t at : {signature_at + 3, claims_at + 3, std::size_t{3}}) {
    std::string changed = token;
    // Yields a different character whatever stood there, and one that is still valid base64url, so
    // the text is refused for its content and not for its alphabet.
    changed[at] = changed[at] == 'A' ? 'B' : 'A';
    SCOPED_TRACE(at);
    EXPECT_FALSE(verifier.authenticate_authorization("Bearer " + changed));
  }
  EXPECT_FALSE(verifier.authenticate_authorization("Bearer " + token + "A"));
  // `other` knows the ID "k1" too, but with another key. It must not profit from what `verifier`
  // has read, and has to fail the signature itself.
  auto foreign = other.authenticate_authorization("Bearer " + token);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(top(foreign.error()), "verify actor JWT");

  // The expiries run from kNow + 100 to kNow + 235, which gives 136 different texts. None equals
  // the first token, which ends at kNow + 300, so they can push it out without renewing it.
  for (int i = 0; i < 136; ++i) {
    ASSERT_TRUE(verifier.authenticate_authorization("Bearer " + key.token(times(base_claims(), kNow, kNow + 100 + i))))
        << i;
  }
  EXPECT_TRUE(verifier.authenticate_authorization("Bearer " + token)) << "pushed out, then read again";
}

TEST(BearerToken, TakesTheRestAfterTheSchemeAsItStands) {
  // The text after the scheme is handed back without a look at its form: "a.b.c" is no real token
  // and still passes.
  auto token = bearer_token("Bearer a.b.c");
  ASSERT_TRUE(token);
  EXPECT_EQ(*token, "a.b.c");
  auto header = decode_token_header("eyJhbGciOiJFZERTQSIsImtpZCI6ImsxIn0");  // {"alg":"EdDSA","kid":"k1"}
  ASSERT_TRUE(header) << header.error().to_string();
  EXPECT_EQ(header->alg, JwtAlgorithm::EdDSA);
  EXPECT_EQ(header->kid, "k1");
  EXPECT_EQ(header->typ, std::nullopt);
  // 35 characters are one short of a multiple of four, so a single "=" would be the correct
  // padding; the decoder wants the form without it.
  EXPECT_FALSE(decode_token_header("eyJhbGciOiJFZERTQSIsImtpZCI6ImsxIn0="));  // padding
  // The header's 26 bytes are 208 bits, and 35 characters carry 210, so the last one has two spare
  // bits that must be zero. "0" stands for 110100 and "1" for 110101: both would decode to the
  // same bytes, and the second is refused so that one header has one spelling.
  EXPECT_FALSE(decode_token_header("eyJhbGciOiJFZERTQSIsImtpZCI6ImsxIn1"));   // stray trailing bits
}

}  // namespace verifier_test
}  // namespace
}  // namespace ostrel::auth
