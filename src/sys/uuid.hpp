// UUIDs: random version-4 generation and parsing of the standard text forms.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace ostrel::sys {

using Uuid = std::array<std::uint8_t, 16>;

// A fresh random UUID (version 4, variant 1) from the kernel's generator.
Uuid random_uuid();
// Lower-case hyphenated text: "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string to_string(const Uuid& uuid);
inline std::string random_uuid_text() { return to_string(random_uuid()); }

// Parses one of the standard forms, hex digits of either case: hyphenated
// (8-4-4-4-12), 32 plain digits, braced "{hyphenated}", or
// "urn:uuid:hyphenated". Anything else: none.
std::optional<Uuid> parse_uuid(std::string_view text);
// parse_uuid as a check: `invalid UUID "<text>"` (invalid input) when the
// text is none of those forms.
Result<Uuid> require_uuid(std::string_view text);

}  // namespace ostrel::sys
