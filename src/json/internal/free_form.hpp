// The one reader of free-form JSON values, shared by the value types of
// value.hpp and exact_value.hpp: they differ only in how a number is held
// and how containers are built.
#pragma once

#include <string>
#include <utility>

#include "json/reader.hpp"

namespace ostrel::json::internal {

// Reads any JSON value into `out`. `Build` supplies, for the value type V:
//   static bool number(Decoder&, V& out);          reads the number at hand
//   static V array();  static void push(V& array, V element);
//   static V object(); static void set(V& object, const std::string& name, V member);
// A repeated member name keeps the last value (set replaces).
template <class Build, class V>
bool read_free_form(Decoder& d, V& out) {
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
    case Decoder::Kind::number:
      return Build::number(d, out);
    case Decoder::Kind::string: {
      std::string s;
      if (!d.read_string(s)) return false;
      out = std::move(s);
      return true;
    }
    case Decoder::Kind::array: {
      if (!d.begin_array()) return false;
      V array = Build::array();
      for (;;) {
        bool has = false;
        if (!d.next_element(has)) return false;
        if (!has) break;
        V element;
        if (!read_free_form<Build>(d, element)) return false;
        Build::push(array, std::move(element));
      }
      out = std::move(array);
      return true;
    }
    case Decoder::Kind::object: {
      if (!d.begin_object()) return false;
      V object = Build::object();
      std::string name;
      for (;;) {
        bool has = false;
        if (!d.next_member(has, name)) return false;
        if (!has) break;
        V member;
        if (!read_free_form<Build>(d, member)) return false;
        Build::set(object, name, std::move(member));
      }
      out = std::move(object);
      return true;
    }
    case Decoder::Kind::end:
    case Decoder::Kind::invalid:
      if (d.failed()) return false;
      return d.fail_expected_value();
  }
  return false;
}

}  // namespace ostrel::json::internal
