/*
 * Encodes SHA-256 digests as base64url text; raw bytes are hashed first and then take the same
 * path as a digest computed elsewhere.
 */
#include "storage/digest.hpp"

#include "core/sha256.hpp"
#include "json/base64.hpp"

namespace ostrel::storage {

std::string base64url_digest(const std::array<std::uint8_t, 32>& digest) {
  return json::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                             json::kBase64Url);
}

std::string sha256_base64url(std::string_view bytes) { return base64url_digest(sha256(bytes)); }

}  // namespace ostrel::storage
