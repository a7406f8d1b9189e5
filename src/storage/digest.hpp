// SHA-256 digests as the object names and snapshot references write them.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::storage {

// SHA-256 (FIPS 180-4) of `bytes`.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// SHA-256 of `bytes` in base64url without "=": 43 characters.
std::string sha256_base64url(std::string_view bytes);

}  // namespace ostrel::storage
