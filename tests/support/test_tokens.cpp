/*
 * Makes signed JWTs for tests and the verifiers to check them with. One Ed25519 key, generated
 * with each TestTokenKey, serves both sides: sign_texts signs with it, and verifier() passes its
 * public half on through jwk_set(), so a verifier is given only the key of the instance that made
 * it. Library errors come out as std::runtime_error.
 */
#include "support/test_tokens.hpp"

#include <stdexcept>

#include "json/base64.hpp"
#include "json/text.hpp"

namespace ostrel::testing {

TestTokenKey::TestTokenKey(std::string kid) : kid_(std::move(kid)), signer_(auth::Ed25519Signer::generate()) {}

std::string TestTokenKey::jwk_set() const {
  const auth::Ed25519PublicKey key = signer_.public_key();
  const std::string x = json::base64_encode(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), json::kBase64Url);
  nlohmann::ordered_json jwk = {{"alg", "EdDSA"}, {"kid", kid_}, {"kty", "OKP"}, {"crv", "Ed25519"}, {"x", x}};
  return json::dump_value(nlohmann::ordered_json{{"keys", {jwk}}});
}

nlohmann::json TestTokenKey::header() const { return {{"typ", "JWT"}, {"alg", "EdDSA"}, {"kid", kid_}}; }

std::string TestTokenKey::sign_texts(std::string_view header_json, std::string_view claims_json) const {
  auto token = auth::jws_compact(signer_, header_json, claims_json);
  if (!token) throw std::runtime_error(token.error().to_string());
  return *token;
}

std::string TestTokenKey::sign(const nlohmann::json& header, const nlohmann::json& claims) const {
  // nlohmann::json keeps object keys sorted, so a test that needs a certain member order or
  // malformed JSON has to call sign_texts itself.
  return sign_texts(json::dump_value(header), json::dump_value(claims));
}

auth::ActorJwtVerifier TestTokenKey::verifier(bool invocation_mode, std::chrono::seconds max_lifetime,
                                              auth::WallTime clock) const {
  // The mode sets the expected audience and the flag together, so the two cannot disagree.
  auto verifier = auth::ActorJwtVerifier::from_public_keys(
      jwk_set(), std::string(kTestIssuer),
      std::string(invocation_mode ? kTestInvokeAudience : kTestAuthorityAudience), invocation_mode, max_lifetime,
      std::move(clock));
  if (!verifier) throw std::runtime_error(verifier.error().to_string());
  return *verifier;
}

nlohmann::json host_token_claims(std::string_view host_id, std::string_view session_id, std::int64_t now) {
  // Both audiences are listed so that the same claims suit either mode of verifier(). With now =
  // 1000, iat and nbf are 1000 and exp is 1300.
  return {{"actor", {{"project_id", "proj"}, {"actor_name", "counter"}, {"actor_id", "a1"}}},
          {"iss", kTestIssuer},
          {"aud", {kTestAuthorityAudience, kTestInvokeAudience}},
          {"sub", host_id},
          {"processId", host_id},
          {"sessionId", session_id},
          {"storageRegion", "local"},
          {"hostConfigKey", "cfg.test"},
          {"scope", "actor:authority actor:invoke"},
          {"iat", now},
          {"nbf", now},
          {"exp", now + 300}};
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace ostrel::testing
