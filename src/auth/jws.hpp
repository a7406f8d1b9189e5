// Ed25519 keys over OpenSSL's EVP, the compact JWS signing of actor tokens
// and the wall-clock readings their time claims use.
//
// Keys are immutable once built and shared read-only: one EVP_PKEY per key,
// used by any number of threads at once (each signing or verification has
// its own digest context).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "auth/keys.hpp"
#include "core/error.hpp"

typedef struct evp_pkey_st EVP_PKEY;

namespace ostrel::auth {

// The wall clock as token code reads it. Production uses the system clock;
// tests pass a fixed reading so that exact-second boundaries are exact.
using WallTime = std::function<std::chrono::system_clock::time_point()>;
WallTime system_wall_time();

// Whole seconds and milliseconds since the Unix epoch (milliseconds as whole
// seconds x 1000 + nanoseconds / 1,000,000). Failures: "system clock is
// before the Unix epoch" over the clock's own error, and "system clock
// exceeds supported JWT range".
Result<std::int64_t> unix_seconds(std::chrono::system_clock::time_point now);
Result<std::int64_t> unix_millis(std::chrono::system_clock::time_point now);

// a + b, held at the signed 64-bit bounds instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// A public key that verifies Ed25519 signatures.
class Ed25519Verifier {
 public:
  // Fails with "invalid Ed25519 public key".
  static Result<Ed25519Verifier> from_raw(const Ed25519PublicKey& key);

  // Whether `signature` (exactly 64 bytes) is a valid signature of `message`.
  // The last kRemembered message and signature pairs found valid are kept,
  // whole, and found valid again without the curve arithmetic: a caller
  // sends one token with many requests, and the check costs more than the
  // rest of a request's handling. Copies of a verifier share what it keeps.
  bool verify(std::string_view message, std::string_view signature) const;

  static constexpr std::size_t kRemembered = 256;

 private:
  class Remembered;
  Ed25519Verifier(std::shared_ptr<EVP_PKEY> key, std::shared_ptr<Remembered> remembered)
      : key_(std::move(key)), remembered_(std::move(remembered)) {}
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<Remembered> remembered_;
};

// A private key that signs with Ed25519.
class Ed25519Signer {
 public:
  // An unencrypted PKCS#8 document of an Ed25519 private key; fails with
  // "not an Ed25519 PKCS#8 private key" for anything else.
  static Result<Ed25519Signer> from_pkcs8(std::string_view der);
  // A fresh random key.
  static Ed25519Signer generate();

  // The 64-byte signature of `message`.
  Result<std::string> sign(std::string_view message) const;
  Ed25519PublicKey public_key() const;
  // The key as an unencrypted PKCS#8 document (for keys made here).
  std::string pkcs8() const;

 private:
  explicit Ed25519Signer(std::shared_ptr<EVP_PKEY> key) : key_(std::move(key)) {}
  std::shared_ptr<EVP_PKEY> key_;
};

// The compact serialisation of a JWS: base64url (no padding) of the header
// JSON, ".", of the claims JSON, ".", of the signature over the first two
// parts as they stand.
Result<std::string> jws_compact(const Ed25519Signer& signer, std::string_view header_json,
                                std::string_view claims_json);

}  // namespace ostrel::auth
