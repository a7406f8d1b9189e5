/*
 * Pins how an error travels and what it carries. Three small functions pass one failure upward
 * through the TRY macros, and a test then reads its text and kind; the other tests build errors
 * directly and check the order of contexts, the OS number, the separate status fields and the text
 * of each listed kind.
 */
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
  // On success the macro yields the value; on failure it returns from `doubled` at once with the
  // context added. For -1 the text becomes "read setting: value must be positive".
  int x = TRY_CTX(parse_positive(v), "read setting");
  return x * 2;
}

Status chained(int v) {
  // The value is dropped and only a failure passes on, here from a Result<int> into a Status.
  TRY(doubled(v));
  return {};
}

TEST(Error, RendersOutermostContextFirst) {
  Error e("connection refused");
  // `context` changes `e` in place and puts each new entry in front, so the call made last is read
  // first.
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
  // The kind is derived from the number: ENOENT gives not_found.
  auto e = Error::io("open /nowhere", ENOENT);
  EXPECT_EQ(e.os_error(), ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::not_found);
  EXPECT_EQ(e.to_string(), "open /nowhere: No such file or directory (os error 2)");
}

// Each status is its own: an upstream 404 is not an answer of 404, and a
// gRPC code is not an HTTP status. Context does not drop them.
TEST(Error, StatusesAreKeptApartByMeaning) {
  Error upstream = Error("GET /o answered HTTP 404").with_upstream_status(404);
  upstream.context("read object");
  EXPECT_EQ(upstream.upstream_status(), 404);
  EXPECT_EQ(upstream.http_status(), std::nullopt);
  EXPECT_EQ(upstream.grpc_code(), std::nullopt);

  Error both = Error("body too large").with_http_status(413).with_grpc_code(8);
  EXPECT_EQ(both.http_status(), 413);
  EXPECT_EQ(both.grpc_code(), 8);
  EXPECT_EQ(both.upstream_status(), std::nullopt);
}

TEST(Error, EveryKindHasItsOwnText) {
  // The list is kept by hand: a new kind is not tested until it has a row here.
  const std::pair<ErrorKind, std::string_view> kinds[] = {
      {ErrorKind::other, "other"},
      {ErrorKind::invalid_input, "invalid input"},
      {ErrorKind::invalid_trace_query, "invalid trace query"},
      {ErrorKind::invalid_data, "invalid data"},
      {ErrorKind::not_found, "not found"},
      {ErrorKind::already_exists, "already exists"},
      {ErrorKind::conflict, "conflict"},
      {ErrorKind::permission_denied, "permission denied"},
      {ErrorKind::unauthenticated, "unauthenticated"},
      {ErrorKind::timed_out, "timed out"},
      {ErrorKind::cancelled, "cancelled"},
      {ErrorKind::unavailable, "unavailable"},
      {ErrorKind::host_not_ready, "host not ready"},
      {ErrorKind::region_conflict, "region conflict"},
      {ErrorKind::resource_exhausted, "resource exhausted"},
      {ErrorKind::io, "io"},
      {ErrorKind::internal, "internal"},
  };
  for (const auto& [kind, text] : kinds) {
    SCOPED_TRACE(text);
    EXPECT_EQ(to_string(kind), text);
  }
}

}  // namespace
}  // namespace ostrel
