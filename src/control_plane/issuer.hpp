// The control plane's signer of actor tokens: compact JWTs signed with one
// Ed25519 key (alg "EdDSA") under a key ID. It issues host credentials and
// invocation targets (delegated ones with a grant), signs the claims of the
// admin service's session tokens and socket tickets with the same header,
// publishes its public key as a JWK set and builds the verifiers for the
// tokens it signs.
//
// An issuer is an immutable shared handle: copies share the key, and any
// number of threads sign at once without locks. The signing key is never
// shown: the issuer prints redacted.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "actor/protocol.hpp"
#include "auth/jws.hpp"
#include "auth/keys.hpp"
#include "auth/records.hpp"
#include "auth/verifier.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "json/writer.hpp"

namespace ostrel::control_plane::issuer {

inline constexpr std::string_view kHostScope = "actor:authority actor:invoke";
using auth::kDelegatedScope;
using auth::kInvokeScope;

// The claims an issuer writes, members in this order (times in Unix
// seconds). "hostConfigKey" is written as null when absent, "invocation"
// is left out when absent.
struct IssuedActorJwtClaims {
  actor::ActorKey actor;
  std::string iss;
  std::vector<std::string> aud;
  std::string sub;
  std::string process_id;      // "processId"
  std::string session_id;      // "sessionId"
  std::string storage_region;  // "storageRegion"
  std::optional<std::string> host_config_key;  // "hostConfigKey"
  std::string scope;
  std::int64_t iat = 0;
  std::int64_t nbf = 0;
  std::int64_t exp = 0;
  std::optional<auth::ActorInvocationCapability> invocation;
};

void write_json(json::Writer& w, const IssuedActorJwtClaims& claims);

struct IssuedActorToken {
  std::string token;
  std::int64_t expires_at_ms = 0;  // "exp" x 1000
};

// What the socket gateway's ticket verifier is built from.
struct SocketTicketVerifierSettings {
  auth::KeyMap keys;
  std::string issuer;
  std::string audience;  // the authority audience + ":websocket"
};

class ActorJwtIssuer {
 public:
  // Checks in order: "OSTREL_JWT_KEY_ID must not be empty", "actor JWT
  // lifetime must be positive", "actor JWT issuer must not be empty",
  // "actor authority JWT audience must not be empty", "actor invocation JWT
  // audience must not be empty", "OSTREL_JWT_SIGNING_KEY must be
  // base64-encoded PKCS#8" (strict standard base64 with padding),
  // "OSTREL_JWT_SIGNING_KEY is not an Ed25519 PKCS#8 key", "derive the actor
  // JWT public key".
  static Result<ActorJwtIssuer> create(const Secret& signing_key, std::string key_id, std::string issuer,
                                       std::string authority_audience, std::string invocation_audience,
                                       std::chrono::nanoseconds max_lifetime,
                                       auth::WallTime clock = auth::system_wall_time());

  // A host credential: both audiences, the scope "actor:authority
  // actor:invoke", a lifetime of min(1800 s, the maximum).
  Result<IssuedActorToken> issue_host(std::string host_id, std::string session_id,
                                      std::optional<std::string> host_config_key, std::string storage_region,
                                      actor::ActorKey actor) const;

  // An invocation target (delegated with a grant): the invocation audience,
  // "exp" at most 60 s and the maximum away and not after the grant's
  // expiry. Failures in order: the actor key's rule, "sandbox region is
  // invalid", "actor owner epoch must be positive", clock errors,
  // "invocation credential expires too soon", the route's error.
  Result<IssuedActorToken> issue_invocation_target(actor::ActorKey actor, std::string host_id,
                                                   std::string session_id,
                                                   std::optional<std::string> host_config_key,
                                                   std::string sandbox_region, std::uint64_t owner_epoch,
                                                   std::optional<auth::InvocationGrant> grant,
                                                   std::string_view route) const;

  // Signs the claims with the issuer's header; "issued actor token
  // expiration overflow" when "exp" x 1000 leaves 64 bits, "sign actor JWT"
  // over a signer failure.
  Result<IssuedActorToken> sign(IssuedActorJwtClaims claims) const;
  // Signs claims JSON already written (sessions, socket tickets) with the
  // same header: "sign actor JWT" over a signer failure.
  Result<std::string> sign_claims_json(std::string_view claims_json) const;

  // {"keys":[{"alg":"EdDSA","kid":...,"kty":"OKP","crv":"Ed25519","x":...}]}
  std::string verifier_keys_json() const;
  // An invocation-mode verifier over this issuer's own key set, issuer and
  // invocation audience.
  Result<auth::ActorJwtVerifier> verifier() const;
  Result<SocketTicketVerifierSettings> gateway_verifier() const;

  const std::string& key_id() const;
  const std::string& issuer() const;
  const std::string& authority_audience() const;
  const std::string& invocation_audience() const;
  std::chrono::nanoseconds max_lifetime() const;
  // Now, read from this issuer's clock.
  Result<std::int64_t> now_seconds() const;

  friend std::ostream& operator<<(std::ostream& os, const ActorJwtIssuer& issuer);

 private:
  struct State;
  explicit ActorJwtIssuer(std::shared_ptr<const State> state) : state_(std::move(state)) {}
  std::shared_ptr<const State> state_;
};

}  // namespace ostrel::control_plane::issuer
