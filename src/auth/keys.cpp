/*
 * Turns the JSON text of a JWK set into a shared, read-only map from key ID to raw Ed25519 key,
 * and checks the settings a token verifier is built from. Decoding runs in two stages: the JSON is
 * read into loose records, then each record is checked and converted. The first bad key fails the
 * whole set, so no partial map is returned.
 */
#include "auth/keys.hpp"

#include <openssl/evp.h>

#include <optional>
#include <vector>

#include "json/base64.hpp"
#include "json/record.hpp"

namespace ostrel::auth {

namespace {

// Members are optional so that an absent one gets past the JSON stage and is reported by the later
// checks, which can name the key concerned.
struct Jwk {
  std::optional<std::string> kid;
  std::optional<std::string> alg;
  std::optional<std::string> kty;
  std::optional<std::string> crv;
  std::optional<std::string> x;
};

struct JwkSet {
  std::vector<Jwk> keys;
};

const json::Record<JwkSet>& jwk_set_record() {
  static const auto jwk = json::Record<Jwk>("Jwk")
                              .field("kid", &Jwk::kid)
                              .field("alg", &Jwk::alg)
                              .field("kty", &Jwk::kty)
                              .field("crv", &Jwk::crv)
                              .field("x", &Jwk::x)
                              .ignore_unknown();
  static const auto set =
      json::Record<JwkSet>("JwkSet").field("keys", &JwkSet::keys, json::list<Jwk>(jwk)).ignore_unknown();
  return set;
}

Result<Ed25519PublicKey> ed25519_key(const Jwk& jwk) {
  // An empty optional compares unequal to any string, so a missing kty or crv is refused here too.
  if (jwk.kty != "OKP" || jwk.crv != "Ed25519") return fail("the key is not an Ed25519 octet key pair");
  if (!jwk.x) return fail("the key has no public key member x");
  std::string raw = TRY(json::base64_decode(*jwk.x, json::kBase64Url));
  // The key object is built only as a test and freed at once. OpenSSL refuses a raw Ed25519 key
  // that isn't 32 bytes long, and the copy into the fixed 32-byte array below depends on that.
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (pkey == nullptr) return fail("invalid Ed25519 public key");
  EVP_PKEY_free(pkey);
  Ed25519PublicKey key{};
  std::copy(raw.begin(), raw.end(), key.begin());
  return key;
}

}  // namespace

std::string quoted_key_id(std::string_view kid) {
  std::string out;
  json::append_quoted(out, kid);
  return out;
}

Result<KeyMap> decode_public_keys(std::string_view text) {
  JwkSet set = TRY_CTX(json::read<JwkSet>(text, jwk_set_record()), "parse ostrel JWT public keys as a JWK set");
  if (set.keys.empty()) return fail("ostrel JWT public keys must contain at least one key", ErrorKind::invalid_input);
  auto keys = std::make_shared<std::map<std::string, Ed25519PublicKey>>();
  for (const Jwk& jwk : set.keys) {
    if (!jwk.kid || jwk.kid->empty()) return fail("actor JWT key ID must not be empty", ErrorKind::invalid_input);
    // This also catches a key without alg. The ID check has to come first, since the message
    // dereferences kid.
    if (jwk.alg != "EdDSA") {
      return fail("actor JWT public key " + quoted_key_id(*jwk.kid) + " must use EdDSA", ErrorKind::invalid_input);
    }
    Ed25519PublicKey key = TRY_CTX(ed25519_key(jwk), "decode actor JWT public key " + quoted_key_id(*jwk.kid));
    keys->insert_or_assign(*jwk.kid, key);
  }
  return KeyMap(std::move(keys));
}

Result<ActorJwtVerifierSettings> ActorJwtVerifierSettings::create(KeyMap keys, std::string issuer,
                                                                  std::string audience, bool invocation_mode,
                                                                  std::chrono::seconds max_lifetime) {
  if (max_lifetime.count() <= 0) {
    return fail("actor JWT maximum lifetime must be positive", ErrorKind::invalid_input);
  }
  // Null is tested before the map is read, and both cases give the same error. A lifetime of zero,
  // the field's default, has already been refused above.
  if (!keys || keys->empty()) return fail("actor JWT public-key set must not be empty", ErrorKind::invalid_input);
  if (issuer.empty()) return fail("actor JWT issuer must not be empty", ErrorKind::invalid_input);
  if (audience.empty()) return fail("actor JWT audience must not be empty", ErrorKind::invalid_input);
  return ActorJwtVerifierSettings{std::move(keys), std::move(issuer), std::move(audience), invocation_mode,
                                  max_lifetime};
}

}  // namespace ostrel::auth
