// SHA-256 digests as the snapshot references write them.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::storage {

// SHA-256 of `bytes` in base64url without "=": 43 characters.
std::string sha256_base64url(std::string_view bytes);

}  // namespace ostrel::storage
