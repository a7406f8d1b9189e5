// Environment variables set for the span of a test, restored afterwards.
//
// Changing the environment is not thread-safe: use this only where the code
// under test reads the process environment itself (the HTTPS client's
// SSL_CERT_FILE, Google's credential discovery, the command line's
// variables), and only while no other thread of the test runs. To give a
// child process an environment, pass it explicitly (support/subprocess.hpp).
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::testing {

class ScopedEnv {
 public:
  using Vars = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Sets each variable with a value and unsets each one without, in order.
  explicit ScopedEnv(Vars vars) {
    for (auto& [name, value] : vars) {
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old != nullptr ? std::optional<std::string>(old) : std::nullopt);
      apply(name, value);
    }
  }
  ScopedEnv(std::string name, std::optional<std::string> value)
      : ScopedEnv(Vars{{std::move(name), std::move(value)}}) {}
  ScopedEnv(ScopedEnv&& other) noexcept : saved_(std::exchange(other.saved_, {})) {}
  ScopedEnv& operator=(ScopedEnv&&) = delete;
  // Restores every variable as it was, the last one set first.
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
  }

 private:
  static void apply(const std::string& name, const std::optional<std::string>& value) {
    if (value)
      ::setenv(name.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name.c_str());
  }

  Vars saved_;
};

}  // namespace ostrel::testing
