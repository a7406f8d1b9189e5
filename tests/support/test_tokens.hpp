// Actor tokens for tests: a fresh Ed25519 key under a key ID that signs
// arbitrary header and claims JSON, its JWK set, and claims of a valid host
// token to start from.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "auth/jws.hpp"
#include "auth/verifier.hpp"

namespace ostrel::testing {

inline constexpr std::string_view kTestIssuer = "ostrel-control-plane";
inline constexpr std::string_view kTestInvokeAudience = "ostrel-invoke";
inline constexpr std::string_view kTestAuthorityAudience = "ostrel-authority";

class TestTokenKey {
 public:
  explicit TestTokenKey(std::string kid = "test-key");

  const std::string& kid() const { return kid_; }
  const auth::Ed25519Signer& signer() const { return signer_; }
  // {"keys":[{"alg":"EdDSA","kid":...,"kty":"OKP","crv":"Ed25519","x":...}]}
  std::string jwk_set() const;
  // The header this key's tokens carry: {"typ":"JWT","alg":"EdDSA","kid":...}.
  nlohmann::json header() const;

  // The token of exactly these texts, signed as they stand.
  std::string sign_texts(std::string_view header_json, std::string_view claims_json) const;
  std::string sign(const nlohmann::json& header, const nlohmann::json& claims) const;
  // With this key's header.
  std::string token(const nlohmann::json& claims) const { return sign(header(), claims); }

  // A verifier that trusts this key alone, with the test issuer and the
  // invocation (or authority) audience.
  auth::ActorJwtVerifier verifier(bool invocation_mode = true,
                                  std::chrono::seconds max_lifetime = std::chrono::seconds(86400),
                                  auth::WallTime clock = auth::system_wall_time()) const;

 private:
  std::string kid_;
  auth::Ed25519Signer signer_;
};

// Claims of a valid host token at `now` (Unix seconds): the actor
// proj/counter/a1, the host and session given, both audiences, a lifetime of
// 300 s and both scope words.
nlohmann::json host_token_claims(std::string_view host_id, std::string_view session_id, std::int64_t now);

std::int64_t unix_now();

}  // namespace ostrel::testing
