/*
 * Converts between JSON text and in-memory Value trees. Reading hands ValueBuild to the shared
 * free-form reader as the set of operations that build the result; writing walks the tree
 * recursively and sends each node to a Writer, and dump runs that walk into a fresh string.
 */
#include "json/value.hpp"

#include <nlohmann/json.hpp>

#include "json/internal/free_form.hpp"

namespace ostrel::json {

namespace {

struct ValueBuild {
  static bool number(Decoder& d, Value& out) {
    Decoder::Number n;
    // On failure `out` is left untouched.
    if (!d.read_number(n, "any valid JSON value")) return false;
    switch (n.kind) {
      // Assigning the member that matches the kind keeps the number's type in the Value, and
      // write_json later chooses the Writer call by that type.
      case Decoder::Number::Kind::u64: out = n.u; break;
      case Decoder::Number::Kind::i64: out = n.i; break;
      case Decoder::Number::Kind::f64: out = n.f; break;
    }
    return true;
  }
  static Value array() { return Value::array(); }
  static void push(Value& array, Value element) { array.push_back(std::move(element)); }
  static Value object() { return Value::object(); }
  // operator[] creates the member or finds the existing one, so a repeated name ends up with its
  // last value.
  static void set(Value& object, const std::string& name, Value member) { object[name] = std::move(member); }
};

}  // namespace

bool read_json(Decoder& d, Value& out) { return internal::read_free_form<ValueBuild>(d, out); }

void write_json(Writer& w, const Value& value) {
  switch (value.type()) {
    case Value::value_t::null:
    case Value::value_t::discarded:
      w.null();
      return;
    case Value::value_t::boolean:
      w.boolean(value.get<bool>());
      return;
    case Value::value_t::number_unsigned:
      // Kept apart from signed integers because values from 2^63 upward do not fit in an i64.
      w.u64(value.get<std::uint64_t>());
      return;
    case Value::value_t::number_integer:
      w.i64(value.get<std::int64_t>());
      return;
    case Value::value_t::number_float:
      w.f64(value.get<double>());
      return;
    case Value::value_t::string:
      w.string(value.get_ref<const std::string&>());
      return;
    case Value::value_t::array:
      w.begin_array();
      for (const auto& e : value) write_json(w, e);
      w.end_array();
      return;
    case Value::value_t::object:
      w.begin_object();
      // Members come in the map's key order, so the output is sorted without a sort here.
      for (const auto& [k, v] : value.items()) {
        w.key(k);
        write_json(w, v);
      }
      w.end_object();
      return;
    case Value::value_t::binary:
      // JSON has no binary type, so the bytes become an array of numbers: 0x01 0xFF is written as
      // [1,255].
      w.begin_array();
      for (auto b : value.get_binary()) w.u64(b);
      w.end_array();
      return;
  }
}

std::string dump(const Value& value) {
  std::string out;
  Writer w(out);
  write_json(w, value);
  return out;
}

}  // namespace ostrel::json
