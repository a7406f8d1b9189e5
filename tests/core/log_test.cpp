/*
 * Checks which events a filter lets through and exactly how one event is written as JSON or as
 * text. A filter is parsed from comma-separated directives and then asked about a level and a
 * target. The two formatters take the level, message and fields as arguments, and a span is an
 * optional last one.
 */
#include "core/log.hpp"

#include <gtest/gtest.h>

namespace ostrel::log {
namespace {

TEST(LogFilter, LongestMatchingPrefixDecides) {
  auto f = Filter::parse("ostrel=error,ostrel::dev=info");
  ASSERT_TRUE(f);
  // Both directives match this target; the longer one decides and allows info. The next target is
  // covered by "ostrel" alone, which stops info.
  EXPECT_TRUE(f->enabled(Level::info, "ostrel::dev"));
  EXPECT_FALSE(f->enabled(Level::info, "ostrel::host::process"));
  EXPECT_TRUE(f->enabled(Level::error, "ostrel_native"));  // "ostrel" is a prefix of it
  EXPECT_FALSE(f->enabled(Level::info, "ostrel_native"));
  EXPECT_FALSE(f->enabled(Level::error, "hyper"));          // no directive covers it
  auto all = Filter::parse("info");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->enabled(Level::info, "anything"));
  EXPECT_FALSE(all->enabled(Level::debug, "anything"));
}

TEST(LogFilter, RejectsUnparseableSpecs) {
  for (const char* bad : {"", "ostrel=loud", "=info", "a b"}) EXPECT_FALSE(Filter::parse(bad)) << bad;
}

TEST(LogFormat, JsonLineKeepsKeyOrder) {
  Field fields[] = {{"error", std::string("bind ostrel control plane: Address in use")}, {"count", 3}};
  // The time is in microseconds: 1700000000 seconds give the date and time, and the remaining
  // 123456 the fraction.
  auto line = format_json_line(Level::error, "ostrel_native", "ostrel process failed", fields,
                               1700000000123456LL);
  EXPECT_EQ(line,
            "{\"timestamp\":\"2023-11-14T22:13:20.123456Z\",\"level\":\"ERROR\",\"message\":"
            "\"ostrel process failed\",\"error\":\"bind ostrel control plane: Address in use\","
            "\"count\":3,\"target\":\"ostrel_native\"}");
  EXPECT_EQ(line.find("span"), std::string::npos);
}

TEST(LogFormat, TextLineHasPaddedLevelAndFields) {
  Field fields[] = {{"bind", "127.0.0.1:7100"}};
  // Levels are padded on the left to five characters, hence the blank before INFO and none before
  // ERROR.
  EXPECT_EQ(format_text_line(Level::info, "ready", fields, false), " INFO ready bind=127.0.0.1:7100");
  EXPECT_EQ(format_text_line(Level::error, "failed", {}, false), "ERROR failed");
}

// An event in a span: the span's name before the message, its fields after
// the event's own; in JSON, a "span" object.
TEST(LogFormat, SpanNameLeadsAndItsFieldsFollow) {
  Field span_fields[] = {{"method", "GET"}, {"path", "/healthz"}};
  const Span span{"control_plane_request", span_fields};
  Field fields[] = {{"status", 200}, {"latency_ms", 1.5}};
  EXPECT_EQ(format_text_line(Level::info, "request completed", fields, false, &span),
            " INFO control_plane_request: request completed status=200 latency_ms=1.5 method=GET path=/healthz");
  // The span's own fields come first in its object and its name last; `target` still closes the
  // line.
  EXPECT_EQ(format_json_line(Level::info, "ostrel::dev", "request completed", fields, 1700000000123456LL, &span),
            "{\"timestamp\":\"2023-11-14T22:13:20.123456Z\",\"level\":\"INFO\",\"message\":\"request completed\","
            "\"status\":200,\"latency_ms\":1.5,\"span\":{\"method\":\"GET\",\"path\":\"/healthz\","
            "\"name\":\"control_plane_request\"},\"target\":\"ostrel::dev\"}");
}

}  // namespace
}  // namespace ostrel::log
