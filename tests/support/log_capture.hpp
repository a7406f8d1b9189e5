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
  std::vector<nlohmann::ordered_json> events(const std::string& name) const {
    return matching([&](const nlohmann::ordered_json& line) { return line.value("event", "") == name; });
  }
  // Every captured event with this message, members in order.
  std::vector<nlohmann::ordered_json> messages(const std::string& message) const {
    return matching([&](const nlohmann::ordered_json& line) { return line.value("message", "") == message; });
  }

 private:
  template <class Match>
  std::vector<nlohmann::ordered_json> matching(Match match) const {
    std::vector<nlohmann::ordered_json> found;
    const std::string text = log::captured_for_tests();
    std::size_t begin = 0;
    while (begin < text.size()) {
      std::size_t end = text.find('\n', begin);
      if (end == std::string::npos) end = text.size();
      auto line = nlohmann::ordered_json::parse(text.substr(begin, end - begin), nullptr, false);
      if (line.is_object() && match(line)) found.push_back(std::move(line));
      begin = end + 1;
    }
    return found;
  }

  std::string sink_;
};

}  // namespace ostrel::testing
