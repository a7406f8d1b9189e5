// The client's redirect option: none followed by default; when followed,
// credentials stay with the origin that was asked.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "async/runtime.hpp"
#include "http/client.hpp"
#include "support/fake_gcs.hpp"

namespace ostrel::http {
namespace {

using test::FakeHttpServer;
using test::FakeReply;
using test::FakeRequest;

// Records what arrived and redirects "/start" to `location` with `status`.
class Redirecting {
 public:
  // The handler keeps copies of the status and location, and stores the request before it looks at
  // the path, so landings are recorded as well as starts. It runs on the server's side, hence the
  // lock.
  Redirecting(int status, std::string location)
      : server_([this, status, location](const FakeRequest& r) {
          std::lock_guard lock(mu_);
          seen_.push_back(r);
          if (r.path != "/start") return FakeReply::text(200, "landed");
          FakeReply reply = FakeReply::text(status, "");
          reply.headers.emplace_back("Location", location);
          return reply;
        }) {}
  std::string origin() const { return server_.origin(); }
  // Hands out a copy made under the lock, so a test can index it while the server goes on running.
  std::vector<FakeRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<FakeRequest> seen_;
  // Declared last, so it is built after the mutex and the list that its handler uses, and
  // destroyed before them.
  FakeHttpServer server_;
};

// Carries credentials in both places a caller can put them: a cookie among the plain headers and
// an authorization among the secret ones. The origin must parse, since the result is used
// unchecked.
ClientRequest credentialed_post(const std::string& origin) {
  ClientRequest request;
  request.method = "POST";
  request.origin = *Origin::parse(origin);
  request.target = "/start?q=1";
  request.headers.emplace_back("content-type", "application/json");
  request.headers.emplace_back("Cookie", "session=1");
  request.secret_headers.emplace_back("authorization", Secret("Bearer secret"));
  request.body = payload::Bytes::copy_of("{}");
  return request;
}

// The 302 itself is the response, for default and host options alike. Two requests in all, one per
// client, show that the landing was never asked for.
TEST(HttpClientRedirects, NoneAreFollowedByDefault) {
  Redirecting server(302, "/landing");
  async::Runtime rt({.io_threads = 1});
  for (const ClientOptions& options : {ClientOptions{}, ClientOptions::for_hosts()}) {
    auto client = *HttpClient::create(options);
    auto response = rt.block_on(client->send(credentialed_post(server.origin())));
    ASSERT_TRUE(response) << response.error().to_string();
    EXPECT_EQ(response->status, 302);
  }
  EXPECT_EQ(server.seen().size(), 2u);
}

// The two servers listen on different ports, which makes them different origins. A 307 keeps the
// method and the body, so the landing must get the POST, its "{}" and its content type, but
// neither the authorization nor the cookie.
TEST(HttpClientRedirects, CredentialsStayWithTheirOrigin) {
  Redirecting landing(200, "");
  Redirecting start(307, landing.origin() + "/landing");
  async::Runtime rt({.io_threads = 1});
  auto client = *HttpClient::create({.redirects = {.max = 3}});
  auto response = rt.block_on(client->send(credentialed_post(start.origin())));
  ASSERT_TRUE(response) << response.error().to_string();
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body.view(), "landed");
  ASSERT_EQ(start.seen().size(), 1u);
  EXPECT_EQ(start.seen()[0].header("authorization"), "Bearer secret");
  EXPECT_EQ(start.seen()[0].header("cookie"), "session=1");
  const auto landed = landing.seen();
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].method, "POST");
  EXPECT_EQ(landed[0].body, "{}");
  EXPECT_EQ(landed[0].header("content-type"), "application/json");
  EXPECT_EQ(landed[0].header("authorization"), "");
  EXPECT_EQ(landed[0].header("cookie"), "");
}

// A 303 turns the POST into a GET and drops the body together with the content type that described
// it. The new target is the Location's path and query: the fragment is not sent, and the first
// request's "q=1" is gone.
TEST(HttpClientRedirects, SeeOtherBecomesAGetWithoutABody) {
  Redirecting server(303, "/landing?from=start#part");
  async::Runtime rt({.io_threads = 1});
  auto client = *HttpClient::create({.redirects = {.max = 1}});
  auto response = rt.block_on(client->send(credentialed_post(server.origin())));
  ASSERT_TRUE(response) << response.error().to_string();
  const auto seen = server.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/landing?from=start");
  EXPECT_EQ(seen[1].body, "");
  EXPECT_EQ(seen[1].header("content-type"), "");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer secret") << "the same origin keeps it";
}

}  // namespace
}  // namespace ostrel::http
