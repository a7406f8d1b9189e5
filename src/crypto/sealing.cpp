/*
 * Encrypts short texts into printable tokens and opens them again, with AES-256-GCM under a key
 * derived from a secret. A token is the prefix followed by the base64url form of nonce, ciphertext
 * and tag, in that order. seal() and open() must agree on this layout, and opening needs the same
 * key, prefix and associated data that sealing used.
 */
#include "crypto/sealing.hpp"

#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstring>
#include <memory>

#include "json/base64.hpp"

namespace ostrel::crypto {

namespace {

constexpr std::size_t kKeyBytes = 32;
// The default GCM nonce length in OpenSSL, which is why no call sets it.
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;

const unsigned char* bytes_of(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// HKDF with SHA-256, where the label is the info input: the same secret and label give the same
// key again, and another label gives an unrelated one.
Result<SealingKey> SealingKey::derive(const Secret& secret, std::string_view label) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                   EVP_PKEY_CTX_free);
  std::string key(kKeyBytes, '\0');
  std::size_t length = key.size();
  const std::string& ikm = secret.reveal();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes_of(ikm), static_cast<int>(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes_of(label), static_cast<int>(label.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(key.data()), &length) != 1 || length != kKeyBytes)
    return fail("derive a sealing key", ErrorKind::internal);
  return SealingKey(Secret(std::move(key)));
}

Result<std::string> SealingKey::seal(std::string_view prefix, std::string_view aad, std::string_view plain) const {
  unsigned char nonce[kNonceBytes];
  // Drawn afresh for each call, because GCM loses its protection when a nonce repeats under one
  // key.
  if (RAND_bytes(nonce, sizeof nonce) != 1) return fail("random nonce unavailable", ErrorKind::internal);
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(reinterpret_cast<const char*>(nonce), sizeof nonce);
  // GCM ciphertext is as long as the plain text, so 5 bytes make 12 + 5 + 16 = 33 before encoding.
  out.resize(sizeof nonce + plain.size() + kTagBytes);
  int n = 0, m = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data()) + sizeof nonce;
  // The update with a null output only feeds in the associated data, and must come before the
  // text. The tag can be read only after the final call.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key_.reveal()), nonce) != 1 ||
      EVP_EncryptUpdate(ctx.get(), nullptr, &n, bytes_of(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_EncryptUpdate(ctx.get(), dst, &n, bytes_of(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), dst + n, &m) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, dst + plain.size()) != 1)
    return fail("encrypt a sealed value", ErrorKind::internal);
  return std::string(prefix) + json::base64_encode(out, json::kBase64Url);
}

std::optional<std::string> SealingKey::open(std::string_view prefix, std::string_view aad,
                                            std::string_view sealed) const {
  if (!sealed.starts_with(prefix)) return std::nullopt;
  auto raw = json::base64_decode(sealed.substr(prefix.size()), json::kBase64Url);
  // Anything shorter than 28 bytes would make the subtraction below wrap around. Exactly 28 is a
  // sealed empty text.
  if (!raw || raw->size() < kNonceBytes + kTagBytes) return std::nullopt;
  const auto* bytes = bytes_of(*raw);
  const std::size_t n = raw->size() - kNonceBytes - kTagBytes;
  std::string plain(n, '\0');
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int out = 0, fin = 0;
  unsigned char tag[kTagBytes];
  std::memcpy(tag, bytes + kNonceBytes + n, kTagBytes);
  // The final call compares the tag, so the tag has to be set before it, and plain is returned
  // only once it succeeds. A wrong key, altered data and an OpenSSL failure all give the same
  // nullopt.
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes_of(key_.reveal()), bytes) != 1 ||
      EVP_DecryptUpdate(ctx.get(), nullptr, &out, bytes_of(aad), static_cast<int>(aad.size())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &out, bytes + kNonceBytes,
                        static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + out, &fin) != 1)
    return std::nullopt;
  return plain;
}

}  // namespace ostrel::crypto
