#include "storage/digest.hpp"

#include "core/sha256.hpp"
#include "json/base64.hpp"

namespace ostrel::storage {

std::string sha256_base64url(std::string_view bytes) {
  const auto digest = sha256(bytes);
  return json::base64_encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                             json::kBase64Url);
}

}  // namespace ostrel::storage
