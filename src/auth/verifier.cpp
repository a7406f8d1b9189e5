/*
 * Turns an Authorization value into an ActorAuthorization or the first error met. Work that
 * depends on the text alone comes first: the token is cut into segments, its key is found by ID,
 * the signature is checked and the claims are read into two structures. That result is remembered
 * by token text in the state that copies of a verifier share. The clock, issuer, audience, scope
 * and identity checks run again for a remembered token, so being remembered does not prolong its
 * life. The factory functions all end in from_settings, which checks the settings and builds the
 * keys before the state is shared.
 */
#include "auth/verifier.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "auth/internal/remembered.hpp"
#include "core/component.hpp"
#include "core/env_config.hpp"
#include "json/base64.hpp"
#include "json/record.hpp"
#include "placement/placement.hpp"
#include "sys/uuid.hpp"

namespace ostrel::auth {

namespace {

// Clock skew allowed for the registered exp and nbf and for iat. The later comparison of
// claims.exp with the clock and the grant's expiry get no leeway.
constexpr std::int64_t kLeewaySeconds = 5;
constexpr std::string_view kHostIdentityPrefix = "host.v3.";

// Names more algorithms than can verify: a header with HS256 is readable, and the token is refused
// later, in verified_claims_text, with an error about its algorithm. The algorithms table comes
// first because the record is built from it.
const json::Record<JwtHeader>& jwt_header_record() {
  static const auto algorithms = json::Variants<JwtAlgorithm>("Algorithm")
                                     .value("HS256", JwtAlgorithm::HS256)
                                     .value("HS384", JwtAlgorithm::HS384)
                                     .value("HS512", JwtAlgorithm::HS512)
                                     .value("ES256", JwtAlgorithm::ES256)
                                     .value("ES384", JwtAlgorithm::ES384)
                                     .value("RS256", JwtAlgorithm::RS256)
                                     .value("RS384", JwtAlgorithm::RS384)
                                     .value("RS512", JwtAlgorithm::RS512)
                                     .value("PS256", JwtAlgorithm::PS256)
                                     .value("PS384", JwtAlgorithm::PS384)
                                     .value("PS512", JwtAlgorithm::PS512)
                                     .value("EdDSA", JwtAlgorithm::EdDSA);
  static const auto record = json::Record<JwtHeader>("Header")
                                 .field("alg", &JwtHeader::alg, algorithms)
                                 .field("typ", &JwtHeader::typ)
                                 .field("kid", &JwtHeader::kid)
                                 .ignore_unknown()
                                 .no_positional();
  return record;
}

// "iss" and "aud": a string, or an array of strings.
bool read_string_or_list(json::Decoder& d, std::vector<std::string>& out) {
  // A lone string becomes a list of one, so names() handles both forms alike; assign also drops
  // whatever out held before.
  if (d.peek() == json::Decoder::Kind::string) {
    out.assign(1, std::string());
    return d.read_string(out.front());
  }
  return json::list<std::string>(json::DefaultReader<std::string>{})(d, out);
}

const json::Record<ActorJwtClaims>& actor_jwt_claims_record() {
  static const auto record = json::Record<ActorJwtClaims>("ActorJwtClaims")
                                 .field("actor", &ActorJwtClaims::actor)
                                 .field("sub", &ActorJwtClaims::sub)
                                 .field("processId", &ActorJwtClaims::process_id)
                                 .field("sessionId", &ActorJwtClaims::session_id)
                                 .field("storageRegion", &ActorJwtClaims::storage_region)
                                 .field("hostConfigKey", &ActorJwtClaims::host_config_key)
                                 .field("scope", &ActorJwtClaims::scope)
                                 .field("iat", &ActorJwtClaims::iat)
                                 .field("nbf", &ActorJwtClaims::nbf)
                                 .field("exp", &ActorJwtClaims::exp)
                                 .field("invocation", &ActorJwtClaims::invocation)
                                 .ignore_unknown()
                                 .no_positional();
  return record;
}

// The registered claims the signature step checks, read from the same object.
struct RegisteredClaims {
  // iss and aud are optional so that a token without them can still be read;
  // authenticate_authorization then reports which one is missing.
  std::optional<std::vector<std::string>> iss;
  std::optional<std::vector<std::string>> aud;
  std::int64_t exp = 0;
  std::int64_t nbf = 0;
  std::string sub;
};

const json::Record<RegisteredClaims>& registered_claims_record() {
  static const auto record =
      json::Record<RegisteredClaims>("RegisteredClaims")
          .field("iss", &RegisteredClaims::iss, json::nullable<std::vector<std::string>>(read_string_or_list))
          .field("aud", &RegisteredClaims::aud, json::nullable<std::vector<std::string>>(read_string_or_list))
          .field("exp", &RegisteredClaims::exp)
          .field("nbf", &RegisteredClaims::nbf)
          .field("sub", &RegisteredClaims::sub)
          .ignore_unknown()
          .no_positional();
  return record;
}

// An absent list and an empty one both give false. The comparison is exact, so an issuer that
// differs by a trailing slash does not match.
bool names(const std::optional<std::vector<std::string>>& values, const std::string& wanted) {
  if (!values) return false;
  for (const std::string& value : *values)
    if (value == wanted) return true;
  return false;
}

bool is_scope_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Whether the scope words hold `mode_word` and not the delegated word.
bool scope_admits(std::string_view scope, std::string_view mode_word) {
  bool has_mode = false;
  std::size_t i = 0;
  while (i < scope.size()) {
    while (i < scope.size() && is_scope_space(scope[i])) ++i;
    std::size_t end = i;
    while (end < scope.size() && !is_scope_space(scope[end])) ++end;
    // Trailing white space gives an empty word with i at the end of the scope; it matches neither
    // word and the loop ends.
    std::string_view word = scope.substr(i, end - i);
    // Refuses even after mode_word was seen: "actor:invoke actor:delegated-invoke" sets has_mode,
    // then returns false. Delegated scope is left to the separate exact comparison made for tokens
    // with a grant.
    if (word == kDelegatedScope) return false;
    if (word == mode_word) has_mode = true;
    i = end;
  }
  return has_mode;
}

Status check_grant(const InvocationGrant& grant, std::int64_t exp, std::int64_t now) {
  // The grant must last at least as long as the token: with exp 2000 and now 1900, an expires_at
  // of 1999 fails and 2000 passes. The second comparison keeps the rule independent of the
  // caller's own expiry check.
  if (grant.expires_at < exp || grant.expires_at <= now) return fail("delegated authorization has expired");
  if (grant.subject.empty() || grant.subject.size() > 128 || grant.grant_id.empty() || grant.grant_id.size() > 128) {
    return fail("delegated identity is invalid");
  }
  // A list of exactly 256 methods passes, and so does an empty one.
  if (grant.methods.size() > 256) return fail("too many delegated methods");
  for (const std::string& method : grant.methods) TRY(validate_component("delegated method", method, 128));
  return {};
}

// Returns the bare unexpected value, which converts to the Result type of the calling function, so
// functions with different result types can share it.
std::unexpected<Error> verify_failure(std::string cause) {
  return fail(Error(std::move(cause)).context("verify actor JWT"));
}

}  // namespace

bool read_json(json::Decoder& d, ActorJwtClaims& out) { return actor_jwt_claims_record().read(d, out); }

Result<JwtHeader> decode_token_header(std::string_view segment) {
  std::string text = TRY(json::base64_decode(segment, json::kBase64Url));
  return json::read<JwtHeader>(text, jwt_header_record());
}

Result<std::string_view> bearer_token(std::string_view authorization) {
  if (!authorization.starts_with("Bearer ")) {
    return fail("actor token must use Bearer authentication");
  }
  // Seven is the length of "Bearer ". A second space stays at the front of the token and fails the
  // white-space test below. The result is a view into authorization, valid only while that text
  // lives.
  std::string_view token = authorization.substr(7);
  if (token.empty() || config::has_surrounding_whitespace(token)) {
    return fail("actor token is invalid");
  }
  return token;
}

Result<TokenSegments> split_token(std::string_view token) {
  const std::size_t signature_dot = token.rfind('.');
  // The test for 0 keeps signature_dot - 1 from wrapping round to npos. For ".abc" the search
  // would then find the same dot again, and substr(1) on the empty signed part would throw.
  const std::size_t claims_dot = signature_dot == std::string_view::npos || signature_dot == 0
                                     ? std::string_view::npos
                                     : token.rfind('.', signature_dot - 1);
  if (claims_dot == std::string_view::npos) {
    return fail(Error("the token does not have three segments").context("actor token header is invalid"));
  }
  // For "aa.bb.cc" the dots are at 5 and 2: signed_part is "aa.bb", header "aa", claims "bb" and
  // signature "cc". These are views into token, so its text must outlive them.
  const std::string_view signed_part = token.substr(0, signature_dot);
  return TokenSegments{signed_part, token.substr(0, claims_dot), signed_part.substr(claims_dot + 1),
                       token.substr(signature_dot + 1)};
}

Result<VerifierKeys> verifier_keys(const KeyMap& keys) {
  VerifierKeys out;
  // One refused key fails the whole set, so no verifier is built with part of its keys missing.
  for (const auto& [kid, key] : *keys) {
    out.emplace(kid, TRY_CTX(Ed25519Verifier::from_raw(key), "decode actor JWT public key " + quoted_key_id(kid)));
  }
  return out;
}

// The claims are decoded after the signature has passed, so a token that this key did not sign
// fails before its claims are looked at. verify gets signed_part undecoded, since a JWS signature
// covers the encoded text.
Result<std::string> verified_claims_text(const JwtHeader& header, const Ed25519Verifier& key,
                                         const TokenSegments& token) {
  if (header.alg != JwtAlgorithm::EdDSA) return verify_failure("the token algorithm is not EdDSA");
  Result<std::string> signature = json::base64_decode(token.signature, json::kBase64Url);
  if (!signature) return verify_failure("the signature is not base64url: " + signature.error().to_string());
  if (signature->size() != 64) return verify_failure("the signature is not 64 bytes long");
  if (!key.verify(token.signed_part, *signature)) return verify_failure("the signature is invalid");
  Result<std::string> claims_text = json::base64_decode(token.claims, json::kBase64Url);
  if (!claims_text) return verify_failure("the claims are not base64url: " + claims_text.error().to_string());
  return std::move(*claims_text);
}

namespace {

// A token whose header, key and signature passed, with its claims read.
// Nothing here depends on the clock: the checks against it run every time.
struct DecodedToken {
  ActorJwtClaims claims;
  RegisteredClaims registered;
};

// Header, key lookup, signature and claims reading: all that holds for the
// token's text whatever the time.
Result<DecodedToken> decode_token(const VerifierKeys& keys, std::string_view token) {
  const TokenSegments segments = TRY(split_token(token));
  JwtHeader header = TRY_CTX(decode_token_header(segments.header), "actor token header is invalid");

  // A missing typ is accepted; a present one must be exactly "JWT", so "jwt" is refused.
  if (header.typ && *header.typ != "JWT") return fail("actor token has an invalid type");
  if (!header.kid || header.kid->empty()) return fail("actor token key ID is empty");
  // The key ID merely selects among the configured keys; an unknown one ends here, before any
  // signature work.
  auto key = keys.find(*header.kid);
  if (key == keys.end()) return fail("actor token uses unknown key ID " + quoted_key_id(*header.kid));

  const std::string claims_text = TRY(verified_claims_text(header, key->second, segments));
  // The same text is read twice because the two tables treat it differently: the first ignores iss
  // and aud, the second takes them as a string or a list.
  Result<ActorJwtClaims> read = json::read<ActorJwtClaims>(claims_text, actor_jwt_claims_record());
  if (!read) return verify_failure("read the claims: " + read.error().to_string());
  Result<RegisteredClaims> registered = json::read<RegisteredClaims>(claims_text, registered_claims_record());
  if (!registered) return verify_failure("read the claims: " + registered.error().to_string());
  return DecodedToken{std::move(*read), std::move(*registered)};
}

// The last tokens decoded, by their exact text: a caller sends one token
// with many requests, and reading it again costs more than the rest of the
// check.
using DecodedTokens = internal::RememberedTexts<std::shared_ptr<const DecodedToken>, 128>;

}  // namespace

// Held through a pointer to const, so settings, keys and clock stay fixed once from_settings
// returns. decoded is mutable because the const authenticate_authorization adds to it.
struct ActorJwtVerifier::State {
  ActorJwtVerifierSettings settings;
  VerifierKeys keys;
  WallTime clock;
  mutable DecodedTokens decoded;
};

Result<ActorJwtVerifier> ActorJwtVerifier::from_public_keys(std::string_view key_set, std::string issuer,
                                                            std::string audience, bool invocation_mode,
                                                            std::chrono::seconds max_lifetime, WallTime clock) {
  KeyMap keys = TRY(decode_public_keys(key_set));
  ActorJwtVerifierSettings settings = TRY(ActorJwtVerifierSettings::create(
      std::move(keys), std::move(issuer), std::move(audience), invocation_mode, max_lifetime));
  return from_settings(std::move(settings), std::move(clock));
}

Result<ActorJwtVerifier> ActorJwtVerifier::create(KeyMap keys, std::string issuer, std::string audience,
                                                  std::chrono::seconds max_lifetime, WallTime clock) {
  ActorJwtVerifierSettings settings = TRY(ActorJwtVerifierSettings::create(
      std::move(keys), std::move(issuer), std::move(audience), true, max_lifetime));
  return from_settings(std::move(settings), std::move(clock));
}

Result<ActorJwtVerifier> ActorJwtVerifier::from_settings(ActorJwtVerifierSettings settings, WallTime clock) {
  // Runs create again because a caller may have filled the settings itself. For from_public_keys
  // and ActorJwtVerifier::create this is a second pass over values already checked.
  ActorJwtVerifierSettings checked = TRY(ActorJwtVerifierSettings::create(
      std::move(settings.keys), std::move(settings.issuer), std::move(settings.audience), settings.invocation_mode,
      settings.max_lifetime));
  auto state = std::make_shared<State>();
  // The keys must be built before checked is moved into the state, because checked.keys is not to
  // be read after the move.
  state->keys = TRY(verifier_keys(checked.keys));
  state->settings = std::move(checked);
  // An empty clock falls back to the system one, so state.clock() can be called without a test.
  state->clock = clock ? std::move(clock) : system_wall_time();
  return ActorJwtVerifier(std::move(state));
}

// The reference points into the shared state and stays valid while some copy of this verifier
// lives.
const ActorJwtVerifierSettings& ActorJwtVerifier::settings() const { return state_->settings; }

Result<ActorAuthorization> ActorJwtVerifier::authenticate_authorization(std::string_view authorization) const {
  const State& state = *state_;
  const ActorJwtVerifierSettings& settings = state.settings;

  std::string_view token = TRY(bearer_token(authorization));

  const std::string text(token);
  std::shared_ptr<const DecodedToken> decoded = state.decoded.find(text).value_or(nullptr);
  // A decoding failure returns before remember, so the tokens kept are those whose signature
  // passed, and a bad token is decoded afresh when it comes again.
  if (!decoded) {
    decoded = std::make_shared<const DecodedToken>(TRY(decode_token(state.keys, token)));
    state.decoded.remember(text, decoded);
  }
  const RegisteredClaims* registered = &decoded->registered;
  // An empty iss or aud list passes these two tests and is refused below as another issuer or
  // audience.
  if (!registered->iss) return verify_failure("the claim iss is missing");
  if (!registered->aud) return verify_failure("the claim aud is missing");
  // The wall clock, read once for this and every later time check.
  const std::int64_t now = TRY(unix_seconds(state.clock()));
  // With now 1000, an exp of 995 passes here and 994 does not; an nbf of 1005 passes the next line
  // and 1006 does not.
  if (registered->exp < saturating_add(now, -kLeewaySeconds)) return verify_failure("the token has expired");
  if (registered->nbf > saturating_add(now, kLeewaySeconds)) return verify_failure("the token is not yet valid");
  if (!names(registered->iss, settings.issuer)) return verify_failure("the token has another issuer");
  if (!names(registered->aud, settings.audience)) return verify_failure("the token has another audience");
  // A copy, because the remembered token is const and shared with other calls; the moves at the
  // end empty this copy alone.
  ActorJwtClaims claims = decoded->claims;

  // A grant makes the token delegated; a capability without one takes the ordinary path. A
  // delegated token needs invocation mode and a scope equal to the delegated word, so even a
  // trailing space fails.
  const bool delegated = claims.invocation && claims.invocation->grant;
  const bool scope_ok = delegated ? settings.invocation_mode && claims.scope == kDelegatedScope
                                  : scope_admits(claims.scope, settings.invocation_mode ? kInvokeScope : kAuthorityScope);
  if (!scope_ok) return fail("actor token credential scope is invalid");
  if (claims.sub.empty()) return fail("actor token subject is empty");
  // The capability's host_id is compared with process_id further down, so the one prefix test on
  // process_id covers all three values.
  if (claims.sub != claims.process_id) return fail("host token subject does not match its process identity");
  // Parsed as a test, with the result dropped; the session ID is handed on as the token wrote it.
  if (!sys::parse_uuid(claims.session_id)) return fail("actor token session ID is invalid");
  std::int64_t lifetime = 0;
  // exp must be later than iat, so lifetime is at least 1. The builtin catches a difference beyond
  // 64 bits, such as exp 1 with iat at the lowest std::int64_t, where plain subtraction would be
  // undefined.
  if (claims.exp <= claims.iat || __builtin_sub_overflow(claims.exp, claims.iat, &lifetime)) {
    return fail("actor token lifetime is invalid");
  }
  // A lifetime equal to the maximum passes: iat 1000 and exp 1300 give 300, allowed when the
  // maximum is 300 seconds.
  if (lifetime > settings.max_lifetime.count()) {
    return fail("actor token lifetime exceeds the configured maximum");
  }
  // Stricter than the registered check: with now 1000, an exp of 998 passed there within the
  // leeway and is refused here.
  if (claims.exp <= now) return fail("actor token has expired");
  if (claims.iat > saturating_add(now, kLeewaySeconds)) return fail("actor token was issued in the future");
  TRY(claims.actor.validate());
  if (!claims.process_id.starts_with(kHostIdentityPrefix)) return fail("invalid host identity");
  if (!placement::validate_region(claims.storage_region)) {
    return fail("actor token storage region is invalid");
  }
  if (claims.invocation) {
    const ActorInvocationCapability& capability = *claims.invocation;
    if (capability.grant) TRY(check_grant(*capability.grant, claims.exp, now));
    if (capability.host_id != claims.process_id) {
      return fail("actor invocation capability targets another host");
    }
    TRY(capability.actor.validate());
    // Zero is also the field's default value; the lowest epoch accepted is 1.
    if (capability.owner_epoch == 0) return fail("actor invocation capability owner epoch is invalid");
  }
  // Filled by position, so the order must follow the members of ActorAuthorization. claims is
  // moved from and must not be read afterwards.
  return ActorAuthorization{std::move(claims.actor),           std::move(claims.process_id),
                            std::move(claims.session_id),      std::move(claims.storage_region),
                            std::move(claims.host_config_key), std::move(claims.invocation)};
}

}  // namespace ostrel::auth
