// The spare's assignment endpoint through real HTTP on loopback.
#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "host/assignment.hpp"
#include "support/raw_client.hpp"

namespace ostrel::host::assignment {
namespace {

namespace asio = boost::asio;
using testing::RawResponse;

const std::string kToken(32, 't');
const std::string kBearer = "Bearer " + kToken;

// The report a started host would give. The endpoint answers an accepted request with its JSON, so
// the tests compare the response body with to_json().
process::HostReadyReport report() {
  return {"host-1", "sess-1", "http://10.0.0.1:7101",
          "eu",     4,        {"lease-1", "sess-1", "http://10.0.0.1:7101", 99}};
}

// Runs the endpoint on a loopback server and plays the spare that waits for an assignment. The
// router owns the only sender of a oneshot channel and the fixture holds the receiver, so at most
// one request can ever get through. An accepted request stays open until the test answers through
// assignment->reply.
class AssignmentTest : public ::testing::Test {
 protected:
  AssignmentTest() {
    auto [sender, receiver] = async::oneshot<AssignmentBox>();
    slot = std::move(receiver);
    server = std::make_unique<testing::LoopbackHost>(router(kToken, std::move(sender)));
  }

  // Blocks until the response is complete. A request that will be accepted must therefore run on
  // another thread, while the test thread calls take() and replies.
  RawResponse post(const std::string& body, const std::string& authorization,
                   const std::string& type = "application/json") {
    return testing::raw_exchange(server->port(), testing::post_request("/assign", body, authorization, type));
  }

  // Waits for the assignment that a request delivers (null: the slot's
  // sender is gone).
  AssignmentBox take() {
    // The receive runs on the server's context while this thread blocks in get(), so take() must
    // not be called from that context's own thread.
    auto delivered = asio::co_spawn(server->io(), slot.recv(), asio::use_future).get();
    return delivered ? std::move(*delivered) : nullptr;
  }

  async::OneshotReceiver<AssignmentBox> slot;
  std::unique_ptr<testing::LoopbackHost> server;
};

TEST_F(AssignmentTest, RefusalsLeaveTheSlotOpen) {
  const std::string body = R"({"OSTREL_ACTOR":"x"})";
  // The name serves only SCOPED_TRACE, which tells the cases apart when one fails.
  struct Case {
    std::string name, body, authorization, type;
    int status;
  };
  // The statuses show the order of the checks. The content type gives 415, text that is not JSON
  // 400, and JSON that is not an object of strings 422; only then does the token give 401. So
  // "[1]" without a token is 422, while a good body without one is 401.
  const std::vector<Case> cases = {
      {"missing header", body, "", "application/json", 401},
      {"token one byte short", body, kBearer.substr(0, kBearer.size() - 1), "application/json", 401},
      {"token one byte long", body, kBearer + "t", "application/json", 401},
      {"one wrong byte", body, kBearer.substr(0, kBearer.size() - 1) + "u", "application/json", 401},
      {"lower-case scheme", body, "bearer " + kToken, "application/json", 401},
      {"array body", "[1]", kBearer, "application/json", 422},
      {"number values", R"({"A":1})", kBearer, "application/json", 422},
      {"not json", body, kBearer, "text/plain", 415},
      {"trailing text", body + " x", kBearer, "application/json", 400},
      {"empty body", "", kBearer, "application/json", 400},
      {"null body", "null", kBearer, "application/json", 422},
      {"string body", R"("x")", kBearer, "application/json", 422},
      {"null value", R"({"A":null})", kBearer, "application/json", 422},
      {"nested object value", R"({"A":{"b":"c"}})", kBearer, "application/json", 422},
      {"no content type", body, kBearer, "", 415},
      {"json suffix, no token", body, "", "application/merge-patch+json", 401},
      {"body rejection before the token", "[1]", "", "application/json", 422},
      // Past the 64 KiB kept in memory, and judged before the token.
      {"large truncated body", R"({"A":")" + std::string(200000, 'x'), "", "application/json", 400},
      {"large unauthorized body", R"({"A":")" + std::string(200000, 'x') + "\"}", "", "application/json", 401},
  };
  // All cases go to one server, so a single request accepted by mistake would use up the slot and
  // show in try_recv() below.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(c.body, c.authorization, c.type).status, c.status);
  }
  RawResponse get =
      testing::raw_exchange(server->port(), "GET /assign HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(get.status, 405);
  EXPECT_FALSE(slot.try_recv().has_value());

  // A later correct request still gets through.
  auto answered = std::async(std::launch::async,
                             [&] { return post(R"({"OSTREL_ACTOR":"x","A":"1","A":"2"})", kBearer); });
  AssignmentBox assignment = take();
  ASSERT_TRUE(assignment);
  // The key A is sent twice, as 1 and then 2; the later value wins and the duplicate is no error.
  EXPECT_EQ(assignment->environment.at("A"), "2");
  assignment->reply.send(report());
  RawResponse ok = answered.get();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, report().to_json());
}

TEST_F(AssignmentTest, OnlyTheFirstAuthorizationHeaderCounts) {
  // Written out by hand because post_request takes a single authorization value, and the order of
  // the two headers is the point here.
  auto twice = [&](const std::string& first, const std::string& second) {
    const std::string body = R"({"OSTREL_ACTOR":"x"})";
    return testing::raw_exchange(
        server->port(), "POST /assign HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                        "Content-Type: application/json\r\nAuthorization: " +
                            first + "\r\nAuthorization: " + second +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  };
  // The right token in second place does not help, and the slot stays open for the reversed order
  // below.
  EXPECT_EQ(twice("Bearer wrong", kBearer).status, 401);
  EXPECT_FALSE(slot.try_recv().has_value());
  auto answered = std::async(std::launch::async, [&] { return twice(kBearer, "Bearer wrong"); });
  AssignmentBox assignment = take();
  ASSERT_TRUE(assignment);
  assignment->reply.send(report());
  RawResponse ok = answered.get();
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("content-type"), "application/json");
}

TEST_F(AssignmentTest, ExactlyOneAssignmentIsAccepted) {
  // Has to run on its own thread, since the response comes only after reply.send() below.
  auto first = std::async(std::launch::async, [&] { return post(R"({"OSTREL_ACTOR":"p/n/i"})", kBearer); });
  AssignmentBox assignment = take();
  ASSERT_TRUE(assignment);
  // While the first waits for its host, a second is refused with 409.
  RawResponse second = post(R"({"OSTREL_ACTOR":"p/n/j"})", kBearer);
  EXPECT_EQ(second.status, 409);
  EXPECT_TRUE(second.body.empty());
  assignment->reply.send(report());
  EXPECT_EQ(first.get().status, 200);
  // The slot stays taken after the first request was answered as well. An empty object is a valid
  // map of strings, so it passes the body checks and meets the 409.
  EXPECT_EQ(post("{}", kBearer).status, 409);
}

TEST_F(AssignmentTest, ALostReplyIs503AndTheSlotStaysTaken) {
  auto first = std::async(std::launch::async, [&] { return post("{}", kBearer); });
  AssignmentBox assignment = take();
  ASSERT_TRUE(assignment);
  assignment.reset();  // the spare rejected it: the reply sender is dropped
  EXPECT_EQ(first.get().status, 503);
  // The sender was used by the first request, so the failure does not open the slot again.
  EXPECT_EQ(post("{}", kBearer).status, 409);
}

TEST_F(AssignmentTest, ASpareThatStoppedWaitingAnswers503) {
  // The old receiver is destroyed by this assignment.
  slot = {};  // the receiver is gone
  // The first request takes the sender and finds nobody to receive, hence 503; the second finds
  // the sender already taken, hence 409.
  EXPECT_EQ(post("{}", kBearer).status, 503);
  EXPECT_EQ(post("{}", kBearer).status, 409);
}

}  // namespace
}  // namespace ostrel::host::assignment
