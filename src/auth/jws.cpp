/*
 * Signs and verifies byte strings with Ed25519 through OpenSSL, builds compact JWS tokens on top
 * of that, and turns clock readings into overflow-checked epoch numbers. A signer or verifier
 * holds its EVP_PKEY in a shared pointer that frees it with the last copy, while each operation
 * makes its own digest context. Verification looks first in a store of signed texts already found
 * valid and turns to OpenSSL only on a miss. Bad input and failed signing come back as a Result;
 * failed key generation or export throws.
 */
#include "auth/jws.hpp"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <stdexcept>
#include <string>

#include "auth/internal/remembered.hpp"
#include "json/base64.hpp"

namespace ostrel::auth {

namespace {

std::shared_ptr<EVP_PKEY> share_pkey(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Owns one digest context for a single operation. Allocation can fail, so users test ctx for null
// before the first EVP call; freeing null does nothing.
struct DigestContext {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~DigestContext() { EVP_MD_CTX_free(ctx); }
};

}  // namespace

WallTime system_wall_time() {
  return [] { return std::chrono::system_clock::now(); };
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t sum = 0;
  // Overflow needs both operands to have the same sign, so the sign of b alone picks the bound:
  // INT64_MAX + 1 stays INT64_MAX, and INT64_MIN + -1 stays INT64_MIN.
  if (__builtin_add_overflow(a, b, &sum)) return b > 0 ? INT64_MAX : INT64_MIN;
  return sum;
}

Result<std::int64_t> unix_millis(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since < decltype(since)::zero()) {
    return fail(Error("time lies before the epoch", ErrorKind::invalid_input)
                    .context("system clock is before the Unix epoch"));
  }
  // Splitting off whole seconds first leaves a remainder below one second: 1.234567890 s gives 1
  // and 234567890 ns, hence 1 * 1000 + 234 = 1234 ms, the rest being cut off.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count();
  std::int64_t ms = 0;
  if (__builtin_mul_overflow(static_cast<std::int64_t>(seconds.count()), std::int64_t{1000}, &ms) ||
      __builtin_add_overflow(ms, static_cast<std::int64_t>(nanos / 1'000'000), &ms)) {
    return fail("system clock exceeds supported JWT range", ErrorKind::invalid_input);
  }
  return ms;
}

Result<std::int64_t> unix_seconds(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since < decltype(since)::zero()) {
    return fail(Error("time lies before the epoch", ErrorKind::invalid_input)
                    .context("system clock is before the Unix epoch"));
  }
  // The system clock counts 64-bit nanoseconds, so its seconds always fit.
  return static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// The signed texts found valid, each as its signature followed by its
// message, oldest first out once kRemembered are kept. Only whole equal
// texts match: what is found again is exactly what was verified.
class Ed25519Verifier::Remembered : public internal::RememberedTexts<bool, Ed25519Verifier::kRemembered> {};

Result<Ed25519Verifier> Ed25519Verifier::from_raw(const Ed25519PublicKey& key) {
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (pkey == nullptr) return fail("invalid Ed25519 public key", ErrorKind::invalid_input);
  return Ed25519Verifier(share_pkey(pkey), std::make_shared<Remembered>());
}

bool Ed25519Verifier::verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != 64) return false;
  // The signature goes first because its length is fixed at 64 by the check above: the boundary is
  // then always at byte 64, and two different pairs can't join into the same text.
  std::string text;
  text.reserve(signature.size() + message.size());
  text.append(signature).append(message);
  if (remembered_->find(text)) return true;
  DigestContext digest;
  // Ed25519 does its own hashing, so the digest argument stays null and the message must go
  // through the one-shot call, not through updates. Only a return of exactly 1 means valid; 0 and
  // negative values both count as failure.
  const bool valid =
      digest.ctx != nullptr && EVP_DigestVerifyInit(digest.ctx, nullptr, nullptr, nullptr, key_.get()) == 1 &&
      EVP_DigestVerify(digest.ctx, bytes_of(signature), signature.size(), bytes_of(message), message.size()) == 1;
  // Failures are not stored, so they neither push out valid entries nor get an answer from the
  // store; a repeated bad signature is checked in full each time.
  if (valid) remembered_->remember(std::move(text), true);
  return valid;
}

Result<Ed25519Signer> Ed25519Signer::from_pkcs8(std::string_view der) {
  const unsigned char* p = bytes_of(der);
  // Parsing moves p past the bytes it consumed, which is what the comparison with the end of der
  // relies on: one trailing byte leaves p short and no key is made.
  PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* pkey = nullptr;
  // The whole text must be the one document.
  if (info != nullptr && p == bytes_of(der) + der.size()) pkey = EVP_PKCS82PKEY(info);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (pkey == nullptr) return fail("not an Ed25519 PKCS#8 private key", ErrorKind::invalid_input);
  // Ownership is taken before the type check, so a well-formed key of another algorithm is freed
  // on the error return.
  auto key = share_pkey(pkey);
  if (EVP_PKEY_get_id(pkey) != EVP_PKEY_ED25519) {
    return fail("not an Ed25519 PKCS#8 private key", ErrorKind::invalid_input);
  }
  return Ed25519Signer(std::move(key));
}

Ed25519Signer Ed25519Signer::generate() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (pkey == nullptr) throw std::runtime_error("Ed25519 key generation failed");
  return Ed25519Signer(share_pkey(pkey));
}

Result<std::string> Ed25519Signer::sign(std::string_view message) const {
  std::string signature(64, '\0');
  // Goes in as the room in the buffer and comes out as the bytes written, hence the second
  // comparison with 64 after signing.
  std::size_t length = signature.size();
  DigestContext digest;
  if (digest.ctx == nullptr || EVP_DigestSignInit(digest.ctx, nullptr, nullptr, nullptr, key_.get()) != 1 ||
      EVP_DigestSign(digest.ctx, reinterpret_cast<unsigned char*>(signature.data()), &length, bytes_of(message),
                     message.size()) != 1 ||
      length != 64) {
    return fail("Ed25519 signing failed", ErrorKind::internal);
  }
  return signature;
}

Ed25519PublicKey Ed25519Signer::public_key() const {
  Ed25519PublicKey key{};
  std::size_t length = key.size();
  if (EVP_PKEY_get_raw_public_key(key_.get(), key.data(), &length) != 1 || length != key.size()) {
    throw std::runtime_error("Ed25519 public key export failed");
  }
  return key;
}

std::string Ed25519Signer::pkcs8() const {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(key_.get());
  if (info == nullptr) throw std::runtime_error("PKCS#8 export failed");
  // With a null pointer passed in, OpenSSL allocates the output itself; the buffer is copied into
  // the string and must be released with OPENSSL_free.
  unsigned char* der = nullptr;
  const int length = i2d_PKCS8_PRIV_KEY_INFO(info, &der);
  PKCS8_PRIV_KEY_INFO_free(info);
  if (length <= 0) throw std::runtime_error("PKCS#8 export failed");
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

Result<std::string> jws_compact(const Ed25519Signer& signer, std::string_view header_json,
                                std::string_view claims_json) {
  std::string token = json::base64_encode(header_json, json::kBase64Url);
  token.push_back('.');
  token += json::base64_encode(claims_json, json::kBase64Url);
  // At this point token holds exactly header, dot and claims in encoded form, which is the text
  // the signature must cover. Appending the second dot earlier would change the signed bytes. The
  // 64 signature bytes become 86 characters.
  std::string signature = TRY(signer.sign(token));
  token.push_back('.');
  token += json::base64_encode(signature, json::kBase64Url);
  return token;
}

}  // namespace ostrel::auth
