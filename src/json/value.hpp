// Free-form JSON values.
//
// `Value` (nlohmann::json with its default std::map objects) holds any JSON
// value: objects keep their members sorted by name, bytewise, and numbers are
// u64, i64 or f64 as read. Values are read through the strict reader (a
// repeated member name keeps the last value, as in any JSON map) and written
// by the project's Writer, so floats follow the Writer's rule.
//
// This header is light: it names nlohmann::json through its forward
// declaration; include <nlohmann/json.hpp> where values are built or examined.
#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace ostrel::json {

using Value = nlohmann::json;

// Reads any JSON value.
bool read_json(Decoder& d, Value& out);
// Writes a value compactly, object members in byte order.
void write_json(Writer& w, const Value& value);
// The compact text of a value.
std::string dump(const Value& value);

// Reads a record from a value already held in memory, as a buffered copy:
// failures carry no position, identifiers may be integer indices.
template <class T, class R>
std::expected<T, DecodeError> decode_value(const Value& value, const R& reader) {
  const std::string text = dump(value);
  return decode_buffered<T>(text, reader);
}

}  // namespace ostrel::json
