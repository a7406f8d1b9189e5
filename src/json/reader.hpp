// The strict JSON reader: a pull parser over one JSON text held in memory.
//
// `Decoder` reads values one at a time from a JSON text. It tracks the line
// and column of every failure, caps nesting at 127 levels (the 128th fails
// with "recursion limit exceeded"), requires strings to be valid UTF-8 (\u
// escapes included, surrogate pairs combined), reads numbers as u64 / i64 /
// f64 and can hand a long string to a sink in chunks instead of holding it.
// Over it, record.hpp declares record readers; most code never calls the
// Decoder directly except in a custom member reader.
//
// The reader's failure texts follow one fixed family of messages, shared by
// every record of the system:
//   "missing field `x`", "unknown field `y`, expected one of `a`, `b`, `c`",
//   "duplicate field `x`", "unknown variant `v`, expected `a` or `b`",
//   "invalid type: string \"x\", expected struct Foo",
//   "invalid value: integer `-1`, expected u64", "invalid length 2, expected
//   struct ActorKey with 3 elements", plus " at line L column C" where the
//   failure's position in the text is known.
// In path-tracked mode the error text is prefixed with the path of the value
// at fault ("bundle.files[0].mode: unknown field `mode`, ...").
//
// Choices where the reader is stricter or simpler than a general JSON parser:
//   - the nesting limit also holds inside members that a record ignores;
//   - strings are checked as UTF-8 wherever they stand, ignored ones too;
//   - in a free-form value (value.hpp) a repeated member name keeps the
//     last value; records report it as "duplicate field".
//
// A Decoder is a single-threaded object; the text it reads must outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace ostrel::json {

// Nesting limit: arrays and objects may nest this deep minus one.
inline constexpr int kMaxDepth = 128;

// How a failure is classified by the HTTP layer.
enum class ErrorClass {
  data,    // the JSON is well-formed but does not fit the record
  syntax,  // malformed JSON, trailing characters, nesting too deep
  eof,     // the text ended inside a value
};

struct Position {
  std::uint32_t line = 0;    // from 1
  std::uint32_t column = 0;  // bytes since the last line feed (0 before the first byte)
};

// The path of a value inside a document, outermost segment first.
class Path {
 public:
  enum class Kind : std::uint8_t { member, element, variant, unknown };
  struct Segment {
    Kind kind = Kind::member;
    std::string name;       // member and variant segments
    std::size_t index = 0;  // element segments
  };

  bool empty() const { return segments_.empty(); }
  bool only_unknown() const;
  const std::vector<Segment>& segments() const { return segments_; }
  void push_member(std::string name) { segments_.push_back({Kind::member, std::move(name), 0}); }
  void push_element(std::size_t index) { segments_.push_back({Kind::element, {}, index}); }
  void push_variant(std::string name) { segments_.push_back({Kind::variant, std::move(name), 0}); }
  void push_unknown() { segments_.push_back({Kind::unknown, {}, 0}); }
  void pop() { segments_.pop_back(); }
  Segment& back() { return segments_.back(); }

  // "actor.project_id", "bundle.files[2].sha256", "effects[0]"; "." when empty.
  std::string to_string() const;

 private:
  std::vector<Segment> segments_;
};

// One failure of the reader.
struct DecodeError {
  std::string message;                // "missing field `actor_id`"
  ErrorClass error_class = ErrorClass::data;
  std::optional<Position> position;   // absent for failures found in a buffered copy
  Path path;                          // empty unless path-tracked

  // The error text: "<path>: " (when the path has a known segment), the
  // message, then " at line L column C" when the position is known.
  std::string text() const;
  // The text as an Error of kind invalid_data.
  Error to_error() const;
};

// Receives a string's text in chunks (escapes resolved, valid UTF-8 once the
// string is complete). Returning false stops reading; the sink's own error
// message, if any, is taken from `sink_error`.
using StringSink = std::function<bool(std::string_view chunk)>;

// Options of one reading.
struct ReadOptions {
  bool track_path = false;  // record the member path of a failure
  bool query = false;       // values are query-string texts: scalars are parsed from strings
  // Failure texts show a found scalar's value ("string \"x\"", "integer `5`");
  // false names its kind only ("string", "integer"), for inputs that carry
  // secrets.
  bool describe_values = true;
};

class Decoder {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object, end, invalid };

  // Reads values from `text`, which must outlive the Decoder.
  explicit Decoder(std::string_view text, ReadOptions options = {});

  // ---- Values -------------------------------------------------------------
  // Every reading function returns true on success. On failure it returns
  // false and error() holds the failure; nothing more may be read then.

  // The kind of the next value; whitespace is skipped. `end` at the end of
  // the text, `invalid` when the next byte starts no JSON value.
  Kind peek();

  // A string. Any other JSON type fails with "invalid type: <found>,
  // expected <expected>".
  bool read_string(std::string& out, std::string_view expected = "a string");
  // A string handed to `sink` in chunks, never held whole. When the sink
  // returns false the reading fails with `sink_error`.
  bool read_string(const StringSink& sink, std::string_view expected = "a string",
                   std::string_view sink_error = "string sink failed");
  bool read_bool(bool& out);
  // Integers: a value out of range fails with "invalid value: integer `-1`,
  // expected u64"; a float, string, etc. with invalid type.
  bool read_u64(std::uint64_t& out) { return read_unsigned(out, UINT64_MAX, "u64"); }
  bool read_i64(std::int64_t& out) { return read_signed(out, INT64_MIN, INT64_MAX, "i64"); }
  bool read_unsigned(std::uint64_t& out, std::uint64_t max, std::string_view expected);
  bool read_signed(std::int64_t& out, std::int64_t min, std::int64_t max, std::string_view expected);
  // Any JSON number, as a double.
  bool read_f64(double& out, std::string_view expected = "f64");
  // The next value as a number of any form, with its kind.
  struct Number {
    enum class Kind : std::uint8_t { u64, i64, f64 } kind = Kind::u64;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
  };
  bool read_number(Number& out, std::string_view expected);
  // True when the next value is null, which is then consumed.
  bool take_null();
  // Skips one value, which must still be well-formed. A failure inside it
  // carries the path of the value itself (no deeper segments).
  bool skip();
  // Skips one value and returns its text, for reading it again later
  // through a buffered Decoder (see Decoder::buffered). A failure inside it
  // carries its full path.
  bool capture(std::string_view& text);

  // ---- Containers, for hand-written readers --------------------------------
  // begin_* fails with invalid type (expectation `expected`) on another type.
  bool begin_array(std::string_view expected = "a sequence");
  // Moves to the next element; `has` is false at "]", which is consumed.
  // While an element is read the path ends with its index.
  bool next_element(bool& has);
  bool begin_object(std::string_view expected = "a map");
  // Reads the next member name; `has` is false at "}", which is consumed.
  // The ":" is read by the next value read. While the value is read the
  // path ends with the member name.
  bool next_member(bool& has, std::string& name);

  // After the last element a record reads positionally: "]" is consumed; a
  // further element fails with "trailing characters" (a buffered copy counts
  // the rest instead: "invalid length <n>, expected <m> elements in sequence").
  bool end_array_exact(std::size_t read_so_far);

  // ---- Failures -----------------------------------------------------------
  // A data failure with a custom message at the current position.
  bool fail(std::string message);
  // "invalid type: <found>, expected <expected>", describing the next value
  // (a scalar is consumed to describe it; malformed JSON fails as such).
  bool fail_invalid_type(std::string_view expected);
  // "invalid value: <found>, expected <expected>" for a value just read.
  bool fail_invalid_value(std::string_view found, std::string_view expected);
  // The syntax failure "expected value" at the next byte ("EOF while parsing
  // a value" at the end of the text).
  bool fail_expected_value();
  // The <found> text of a number read ("integer `5`", "floating point
  // `1.5`", or the kind alone when values are not described).
  std::string describe(const Number& n) const;
  // "invalid length <n>, expected <expected>".
  bool fail_invalid_length(std::size_t n, std::string_view expected);

  // Takes over a failure of another Decoder (a buffered copy).
  bool fail_with(DecodeError error);

  bool failed() const { return error_.has_value(); }
  const DecodeError& error() const { return *error_; }
  DecodeError take_error() { return std::move(*error_); }

  // ---- Whole documents ----------------------------------------------------
  // Requires that only whitespace follows: "trailing characters" otherwise.
  bool finish();

  // ---- Buffered reading ---------------------------------------------------
  // A Decoder over `text` (captured from this one) that reads as a buffered
  // copy: its failures carry no position and the path where buffering began
  // (no deeper segments), and identifiers may be given as integer indices.
  Decoder buffered(std::string_view text) const;
  bool is_buffered() const { return buffered_; }
  // The byte offset of the next unread byte, and a slice of the text.
  std::size_t offset() const { return pos_; }
  std::string_view slice(std::size_t from, std::size_t to) const { return {data_ + from, to - from}; }

  // An identifier (variant name or tag): a string, or in a buffered copy an
  // unsigned integer index. Other types fail with invalid type.
  bool read_identifier(std::string& name, std::optional<std::uint64_t>& index,
                       std::string_view expected);

  // Takes the current member name off the path (for failures that belong
  // to the record rather than to the member, such as a duplicate member or
  // an unknown variant name).
  void drop_member_segment();

  Decoder(Decoder&&) = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;

 private:
  enum class Code : std::uint8_t;
  struct Frame {
    bool object = false;
    bool first = true;
    bool pushed = false;  // a path segment of this frame is on the path
    std::size_t index = 0;
  };

  int skip_ws();
  bool syntax(Code code, bool at_peek);
  bool data_error(std::string message);
  Position position_at(std::size_t index) const;
  bool colon();
  bool enter(int c);
  void leave();
  bool parse_string(std::string* out, const StringSink* sink, std::string_view sink_error);
  bool parse_escape(std::string* out);
  bool parse_hex(std::uint32_t& out);
  bool next_member_impl(bool& has, std::string* name);
  bool string_value(std::string& text);
  bool no_container();
  bool integer_input(Number& n, bool& from_text, bool is_signed, std::string_view expected);
  bool integer_failure(const Number& n, bool from_text, std::string_view expected);
  bool parse_ident(std::string_view rest);
  bool parse_number(Number& out);
  bool describe_next(std::string& found);
  bool skip_value();

  const char* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  bool track_path_;
  bool query_;
  bool positions_;
  bool describe_values_;
  bool buffered_ = false;
  bool colon_pending_ = false;
  std::vector<Frame> frames_;
  Path path_;
  std::optional<DecodeError> error_;
  std::string scratch_;
};

// Descriptions used in messages (serde style).
// "string \"x\"", "integer `5`", "floating point `1.5`", "boolean `true`".
std::string describe_string(std::string_view s);
std::string describe_unsigned(std::uint64_t v);
std::string describe_signed(std::int64_t v);
std::string describe_float(double v);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string name_list(const std::vector<std::string_view>& names);

}  // namespace ostrel::json
