// Reading a record from JSON text and writing it back, for tables of cases.
#pragma once

#include <string>
#include <string_view>

#include "json/record.hpp"

namespace ostrel::testing {

// The record written back, or "error: " and the reader's message (without
// position or path).
template <class T>
std::string round_trip(std::string_view text) {
  auto value = json::decode<T>(text, json::DefaultReader<T>{});
  if (!value) return "error: " + value.error().message;
  return json::to_json(*value);
}

// The same, read as a buffered copy (as inside an executor message).
template <class T>
std::string round_trip_buffered(std::string_view text) {
  auto value = json::decode_buffered<T>(text, json::DefaultReader<T>{});
  if (!value) return "error: " + value.error().message;
  return json::to_json(*value);
}

struct JsonCase {
  std::string input;
  std::string expected;  // the text written back, or "error: <message>"
};

}  // namespace ostrel::testing
