#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace ostrel {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return fail("value must be positive", ErrorKind::invalid_input);
  return v;
}

Result<int> doubled(int v) {
  int x = TRY_CTX(parse_positive(v), "read setting");
  return x * 2;
}

Status chained(int v) {
  TRY(doubled(v));
  return {};
}

TEST(Error, RendersOutermostContextFirst) {
  Error e("connection refused");
  e.context("connect to PostgreSQL").context("open trace store");
  EXPECT_EQ(e.to_string(), "open trace store: connect to PostgreSQL: connection refused");
  EXPECT_EQ(e.message(), "connection refused");
  EXPECT_EQ(e.contexts(), (std::vector<std::string>{"open trace store", "connect to PostgreSQL"}));
}

TEST(Error, TryPropagatesAndAddsContext) {
  EXPECT_EQ(*doubled(4), 8);
  auto r = chained(-1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "read setting: value must be positive");
  EXPECT_EQ(r.error().kind(), ErrorKind::invalid_input);
}

TEST(Error, OsErrorsKeepTheirNumberAndKind) {
  auto e = Error::io("open /nowhere", ENOENT);
  EXPECT_EQ(e.os_error(), ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::not_found);
  EXPECT_EQ(e.to_string(), "open /nowhere: No such file or directory (os error 2)");
}

}  // namespace
}  // namespace ostrel
