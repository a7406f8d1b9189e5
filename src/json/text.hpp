// nlohmann's own text form of free-form values: its parser and serializer,
// compiled once, here, rather than instantiated in every unit that reads a
// document into a value or prints one. Each function is the nlohmann call
// its comment names, with the same results and exceptions.
//
// (The project's writing of values, floats by the Writer's rule, is
// json::dump in json/value.hpp.)
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace ostrel::json {

// nlohmann::json::parse(text): throws nlohmann::json::parse_error when the
// text is not one JSON value.
nlohmann::json parse_value(std::string_view text);
// nlohmann::json::parse(text, nullptr, false): a discarded value
// (is_discarded()) when the text is not one JSON value.
nlohmann::json parse_value_or_discarded(std::string_view text);
// parse_value for nlohmann::ordered_json (members kept in document order).
nlohmann::ordered_json parse_ordered(std::string_view text);

// value.dump(): the compact text; value.dump(indent): indented by `indent`
// spaces. Throws nlohmann::json::type_error for a string that is not UTF-8.
std::string dump_value(const nlohmann::json& value);
std::string dump_value(const nlohmann::json& value, int indent);
std::string dump_value(const nlohmann::ordered_json& value);
std::string dump_value(const nlohmann::ordered_json& value, int indent);

}  // namespace ostrel::json
