// Storage bucket names. (A stand-in until the storage module lands; it keeps
// this interface.)
#pragma once

#include <string_view>

#include "core/error.hpp"

namespace ostrel::storage {

// Not empty, no leading or trailing white space, at most 222 bytes, no "/";
// else "invalid storage bucket".
Status validate_bucket(std::string_view name);

}  // namespace ostrel::storage
