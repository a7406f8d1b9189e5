#include "json/text.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace ostrel::json {
namespace {
namespace text_test {

using namespace std::string_literals;

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

TEST(SortedDump, WritesWhatParsingAndDumpingWould) {
  const std::string texts[] = {
      // A host's reply: its own member order, floats in its metadata.
      R"({"type":"completed","result":5,"metadata":{"routingMs":2.431,"durationMs":4933.712,"queueWaitMs":0.0569,"hostState":"warm"}})",
      R"({"type":"failed","code":"actor_method_failed","message":"boom \"quoted\"\n at line 2","metadata":{"routingMs":0,"durationMs":1e2,"queueWaitMs":null,"hostState":"cold"}})",
      R"({"type":"not_executed","reason":"stale_owner"})",
      // Whitespace anywhere between tokens; nested objects put in order.
      " \t\r\n{ \"z\" : [ 1 , { \"b\" : true , \"a\" : false } ] , \"a\" : null }\n",
      R"({"b":{},"a":[],"":{"y":[[]],"x":""}})",
      // Escapes written back as the serializer writes them.
      R"(["\/\u0041\u001f\u007f\u0000\b\f\n\r\t\\\"","\u005C\u0022\u000A"])",
      R"({"\n":1,"Z":2,"\u005a0":3})",  // keys ordered by their values, not by their escapes
      // Numbers: integers as read, floats in the serializer's form.
      R"([0,-0,-12,123456789012345678,-123456789012345678,1.0,-0.0,1E2,1e-7,2.5e+3,0.1,5e-324,1.7976931348623157e308,100000000000000000000.0])",
      "true",
      "false",
      "null",
      "\"text\"",
      "-1.5",
      nested(64),
  };
  for (const std::string& text : texts) {
    std::optional<std::string> sorted = sorted_dump(text);
    ASSERT_TRUE(sorted) << text;
    EXPECT_EQ(*sorted, dump_value(parse_value(text))) << text;
  }
}

TEST(SortedDump, LeavesOtherFormsToTheParser) {
  const std::string valid[] = {
      "\"caf\xc3\xa9\"",  // bytes beyond ASCII
      R"("caf\u00e9")",
      R"("\ud83d\ude00")",       // escapes beyond ASCII
      "1234567890123456789",     // more than 18 digits
      R"({"a":1,"b":2,"a":3})",  // a member named twice: the parser keeps the last
      nested(65),
      "\xef\xbb\xbf{}",  // a byte-order mark
      "{}\0trailing"s,   // the parser stops at a NUL byte
  };
  for (const std::string& text : valid) {
    EXPECT_FALSE(sorted_dump(text)) << text;
    EXPECT_FALSE(parse_value_or_discarded(text).is_discarded()) << text;
  }
  const std::string invalid[] = {
      "",         " ",      "{",       "[1,]",      "{\"a\" 1}", "{\"a\":1,}", "01",  "1.",
      "-",        ".5",     "1e",      "+1",        "tru",       "truex",      "nul", "[1 2]",
      "\"\x01\"", "\"open", R"("\x")", R"("\u12")", "{} {}",     "{1:2}",
      "1e999",  // out of range
  };
  for (const std::string& text : invalid) {
    EXPECT_FALSE(sorted_dump(text)) << text;
    EXPECT_TRUE(parse_value_or_discarded(text).is_discarded()) << text;
  }
}

TEST(SortedDump, MembersOfTheWrittenObjectAreVisitedWithTheirTexts) {
  const std::string sorted = *sorted_dump(
      R"({"type":"failed","message":"a \"b\" {c} [d],","code":"x","metadata":{"k":[1,{"z":"}"}]},"e":{}})");
  std::vector<std::pair<std::string, std::string>> seen;
  for_each_member(sorted,
                  [&](std::string_view key, std::string_view value) { seen.emplace_back(key, value); });
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"code", R"("x")"},
      {"e", "{}"},
      {"message", R"("a \"b\" {c} [d],")"},
      {"metadata", R"({"k":[1,{"z":"}"}]})"},
      {"type", R"("failed")"},
  };
  EXPECT_EQ(seen, expected);
  seen.clear();
  for_each_member("{}", [&](std::string_view key, std::string_view value) { seen.emplace_back(key, value); });
  EXPECT_TRUE(seen.empty());
}

}  // namespace text_test
}  // namespace
}  // namespace ostrel::json
