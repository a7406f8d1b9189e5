/*
 * Pins down the JSON reader and writer at their edges: what is accepted, the exact failure words
 * and positions, and the bytes written. Many tests decode a text into a free-form value and dump
 * it, so success and failure become one comparable string. Others decode into integers, small
 * records or a sink that takes a string in chunks. Query strings use record descriptions too, with
 * their own failure texts, and the last tests drive the writer.
 */
#include "json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include <nlohmann/json.hpp>

#include "json/http_body.hpp"
#include "json/record.hpp"
#include "json/value.hpp"

namespace ostrel::json {
namespace {

std::string value_text(std::string_view text) {
  auto v = decode<Value>(text, DefaultReader<Value>{});
  if (!v) return "error: " + v.error().text();
  return dump(*v);
}

TEST(Reader, NestingIsCappedAt127Levels) {
  auto nested = [](int depth) { return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']'); };
  EXPECT_EQ(value_text(nested(127)).substr(0, 3), "[[[");
  EXPECT_EQ(value_text(nested(128)), "error: recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(value_text(nested(129)), "error: recursion limit exceeded at line 1 column 128");
  // The brackets stay unclosed, yet the limit is reported and not the end of input: the reader
  // stops at bracket 128 and does not go a million levels deep.
  EXPECT_EQ(value_text(std::string(1 << 20, '[')), "error: recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 200; ++i) objects += "{\"a\":";
  // Each `{"a":` takes 5 columns, so 127 of them fill 635 and the brace that goes too far stands
  // at 636.
  EXPECT_EQ(value_text(objects), "error: recursion limit exceeded at line 1 column 636");
  // Ignored members are bounded the same way.
  struct Empty {};
  auto record = Record<Empty>("Empty").ignore_unknown();
  auto r = decode<Empty>("{\"x\":" + nested(200) + "}", record);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "recursion limit exceeded");
  EXPECT_EQ(r.error().error_class, ErrorClass::syntax);
}

TEST(Reader, SyntaxFailures) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"", "error: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "error: EOF while parsing a value at line 2 column 1"},
      {"[1,]", "error: trailing comma at line 1 column 4"},
      {"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "error: expected `,` or `}` at line 1 column 8"},
      {"{1:2}", "error: key must be a string at line 1 column 2"},
      {"[tru]", "error: expected ident at line 1 column 5"},
      {"[nul", "error: EOF while parsing a value at line 1 column 4"},
      {"[01]", "error: invalid number at line 1 column 3"},
      {"[1.]", "error: invalid number at line 1 column 4"},
      {"[-]", "error: invalid number at line 1 column 3"},
      {"[1e400]", "error: number out of range at line 1 column 6"},
      {"[x]", "error: expected value at line 1 column 2"},
      {"\"abc", "error: EOF while parsing a string at line 1 column 4"},
      {"\"a\\qb\"", "error: invalid escape at line 1 column 4"},
      {"\"a\x01\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\ude00\"", "error: lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud83d\"", "error: unexpected end of hex escape at line 1 column 8"},
      {"\"\\ud83dx\"", "error: unexpected end of hex escape at line 1 column 8"},
      {"\"\xff\"", "error: invalid unicode code point at line 1 column 3"},
      {"\"\xc0\x80\"", "error: invalid unicode code point at line 1 column 4"},
      {"\"\xed\xa0\x80\"", "error: invalid unicode code point at line 1 column 5"},
      {"\xff", "error: expected value at line 1 column 1"},
      {"[1]\n\n  x", "error: trailing characters at line 3 column 3"},
  };
  // Columns count bytes from 1. `[1.]` fails at column 4, the bracket found where a digit had to
  // follow. Bad UTF-8 is reported at the closing quote and not at the bad byte, hence column 3 for
  // a single 0xFF between quotes. A low surrogate alone fails at its last hex digit, column 7; a
  // high one without its partner fails at 8, where a second escape had to begin.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(value_text(c.text), c.want);
  }
}

TEST(Reader, Utf8IsCheckedStrictly) {
  // These sit on the edges of the allowed ranges: U+0080, U+07FF, U+0800, U+D7FF just below the
  // surrogates, U+E000 just above them, U+10000 and U+10FFFF. The last literal is split because
  // `\xa9b` would be read as one hex escape.
  const char* valid[] = {"\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
                         "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "a\xc3\xa9" "b"};
  // C1 BF, E0 9F BF and F0 8F BF BF are overlong, ED A0 80 is a surrogate, F4 90 80 80 lies past
  // U+10FFFF, and C2 and E2 82 are cut short by the closing quote.
  const char* invalid[] = {"\x80", "\xc1\xbf", "\xc2", "\xe0\x9f\xbf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf",
                           "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff", "\xe2\x82"};
  for (const char* v : valid) {
    SCOPED_TRACE(v);
    EXPECT_EQ(value_text("\"" + std::string(v) + "\""), "\"" + std::string(v) + "\"");
  }
  for (const char* v : invalid) {
    SCOPED_TRACE(v);
    std::string text = "\"" + std::string(v) + "\"";
    EXPECT_EQ(value_text(text), "error: invalid unicode code point at line 1 column " + std::to_string(text.size()));
  }
}

TEST(Reader, LongPlainRunsStopAtEveryKindOfByteWhereverItLies) {
  // Long runs of plain ASCII are skipped a word at a time: each byte that
  // ends a run is placed at every offset of the first words.
  for (std::size_t at = 0; at < 26; ++at) {
    SCOPED_TRACE(at);
    const std::string head(at, 'a');
    const std::string tail(at % 3 + 17, 'b');
    auto quoted = [&](std::string_view middle) { return "\"" + head + std::string(middle) + tail + "\""; };
    EXPECT_EQ(value_text(quoted("\\n")), quoted("\\n"));
    EXPECT_EQ(value_text(quoted("\\u00e9")), quoted("\xc3\xa9"));
    EXPECT_EQ(value_text(quoted("\xc3\xa9")), quoted("\xc3\xa9"));
    EXPECT_EQ(value_text(quoted("\x7f")), quoted("\x7f"));
    // Column 1 is the opening quote and `at` letters follow, so the control byte is at `at` + 2
    // and is reported there, unlike the UTF-8 failure below.
    EXPECT_EQ(value_text(quoted("\x1f")), "error: control character (\\u0000-\\u001F) found while parsing a string at "
                                          "line 1 column " + std::to_string(at + 2));
    const std::string bad = quoted("\xff");
    EXPECT_EQ(value_text(bad), "error: invalid unicode code point at line 1 column " + std::to_string(bad.size()));
    // Here the middle closes one string and opens the next, so the result is an array of two
    // strings and the quote itself is the byte that ends the run.
    EXPECT_EQ(value_text("[" + quoted("\",\"") + "]"), "[" + quoted("\",\"") + "]");
  }
}

TEST(Reader, StringsAndNumbers) {
  EXPECT_EQ(value_text(R"(["\u00e9\ud83d\ude00\n\"\/"])"), "[\"\xc3\xa9\xf0\x9f\x98\x80\\n\\\"/\"]");
  // Integers stay exact up to the 64-bit limits. One more than 18446744073709551615 falls back to
  // a double and prints as 1.8446744073709552e19, and -0 becomes -0.0 because an integer cannot
  // carry the sign.
  EXPECT_EQ(value_text("[18446744073709551615,-9223372036854775808,18446744073709551616,-0,1.5e300,2E-3]"),
            "[18446744073709551615,-9223372036854775808,1.8446744073709552e19,-0.0,1.5e300,0.002]");
  auto v = decode<Value>("[1,-1,1.0]", DefaultReader<Value>{});
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
  EXPECT_TRUE((*v)[2].is_number_float());
}

TEST(Reader, FreeFormObjectsAreByteSortedAndKeepTheLastRepeat) {
  // The second `a` replaces the first object whole; the two are not merged, so `y` and `x` are
  // gone.
  EXPECT_EQ(value_text(R"({"b":1,"a":{"y":[],"x":null},"\u00e9":2,"B":3,"a":{"z":true}})"),
            "{\"B\":3,\"a\":{\"z\":true},\"b\":1,\"\xc3\xa9\":2}");
}

TEST(Reader, IntegerRanges) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"256", "invalid value: integer `256`, expected u8 at line 1 column 3"},
      {"-1", "invalid value: integer `-1`, expected u8 at line 1 column 2"},
      {"1.0", "invalid type: floating point `1.0`, expected u8 at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected u8 at line 1 column 2"},
      {"\"1\"", "invalid type: string \"1\", expected u8 at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected u8 at line 1 column 4"},
      {"null", "invalid type: null, expected u8 at line 1 column 4"},
      {"{}", "invalid type: map, expected u8 at line 1 column 0"},
      {"255", "ok"},
  };
  // Scalars are reported at their last byte, but `{}` at column 0, because the mismatch is seen
  // before the brace is consumed. -0 is a float to the reader, so it fails on type and not on
  // range.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decode<std::uint8_t>(c.text, DefaultReader<std::uint8_t>{});
    EXPECT_EQ(r ? "ok" : r.error().text(), c.want);
  }
  auto i = decode<std::int32_t>("2147483648", DefaultReader<std::int32_t>{});
  EXPECT_EQ(i.error().message, "invalid value: integer `2147483648`, expected i32");
  auto s = decode<std::string>("\"tab\\there \\\"q\\\" \\u0001\"", [](Decoder& d, std::string& out) {
    return d.fail_invalid_type("u64") || (out.clear(), false);
  });
  EXPECT_EQ(s.error().message, "invalid type: string \"tab\\there \\\"q\\\" \\u{1}\", expected u64");
}

TEST(Reader, ValuesCanBeLeftOutOfFailureTexts) {
  struct Token {
    std::uint64_t expires = 0;
  };
  auto record = Record<Token>("Token").field("expires", &Token::expires);
  auto r = decode<Token>(R"({"expires":"ya29.secret"})", record, ReadOptions{.describe_values = false});
  EXPECT_EQ(r.error().text(), "invalid type: string, expected u64 at line 1 column 24");
  r = decode<Token>(R"({"expires":-5})", record, ReadOptions{.describe_values = false});
  EXPECT_EQ(r.error().text(), "invalid value: integer, expected u64 at line 1 column 13");
}

TEST(Reader, LongStringStreamsIntoASinkWithoutACopy) {
  const std::size_t n = 20 * 1024 * 1024;
  std::string text = "{\"data\":\"" + std::string(n, 'x') + "\\n" + std::string(1000, 'y') + "\"}";
  std::size_t total = 0;
  std::size_t chunks = 0;
  bool first_chunk_in_place = false;
  struct Holder {
    std::size_t size = 0;
  };
  // The lambda adds to counters outside the record, so they must be set back before the record is
  // used again.
  auto record = Record<Holder>("Holder").field("data", &Holder::size, [&](Decoder& d, std::size_t& out) {
    bool ok = d.read_string([&](std::string_view chunk) {
      if (chunks == 0) first_chunk_in_place = chunk.data() > text.data() && chunk.data() < text.data() + text.size();
      ++chunks;
      total += chunk.size();
      return true;
    });
    out = total;
    return ok;
  });
  auto r = decode<Holder>(text, record);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size, n + 1 + 1000);
  EXPECT_TRUE(first_chunk_in_place);  // the long run is handed over as a view of the text
  // Three are enough: the x run, the newline and the y run.
  EXPECT_LE(chunks, 3u);

  // A sink that refuses ends the reading with its error.
  auto refusing = Record<Holder>("Holder").field("data", &Holder::size, [](Decoder& d, std::size_t&) {
    return d.read_string([](std::string_view) { return false; }, "a string", "spool is full");
  });
  auto refused = decode<Holder>(text, refusing);
  ASSERT_FALSE(refused);
  // The opening `{"data":"` is 9 bytes, so 9 + n is the last x: the sink refuses the first run and
  // the position is its end.
  EXPECT_EQ(refused.error().text(), "spool is full at line 1 column " + std::to_string(9 + n));

  // So is a short string without escapes, whole.
  text = "{\"data\":\"" + std::string(100, 'z') + "\"}";
  total = chunks = 0;
  first_chunk_in_place = false;
  r = decode<Holder>(text, record);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->size, 100u);
  EXPECT_EQ(chunks, 1u);
  EXPECT_TRUE(first_chunk_in_place);
}

struct Query {
  std::optional<std::uint32_t> limit;
  std::optional<std::string> cursor;
  std::optional<bool> follow;
  std::optional<std::int64_t> since;
};
const Record<Query>& query_json() {
  static const auto record = Record<Query>("Query")
                                 .field("limit", &Query::limit)
                                 .field("cursor", &Query::cursor)
                                 .field("follow", &Query::follow)
                                 .field("since", &Query::since)
                                 .ignore_unknown();
  return record;
}

TEST(QueryString, ReadsTextsIntoRecords) {
  // Both %20 and + decode to a space. `x` is undeclared and passes because the record ignores
  // unknown members.
  auto q = read_query<Query>("limit=5&cursor=a%20b+c&x=1&follow=true&since=-3", query_json());
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->limit, 5u);
  EXPECT_EQ(q->cursor, "a b c");
  EXPECT_EQ(q->follow, true);
  EXPECT_EQ(q->since, -3);
  struct Case {
    std::string query, want;
  } cases[] = {
      {"limit=abc", "limit: invalid digit found in string"},
      {"limit=", "limit: cannot parse integer from empty string"},
      {"limit=4294967296", "limit: number too large to fit in target type"},
      {"limit=-1", "limit: invalid digit found in string"},
      {"since=-9223372036854775809", "since: number too small to fit in target type"},
      {"follow=yes", "follow: provided string was not `true` or `false`"},
      {"limit=1&limit=2", "duplicate field `limit`"},
  };
  // An unsigned member treats the minus sign as an invalid digit; the `too small` text needs a
  // signed type, as with `since` one below the 64-bit minimum. A repeated key is reported without
  // the `limit:` prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = read_query<Query>(c.query, query_json());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Failed to deserialize query string: " + c.want);
    EXPECT_EQ(r.error().http_status(), 400);
  }
}

TEST(Writer, FloatsFollowOneRule) {
  struct Case {
    double v;
    std::string want;
  } cases[] = {
      {3.0, "3.0"},        {0.1, "0.1"},        {-2.5, "-2.5"},
      {1e15, "1000000000000000.0"},             {1e16, "1e16"},
      {1.5e-7, "1.5e-7"},  {0.001, "0.001"},    {1e-5, "0.00001"},
      {1e-6, "1e-6"},      {0.0, "0.0"},        {-0.0, "-0.0"},
      {1.2345678901234568e20, "1.2345678901234568e20"},
      {5e-324, "5e-324"},  {1.7976931348623157e308, "1.7976931348623157e308"},
      {NAN, "null"},       {INFINITY, "null"},
  };
  // Plain notation runs from 1e-5 to below 1e16 in these cases, and exponents take over outside.
  // Whole values in that range keep `.0`, so they read back as floats; NaN and infinity have no
  // JSON form and become null.
  for (const auto& c : cases) {
    std::string out;
    append_f64(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
  // Every written float reads back as the same double.
  std::mt19937_64 rng(11);
  // Random bit patterns reach tiny and huge exponents alike. Comparing bytes also tells -0.0 from
  // 0.0, which == would not.
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string out;
    append_f64(out, v);
    auto back = decode<double>(out, DefaultReader<double>{});
    ASSERT_TRUE(back) << out;
    ASSERT_EQ(std::memcmp(&*back, &v, sizeof v), 0) << out;
  }
}

TEST(Writer, CompactObjectsAndEscapes) {
  std::string out;
  // The writer appends to `out` and places the commas and colons itself; the caller gives a key
  // before a member's value and closes what it opened.
  Writer w(out);
  w.begin_object();
  w.key("a\"b");
  w.string("tab\t\x01 \xc3\xa9 \\");
  w.key("list");
  w.begin_array();
  w.u64(1);
  w.i64(-2);
  w.null();
  w.begin_object();
  w.end_object();
  w.end_array();
  w.key("ok");
  w.boolean(true);
  w.end_object();
  EXPECT_EQ(out, "{\"a\\\"b\":\"tab\\t\\u0001 \xc3\xa9 \\\\\",\"list\":[1,-2,null,{}],\"ok\":true}");
}

}  // namespace
}  // namespace ostrel::json
