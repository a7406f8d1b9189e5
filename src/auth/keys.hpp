// Actor JWT public keys and the settings of an actor-token verifier.
//
// `decode_public_keys` reads a JWK set of Ed25519 keys (RFC 7517, 8037);
// `ActorJwtVerifierSettings::create` checks what a verifier is built from.
// The token checks themselves belong to the JWT module, which builds its
// verifier from these settings.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ostrel::auth {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;
// Key ID (exact bytes) -> key; never empty once decoded.
using KeyMap = std::shared_ptr<const std::map<std::string, Ed25519PublicKey>>;

// Errors: "parse ostrel JWT public keys as a JWK set" over the JSON error;
// "ostrel JWT public keys must contain at least one key"; per key, in array
// order: "actor JWT key ID must not be empty", "actor JWT public key <kid>
// must use EdDSA", "decode actor JWT public key <kid>" over the conversion
// error (<kid> as a quoted string literal). A repeated key ID replaces the
// earlier key.
Result<KeyMap> decode_public_keys(std::string_view text);

// A key ID as messages write it: a JSON string literal, quotes, backslashes
// and control characters escaped.
std::string quoted_key_id(std::string_view kid);

struct ActorJwtVerifierSettings {
  KeyMap keys;
  std::string issuer;
  std::string audience;
  bool invocation_mode = true;
  std::chrono::seconds max_lifetime{0};

  // Checks, in order: "actor JWT maximum lifetime must be positive", "actor
  // JWT public-key set must not be empty", "actor JWT issuer must not be
  // empty", "actor JWT audience must not be empty".
  static Result<ActorJwtVerifierSettings> create(KeyMap keys, std::string issuer, std::string audience,
                                                 bool invocation_mode, std::chrono::seconds max_lifetime);
};

}  // namespace ostrel::auth
