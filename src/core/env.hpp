// Reading the process environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel {

// The value of an environment variable. Values are never trimmed; a value that
// is not valid UTF-8 counts as unset.
std::optional<std::string> env_var(const std::string& name);

// Whether the variable is present at all (any value, the empty one included).
bool env_present(const std::string& name);

}  // namespace ostrel
