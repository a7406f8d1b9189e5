// Free-form JSON values whose numbers keep the digits they were written with.
//
// `Value` (value.hpp) holds numbers as u64, i64 or f64, so an integer beyond
// 64 bits turns into a double and loses digits. Where a document must be kept
// and fingerprinted exactly as it was given, `ExactValue` holds it instead:
// the same JSON value model, with every number kept as its JSON text
// (`ExactNumber`). Objects keep their members sorted by name, bytewise, like
// `Value`; a repeated member name read from text keeps the last value.
//
// Writing follows one rule (write_json, to_text):
//   - object members in ascending byte order of their names, compact;
//   - strings as the Writer writes them (only '"', '\' and control
//     characters escaped, \u00xx in lower case, everything else raw UTF-8);
//   - a number written as an integer (no fraction, no exponent) with exactly
//     its digits, however long ("-0" as "0");
//   - any other number through the Writer's float rule (append_f64): the
//     shortest digits that read back to the same double.
// So the text of a value read from two documents that differ only in member
// order or whitespace is the same.
//
// Values read from text nest at most as deep as the reader allows (127
// levels). decode_exact refuses a deeper value built in memory with the
// reader's own "recursion limit exceeded" before it writes anything.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace ostrel::json {

// A JSON number as its text.
class ExactNumber {
 public:
  ExactNumber() : text_("0") {}
  explicit ExactNumber(std::uint64_t value);
  explicit ExactNumber(std::int64_t value);
  // A finite double in the float rule's text; not finite -> 0.
  explicit ExactNumber(double value);

  // `text` when it is one complete JSON number with a finite value.
  static std::optional<ExactNumber> parse(std::string_view text);

  // The text as written.
  const std::string& text() const { return text_; }
  // Written without a fraction or an exponent.
  bool is_integer() const;
  // The nearest double (an integer beyond 2^53 rounds).
  double to_double() const;

  friend bool operator==(const ExactNumber&, const ExactNumber&) = default;

 private:
  struct Checked {};
  ExactNumber(Checked, std::string text) : text_(std::move(text)) {}
  friend bool read_json(Decoder& d, ExactNumber& out);

  std::string text_;
};

// Reads one JSON number of any form, keeping its text.
bool read_json(Decoder& d, ExactNumber& out);
// Writes the number by the rule above.
void write_json(Writer& w, const ExactNumber& n);
void append_exact_number(std::string& out, const ExactNumber& n);

class ExactValue {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };
  struct Member;
  using Array = std::vector<ExactValue>;
  using Object = std::vector<Member>;  // sorted by name, names unique

  ExactValue() = default;
  ExactValue(std::nullptr_t) {}
  template <std::same_as<bool> B>
  ExactValue(B b) : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  ExactValue(I i) : v_(std::signed_integral<I> ? ExactNumber(static_cast<std::int64_t>(i))
                                                : ExactNumber(static_cast<std::uint64_t>(i))) {}
  ExactValue(double d) : v_(ExactNumber(d)) {}
  ExactValue(ExactNumber n) : v_(std::move(n)) {}
  ExactValue(std::string s) : v_(std::move(s)) {}
  ExactValue(std::string_view s) : v_(std::string(s)) {}
  ExactValue(const char* s) : v_(std::string(s)) {}
  ExactValue(Array a) : v_(std::move(a)) {}

  static ExactValue array(Array elements = {}) { return ExactValue(std::move(elements)); }
  static ExactValue object() {
    ExactValue v;
    v.v_ = Object{};
    return v;
  }

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_boolean() const { return kind() == Kind::boolean; }
  bool is_number() const { return kind() == Kind::number; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }

  // Accessors of the held kind; calling one for another kind is a bug
  // (std::bad_variant_access).
  bool as_bool() const { return std::get<bool>(v_); }
  const ExactNumber& as_number() const { return std::get<ExactNumber>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& members() const { return std::get<Object>(v_); }

  // The member named `name` of an object; nullptr when there is none or
  // when this is not an object.
  const ExactValue* find(std::string_view name) const;
  ExactValue* find(std::string_view name);
  // Sets a member of an object (replacing one of the same name) and returns
  // the stored value. The value must be an object.
  ExactValue& set(std::string name, ExactValue value);
  // Removes a member of an object; false when there was none.
  bool erase(std::string_view name);

  friend bool operator==(const ExactValue& a, const ExactValue& b);

 private:
  std::variant<std::nullptr_t, bool, ExactNumber, std::string, Array, Object> v_;
};

struct ExactValue::Member {
  std::string name;
  ExactValue value;
  friend bool operator==(const Member&, const Member&) = default;
};

// Reads any JSON value.
bool read_json(Decoder& d, ExactValue& out);
// Writes a value by the rule above.
void write_json(Writer& w, const ExactValue& value);
// The compact text of a value.
std::string to_text(const ExactValue& value);
// Reads one whole JSON document.
Result<ExactValue> read_exact(std::string_view text);

// How many arrays and objects nest at the deepest point (a scalar: 0,
// [[]]: 2). Counted without recursion, so any value can be measured.
std::size_t nesting_depth(const ExactValue& value);

// Reads a record from a value held in memory, through its text: failures
// name the path of the value at fault and carry no line or column. A value
// nested deeper than the reader allows fails with "recursion limit exceeded"
// before anything is written.
template <class T, class R>
std::expected<T, DecodeError> decode_exact(const ExactValue& value, const R& reader) {
  if (nesting_depth(value) >= static_cast<std::size_t>(kMaxDepth)) {
    return std::unexpected(DecodeError{.message = "recursion limit exceeded", .error_class = ErrorClass::syntax});
  }
  const std::string text = to_text(value);
  auto decoded = decode<T>(text, reader, ReadOptions{.track_path = true});
  // A line and column would point into text nobody wrote.
  if (!decoded) decoded.error().position.reset();
  return decoded;
}

}  // namespace ostrel::json
