// SHA-256 digests as the snapshot references write them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::storage {

// SHA-256 of `bytes` in base64url without "=": 43 characters.
std::string sha256_base64url(std::string_view bytes);
// A digest already computed, in the same form.
std::string base64url_digest(const std::array<std::uint8_t, 32>& digest);

}  // namespace ostrel::storage
