#include "core/log.hpp"

#include <gtest/gtest.h>

namespace ostrel::log {
namespace {

TEST(LogFilter, LongestMatchingPrefixDecides) {
  auto f = Filter::parse("ostrel=error,ostrel::dev=info");
  ASSERT_TRUE(f);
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
  EXPECT_EQ(format_text_line(Level::info, "ready", fields, false), " INFO ready bind=127.0.0.1:7100");
  EXPECT_EQ(format_text_line(Level::error, "failed", {}, false), "ERROR failed");
}

}  // namespace
}  // namespace ostrel::log
