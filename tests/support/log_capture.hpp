// Captures the log events written while it lives, for tests of events.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"

namespace ostrel::testing {

class LogCapture {
 public:
  LogCapture() { log::capture_for_tests(&sink_, false, "ostrel=info"); }
  ~LogCapture() { log::capture_for_tests(nullptr, false, "ostrel=info"); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every captured event whose field "event" is `name`, members in order.
  std::vector<nlohmann::ordered_json> events(const std::string& name) const;
  // Every captured event with this message, members in order.
  std::vector<nlohmann::ordered_json> messages(const std::string& message) const;

 private:
  // The captured events whose field `field` is `value`.
  std::vector<nlohmann::ordered_json> matching(const char* field, const std::string& value) const;

  std::string sink_;
};

}  // namespace ostrel::testing
