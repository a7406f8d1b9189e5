/*
 * Checks a JSON value that keeps integers as they were written, mostly by reading a text, writing
 * it again and comparing the two. The reader accepts or refuses the input, and the writer then
 * applies one rule for numbers, member order and escapes. Later tests build values in memory,
 * compare and search them, measure their nesting, and decode them into a small record, where
 * failures carry a path but no line or column.
 */
#include "json/exact_value.hpp"

#include <string>

#include <gtest/gtest.h>

namespace ostrel::json {
namespace {
namespace exact_value_test {

// The text of `input` read and written again, or "error: <text>".
std::string rewritten(std::string_view input) {
  auto v = read_exact(input);
  if (!v) return "error: " + v.error().to_string();
  return to_text(*v);
}

std::string nested_arrays(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(ExactValue, WritesNumbersByTheOneRule) {
  struct Case {
    const char* input;
    const char* output;
  };
  // A point or exponent sends a number through a double: 12345678901234567890.0 comes back as
  // 1.2345678901234567e19, though the same digits without `.0` would survive. Underflow is
  // accepted, so 1e-400 becomes 0.0, while the overflowing 1e999 further down is refused.
  const Case cases[] = {
      // Integers keep their digits, also beyond 64 bits.
      {"0", "0"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "18446744073709551616"},
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-92233720368547758080000", "-92233720368547758080000"},
      {"-0", "0"},
      // Fractions and exponents: shortest digits of the double.
      {"2.50", "2.5"},
      {"0.1", "0.1"},
      {"1e3", "1000.0"},
      {"1E-7", "1e-7"},
      {"-0.0", "-0.0"},
      {"0.1000000000000000055511151231257827", "0.1"},
      {"12345678901234567890.0", "1.2345678901234567e19"},
      {"1e-400", "0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(rewritten(c.input), c.output);
    auto n = ExactNumber::parse(c.input);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->text(), c.input);
    // Spelling decides, not value: 1e3 is a whole number but does not count as an integer.
    EXPECT_EQ(n->is_integer(), std::string_view(c.input).find_first_of(".eE") == std::string_view::npos);
  }
  EXPECT_EQ(ExactNumber::parse("2.5")->to_double(), 2.5);
  // 2^64 is a power of two, so a double holds it exactly and plain equality is enough.
  EXPECT_EQ(ExactNumber::parse("18446744073709551616")->to_double(), 18446744073709551616.0);
  for (const char* bad : {"01", "1.", "+1", "1e999", "\"1\"", "1 2", ""}) {
    EXPECT_FALSE(ExactNumber::parse(bad)) << bad;
  }
}

TEST(ExactValue, ObjectsAreSortedAndStringsEscapedOnlyWhereNeeded) {
  EXPECT_EQ(rewritten(R"( { "b" : 1 , "a" : [ true , null , {} ] , "B" : "x" } )"),
            R"({"B":"x","a":[true,null,{}],"b":1})");
  // A repeated name keeps the last value.
  EXPECT_EQ(rewritten(R"({"a":1,"b":2,"a":3})"), R"({"a":3,"b":2})");
  // Byte order, not code-point-aware collation: "é" (0xC3...) sorts after "z".
  EXPECT_EQ(rewritten(R"({"\u00e9":1,"z":2,"Z":3})"), "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}");
  EXPECT_EQ(rewritten(R"(["\"\\\/\b\f\n\r\t\u0001\u001f\u007f\u00e9\u2028\ud83d\ude00"])"),
            "[\"\\\"\\\\/\\b\\f\\n\\r\\t\\u0001\\u001f\x7F\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80\"]");
}

TEST(ExactValue, BuiltValuesAndLookups) {
  ExactValue v = ExactValue::object();
  v.set("z", ExactValue::array({1, -2, 2.5, true, nullptr, "s"}));
  v.set("a", ExactNumber::parse("100000000000000000000").value());
  v.set("z", "replaced");
  EXPECT_EQ(to_text(v), R"({"a":100000000000000000000,"z":"replaced"})");
  ASSERT_NE(v.find("a"), nullptr);
  EXPECT_TRUE(v.find("a")->is_number());
  EXPECT_EQ(v.find("b"), nullptr);
  EXPECT_EQ(ExactValue("x").find("a"), nullptr);
  EXPECT_EQ(v, read_exact(R"({"z":"replaced","a":100000000000000000000})").value());
  // Numbers compare by their form: 1e20 is the same quantity as the 21 digits above, yet unequal.
  EXPECT_NE(v, read_exact(R"({"z":"replaced","a":1e20})").value());
  EXPECT_EQ(to_text(ExactValue::array({1, -2, 2.5, true, nullptr, "s", ExactValue::object()})),
            R"([1,-2,2.5,true,null,"s",{}])");
}

TEST(ExactValue, NestingStopsAtTheReadersLimit) {
  EXPECT_EQ(rewritten(nested_arrays(127)), nested_arrays(127));
  EXPECT_EQ(rewritten(nested_arrays(128)), "error: recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(nesting_depth(read_exact("1").value()), 0u);
  // The outer array, the object, the array under `a` and the empty one inside it make 4; scalars
  // add nothing.
  EXPECT_EQ(nesting_depth(read_exact(R"([1,{"a":[[]]},[]])").value()), 4u);
  EXPECT_EQ(nesting_depth(read_exact(nested_arrays(127)).value()), 127u);
}

struct Point {
  std::uint32_t x = 0;
  std::vector<std::uint32_t> ys;
};

const Record<Point>& point_record() {
  static const auto record = Record<Point>("Point").field("x", &Point::x).field("ys", &Point::ys);
  return record;
}

TEST(ExactValue, DecodesRecordsWithPathsAndWithoutPositions) {
  auto ok = decode_exact<Point>(read_exact(R"({"ys":[1,2],"x":7})").value(), point_record());
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->x, 7u);
  EXPECT_EQ(ok->ys, (std::vector<std::uint32_t>{1, 2}));

  auto bad = decode_exact<Point>(read_exact(R"({"x":1,"ys":[1,4294967296]})").value(), point_record());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "ys[1]: invalid value: integer `4294967296`, expected u32");

  // A value built in memory deeper than the reader allows is refused as the
  // reader would refuse its text, before anything is written.
  ExactValue deep = ExactValue::array();
  // One empty array plus 200 wrappers gives 201 levels, against a limit of 127.
  for (int i = 0; i < 200; ++i) deep = ExactValue::array({std::move(deep)});
  auto refused = decode_exact<Point>(deep, point_record());
  ASSERT_FALSE(refused);
  // The value would not fit Point either, so this text shows that depth is judged before shape.
  EXPECT_EQ(refused.error().text(), "recursion limit exceeded");
  EXPECT_EQ(refused.error().error_class, ErrorClass::syntax);
}

}  // namespace exact_value_test
}  // namespace
}  // namespace ostrel::json
