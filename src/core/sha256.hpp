// SHA-256 (FIPS 180-4) through OpenSSL's EVP interface. Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace ostrel {

// The 32-byte digest of `bytes`. Cannot fail (OpenSSL failing to allocate
// aborts the process).
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

}  // namespace ostrel
