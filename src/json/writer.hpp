// Compact JSON writing.
//
// `Writer` appends compact JSON (no insignificant whitespace) to a string:
// objects are written member by member in the order the caller gives
// (records: their declared order), commas are placed automatically. Strings
// are written raw except for '"', '\' and control characters, which are
// escaped (\" \\ \b \f \n \r \t, other controls as \u00XX); the text must be
// valid UTF-8. Free-form values (value.hpp) are written with their object
// members in byte order.
//
// Floats follow one fixed rule, the same as the reader's descriptions of
// floats: the shortest digits that read back to the same double
// (std::to_chars), laid out as
//   - plain decimal with a ".0" kept for whole numbers when the decimal
//     exponent is in [-5, 16]: 3.0, 0.001, 1234.5, 1000000000000000.0;
//   - otherwise d[.ddd]e[-]x without a "+" or leading zeros: 1e16, 1.5e-7.
// Non-finite floats are written as null. Integers are written in decimal.
//
// Example:
//   std::string out;
//   json::Writer w(out);
//   w.begin_object();
//   w.key("type"); w.string("request_traces");
//   w.key("dropped"); w.u64(3);
//   w.end_object();                    // {"type":"request_traces","dropped":3}
//
// A Writer is single-threaded; `out` must outlive it.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::json {

class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void begin_object();
  void end_object();
  // The next member's name; its value is written by the next value call.
  void key(std::string_view name);
  void begin_array();
  void end_array();

  void string(std::string_view text);
  void boolean(bool value);
  void null();
  void u64(std::uint64_t value);
  void i64(std::int64_t value);
  void f64(double value);
  // Already-encoded JSON text, written as one value.
  void raw(std::string_view json);

  std::string& output() { return out_; }

 private:
  void separate();

  std::string& out_;
  std::vector<bool> first_;  // per open container: no element written yet
  bool after_key_ = false;
};

// The float rule above, appended to `out`.
void append_f64(std::string& out, double value);
// A JSON string literal for `text` (quotes included), appended to `out`.
void append_quoted(std::string& out, std::string_view text);

// ---- Default writers (found by argument-dependent lookup) ------------------

inline void write_json(Writer& w, const std::string& v) { w.string(v); }
inline void write_json(Writer& w, std::string_view v) { w.string(v); }
inline void write_json(Writer& w, const char* v) { w.string(v); }
inline void write_json(Writer& w, bool v) { w.boolean(v); }
inline void write_json(Writer& w, double v) { w.f64(v); }
inline void write_json(Writer& w, std::uint64_t v) { w.u64(v); }
inline void write_json(Writer& w, std::uint32_t v) { w.u64(v); }
inline void write_json(Writer& w, std::uint16_t v) { w.u64(v); }
inline void write_json(Writer& w, std::uint8_t v) { w.u64(v); }
inline void write_json(Writer& w, std::int64_t v) { w.i64(v); }
inline void write_json(Writer& w, std::int32_t v) { w.i64(v); }

// A type with a default writer.
template <class T>
concept Writable = requires(Writer& w, const T& v) { write_json(w, v); };

template <Writable T>
void write_json(Writer& w, const std::optional<T>& v);
template <Writable T>
void write_json(Writer& w, const std::vector<T>& v);
template <Writable T>
void write_json(Writer& w, const std::map<std::string, T>& v);

// nullopt is written as null.
template <Writable T>
void write_json(Writer& w, const std::optional<T>& v) {
  if (v) {
    write_json(w, *v);
  } else {
    w.null();
  }
}
template <Writable T>
void write_json(Writer& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& e : v) write_json(w, e);
  w.end_array();
}
template <Writable T>
void write_json(Writer& w, const std::map<std::string, T>& v) {
  w.begin_object();
  for (const auto& [k, e] : v) {
    w.key(k);
    write_json(w, e);
  }
  w.end_object();
}

// Writes `value` with its default writer as compact JSON text.
template <class T>
std::string to_json(const T& value) {
  std::string out;
  Writer w(out);
  write_json(w, value);
  return out;
}

}  // namespace ostrel::json
