/*
 * Splits the captured log text at newlines, parses each piece as JSON and keeps the objects whose
 * chosen field equals the wanted string.
 */
#include "support/log_capture.hpp"

namespace ostrel::testing {

std::vector<nlohmann::ordered_json> LogCapture::events(const std::string& name) const {
  return matching("event", name);
}

std::vector<nlohmann::ordered_json> LogCapture::messages(const std::string& message) const {
  return matching("message", message);
}

std::vector<nlohmann::ordered_json> LogCapture::matching(const char* field, const std::string& value) const {
  std::vector<nlohmann::ordered_json> found;
  const std::string text = log::captured_for_tests();
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    // With exceptions off, a line that is not JSON parses to a discarded value, which is_object()
    // then turns away.
    auto line = nlohmann::ordered_json::parse(text.substr(begin, end - begin), nullptr, false);
    if (line.is_object() && line.value(field, "") == value) found.push_back(std::move(line));
    begin = end + 1;
  }
  return found;
}

}  // namespace ostrel::testing
