// A text that must never be logged or shown: tokens, keys, passwords.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

namespace ostrel {

class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string value) : value_(std::move(value)) {}

  // The secret itself, for the one place that must use it.
  const std::string& reveal() const { return value_; }
  bool empty() const { return value_.empty(); }

  // What a Secret prints as anywhere it is formatted.
  static constexpr std::string_view redacted = "[redacted]";

  friend bool operator==(const Secret&, const Secret&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Secret&) { return os << redacted; }

 private:
  std::string value_;
};

}  // namespace ostrel
