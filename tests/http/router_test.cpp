/*
 * Checks route matching, percent-decoding, body limits and route registration without opening a
 * socket. run() drives the router's coroutine to its end on a private io_context and hands back
 * the response. sample_router() supplies overlapping routes whose handlers answer with a tag and
 * their captures, so a body shows both which route won and what it received. request() splits the
 * target but leaves it encoded, so any decoding seen in a result is the router's.
 */
#include "http/router.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace ostrel::http {
namespace {

awaitable<Response> echo_params(Request req) {
  std::string out = req.method + " " + req.path + " ?" + req.query;
  for (const auto& [name, value] : req.params.all()) out += " " + name + "=" + value;
  co_return Response::text(200, out);
}

// Tags each route so the test sees which one won.
struct Tagged {
  std::string tag;
  awaitable<Response> operator()(Request req) const {
    std::string out = tag;
    // The expected bodies rely on captures coming in pattern order, as in "files name=x path=a/b
    // c.txt".
    for (const auto& [name, value] : req.params.all()) out += " " + name + "=" + value;
    co_return Response::text(200, out);
  }
};

Response run(const Router& router, Request req) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, router.handle(std::move(req)), boost::asio::use_future);
  // co_spawn only queues the coroutine. This call executes it on the current thread and returns
  // once no work is left, so get() then finds the result ready, or rethrows what the handler
  // threw.
  io.run();
  return f.get();
}

Request request(std::string method, std::string target, std::string body = {}) {
  Request r;
  r.method = std::move(method);
  r.target = target;
  auto q = target.find('?');
  // For "/actors/%E2%82%AC?x=1" q is 17, which leaves "x=1" as the query. Without a '?' q is npos,
  // so substr takes the whole target and the query stays empty.
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.query = target.substr(q + 1);
  r.body = std::move(body);
  return r;
}

Router sample_router() {
  Router router;
  EXPECT_TRUE(router.add("GET", "/", Tagged{"root"}));
  EXPECT_TRUE(router.add("GET", "/actors/{name}", Tagged{"actor"}));
  // Added after the capture route that also matches it, so its win can't come from being
  // registered first.
  EXPECT_TRUE(router.add("GET", "/actors/special", Tagged{"special"}));
  EXPECT_TRUE(router.add("POST", "/actors/{name}", Tagged{"post-actor"}, {.body_limit = 8}));
  EXPECT_TRUE(router.add("GET", "/actors/{name}/files/{*path}", Tagged{"files"}));
  EXPECT_TRUE(router.add("GET", "/static/{*rest}", Tagged{"static"}));
  EXPECT_TRUE(router.add("GET", "/static/index.html", Tagged{"index"}));
  EXPECT_TRUE(router.add("PUT", "/p/{a}/{b}", Tagged{"two"}));
  return router;
}

TEST(Router, MatchesAndDecodes) {
  Router router = sample_router();
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/actors/a%20b", 200, "actor name=a b"},
      {"GET", "/actors/%E2%82%AC?x=1", 200, "actor name=\xE2\x82\xAC"},
      {"GET", "/actors/a%2Fb", 200, "actor name=a/b"},  // an encoded slash stays inside the segment
      {"GET", "/actors/100%", 200, "actor name=100%"},  // an invalid escape stays as written
      {"GET", "/actors/%zz", 200, "actor name=%zz"},
      {"GET", "/actors/special", 200, "special"},               // literal beats capture
      {"GET", "/actors/%73pecial", 200, "actor name=special"},  // literals match the raw segment
      {"GET", "/actors/x/files/a/b%20c.txt", 200, "files name=x path=a/b c.txt"},
      {"GET", "/static/index.html", 200, "index"},
      {"GET", "/static/css/site.css", 200, "static rest=css/site.css"},
      {"HEAD", "/actors/x", 200, "actor name=x"},  // HEAD uses the GET route
      {"PUT", "/p/1/2", 200, "two a=1 b=2"},
      {"GET", "/static/", 404, ""},  // a tail capture is never empty
      {"GET", "/static", 404, ""},
      {"GET", "/actors/", 404, ""},
      {"GET", "/actors", 404, ""},
      {"GET", "/actors/x/y", 404, ""},
      {"GET", "/p/1/2", 405, ""},
      {"DELETE", "/actors/x", 405, ""},
      {"GET", "/actors/%FF", 400, ""},  // not UTF-8 once decoded
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Response res = run(router, request(c.method, c.target));
    EXPECT_EQ(res.status, c.status);
    // Only successful bodies are compared; the empty strings in the error rows are not
    // expectations.
    if (c.status == 200) {
      EXPECT_EQ(res.body, c.body);
    }
  }
  // The path has GET and POST routes but none for DELETE, so the 405 must name both. value_or
  // turns a missing header into a failed comparison.
  Response res = run(router, request("DELETE", "/actors/x"));
  EXPECT_EQ(res.headers.get("allow").value_or(""), "GET,POST");
}

TEST(Router, BodyLimitGives413) {
  Router router = sample_router();
  // Exactly the route's limit of 8 bytes, which still passes; the ninth byte below tips it over.
  EXPECT_EQ(run(router, request("POST", "/actors/x", "12345678")).status, 200);
  Response res = run(router, request("POST", "/actors/x", "123456789"));
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(res.body, body_limit_message);
}

TEST(Router, RejectsBadPatternsAndConflicts) {
  Router router;
  EXPECT_TRUE(router.add("GET", "/a/{x}", echo_params));
  // Capture names don't tell routes apart: both patterns match the same paths, so the second is
  // refused.
  auto conflict = router.add("GET", "/a/{y}", echo_params);
  ASSERT_FALSE(conflict);
  EXPECT_EQ(conflict.error().message(), "route GET /a/{y} conflicts with /a/{x}");
  EXPECT_TRUE(router.add("POST", "/a/{y}", echo_params));  // another method on the same shape
  // In turn: no leading slash, a tail capture that isn't last, a capture without a name, literal
  // text sharing a segment with a capture, and a tail capture without a name.
  for (const char* bad : {"a", "/a/{*rest}/b", "/a/{}", "/a/x{y}", "/a/{*}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(router.add("GET", bad, echo_params));
  }
  Router other;
  EXPECT_TRUE(other.add("GET", "/a/{z}", echo_params));
  // The clash is between /a/{z} here and the /a/{x} already in router.
  EXPECT_FALSE(router.merge(other));
  Router more;
  EXPECT_TRUE(more.add("GET", "/b", echo_params));
  EXPECT_TRUE(router.merge(more));
  EXPECT_EQ(router.match("GET", "/b").outcome, Router::Match::Outcome::found);
}

TEST(PercentDecode, Forms) {
  // An escape takes exactly two hex digits: %41 gives 'A', %62 gives 'b', and the 'c' after it
  // stands for itself.
  EXPECT_EQ(percent_decode("a%41%62c").value(), "aAbc");
  EXPECT_EQ(percent_decode("%").value(), "%");
  EXPECT_EQ(percent_decode("%4").value(), "%4");
  EXPECT_EQ(percent_decode("+").value(), "+");  // paths keep '+'
  // 0xC3 opens a two-byte UTF-8 sequence, but 0x28 is '(' and not a continuation byte. Both
  // escapes are well formed, so it is the decoded text that is refused.
  EXPECT_FALSE(percent_decode("%C3%28"));
}

}  // namespace
}  // namespace ostrel::http
