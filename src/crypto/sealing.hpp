// Authenticated encryption of short secrets kept in shared storage.
//
// A SealingKey is an AES-256-GCM key derived with HKDF-SHA256 from a
// deployment secret and a label naming its use, so one secret yields an
// independent key for every use. A sealed text is the use's prefix followed
// by the unpadded base64url form of nonce (12 bytes) ‖ ciphertext ‖ tag (16
// bytes); the associated data (for example the row's key) is bound in, so a
// sealed value copied to another row does not open there.
//
// A SealingKey is an immutable value, usable from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/secret.hpp"

namespace ostrel::crypto {

class SealingKey {
 public:
  // Derives the key of `label` from `secret`; fails only when the
  // cryptographic library does.
  static Result<SealingKey> derive(const Secret& secret, std::string_view label);

  // `prefix` + base64url(nonce ‖ ciphertext ‖ tag), under a fresh random nonce.
  Result<std::string> seal(std::string_view prefix, std::string_view aad, std::string_view plain) const;
  // The plain text of a sealed text; nullopt when it lacks the prefix, is not
  // well formed, or does not authenticate under this key and `aad`.
  std::optional<std::string> open(std::string_view prefix, std::string_view aad, std::string_view sealed) const;

 private:
  explicit SealingKey(Secret key) : key_(std::move(key)) {}
  Secret key_;  // 32 raw bytes
};

}  // namespace ostrel::crypto
