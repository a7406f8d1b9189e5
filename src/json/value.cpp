#include "json/value.hpp"

#include <nlohmann/json.hpp>

namespace ostrel::json {

bool read_json(Decoder& d, Value& out) {
  switch (d.peek()) {
    case Decoder::Kind::null:
      if (!d.take_null()) return false;
      out = nullptr;
      return true;
    case Decoder::Kind::boolean: {
      bool b = false;
      if (!d.read_bool(b)) return false;
      out = b;
      return true;
    }
    case Decoder::Kind::number: {
      Decoder::Number n;
      if (!d.read_number(n, "any valid JSON value")) return false;
      switch (n.kind) {
        case Decoder::Number::Kind::u64: out = n.u; break;
        case Decoder::Number::Kind::i64: out = n.i; break;
        case Decoder::Number::Kind::f64: out = n.f; break;
      }
      return true;
    }
    case Decoder::Kind::string: {
      std::string s;
      if (!d.read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case Decoder::Kind::array: {
      if (!d.begin_array()) return false;
      out = Value::array();
      for (;;) {
        bool has = false;
        if (!d.next_element(has)) return false;
        if (!has) return true;
        Value element;
        if (!read_json(d, element)) return false;
        out.push_back(std::move(element));
      }
    }
    case Decoder::Kind::object: {
      if (!d.begin_object()) return false;
      out = Value::object();
      std::string key;
      for (;;) {
        bool has = false;
        if (!d.next_member(has, key)) return false;
        if (!has) return true;
        Value member;
        if (!read_json(d, member)) return false;
        out[key] = std::move(member);
      }
    }
    case Decoder::Kind::end:
    case Decoder::Kind::invalid:
      return d.fail_expected_value();
  }
  return false;
}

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
      for (const auto& [k, v] : value.items()) {
        w.key(k);
        write_json(w, v);
      }
      w.end_object();
      return;
    case Value::value_t::binary:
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
