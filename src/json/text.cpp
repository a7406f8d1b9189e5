/*
 * Wraps nlohmann's parser and serializer in plain functions, and rewrites JSON text as compact,
 * key-sorted text without building a value. The rewriting is a recursive descent whose steps share
 * one input position and one output string; a false from a nested step unwinds to run(), which
 * returns nothing and drops the partial output. for_each_member then walks such output with
 * skip_string and skip_value, which rely on its form: no spaces between tokens, and balanced
 * quotes and brackets.
 */
#include "json/text.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/hex.hpp"
#include "json/writer.hpp"

namespace ostrel::json {

nlohmann::json parse_value(std::string_view text) { return nlohmann::json::parse(text); }

nlohmann::json parse_value_or_discarded(std::string_view text) {
  return nlohmann::json::parse(text, nullptr, false);
}

nlohmann::ordered_json parse_ordered(std::string_view text) { return nlohmann::ordered_json::parse(text); }

std::string dump_value(const nlohmann::json& value) { return value.dump(); }
std::string dump_value(const nlohmann::json& value, int indent) { return value.dump(indent); }
std::string dump_value(const nlohmann::ordered_json& value) { return value.dump(); }
std::string dump_value(const nlohmann::ordered_json& value, int indent) { return value.dump(indent); }

namespace {

// Objects and arrays count together and the outermost is level 1, so 64 nested arrays pass and a
// 65th is refused. This also bounds the recursion through value(), object() and array().
constexpr int kSortedDepth = 64;
constexpr std::size_t kSortedIntegerDigits = 18;  // every such integer fits in 64 bits

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// One pass over the text, writing as it reads; an object's members are put
// in order once the object is read.
class SortedDump {
 public:
  // Holds only a view, so the text must outlive this object; sorted_dump runs a temporary within
  // one expression.
  explicit SortedDump(std::string_view text) : in_(text) {}

  std::optional<std::string> run() {
    std::string out;
    out.reserve(in_.size());
    skip_space();
    if (!value(out, 0)) return std::nullopt;
    skip_space();
    // Text left over after the value is refused here: for "01", number() stops after the 0 and
    // pos_ is 1 of 2.
    if (pos_ != in_.size()) return std::nullopt;
    return out;
  }

 private:
  struct Member {
    std::string key;         // as the parser would hold it
    // Offsets, not pointers, because the output may reallocate as it grows. Reordering a nested
    // object keeps its length, so the offsets recorded around it stay right.
    std::size_t begin, end;  // "key":value in the output
  };

  bool at_end() const { return pos_ >= in_.size(); }
  // The '\0' given at the end matches no token, so callers refuse truncated text without a
  // separate end check.
  char peek() const { return at_end() ? '\0' : in_[pos_]; }

  void skip_space() {
    while (!at_end() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }

  // Expects whitespace to be skipped already. `depth` is the number of containers open around this
  // value.
  bool value(std::string& out, int depth) {
    switch (peek()) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"':
        return string(out, nullptr);
      case 't':
        return literal(out, "true");
      case 'f':
        return literal(out, "false");
      case 'n':
        return literal(out, "null");
      default:
        return (peek() == '-' || is_digit(peek())) && number(out);
    }
  }

  bool literal(std::string& out, std::string_view word) {
    // Near the end substr gives a shorter piece, which compares unequal. Letters that follow, as
    // in "truex", are refused by the caller, which finds no separator or end.
    if (in_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    out += word;
    return true;
  }

  bool object(std::string& out, int depth) {
    if (depth > kSortedDepth) return false;
    ++pos_;
    const std::size_t start = out.size();
    out += '{';
    skip_space();
    if (peek() == '}') {
      ++pos_;
      out += '}';
      return true;
    }
    std::vector<Member> members;
    bool in_order = true;
    for (;;) {
      skip_space();
      // Also reached after a comma, so {"a":1,} is refused here.
      if (peek() != '"') return false;
      Member member{std::string(), out.size(), 0};
      if (!string(out, &member.key)) return false;
      skip_space();
      if (peek() != ':') return false;
      ++pos_;
      out += ':';
      skip_space();
      if (!value(out, depth)) return false;
      member.end = out.size();
      // The comparison is strict, so a repeated name clears the flag too: for a, b, a the last a
      // is not above b. Objects that stay in order therefore need no duplicate check.
      if (!members.empty() && !(members.back().key < member.key)) in_order = false;
      members.push_back(std::move(member));
      skip_space();
      if (peek() == ',') {
        ++pos_;
        out += ',';
        continue;
      }
      if (peek() != '}') return false;
      ++pos_;
      break;
    }
    out += '}';
    if (in_order) return true;
    std::vector<std::size_t> order(members.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    // Compares decoded keys, because escapes would change the order: a newline key sorts before
    // "A" by value, but its written form starts with a backslash, which sorts after "A".
    std::sort(order.begin(), order.end(),
              [&](std::size_t a, std::size_t b) { return members[a].key < members[b].key; });
    // Sorting has put equal keys next to each other, so comparing neighbours finds every repeat.
    for (std::size_t i = 1; i < order.size(); ++i) {
      if (members[order[i - 1]].key == members[order[i]].key) return false;  // the parser keeps the last
    }
    std::string sorted;
    sorted.reserve(out.size() - start);
    sorted += '{';
    for (std::size_t i = 0; i < order.size(); ++i) {
      if (i > 0) sorted += ',';
      const Member& m = members[order[i]];
      // Each slice leaves out its comma, which the loop writes anew. For {"b":1,"a":2} the slices
      // are 1 to 6 and 7 to 12, giving {"a":2,"b":1}, the same 13 characters.
      sorted.append(out, m.begin, m.end - m.begin);
    }
    sorted += '}';
    out.resize(start);
    out += sorted;
    return true;
  }

  bool array(std::string& out, int depth) {
    if (depth > kSortedDepth) return false;
    ++pos_;
    out += '[';
    skip_space();
    if (peek() == ']') {
      ++pos_;
      out += ']';
      return true;
    }
    for (;;) {
      skip_space();
      // A trailing comma fails here, since value() does not accept ']'.
      if (!value(out, depth)) return false;
      skip_space();
      if (peek() == ',') {
        ++pos_;
        out += ',';
        continue;
      }
      if (peek() != ']') return false;
      ++pos_;
      out += ']';
      return true;
    }
  }

  // A string as nlohmann writes it (the writer's quoting is the same for
  // ASCII); `decoded` (when given) gets its value.
  bool string(std::string& out, std::string* decoded) {
    std::string value;
    if (!string_value(value)) return false;
    append_quoted(out, value);
    if (decoded) *decoded = std::move(value);
    return true;
  }

  // The value of the string that begins here, when it is ASCII.
  bool string_value(std::string& value) {
    ++pos_;
    for (;;) {
      if (at_end()) return false;
      const char c = in_[pos_];
      const auto byte = static_cast<unsigned char>(c);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (byte < 0x20 || byte >= 0x80) return false;  // refused, or UTF-8 for the parser to check
      if (c != '\\') {
        // Copies a whole stretch of plain characters in one append; the outer loop then handles
        // the byte that ended it.
        const std::size_t run = pos_;
        while (!at_end()) {
          const auto b = static_cast<unsigned char>(in_[pos_]);
          if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
          ++pos_;
        }
        value.append(in_, run, pos_ - run);
        continue;
      }
      if (pos_ + 1 >= in_.size()) return false;
      char unescaped;
      switch (in_[pos_ + 1]) {
        case '"':
          unescaped = '"';
          break;
        case '\\':
          unescaped = '\\';
          break;
        case '/':
          unescaped = '/';
          break;
        case 'b':
          unescaped = '\b';
          break;
        case 'f':
          unescaped = '\f';
          break;
        case 'n':
          unescaped = '\n';
          break;
        case 'r':
          unescaped = '\r';
          break;
        case 't':
          unescaped = '\t';
          break;
        case 'u': {
          // The escape takes six characters from the backslash, and all of them must be present
          // before the digits are read.
          if (pos_ + 6 > in_.size()) return false;
          int code = 0;
          for (std::size_t i = pos_ + 2; i < pos_ + 6; ++i) {
            const int d = hex_value(in_[i]);
            if (d < 0) return false;
            code = code * 16 + d;
          }
          if (code >= 0x80) return false;
          unescaped = static_cast<char>(code);
          // Skips the four hex digits; the shared step below adds the 2 for the backslash and the
          // letter.
          pos_ += 4;
          break;
        }
        default:
          return false;
      }
      pos_ += 2;
      value += unescaped;
    }
  }

  bool number(std::string& out) {
    const std::size_t begin = pos_;
    const bool negative = peek() == '-';
    if (negative) ++pos_;
    // A leading 0 ends the integer part, so digits after it are left for the caller to refuse.
    if (peek() == '0') {
      ++pos_;
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++pos_;
    } else {
      return false;
    }
    bool is_float = false;
    if (peek() == '.') {
      ++pos_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++pos_;
      is_float = true;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++pos_;
      is_float = true;
    }
    const std::string_view token = in_.substr(begin, pos_ - begin);
    if (!is_float) {
      // The sign is not counted. The largest integer accepted is 999999999999999999, which is
      // below 2^63, so the token can be copied as it stands without converting it.
      if (token.size() - (negative ? 1 : 0) > kSortedIntegerDigits) return false;
      if (token == "-0") {
        out += '0';  // read as the integer 0
      } else {
        out += token;
      }
      return true;
    }
    double number = 0;
    const auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), number);
    if (ec != std::errc{} || end != token.data() + token.size() || !std::isfinite(number)) return false;
    // The serializer's own writing of a finite double.
    char digits[64];
    // No terminating null is written, so the length comes from the returned pointer. The text may
    // differ from the input: 1e2 becomes 100.0.
    const char* written = nlohmann::detail::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, static_cast<std::size_t>(written - digits));
    return true;
  }

  std::string_view in_;
  std::size_t pos_ = 0;
};

// The end of the string that begins at `at`, in text sorted_dump wrote.
std::size_t skip_string(std::string_view text, std::size_t at) {
  // A backslash and the character after it are stepped over together, so an escaped quote does not
  // end the string: for "a\"b" starting at 0 the result is 6. The final min undoes a step past the
  // end.
  ++at;
  while (at < text.size() && text[at] != '"') at += text[at] == '\\' ? 2 : 1;
  return std::min(at + 1, text.size());
}

// The end of the value that begins at `at`, in text sorted_dump wrote.
std::size_t skip_value(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  if (text[at] == '"') return skip_string(text, at);
  if (text[at] == '{' || text[at] == '[') {
    // One counter serves both bracket kinds, since they are balanced in this text. Strings are
    // skipped whole so that brackets inside them are not counted.
    int depth = 0;
    while (at < text.size()) {
      const char c = text[at];
      if (c == '"') {
        at = skip_string(text, at);
        continue;
      }
      if (c == '{' || c == '[') ++depth;
      if ((c == '}' || c == ']') && --depth == 0) return at + 1;
      ++at;
    }
    return text.size();
  }
  while (at < text.size() && text[at] != ',' && text[at] != '}' && text[at] != ']') ++at;
  // A number or literal ends just before its separator or closing bracket, which stays for the
  // caller to examine.
  return at;
}

}  // namespace

std::optional<std::string> sorted_dump(std::string_view text) { return SortedDump(text).run(); }

void for_each_member(std::string_view object,
                     const std::function<void(std::string_view key, std::string_view value)>& visit) {
  if (object.size() < 2 || object.front() != '{' || object[1] == '}') return;
  std::size_t at = 1;
  while (at < object.size() && object[at] == '"') {
    const std::size_t key_end = skip_string(object, at);
    // Drops both quotes: in {"a":1} `at` is 1 and key_end is 4, so the key is one character from
    // offset 2. The views passed to visit point into `object` and are valid only as long as its
    // text.
    const std::string_view key = object.substr(at + 1, key_end - at - 2);
    const std::size_t value_begin = key_end + 1;  // past the ':'
    const std::size_t value_end = skip_value(object, value_begin);
    // The clamps keep substr from throwing and the length from wrapping below zero when the text
    // stops right after a key; the value is then empty.
    visit(key,
          object.substr(std::min(value_begin, object.size()), value_end - std::min(value_begin, value_end)));
    if (value_end >= object.size() || object[value_end] != ',') return;
    at = value_end + 1;
  }
}

}  // namespace ostrel::json
