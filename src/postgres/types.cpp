/*
 * Converts between C++ values and PostgreSQL's text format. Parameters pair a type OID with
 * encoded text, and the array kinds share one encoder that differs only in how an element becomes
 * text. On the way back, the typed Row getters first pass a range and NULL check, then must
 * consume the entire text, so malformed data becomes an error and not a partial value.
 */
#include "postgres/types.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <span>

#include "core/hex.hpp"

namespace ostrel::postgres {

namespace {

// The special values use PostgreSQL's spelling. Others get the shortest text that reads back as
// the same double, whatever the locale: 0.1 gives "0.1".
std::string float_text(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  // The shortest form of a double fits well within 64 characters, so the error code can be
  // ignored.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;
  return std::string(buf, end);
}

// PostgreSQL's hex input form: the single byte 0x41 becomes \x41.
std::string hex_bytes(std::string_view bytes) {
  std::string out = "\\x";
  append_hex(out, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  return out;
}

// The one array encoder: each present element's text quoted and escaped,
// each absent one NULL.
template <class T, class Text>
std::string array_literal(const std::vector<T>& items, Text text) {
  std::string out = "{";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ',';
    const auto* item = &items[i];
    // Decided at compile time: plain strings have no has_value, so this check vanishes for them.
    // For optionals, skipping absent items here is what lets the callers' lambdas dereference
    // without checking.
    if constexpr (requires { item->has_value(); }) {
      if (!item->has_value()) {
        out += "NULL";
        continue;
      }
    }
    // The const reference binds to an existing string without copying, and also keeps a returned
    // temporary alive for the loop below.
    const auto& element = text(*item);
    // Quoting each present element keeps commas, empty strings and the word NULL as data. Numbers
    // may be quoted too.
    out += '"';
    for (char c : element) {
      // The element a"b is written as "a\"b", and the bytea text \x41 as "\\x41".
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

}  // namespace

Param Param::float64(double v) { return Param(kFloat8Oid, float_text(v), false); }

Param Param::text_array(const std::vector<std::string>& items) {
  return Param(kTextArrayOid, array_literal(items, [](const std::string& s) -> const std::string& { return s; }), false);
}

Param Param::optional_text_array(const std::vector<std::optional<std::string>>& items) {
  return Param(kTextArrayOid, array_literal(items, [](const std::optional<std::string>& s) -> const std::string& { return *s; }), false);
}

Param Param::int64_array(const std::vector<std::optional<std::int64_t>>& items) {
  return Param(kInt8ArrayOid,
               array_literal(items, [](const std::optional<std::int64_t>& v) { return std::to_string(*v); }), false);
}

Param Param::float64_array(const std::vector<std::optional<double>>& items) {
  return Param(kFloat8ArrayOid, array_literal(items, [](const std::optional<double>& v) { return float_text(*v); }),
               false);
}

Param Param::bytea_array(const std::vector<std::optional<std::string>>& items) {
  // Each element's text is the hex form \x...; its backslash is escaped like
  // any other inside the quoted element.
  return Param(kByteaArrayOid, array_literal(items, [](const std::optional<std::string>& b) { return hex_bytes(*b); }),
               false);
}

// When several columns share a name, the first one wins.
Result<std::size_t> Row::index(std::string_view name) const {
  for (std::size_t i = 0; i < columns_->size(); ++i)
    if ((*columns_)[i].name == name) return i;
  return fail("result has no column \"" + std::string(name) + "\"", ErrorKind::invalid_input);
}

// The pointer refers to the row's own storage, so it must not outlive the row. A bad index is
// invalid_input, while a NULL value is invalid_data.
Result<const std::string*> Row::required(std::size_t i) const {
  if (i >= values_.size())
    return fail("result column " + std::to_string(i) + " is out of range", ErrorKind::invalid_input);
  if (!values_[i]) return fail("result column \"" + name(i) + "\" is NULL", ErrorKind::invalid_data);
  return &*values_[i];
}

// NULL comes back as an empty optional, not as an error.
Result<std::optional<std::string>> Row::optional_text(std::size_t i) const {
  if (i >= values_.size())
    return fail("result column " + std::to_string(i) + " is out of range", ErrorKind::invalid_input);
  return values_[i];
}

Result<std::string> Row::text(std::size_t i) const {
  auto v = TRY(required(i));
  return *v;
}

Result<std::int64_t> Row::int64(std::size_t i) const {
  auto v = TRY(required(i));
  std::int64_t out = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  // Text left over, as in "12.5", and values beyond 64 bits both fail.
  if (ec != std::errc() || end != v->data() + v->size())
    return fail("result column \"" + name(i) + "\" is not an integer", ErrorKind::invalid_data);
  return out;
}

// Reads a one-dimensional array in one pass: {a,"b\"c"} gives a and b"c. A NULL element or a
// nested array is refused as malformed.
Result<std::vector<std::string>> Row::text_array(std::size_t i) const {
  const std::string* v = TRY(required(i));
  auto malformed = [&] {
    return fail("result column \"" + name(i) + "\" is not a text array", ErrorKind::invalid_data);
  };
  std::string_view text = *v;
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return malformed();
  text = text.substr(1, text.size() - 2);
  std::vector<std::string> out;
  // {} must return here, because the loop treats an empty unquoted element as malformed.
  if (text.empty()) return out;
  std::size_t at = 0;
  for (;;) {
    std::string element;
    if (at < text.size() && text[at] == '"') {
      for (++at;; ++at) {
        if (at >= text.size()) return malformed();
        if (text[at] == '"') break;
        // Steps over the backslash so that the next character is taken as it is, even a quote that
        // would otherwise end the element.
        if (text[at] == '\\' && ++at >= text.size()) return malformed();
        element += text[at];
      }
      ++at;
    } else {
      // With no further comma, find returns npos and min turns it into the end of the text.
      const std::size_t end = std::min(text.find(',', at), text.size());
      element = std::string(text.substr(at, end - at));
      // Unquoted text never holds these; NULL is a missing element.
      if (element.empty() || element.find_first_of("{}\"\\") != std::string::npos || element == "NULL")
        return malformed();
      at = end;
    }
    out.push_back(std::move(element));
    if (at == text.size()) return out;
    // After an element only the end or a comma may follow. A trailing comma, as in {a,}, fails on
    // the next round because its element is empty.
    if (text[at] != ',') return malformed();
    ++at;
  }
}

Result<bool> Row::boolean(std::size_t i) const {
  auto v = TRY(required(i));
  // PostgreSQL's text format writes booleans as t and f.
  if (*v == "t") return true;
  if (*v == "f") return false;
  return fail("result column \"" + name(i) + "\" is not a boolean", ErrorKind::invalid_data);
}

Result<double> Row::float64(std::size_t i) const {
  auto v = TRY(required(i));
  // The three names mirror what float_text writes.
  if (*v == "NaN") return std::nan("");
  if (*v == "Infinity") return INFINITY;
  if (*v == "-Infinity") return -INFINITY;
  double out = 0;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  if (ec != std::errc() || end != v->data() + v->size())
    return fail("result column \"" + name(i) + "\" is not a number", ErrorKind::invalid_data);
  return out;
}

}  // namespace ostrel::postgres
