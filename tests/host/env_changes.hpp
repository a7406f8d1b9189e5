// Test helper: an environment map made from a base map and changes.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/env_config.hpp"

namespace ostrel::testing_env {

// A value of nullopt removes the variable.
using Changes = std::vector<std::pair<std::string, std::optional<std::string>>>;

inline config::EnvMap apply(config::EnvMap env, const Changes& changes) {
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  return env;
}

// Checks an error chain: equal, or a prefix when `expected` ends in a blank.
inline bool error_matches(const std::string& text, const std::string& expected) {
  return expected.ends_with(" ") ? text.starts_with(expected) : text == expected;
}

}  // namespace ostrel::testing_env
