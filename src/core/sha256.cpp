#include "core/sha256.hpp"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace ostrel {

std::array<std::uint8_t, 32> sha256(std::string_view bytes) {
  std::array<std::uint8_t, 32> out{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out.data(), &size, EVP_sha256(), nullptr) != 1 ||
      size != out.size()) {
    // Only an allocation failure inside OpenSSL gets here.
    std::fputs("SHA-256 digest failed\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace ostrel
