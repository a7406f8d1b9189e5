// The actor-token verifier: one Ed25519-signed JWT (JWS compact form, alg
// "EdDSA") from an Authorization value, checked against a fixed key set,
// issuer, audience and maximum lifetime, giving an `ActorAuthorization`.
//
// Authority mode admits tokens whose scope holds "actor:authority";
// invocation mode admits "actor:invoke" tokens and, besides, delegated
// invocation tokens (a capability with a grant, scope exactly
// "actor:delegated-invoke"). Keys come only from the configured set, never
// from a token's header; the signature is checked over the segments exactly
// as received.
//
// A verifier is an immutable shared handle: copies share the decoded keys
// and any number of threads check tokens at once, without locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/jws.hpp"
#include "auth/keys.hpp"
#include "auth/records.hpp"
#include "auth/ticket_verifier.hpp"
#include "core/error.hpp"

namespace ostrel::auth {

// The JWS algorithms a token header may name; only EdDSA verifies.
enum class JwtAlgorithm {
  HS256, HS384, HS512, ES256, ES384, RS256, RS384, RS512, PS256, PS384, PS512, EdDSA
};

// The header members the verifier uses; others are ignored (keys named by a
// header, as "jwk" or "jku", are never used).
struct JwtHeader {
  JwtAlgorithm alg = JwtAlgorithm::EdDSA;
  std::optional<std::string> typ;
  std::optional<std::string> kid;
};

// Reads one header segment: strict base64url (no padding, no stray bits),
// then a JSON object with "alg". The caller adds its own context.
Result<JwtHeader> decode_token_header(std::string_view segment);

// The token of an Authorization value: "actor token must use Bearer
// authentication" unless it begins with exactly "Bearer ", "actor token is
// invalid" when the rest is empty or begins or ends with white space.
Result<std::string_view> bearer_token(std::string_view authorization);

// The segments of a compact token, split at its last two dots: any further
// dot stays in the header segment, which then fails to decode.
struct TokenSegments {
  std::string_view signed_part;  // header "." claims, as received
  std::string_view header;
  std::string_view claims;
  std::string_view signature;
};

// "actor token header is invalid" over "the token does not have three
// segments".
Result<TokenSegments> split_token(std::string_view token);

// One signature checker per key ID of a decoded key set; "decode actor JWT
// public key <kid>" over a key OpenSSL refuses.
using VerifierKeys = std::map<std::string, Ed25519Verifier, std::less<>>;
Result<VerifierKeys> verifier_keys(const KeyMap& keys);

// The signature step of a token whose header was read: the algorithm must be
// EdDSA and the signature segment 64 base64url bytes that `key` verifies over
// the signed part; then the claims segment, decoded. Failures carry the
// context "verify actor JWT".
Result<std::string> verified_claims_text(const JwtHeader& header, const Ed25519Verifier& key,
                                         const TokenSegments& token);

// The claims of an actor token as read. Undeclared members (the registered
// "iss" and "aud" among them) are ignored; a repeated member fails.
struct ActorJwtClaims {
  actor::ActorKey actor;
  std::string sub;
  std::string process_id;      // "processId"
  std::string session_id;      // "sessionId"
  std::string storage_region;  // "storageRegion"
  std::optional<std::string> host_config_key;  // "hostConfigKey", absent or null: none
  std::string scope;
  std::int64_t iat = 0;
  std::int64_t nbf = 0;
  std::int64_t exp = 0;
  std::optional<ActorInvocationCapability> invocation;
};

bool read_json(json::Decoder& d, ActorJwtClaims& out);

class ActorJwtVerifier final : public ActorTicketVerifier {
 public:
  // Decodes the JWK set (its errors unchanged), then builds as `from_settings`.
  static Result<ActorJwtVerifier> from_public_keys(std::string_view key_set, std::string issuer,
                                                   std::string audience, bool invocation_mode,
                                                   std::chrono::seconds max_lifetime,
                                                   WallTime clock = system_wall_time());
  // An invocation-mode verifier over decoded keys.
  static Result<ActorJwtVerifier> create(KeyMap keys, std::string issuer, std::string audience,
                                         std::chrono::seconds max_lifetime, WallTime clock = system_wall_time());
  // Checks the settings (ActorJwtVerifierSettings::create's messages) and
  // builds one EVP key per key ID.
  static Result<ActorJwtVerifier> from_settings(ActorJwtVerifierSettings settings,
                                                WallTime clock = system_wall_time());

  // Synchronous and without effects; the first failing check is the error.
  Result<ActorAuthorization> authenticate_authorization(std::string_view authorization) const override;

  const ActorJwtVerifierSettings& settings() const;

 private:
  struct State;
  explicit ActorJwtVerifier(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace ostrel::auth
