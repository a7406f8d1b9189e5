// nlohmann's own text form of free-form values: its parser and serializer,
// compiled once, here, rather than instantiated in every unit that reads a
// document into a value or prints one. Each function is the nlohmann call
// its comment names, with the same results and exceptions.
//
// (The project's writing of values, floats by the Writer's rule, is
// json::dump in json/value.hpp.)
#pragma once

#include <functional>
#include <optional>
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

// dump_value(parse_value(text)), worked out without building the value: the
// compact text, every object's members in ascending key order. Nothing when
// the text is not one JSON value, or when it uses a form left to the full
// parser: a string with a byte or an escape beyond ASCII, an integer of more
// than 18 digits, a float out of range, a member named twice, nesting past
// 64 levels, a byte-order mark. The caller parses the text then.
std::optional<std::string> sorted_dump(std::string_view text);

// Each member of `object`, a compact object as sorted_dump writes it: its
// key as written (between the quotes, escapes kept) and its value's text.
void for_each_member(std::string_view object,
                     const std::function<void(std::string_view key, std::string_view value)>& visit);

}  // namespace ostrel::json
