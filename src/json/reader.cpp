/*
 * Decodes JSON text by pulling values from it on demand, and turns failures into errors with a
 * message, a path and, for plain text, a line and column. A caller peeks at the next kind of
 * value, then calls a matching read, or opens a container and loops over its elements or members
 * until none is left. A stack of frames tracks the open containers, and the path grows and shrinks
 * with it. The first error is kept and later calls return false, so callers need only pass a false
 * result upwards. In query mode booleans and numbers may also arrive as quoted strings. Calling
 * finish at the end checks that nothing but whitespace follows the value.
 */
#include "json/reader.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "core/hex.hpp"
#include "json/writer.hpp"

namespace ostrel::json {

// The order must match kTexts in code_text, since syntax casts the enumerator to an index into
// that table. Add a new code at the same place in both. The four eof codes also make syntax report
// the error class eof instead of syntax.
enum class Decoder::Code : std::uint8_t {
  eof_list,
  eof_object,
  eof_string,
  eof_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_ident,
  expected_value,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode,
  control_character,
  key_must_be_string,
  lone_surrogate,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit,
};

namespace {

std::string_view code_text(int code) {
  static constexpr std::string_view kTexts[] = {
      "EOF while parsing a list",
      "EOF while parsing an object",
      "EOF while parsing a string",
      "EOF while parsing a value",
      "expected `:`",
      "expected `,` or `]`",
      "expected `,` or `}`",
      "expected ident",
      "expected value",
      "invalid escape",
      "invalid number",
      "number out of range",
      "invalid unicode code point",
      "control character (\\u0000-\\u001F) found while parsing a string",
      "key must be a string",
      "lone leading surrogate in hex escape",
      "trailing comma",
      "trailing characters",
      "unexpected end of hex escape",
      "recursion limit exceeded",
  };
  // There is no range check: the index must come from a Decoder::Code.
  return kTexts[code];
}

bool is_ws(unsigned char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
// Takes an int so that the -1 skip_ws returns at the end of input, and a negative char, simply
// compare as not a digit.
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Puts the high bits in the lead byte and six bits in each byte after it: 0x20AC becomes E2 82 AC.
// Surrogates are not checked here; parse_escape has already refused lone ones and joined pairs.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Strings handed to a sink are flushed in chunks of about this size.
constexpr std::size_t kSinkChunk = 64 * 1024;

// Bytes inside a string: 0 plain ASCII, 1 ends a raw run ('"', '\\', a
// control character), 2 starts a multi-byte UTF-8 sequence (or is invalid).
constexpr std::array<std::uint8_t, 256> make_string_classes() {
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
  return t;
}
constexpr auto kStringClasses = make_string_classes();

// The first position from `pos` not followed by eight plain ASCII bytes
// (class 0 above): long strings are skipped a word at a time, the bytes
// that end the skip are then looked at one by one.
std::size_t skip_plain_ascii(const unsigned char* bytes, std::size_t pos, std::size_t size) {
  // Multiplying kOnes by a byte value copies that byte into all eight lanes, and kHighs keeps the
  // top bit of each lane as its yes-or-no flag.
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  // pos must not exceed size, because the subtraction is unsigned. Fewer than eight remaining
  // bytes are left to the caller's byte loop.
  while (size - pos >= 8) {
    std::uint64_t w;
    // Copying through memcpy allows a load from any alignment.
    std::memcpy(&w, bytes + pos, sizeof w);
    // The xor turns a matching byte into zero. Subtracting one from a zero byte then sets its top
    // bit, which the mask with the complement keeps.
    const std::uint64_t quote = w ^ (kOnes * '"');
    const std::uint64_t backslash = w ^ (kOnes * '\\');
    // Nonzero exactly when some byte is non-ASCII, below 0x20, '"' or '\\'.
    const std::uint64_t stop = (w | ((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) |
                                ((backslash - kOnes) & ~backslash)) &
                               kHighs;
    // The test says that some byte stops the run but not which one: a borrow from a matching byte
    // can also flag the byte above it. The position is therefore left at the start of the word,
    // and the caller searches it bytewise.
    if (stop != 0) break;
    pos += 8;
  }
  return pos;
}

// The length of the valid UTF-8 sequence at `p` (2 to 4), or 0.
std::size_t utf8_sequence(const unsigned char* p, std::size_t avail) {
  // The default range is that of an ordinary continuation byte. Some lead bytes narrow the second
  // byte further, and the length test comes first so that a cut-off sequence is never read past
  // its end.
  auto cont = [&](std::size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    return i < avail && p[i] >= lo && p[i] <= hi;
  };
  unsigned char c = p[0];
  // Lead bytes C0 and C1 could only encode ASCII in two bytes, so they fall through to 0, as do
  // stray continuation bytes.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  // A second byte below A0 after E0 would be an overlong form of a code point under 0x800.
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  // ED followed by A0 or more would encode a surrogate, D800 to DFFF, which UTF-8 does not allow.
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  // A second byte below 90 after F0 would be an overlong form of a code point under 0x10000.
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  // The limit 8F keeps the value at or below 10FFFF, the last Unicode code point.
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

}  // namespace

// ---- Path and errors ----------------------------------------------------------

bool Path::only_unknown() const {
  // Also true for an empty path, since all_of holds for an empty range.
  return std::all_of(segments_.begin(), segments_.end(),
                     [](const Segment& s) { return s.kind == Kind::unknown; });
}

// Elements attach directly and names are joined with dots, so member a, element 0, member b gives
// a[0].b. The separator starts empty, which keeps a leading name free of a dot. The empty path is
// written as a single dot.
std::string Path::to_string() const {
  if (segments_.empty()) return ".";
  std::string out;
  const char* separator = "";
  for (const Segment& s : segments_) {
    if (s.kind == Kind::element) {
      out += '[';
      out += std::to_string(s.index);
      out += ']';
    } else {
      out += separator;
      out += s.kind == Kind::unknown ? std::string_view("?") : std::string_view(s.name);
    }
    separator = ".";
  }
  return out;
}

std::string DecodeError::text() const {
  std::string out;
  // A path made only of unknown segments would print as question marks and tell the reader
  // nothing, so the message then stands without a prefix.
  if (!path.empty() && !path.only_unknown()) {
    out = path.to_string();
    out += ": ";
  }
  out += message;
  // The position is absent for query texts and buffered decoders, and the line and column suffix
  // goes with it.
  if (position) {
    out += " at line ";
    out += std::to_string(position->line);
    out += " column ";
    out += std::to_string(position->column);
  }
  return out;
}

Error DecodeError::to_error() const { return Error(text(), ErrorKind::invalid_data); }

// ---- Descriptions ---------------------------------------------------------------

std::string describe_string(std::string_view s) {
  // Quoted with the escapes of a debug rendering: \" \\ \n \r \t \0, other
  // control characters as \u{hex}.
  std::string out = "string \"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    std::uint32_t cp = c;
    std::size_t len = 1;
    if (c >= 0xC2 && c < 0xE0 && i + 1 < s.size()) {
      cp = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      len = 2;
    }
    bool control = cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F);
    if (control) {
      char buf[16];
      auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
      out += "\\u{";
      out.append(buf, r.ptr);
      out += '}';
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string describe_unsigned(std::uint64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }
std::string describe_float(double v) {
  std::string out = "floating point `";
  append_f64(out, v);
  out += '`';
  return out;
}

// One name gives `a`, two give `a` or `b`, and three give one of `a`, `b`, `c`.
std::string name_list(const std::vector<std::string_view>& names) {
  std::string out;
  if (names.size() == 1) {
    out = "`" + std::string(names[0]) + "`";
  } else if (names.size() == 2) {
    out = "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  } else {
    out = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out += ", ";
      out += '`';
      out += names[i];
      out += '`';
    }
  }
  return out;
}

// ---- Decoder ------------------------------------------------------------------------

Decoder::Decoder(std::string_view text, ReadOptions options)
    : data_(text.data()),
      size_(text.size()),
      track_path_(options.track_path),
      query_(options.query),
      positions_(!options.query),
      describe_values_(options.describe_values) {}

// The new decoder reads another text but reports errors under the path this one has reached. It
// adds no segments of its own and gives no positions, since offsets in its text are not offsets in
// the outer document. The buffered flag also changes end_array_exact and read_identifier.
Decoder Decoder::buffered(std::string_view text) const {
  Decoder d(text, ReadOptions{.track_path = false, .query = query_, .describe_values = describe_values_});
  d.buffered_ = true;
  d.positions_ = false;
  d.path_ = path_;
  return d;
}

Position Decoder::position_at(std::size_t index) const {
  Position p{1, 0};
  const char* begin = data_;
  const char* end = data_ + index;
  const char* last_newline = nullptr;
  for (const char* c = begin; c != end; ++c) {
    if (*c == '\n') {
      ++p.line;
      last_newline = c;
    }
  }
  p.column = static_cast<std::uint32_t>(last_newline ? end - last_newline - 1 : end - begin);
  return p;
}

// Records the error and returns false, so a caller can return the call itself. With at_peek the
// offending byte has been looked at but not consumed, and the position is moved one byte on to
// include it: a bad first byte is reported at column 1, not 0. At the end of input the position is
// held at size_.
bool Decoder::syntax(Code code, bool at_peek) {
  // The first error wins, because anything noticed afterwards is a consequence of it.
  if (error_) return false;
  DecodeError e;
  e.message = std::string(code_text(static_cast<int>(code)));
  switch (code) {
    case Code::eof_list:
    case Code::eof_object:
    case Code::eof_string:
    case Code::eof_value:
      e.error_class = ErrorClass::eof;
      break;
    default:
      e.error_class = ErrorClass::syntax;
  }
  if (positions_) e.position = position_at(at_peek ? std::min(pos_ + 1, size_) : pos_);
  e.path = path_;
  error_ = std::move(e);
  return false;
}

// Records text that is well formed but does not fit what the caller wanted. The position is that
// of the cursor, which for a scalar already read lies just after it.
bool Decoder::data_error(std::string message) {
  if (error_) return false;
  DecodeError e;
  e.message = std::move(message);
  e.error_class = ErrorClass::data;
  if (positions_) e.position = position_at(pos_);
  e.path = path_;
  error_ = std::move(e);
  return false;
}

bool Decoder::fail(std::string message) { return data_error(std::move(message)); }

// Takes a finished error as it is, with its own path, position and class, unless one is already
// recorded.
bool Decoder::fail_with(DecodeError error) {
  if (!error_) error_ = std::move(error);
  return false;
}

// Composes messages such as: invalid value: integer `300`, expected a byte.
bool Decoder::fail_invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return data_error(std::move(m));
}

bool Decoder::fail_invalid_length(std::size_t n, std::string_view expected) {
  std::string m = "invalid length ";
  m += std::to_string(n);
  m += ", expected ";
  m += expected;
  return data_error(std::move(m));
}

// Used when peek gave end or invalid without recording an error, as read_free_form does. It picks
// the end-of-input message or the plain one by looking at the next byte again; skipping whitespace
// twice does no harm.
bool Decoder::fail_expected_value() {
  if (error_) return false;
  int c = skip_ws();
  return syntax(c < 0 ? Code::eof_value : Code::expected_value, true);
}

// Returns the next byte without consuming it, or -1 at the end. The unsigned cast keeps byte 0xFF
// at 255, distinct from that -1.
int Decoder::skip_ws() {
  while (pos_ < size_ && is_ws(static_cast<unsigned char>(data_[pos_]))) ++pos_;
  return pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : -1;
}

// Consumes the colon that next_member_impl left pending after a name. The flag stays set on
// failure, but the recorded error stops any further reading.
bool Decoder::colon() {
  int c = skip_ws();
  if (c == ':') {
    ++pos_;
    colon_pending_ = false;
    return true;
  }
  return syntax(c < 0 ? Code::eof_object : Code::expected_colon, true);
}

// Classifies the value by its first byte and leaves that byte unread, though a pending colon and
// whitespace are consumed. Kind::invalid means either a recorded error or a byte that starts no
// value, so callers test error_ to tell the two apart. The kind is no promise that the value is
// well formed: any n counts as null until parse_ident checks it.
Decoder::Kind Decoder::peek() {
  if (error_) return Kind::invalid;
  if (colon_pending_ && !colon()) return Kind::invalid;
  int c = skip_ws();
  switch (c) {
    case -1: return Kind::end;
    case 'n': return Kind::null;
    case 't':
    case 'f': return Kind::boolean;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    case '-': return Kind::number;
    default: return is_digit(c) ? Kind::number : Kind::invalid;
  }
}

// Expects the cursor on the opening bracket, as peek leaves it. The depth limit also bounds the
// call stack of skip_value and read_free_form, which recurse once per nested container.
bool Decoder::enter(int c) {
  if (++depth_ >= kMaxDepth) return syntax(Code::recursion_limit, true);
  ++pos_;
  // Room for a few levels at once: most documents nest no deeper.
  if (frames_.capacity() == 0) frames_.reserve(8);
  // The frame starts with no element seen, no path segment pushed and index 0. The flag for the
  // first element is what lets the next call do without a comma.
  frames_.push_back(Frame{c == '{', true, false, 0});
  return true;
}

void Decoder::leave() {
  // The container's last segment may still be on the path; it has to go before the frame that
  // remembers it.
  if (frames_.back().pushed) path_.pop();
  frames_.pop_back();
  --depth_;
}

// A segment stays on the path until the next element or member is requested, so that errors raised
// while the caller reads or checks the value still name it. The flag in the frame guards against
// popping a segment that was not pushed while tracking was off.
void Decoder::drop_member_segment() {
  if (!frames_.empty() && frames_.back().pushed) {
    path_.pop();
    frames_.back().pushed = false;
  }
}

// Checks the rest of null, true or false. It does not look at the byte after the word: for nullx
// the x is left for whatever is read next, which rejects it.
bool Decoder::parse_ident(std::string_view rest) {
  // The first letter is consumed here.
  ++pos_;
  for (char expected : rest) {
    if (pos_ >= size_) return syntax(Code::eof_value, false);
    char c = data_[pos_++];
    if (c != expected) return syntax(Code::expected_ident, false);
  }
  return true;
}

bool Decoder::parse_hex(std::uint32_t& out) {
  // Fewer than four bytes left counts as an unfinished string, whatever those bytes are.
  if (size_ - pos_ < 4) {
    pos_ = size_;
    return syntax(Code::eof_string, false);
  }
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int digit = hex_value(data_[pos_ + i]);
    if (digit < 0) {
      // The error position is set after all four digits, not at the bad one.
      pos_ += 4;
      return syntax(Code::invalid_escape, false);
    }
    v = (v << 4) | static_cast<std::uint32_t>(digit);
  }
  pos_ += 4;
  out = v;
  return true;
}

// Starts after the backslash. A null out still checks the escape but stores nothing, which is how
// skipped strings are validated.
bool Decoder::parse_escape(std::string* out) {
  if (pos_ >= size_) return syntax(Code::eof_string, false);
  char c = data_[pos_++];
  char simple = 0;
  switch (c) {
    case '"': simple = '"'; break;
    case '\\': simple = '\\'; break;
    case '/': simple = '/'; break;
    case 'b': simple = '\b'; break;
    case 'f': simple = '\f'; break;
    case 'n': simple = '\n'; break;
    case 'r': simple = '\r'; break;
    case 't': simple = '\t'; break;
    case 'u': break;
    default: return syntax(Code::invalid_escape, false);
  }
  if (simple != 0) {
    if (out) out->push_back(simple);
    return true;
  }
  std::uint32_t n = 0;
  if (!parse_hex(n)) return false;
  // A low surrogate cannot come first; it has meaning only after a high one.
  if (n >= 0xDC00 && n <= 0xDFFF) return syntax(Code::lone_surrogate, false);
  if (n >= 0xD800 && n <= 0xDBFF) {
    if (pos_ >= size_) return syntax(Code::eof_string, false);
    if (data_[pos_] != '\\') {
      ++pos_;
      return syntax(Code::unexpected_end_of_hex_escape, false);
    }
    ++pos_;
    if (pos_ >= size_) return syntax(Code::eof_string, false);
    if (data_[pos_] != 'u') {
      ++pos_;
      return syntax(Code::unexpected_end_of_hex_escape, false);
    }
    ++pos_;
    std::uint32_t n2 = 0;
    if (!parse_hex(n2)) return false;
    if (n2 < 0xDC00 || n2 > 0xDFFF) return syntax(Code::lone_surrogate, false);
    // Each half carries ten bits above the base 0x10000. For D83D DE00 that is 0x3D shifted left
    // by ten, or 0x200, giving 0xF600, and adding 0x10000 makes 0x1F600.
    n = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  }
  if (out) append_utf8(*out, n);
  return true;
}

// Reads a string whose opening quote is consumed. Raw runs go to `out` (or
// the sink); escapes are resolved. UTF-8 is checked run by run (an escape
// always yields whole characters) and reported at the closing quote.
bool Decoder::parse_string(std::string* out, const StringSink* sink, std::string_view sink_error) {
  // A bad sequence only clears this flag and the scan goes on, so an unterminated string, a
  // control character or a bad escape later in the same string is reported in its place.
  bool valid = true;
  std::string* buffer = out;
  // With a sink, scratch_ gathers short runs and resolved escapes between calls. The sink may
  // already have received text when a later error makes the read fail, so its user must discard
  // that text on a false result.
  if (sink) {
    scratch_.clear();
    buffer = &scratch_;
  }
  auto flush = [&]() {
    if (!sink || scratch_.empty()) return true;
    bool ok = (*sink)(scratch_);
    scratch_.clear();
    return ok;
  };
  for (;;) {
    std::size_t start = pos_;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data_);
    for (;;) {
      // The word-wise skip does the bulk and the loop below it handles the last few bytes. Class 2
      // is then checked as one sequence and the scan resumes, so a run ends only at class 1 or at
      // the end of input.
      pos_ = skip_plain_ascii(bytes, pos_, size_);
      while (pos_ < size_ && kStringClasses[bytes[pos_]] == 0) ++pos_;
      if (pos_ >= size_ || kStringClasses[bytes[pos_]] != 2) break;
      std::size_t n = utf8_sequence(bytes + pos_, size_ - pos_);
      if (n == 0) {
        valid = false;
        n = 1;
      }
      pos_ += n;
    }
    std::string_view run(data_ + start, pos_ - start);
    if (!run.empty()) {
      // A long run, or a whole string without escapes, goes to the sink as
      // it lies in the text, not through the scratch buffer.
      const bool whole = scratch_.empty() && pos_ < size_ && data_[pos_] == '"';
      if (sink && (run.size() >= kSinkChunk || whole)) {
        // Pending scratch text comes earlier in the string than this run, so it has to be flushed
        // first to keep the order.
        if (!flush() || !(*sink)(run)) return data_error(std::string(sink_error));
      } else if (buffer) {
        buffer->append(run);
        if (sink && scratch_.size() >= kSinkChunk && !flush()) return data_error(std::string(sink_error));
      }
    }
    // The run above stopped either here, at the end of input, or on a class 1 byte, so c below is
    // a quote, a backslash or a control character.
    if (pos_ >= size_) return syntax(Code::eof_string, false);
    char c = data_[pos_];
    if (c == '"') {
      ++pos_;
      if (!valid) return syntax(Code::invalid_unicode, false);
      if (!flush()) return data_error(std::string(sink_error));
      return true;
    }
    ++pos_;
    if (c != '\\') return syntax(Code::control_character, false);
    if (!parse_escape(buffer)) return false;
  }
}

// Needs the cursor on a minus sign or digit. Integers that fit are returned exactly, as u64 when
// not negative and as i64 when below zero; the rest become doubles. Callers rely on i64 meaning
// strictly negative.
bool Decoder::parse_number(Number& out) {
  std::size_t start = pos_;
  bool negative = false;
  if (data_[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= size_) return syntax(Code::eof_value, false);
  char first = data_[pos_++];
  bool overflow = false;
  std::uint64_t significand = 0;
  if (first == '0') {
    // A zero may not be followed by another digit, so 012 is refused while 0, 0.5 and 0e1 pass.
    if (pos_ < size_ && is_digit(data_[pos_])) return syntax(Code::invalid_number, true);
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (pos_ < size_ && is_digit(data_[pos_])) {
      auto digit = static_cast<std::uint64_t>(data_[pos_] - '0');
      // Asks whether significand * 10 + digit would exceed UINT64_MAX without computing it. For
      // 18446744073709551615 the last digit 5 gives a limit of 1844674407370955161, which the
      // significand just meets; a last digit of 6 lowers the limit by one and overflows. From then
      // on digits are only stepped over.
      if (!overflow && (significand > (UINT64_MAX - digit) / 10)) overflow = true;
      if (!overflow) significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return syntax(Code::invalid_number, false);
  }
  bool is_float = overflow;
  if (pos_ < size_ && data_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= size_) return syntax(Code::eof_value, true);
    if (!is_digit(data_[pos_])) return syntax(Code::invalid_number, true);
    while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
  }
  if (pos_ < size_ && (data_[pos_] == 'e' || data_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    if (pos_ < size_ && (data_[pos_] == '+' || data_[pos_] == '-')) ++pos_;
    if (pos_ >= size_) return syntax(Code::eof_value, false);
    if (!is_digit(data_[pos_++])) return syntax(Code::invalid_number, false);
    while (pos_ < size_ && is_digit(data_[pos_])) ++pos_;
  }
  if (!is_float) {
    if (!negative) {
      out.kind = Number::Kind::u64;
      out.u = significand;
      return true;
    }
    // The bound is 2^63, one more than INT64_MAX, so that -9223372036854775808 is kept as an
    // integer.
    if (significand != 0 && significand <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      out.kind = Number::Kind::i64;
      // The negation is done in unsigned arithmetic, where 2^63 wraps to the bit pattern of
      // INT64_MIN; negating a signed value could overflow.
      out.i = static_cast<std::int64_t>(0 - significand);
      return true;
    }
    // -0 and integers below i64's range are floats.
  }
  double value = 0;
  const char* b = data_ + start;
  const char* e = data_ + pos_;
  auto r = std::from_chars(b, e, value);
  // from_chars reports too large and too small alike and leaves value untouched. strtod tells them
  // apart: 1e400 becomes infinite and is refused below, while 1e-400 becomes zero or close to it
  // and is accepted. The copy supplies the terminating null that strtod needs.
  if (r.ec == std::errc::result_out_of_range) {
    std::string copy(b, e);
    errno = 0;
    value = std::strtod(copy.c_str(), nullptr);
  }
  if (!std::isfinite(value)) return syntax(Code::number_out_of_range, false);
  out.kind = Number::Kind::f64;
  out.f = value;
  return true;
}

// Names the value at hand for a type error. Scalars are read in full, so a malformed one is
// reported as a syntax error in place of the type mismatch, and the cursor ends up after it.
// Arrays and objects are named from their bracket alone and not entered.
bool Decoder::describe_next(std::string& found) {
  Kind k = peek();
  switch (k) {
    case Kind::null:
      if (!parse_ident("ull")) return false;
      found = "null";
      return true;
    case Kind::boolean: {
      bool v = data_[pos_] == 't';
      if (!parse_ident(v ? "rue" : "alse")) return false;
      // Without describe_values_ the messages give only the type, so no content of the document
      // appears in them.
      found = !describe_values_ ? "boolean" : v ? "boolean `true`" : "boolean `false`";
      return true;
    }
    case Kind::number: {
      Number n;
      if (!parse_number(n)) return false;
      found = describe(n);
      return true;
    }
    case Kind::string: {
      ++pos_;
      std::string s;
      if (!parse_string(&s, nullptr, {})) return false;
      found = describe_values_ ? describe_string(s) : std::string("string");
      return true;
    }
    case Kind::array: found = "sequence"; return true;
    case Kind::object: found = "map"; return true;
    case Kind::end: return syntax(Code::eof_value, true);
    case Kind::invalid:
      if (error_) return false;
      return syntax(Code::expected_value, true);
  }
  return false;
}

std::string Decoder::describe(const Number& n) const {
  switch (n.kind) {
    case Number::Kind::u64: return describe_values_ ? describe_unsigned(n.u) : "integer";
    case Number::Kind::i64: return describe_values_ ? describe_signed(n.i) : "integer";
    case Number::Kind::f64: break;
  }
  return describe_values_ ? describe_float(n.f) : "floating point";
}

// Must be called while the unexpected value is still unread, since describe_next peeks at it
// again. A number already parsed goes through integer_failure instead.
bool Decoder::fail_invalid_type(std::string_view expected) {
  std::string found;
  if (!describe_next(found)) return false;
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return data_error(std::move(m));
}

// Precondition: peek has just returned Kind::string, so the byte stepped over is the opening
// quote.
bool Decoder::string_value(std::string& text) {
  ++pos_;
  text.clear();
  return parse_string(&text, nullptr, {});
}

bool Decoder::read_string(std::string& out, std::string_view expected) {
  Kind k = peek();
  if (k == Kind::string) {
    ++pos_;
    out.clear();
    return parse_string(&out, nullptr, {});
  }
  if (error_) return false;
  return fail_invalid_type(expected);
}

// Hands the text to the sink in pieces instead of building one string. If the sink returns false,
// reading stops with sink_error as the message.
bool Decoder::read_string(const StringSink& sink, std::string_view expected, std::string_view sink_error) {
  Kind k = peek();
  if (k == Kind::string) {
    ++pos_;
    return parse_string(nullptr, &sink, sink_error);
  }
  if (error_) return false;
  return fail_invalid_type(expected);
}

bool Decoder::read_bool(bool& out) {
  Kind k = peek();
  if (query_ && k == Kind::string) {
    std::string text;
    if (!string_value(text)) return false;
    if (text == "true") {
      out = true;
    } else if (text == "false") {
      out = false;
    } else {
      // The string has been consumed by now, so the position lies after its closing quote. The
      // comparison is exact: True and 1 are refused.
      return data_error("provided string was not `true` or `false`");
    }
    return true;
  }
  if (k == Kind::boolean) {
    out = data_[pos_] == 't';
    return parse_ident(out ? "rue" : "alse");
  }
  if (error_) return false;
  return fail_invalid_type("a boolean");
}

namespace {

// Integer parsing of query-string texts, with the messages of a standard
// integer parser.
std::optional<std::string> parse_query_integer(std::string_view text, bool is_signed, bool& negative,
                                               std::uint64_t& magnitude) {
  negative = false;
  magnitude = 0;
  if (text.empty()) return "cannot parse integer from empty string";
  std::size_t i = 0;
  // A minus sign is taken only for signed targets. For an unsigned one it reaches the digit loop,
  // so -5 is an invalid digit and not a number too small.
  if (text[0] == '+' || (is_signed && text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
    if (text.size() == 1) return "invalid digit found in string";
  }
  bool overflow = false;
  for (; i < text.size(); ++i) {
    if (!is_digit(text[i])) return "invalid digit found in string";
    auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Overflow does not end the loop, because a later non-digit takes precedence: a long row of
    // digits followed by x is an invalid digit, not a number too large.
    if (magnitude > (UINT64_MAX - digit) / 10) overflow = true;
    if (!overflow) magnitude = magnitude * 10 + digit;
  }
  if (overflow) return negative ? "number too small to fit in target type" : "number too large to fit in target type";
  return std::nullopt;
}

}  // namespace

// Gets a number from either a JSON number or, in query mode, a string, in the same form
// parse_number uses. from_text tells integer_failure which wording to use. The number can still be
// a float or outside the target range; the callers check that.
bool Decoder::integer_input(Number& n, bool& from_text, bool is_signed, std::string_view expected) {
  from_text = false;
  Kind k = peek();
  if (query_ && k == Kind::string) {
    std::string text;
    if (!string_value(text)) return false;
    bool negative = false;
    std::uint64_t v = 0;
    if (auto m = parse_query_integer(text, is_signed, negative, v)) return data_error(std::move(*m));
    from_text = true;
    // The text -0 goes to the u64 branch as plain zero, which keeps i64 for values below zero. In
    // a JSON number -0 is a float instead.
    if (negative && v != 0) {
      if (v > static_cast<std::uint64_t>(INT64_MAX) + 1) return data_error("number too small to fit in target type");
      n.kind = Number::Kind::i64;
      n.i = static_cast<std::int64_t>(0 - v);
    } else {
      n.kind = Number::Kind::u64;
      n.u = v;
    }
    return true;
  }
  if (k != Kind::number) {
    if (error_) return false;
    return fail_invalid_type(expected);
  }
  return parse_number(n);
}

bool Decoder::integer_failure(const Number& n, bool from_text, std::string_view expected) {
  // A float is a wrong type even when its value is whole, so 1.0 is refused for an integer.
  // Integers beyond the 64-bit ranges arrive here as floats too.
  if (n.kind == Number::Kind::f64) {
    return data_error("invalid type: " + describe(n) + ", expected " + std::string(expected));
  }
  if (from_text) {
    return data_error(n.kind == Number::Kind::i64 ? "number too small to fit in target type"
                                                  : "number too large to fit in target type");
  }
  return fail_invalid_value(describe(n), expected);
}

bool Decoder::read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected) {
  Number n;
  bool from_text = false;
  if (!integer_input(n, from_text, false, expected)) return false;
  // An i64 here is below zero, so testing the kind is enough to refuse negative numbers.
  if (n.kind != Number::Kind::u64 || n.u > max) return integer_failure(n, from_text, expected);
  out = n.u;
  return true;
}

bool Decoder::read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected) {
  Number n;
  bool from_text = false;
  if (!integer_input(n, from_text, true, expected)) return false;
  // max is converted to unsigned for this comparison, and min is not consulted for a u64. The
  // range passed in must therefore include zero.
  if (n.kind == Number::Kind::u64 && n.u <= static_cast<std::uint64_t>(max)) {
    out = static_cast<std::int64_t>(n.u);
    return true;
  }
  if (n.kind == Number::Kind::i64 && n.i >= min && n.i <= max) {
    out = n.i;
    return true;
  }
  return integer_failure(n, from_text, expected);
}

bool Decoder::read_f64(double& out, std::string_view expected) {
  Kind k = peek();
  if (query_ && k == Kind::string) {
    std::string text;
    if (!string_value(text)) return false;
    double v = 0;
    auto r = std::from_chars(text.data(), text.data() + text.size(), v);
    // The end pointer must reach the end of the text, or 12abc would be accepted as 12.
    if (text.empty() || r.ec != std::errc() || r.ptr != text.data() + text.size()) {
      return data_error("invalid float literal");
    }
    out = v;
    return true;
  }
  Number n;
  if (!read_number(n, expected)) return false;
  // Integers above 2^53 may be rounded here, as a double cannot hold each of them.
  out = n.kind == Number::Kind::u64 ? static_cast<double>(n.u)
        : n.kind == Number::Kind::i64 ? static_cast<double>(n.i)
                                      : n.f;
  return true;
}

bool Decoder::read_number(Number& out, std::string_view expected) {
  Kind k = peek();
  if (k != Kind::number) {
    if (error_) return false;
    return fail_invalid_type(expected);
  }
  return parse_number(out);
}

// Returns false without recording an error when the next value is something else, so a caller can
// try null first and then read normally. A word that starts with n but is not null does record
// one.
bool Decoder::take_null() {
  if (peek() != Kind::null) return false;
  return parse_ident("ull");
}

bool Decoder::begin_array(std::string_view expected) {
  Kind k = peek();
  if (k == Kind::array) return enter('[');
  if (error_) return false;
  return fail_invalid_type(expected);
}

bool Decoder::begin_object(std::string_view expected) {
  Kind k = peek();
  if (k == Kind::object) return enter('{');
  if (error_) return false;
  return fail_invalid_type(expected);
}

bool Decoder::no_container() {
  // A hand-written reader asked for an element or member outside any
  // container: report it rather than read past the structure.
  return data_error("no open array or object to read from");
}

// A true result with has set means an element is waiting to be read; a true result with has
// cleared means the array was closed and its frame removed, so next_element must not be called for
// it again. A false result means an error. The caller must read or skip each element before asking
// for the next.
bool Decoder::next_element(bool& has) {
  has = false;
  if (error_) return false;
  if (frames_.empty() || frames_.back().object) return no_container();
  drop_member_segment();
  Frame& f = frames_.back();
  if (track_path_) {
    // The segment goes on before the comma is checked, so a fault between elements names the one
    // that was due: [1 2] fails at element 1. If the array ends here instead, leave removes the
    // segment.
    path_.push_element(f.index);
    f.pushed = true;
  }
  ++f.index;
  int c = skip_ws();
  if (c == ']') {
    ++pos_;
    leave();
    return true;
  }
  if (!f.first) {
    if (c == ',') {
      ++pos_;
      c = skip_ws();
    } else {
      return syntax(c < 0 ? Code::eof_list : Code::expected_list_comma_or_end, true);
    }
  } else if (c < 0) {
    return syntax(Code::eof_list, true);
  }
  f.first = false;
  // Only a comma can lead here with a closing bracket, as an empty array has returned above.
  if (c == ']') return syntax(Code::trailing_comma, true);
  if (c < 0) return syntax(Code::eof_value, true);
  has = true;
  return true;
}

// Closes an array from which the caller has taken a fixed number of elements, given as
// read_so_far. Anything left over is an error, and the kind of error depends on whether the text
// is buffered.
bool Decoder::end_array_exact(std::size_t read_so_far) {
  if (error_) return false;
  if (frames_.empty() || frames_.back().object) return no_container();
  drop_member_segment();
  int c = skip_ws();
  if (c == ']') {
    ++pos_;
    leave();
    return true;
  }
  if (buffered_) {
    // Count the rest, as a buffered sequence does.
    std::size_t rest = 0;
    for (;;) {
      bool has = false;
      if (!next_element(has)) return false;
      if (!has) break;
      if (!skip()) return false;
      ++rest;
    }
    // For [1,2,3] with two elements read, rest is 1 and the message is: invalid length 3, expected
    // 2 elements in sequence.
    std::size_t total = read_so_far + rest;
    return fail_invalid_length(total, std::to_string(read_so_far) +
                                          (read_so_far == 1 ? " element in sequence" : " elements in sequence"));
  }
  if (c == ',') {
    ++pos_;
    int next = skip_ws();
    return syntax(next == ']' ? Code::trailing_comma : Code::trailing_characters, true);
  }
  return syntax(c < 0 ? Code::eof_list : Code::trailing_characters, true);
}

bool Decoder::next_member(bool& has, std::string& name) { return next_member_impl(has, &name); }

// Reads one member name and leaves the cursor before the colon. The results mean the same as in
// next_element. A null name is for skipping: the name is then parsed into scratch_ and dropped.
bool Decoder::next_member_impl(bool& has, std::string* name) {
  has = false;
  if (error_) return false;
  if (frames_.empty() || !frames_.back().object) return no_container();
  drop_member_segment();
  Frame& f = frames_.back();
  if (colon_pending_) {
    // The previous member's value was never read: a caller bug; read it now.
    if (!skip()) return false;
  }
  int c = skip_ws();
  if (c == '}') {
    ++pos_;
    leave();
    return true;
  }
  if (track_path_) {
    // The name is not known yet, so an error in the comma or in the name itself is reported under
    // an unknown segment. Once the name is read, the segment is turned into a member below.
    path_.push_unknown();
    f.pushed = true;
  }
  if (!f.first) {
    if (c == ',') {
      ++pos_;
      c = skip_ws();
      if (c < 0) return syntax(Code::eof_value, true);
    } else {
      return syntax(c < 0 ? Code::eof_object : Code::expected_object_comma_or_end, true);
    }
  } else if (c < 0) {
    return syntax(Code::eof_object, true);
  }
  f.first = false;
  if (c == '}') return syntax(Code::trailing_comma, true);
  if (c != '"') return syntax(Code::key_must_be_string, true);
  ++pos_;
  std::string* key = name ? name : &scratch_;
  key->clear();
  if (!parse_string(key, nullptr, {})) return false;
  if (track_path_) {
    Path::Segment& s = path_.back();
    s.kind = Path::Kind::member;
    s.name = *key;
  }
  // The colon is left to the next peek. A missing colon is therefore reported while the value is
  // being read, with this member's name already on the path.
  colon_pending_ = true;
  has = true;
  return true;
}

// Consumes one whole value of any kind, with the same checks as a real read: bad escapes, invalid
// UTF-8 and numbers out of range fail here too.
bool Decoder::skip_value() {
  Kind k = peek();
  switch (k) {
    case Kind::null: return parse_ident("ull");
    case Kind::boolean: return parse_ident(data_[pos_] == 't' ? "rue" : "alse");
    case Kind::number: {
      Number n;
      return parse_number(n);
    }
    case Kind::string:
      ++pos_;
      return parse_string(nullptr, nullptr, {});
    case Kind::array: {
      if (!enter('[')) return false;
      for (;;) {
        bool has = false;
        if (!next_element(has)) return false;
        if (!has) return true;
        if (!skip_value()) return false;
      }
    }
    case Kind::object: {
      if (!enter('{')) return false;
      for (;;) {
        bool has = false;
        if (!next_member_impl(has, nullptr)) return false;
        if (!has) return true;
        if (!skip_value()) return false;
      }
    }
    case Kind::end: return syntax(Code::eof_value, true);
    case Kind::invalid:
      if (error_) return false;
      return syntax(Code::expected_value, true);
  }
  return false;
}

bool Decoder::skip() {
  // Ignored values add no path segments of their own.
  bool tracking = track_path_;
  // Inner frames opened now push no segments, so an error inside a skipped value carries the path
  // of the value itself. The old setting is restored on failure as well as on success.
  track_path_ = false;
  bool ok = skip_value();
  track_path_ = tracking;
  return ok;
}

bool Decoder::capture(std::string_view& text) {
  // Peeking first consumes the pending colon and whitespace, so that start falls on the first byte
  // of the value. A byte that starts no value passes this test and gets its error from skip_value.
  if (peek() == Kind::invalid && error_) return false;
  std::size_t start = pos_;
  if (!skip_value()) return false;
  // The slice points into the decoder's input and is usable only as long as that text is. It holds
  // the raw JSON, quotes and escapes included.
  text = std::string_view(data_ + start, pos_ - start);
  return true;
}

// Accepts a name or, in buffered text, also a non-negative integer. When index is set, name was
// left untouched, so callers must look at index first.
bool Decoder::read_identifier(std::string& name, std::optional<std::uint64_t>& index, std::string_view expected) {
  index.reset();
  Kind k = peek();
  if (k == Kind::string) {
    ++pos_;
    name.clear();
    return parse_string(&name, nullptr, {});
  }
  if (error_) return false;
  if (buffered_ && k == Kind::number) {
    std::size_t start = pos_;
    Number n;
    if (!parse_number(n)) return false;
    if (n.kind == Number::Kind::u64) {
      index = n.u;
      return true;
    }
    // A negative number or a float is no index. Going back to its start lets fail_invalid_type
    // read it again to describe it.
    pos_ = start;
  }
  return fail_invalid_type(expected);
}

// Call this after the outermost value has been read. Without it, text such as 1 2 would pass as
// the value 1.
bool Decoder::finish() {
  if (error_) return false;
  int c = skip_ws();
  if (c >= 0) return syntax(Code::trailing_characters, true);
  return true;
}

}  // namespace ostrel::json
