// Error texts for JSON inputs that carry secrets.
//
// The JSON reader describes a rejected scalar by its value ("invalid type:
// string \"ya29...\", expected u64"). For inputs that hold credentials or the
// customer's environment, the error instead names the variable, the member
// path and the kind of the bad value: "OSTREL_RUNTIME_CONFIG:
// token.expiresAtMs: invalid type: string, expected u64 at line 1 column 40".
#pragma once

#include <string_view>

#include "core/error.hpp"
#include "json/reader.hpp"

namespace ostrel::host::process {

// `text` is the document that failed (read with path tracking on).
Error redacted_decode_error(const json::DecodeError& error, std::string_view text, std::string_view variable);

}  // namespace ostrel::host::process
