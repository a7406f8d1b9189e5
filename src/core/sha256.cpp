#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace ostrel {

namespace {

[[noreturn]] void digest_failed() {
  // Only an allocation failure inside OpenSSL gets here.
  std::fputs("SHA-256 digest failed\n", stderr);
  std::abort();
}

EVP_MD_CTX* evp(void* context) { return static_cast<EVP_MD_CTX*>(context); }

// The implementation, fetched once for the process. Handing EVP_sha256() to
// each digest makes OpenSSL look the implementation up again every time,
// under its provider store's lock, which costs more than hashing a short
// text.
const EVP_MD* sha256_md() {
  static EVP_MD* const md = [] {
    EVP_MD* fetched = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    if (fetched == nullptr) digest_failed();
    return fetched;
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(evp(context_), sha256_md(), nullptr) != 1) digest_failed();
}

Sha256::Sha256(Sha256&& other) noexcept : context_(std::exchange(other.context_, nullptr)) {}

Sha256::~Sha256() { EVP_MD_CTX_free(evp(context_)); }

void Sha256::update(std::string_view bytes) {
  if (EVP_DigestUpdate(evp(context_), bytes.data(), bytes.size()) != 1) digest_failed();
}

std::array<std::uint8_t, 32> Sha256::finish() {
  std::array<std::uint8_t, 32> out{};
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(evp(context_), out.data(), &size) != 1 || size != out.size()) digest_failed();
  return out;
}

void Sha256::reset() {
  if (EVP_DigestInit_ex(evp(context_), sha256_md(), nullptr) != 1) digest_failed();
}

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, sha256_md(), nullptr) != 1 ||
      size != out.size())
    digest_failed();
  return out;
}

}  // namespace ostrel
