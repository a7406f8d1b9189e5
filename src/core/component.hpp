// The naming rule for identifiers that end up in paths, keys and tables:
// project IDs, actor and method names of a public actor contract, actor
// names of a sandbox map, secret references of a launch spec and the method
// names of a delegated grant.
#pragma once

#include <cstddef>
#include <string_view>

#include "core/error.hpp"

namespace ostrel {

// Checks `value` against the component rule, first failure wins:
//   empty                   -> "<label> must not be empty"
//   over `max_bytes` bytes  -> "<label> must be at most <max_bytes> bytes"
//   a byte other than an ASCII letter, digit, '.', '-' or '_'
//                           -> "<label> contains unsupported characters"
// Lengths count UTF-8 bytes, so any non-ASCII character is unsupported. The
// error (kind invalid_input) carries only that message; nothing is logged.
// Labels in use: "project ID" (64), "actor name" (255), "actor method" (255),
// "secret reference" (255), "delegated method" (128).
Status validate_component(std::string_view label, std::string_view value, std::size_t max_bytes);

}  // namespace ostrel
