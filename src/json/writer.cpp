/*
 * Builds compact JSON by appending each call's text to the caller's string. Value, key and begin
 * calls go through separate(), which decides about the comma from two pieces of state: a stack
 * with one flag per open container, and a flag saying that a key was just written. Callers must
 * therefore nest begin and end calls correctly and follow each key with exactly one value.
 */
#include "json/writer.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "core/hex.hpp"

namespace ostrel::json {

void append_f64(std::string& out, double value) {
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // 0.0 and -0.0 both compare equal to 0, so the sign bit is what tells them apart.
  if (value == 0) {
    out += std::signbit(value) ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: d[.ddd]e<sign><exp>.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::size_t at = 0;
  if (sci[0] == '-') {
    out += '-';
    at = 1;
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (std::size_t i = at; i < e; ++i) {
    if (sci[i] != '.') digits += sci[i];
  }
  int exp10 = 0;
  // from_chars accepts a leading '-' but not a '+', so the '+' is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  const int length = static_cast<int>(digits.size());
  const int kk = exp10 + 1;  // 10^(kk-1) <= |value| < 10^kk
  // k is how many zeros the digits lack to reach the units place. For 1234.5 the digits are 12345,
  // exp10 is 3, kk is 4 and k is -1, so the point falls after the fourth digit.
  const int k = kk - length;
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out += '.';
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the pending stretch of plain bytes in one go; run then restarts after the escaped
    // byte.
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        append_hex(out, c);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void Writer::separate() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // At top level the stack is empty and no comma is written.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void Writer::begin_object() {
  separate();
  out_ += '{';
  first_.push_back(true);
}

void Writer::end_object() {
  // Needs an open container: pop_back on an empty vector is undefined.
  first_.pop_back();
  out_ += '}';
}

void Writer::key(std::string_view name) {
  separate();
  append_quoted(out_, name);
  out_ += ':';
  after_key_ = true;
}

void Writer::begin_array() {
  separate();
  out_ += '[';
  first_.push_back(true);
}

void Writer::end_array() {
  first_.pop_back();
  out_ += ']';
}

void Writer::string(std::string_view text) {
  separate();
  append_quoted(out_, text);
}

void Writer::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
}

void Writer::null() {
  separate();
  out_ += "null";
}

void Writer::u64(std::uint64_t value) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t value) {
  separate();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, r.ptr);
}

void Writer::f64(double value) {
  separate();
  append_f64(out_, value);
}

void Writer::raw(std::string_view json) {
  separate();
  out_ += json;
}

}  // namespace ostrel::json
