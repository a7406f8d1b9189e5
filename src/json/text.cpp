#include "json/text.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::json {

nlohmann::json parse_value(std::string_view text) { return nlohmann::json::parse(text); }

nlohmann::json parse_value_or_discarded(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::ordered_json parse_ordered(std::string_view text) { return nlohmann::ordered_json::parse(text); }

std::string dump_value(const nlohmann::json& value) { return value.dump(); }
std::string dump_value(const nlohmann::json& value, int indent) { return value.dump(indent); }
std::string dump_value(const nlohmann::ordered_json& value) { return value.dump(); }
std::string dump_value(const nlohmann::ordered_json& value, int indent) { return value.dump(indent); }

}  // namespace ostrel::json
