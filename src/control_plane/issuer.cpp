/*
 * Signs the control plane's actor JWTs with one Ed25519 key and supplies the key set that verifies
 * them. create checks the settings, decodes the key and builds a State that the other methods only
 * read. The two issue methods, one for hosts and one for invocation targets, fill in the claims
 * and hand them to sign, which serializes them and passes the text to sign_claims_json with the
 * header prepared at creation. verifier and gateway_verifier decode the text of
 * verifier_keys_json, so what they accept follows from the same key and key id that the issuing
 * side uses.
 */
#include "control_plane/issuer.hpp"

#include <algorithm>
#include <stdexcept>

#include "control_plane/host_origin.hpp"
#include "json/base64.hpp"
#include "json/record.hpp"
#include "placement/placement.hpp"

namespace ostrel::control_plane::issuer {

namespace {

// The host cap is in milliseconds (30 minutes) and the invocation cap in seconds. issue_host
// compares against 1800 seconds written out separately, so the two must change together.
constexpr std::int64_t kHostLifetimeMs = 1'800'000;
constexpr std::int64_t kInvocationLifetimeSeconds = 60;

// Maps the claims to their JSON names. A token without a capability has no "invocation" member at
// all, rather than a null one. The record is built once, on first use.
const json::Record<IssuedActorJwtClaims>& issued_claims_record() {
  static const auto record = json::Record<IssuedActorJwtClaims>("IssuedActorJwtClaims")
                                 .field("actor", &IssuedActorJwtClaims::actor)
                                 .field("iss", &IssuedActorJwtClaims::iss)
                                 .field("aud", &IssuedActorJwtClaims::aud)
                                 .field("sub", &IssuedActorJwtClaims::sub)
                                 .field("processId", &IssuedActorJwtClaims::process_id)
                                 .field("sessionId", &IssuedActorJwtClaims::session_id)
                                 .field("storageRegion", &IssuedActorJwtClaims::storage_region)
                                 .field("hostConfigKey", &IssuedActorJwtClaims::host_config_key)
                                 .field("scope", &IssuedActorJwtClaims::scope)
                                 .field("iat", &IssuedActorJwtClaims::iat)
                                 .field("nbf", &IssuedActorJwtClaims::nbf)
                                 .field("exp", &IssuedActorJwtClaims::exp)
                                 .field("invocation", &IssuedActorJwtClaims::invocation)
                                 .omit_if([](const IssuedActorJwtClaims& c) { return !c.invocation.has_value(); });
  return record;
}

}  // namespace

void write_json(json::Writer& w, const IssuedActorJwtClaims& claims) { issued_claims_record().write(w, claims); }

// Everything is fixed at creation. header_json contains key_id and public_x belongs to signer, so
// none of these can be replaced alone without tokens and the verifier keys disagreeing.
struct ActorJwtIssuer::State {
  auth::Ed25519Signer signer;
  std::string public_x;  // base64url of the public key
  std::string key_id;
  std::string issuer;
  std::string authority_audience;
  std::string invocation_audience;
  std::chrono::nanoseconds max_lifetime;
  auth::WallTime clock;
  std::string header_json;
};

// The plain settings are checked before the key is decoded, so a bad setting is reported first. An
// empty clock is accepted and means the system wall time.
Result<ActorJwtIssuer> ActorJwtIssuer::create(const Secret& signing_key, std::string key_id, std::string issuer,
                                              std::string authority_audience, std::string invocation_audience,
                                              std::chrono::nanoseconds max_lifetime, auth::WallTime clock) {
  if (key_id.empty()) return fail("OSTREL_JWT_KEY_ID must not be empty", ErrorKind::invalid_input);
  if (max_lifetime <= std::chrono::nanoseconds::zero()) {
    return fail("actor JWT lifetime must be positive", ErrorKind::invalid_input);
  }
  if (issuer.empty()) return fail("actor JWT issuer must not be empty", ErrorKind::invalid_input);
  if (authority_audience.empty()) return fail("actor authority JWT audience must not be empty", ErrorKind::invalid_input);
  if (invocation_audience.empty()) {
    return fail("actor invocation JWT audience must not be empty", ErrorKind::invalid_input);
  }
  // The decoder's own message would name a character of the key: it is left out.
  Result<std::string> der = json::base64_decode(signing_key.reveal(), json::kBase64Standard);
  if (!der) return fail("OSTREL_JWT_SIGNING_KEY must be base64-encoded PKCS#8", ErrorKind::invalid_input);
  Result<auth::Ed25519Signer> signer = auth::Ed25519Signer::from_pkcs8(*der);
  // Overwrites the decoded key before the signer is checked, so this also happens when the key is
  // refused.
  std::fill(der->begin(), der->end(), '\0');
  if (!signer) return fail("OSTREL_JWT_SIGNING_KEY is not an Ed25519 PKCS#8 key", ErrorKind::invalid_input);
  std::string public_x;
  // An exception while deriving or encoding the public key becomes a failed Result, like the other
  // errors of create.
  try {
    const auth::Ed25519PublicKey key = signer->public_key();
    public_x = json::base64_encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()),
                                   json::kBase64Url);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("derive the actor JWT public key"));
  }
  // The header is the same for every token, so it is written once. This must come before key_id is
  // moved into the State below, or "kid" would be written from a moved-from string.
  std::string header;
  json::Writer w(header);
  w.begin_object();
  w.key("typ");
  w.string("JWT");
  w.key("alg");
  w.string("EdDSA");
  w.key("kid");
  w.string(key_id);
  w.end_object();
  auto state = std::make_shared<State>(State{std::move(*signer), std::move(public_x), std::move(key_id),
                                             std::move(issuer), std::move(authority_audience),
                                             std::move(invocation_audience), max_lifetime,
                                             clock ? std::move(clock) : auth::system_wall_time(), std::move(header)});
  return ActorJwtIssuer(std::move(state));
}

// Issues a token with no invocation capability, addressed to both audiences. host_id becomes both
// the subject and the process id; braced initializers run left to right, so the copy is taken
// before the move.
Result<IssuedActorToken> ActorJwtIssuer::issue_host(std::string host_id, std::string session_id,
                                                    std::optional<std::string> host_config_key,
                                                    std::string storage_region, actor::ActorKey actor) const {
  const State& s = *state_;
  TRY(actor.validate());
  const std::int64_t now_ms = TRY(auth::unix_millis(s.clock()));
  // The lifetime is the configured maximum, capped at 30 minutes. It is added in milliseconds and
  // only the sum is cut to seconds: at 5,400 ms with the full cap, iat is 5 and exp is 1,805,400 /
  // 1000 = 1805.
  const std::int64_t lifetime_ms =
      s.max_lifetime > std::chrono::seconds(1800)
          ? kHostLifetimeMs
          : static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(s.max_lifetime).count());
  return sign(IssuedActorJwtClaims{std::move(actor), s.issuer, {s.authority_audience, s.invocation_audience}, host_id,
                                   std::move(host_id), std::move(session_id), std::move(storage_region),
                                   std::move(host_config_key), std::string(kHostScope), now_ms / 1000, now_ms / 1000,
                                   auth::saturating_add(now_ms, lifetime_ms) / 1000, std::nullopt});
}

// Issues a token for one owner epoch of an actor at the origin taken from route. A grant changes
// the scope to the delegated one, travels inside the capability and can only shorten the lifetime.
Result<IssuedActorToken> ActorJwtIssuer::issue_invocation_target(
    actor::ActorKey actor, std::string host_id, std::string session_id, std::optional<std::string> host_config_key,
    std::string sandbox_region, std::uint64_t owner_epoch, std::optional<auth::InvocationGrant> grant,
    std::string_view route) const {
  const State& s = *state_;
  TRY(actor.validate());
  TRY(placement::validate_region(sandbox_region));
  if (owner_epoch == 0) return fail("actor owner epoch must be positive", ErrorKind::invalid_input);
  const std::int64_t now = TRY(auth::unix_millis(s.clock())) / 1000;
  // Whole seconds of the maximum; a nanosecond count always fits 64 bits.
  const auto max_seconds =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(s.max_lifetime).count());
  // The earliest limit wins. With now 1000 and a maximum of 3600 seconds, exp is 1060; a grant
  // that expires at 1030 lowers it to 1030.
  std::int64_t exp = std::min(auth::saturating_add(now, max_seconds), auth::saturating_add(now, kInvocationLifetimeSeconds));
  if (grant) exp = std::min(exp, grant->expires_at);
  // Catches a grant that has already run out, and also a maximum lifetime under one second, which
  // create accepts but which counts as 0 whole seconds here.
  if (exp <= now) return fail("invocation credential expires too soon", ErrorKind::invalid_input);
  std::string origin = TRY(gateway::backend_origin(route));
  std::string scope(grant ? kDelegatedScope : kInvokeScope);
  // Takes copies of actor and host_id, so it has to be built before the call below moves them
  // away.
  auth::ActorInvocationCapability capability{std::move(origin), actor, host_id, owner_epoch, std::move(grant)};
  return sign(IssuedActorJwtClaims{std::move(actor), s.issuer, {s.invocation_audience}, host_id, std::move(host_id),
                                   std::move(session_id), std::move(sandbox_region), std::move(host_config_key),
                                   std::move(scope), now, now, exp, std::move(capability)});
}

// Returns the token with its expiry in milliseconds, taken from the signed exp: 1060 gives
// 1,060,000. The overflow check comes first, so nothing is signed when that value would not fit.
Result<IssuedActorToken> ActorJwtIssuer::sign(IssuedActorJwtClaims claims) const {
  std::int64_t expires_at_ms = 0;
  if (__builtin_mul_overflow(claims.exp, std::int64_t{1000}, &expires_at_ms)) {
    return fail("issued actor token expiration overflow", ErrorKind::invalid_input);
  }
  std::string token = TRY(sign_claims_json(json::to_json(claims)));
  return IssuedActorToken{std::move(token), expires_at_ms};
}

// Signs the text exactly as given, without looking at the claims; a caller that comes here
// directly must have checked them itself.
Result<std::string> ActorJwtIssuer::sign_claims_json(std::string_view claims_json) const {
  return with_context(auth::jws_compact(state_->signer, state_->header_json, claims_json), "sign actor JWT");
}

// A key set with the public key alone. Its "kid" is the one in the header of each token, which
// lets a verifier pick the key.
std::string ActorJwtIssuer::verifier_keys_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("keys");
  w.begin_array();
  w.begin_object();
  w.key("alg");
  w.string("EdDSA");
  w.key("kid");
  w.string(state_->key_id);
  w.key("kty");
  w.string("OKP");
  w.key("crv");
  w.string("Ed25519");
  w.key("x");
  w.string(state_->public_x);
  w.end_object();
  w.end_array();
  w.end_object();
  return out;
}

// Checks against the invocation audience, which host tokens list too, and reads the same clock as
// the issuing methods. The maximum lifetime is cut to whole seconds, so 1.5 s becomes 1 s.
Result<auth::ActorJwtVerifier> ActorJwtIssuer::verifier() const {
  auth::KeyMap keys = TRY(auth::decode_public_keys(verifier_keys_json()));
  return auth::ActorJwtVerifier::create(
      std::move(keys), state_->issuer, state_->invocation_audience,
      std::chrono::duration_cast<std::chrono::seconds>(state_->max_lifetime), state_->clock);
}

// The expected audience is the authority audience with a suffix: "a" becomes "a:websocket", so a
// token addressed to plain "a" does not match it.
Result<SocketTicketVerifierSettings> ActorJwtIssuer::gateway_verifier() const {
  auth::KeyMap keys = TRY(auth::decode_public_keys(verifier_keys_json()));
  return SocketTicketVerifierSettings{std::move(keys), state_->issuer, state_->authority_audience + ":websocket"};
}

const std::string& ActorJwtIssuer::key_id() const { return state_->key_id; }
const std::string& ActorJwtIssuer::issuer() const { return state_->issuer; }
const std::string& ActorJwtIssuer::authority_audience() const { return state_->authority_audience; }
const std::string& ActorJwtIssuer::invocation_audience() const { return state_->invocation_audience; }
std::chrono::nanoseconds ActorJwtIssuer::max_lifetime() const { return state_->max_lifetime; }
// Reads the issuer's own clock, so the result can be compared with the iat and exp of its tokens.
Result<std::int64_t> ActorJwtIssuer::now_seconds() const { return auth::unix_seconds(state_->clock()); }

// Prints a fixed placeholder for the signing key, so the key itself never reaches a log. The
// lifetime is shown in whole seconds, rounded down.
std::ostream& operator<<(std::ostream& os, const ActorJwtIssuer& issuer) {
  const ActorJwtIssuer::State& s = *issuer.state_;
  return os << "ActorJwtIssuer { signing_key: " << Secret::redacted << ", key_id: " << auth::quoted_key_id(s.key_id)
            << ", issuer: " << s.issuer << ", authority_audience: " << s.authority_audience
            << ", invocation_audience: " << s.invocation_audience
            << ", max_lifetime: " << std::chrono::duration_cast<std::chrono::seconds>(s.max_lifetime).count()
            << "s }";
}

}  // namespace ostrel::control_plane::issuer
