/*
 * Tests the pod watch from the inside out: first the line parser on raw bytes, then whole watches
 * through a real client against a fake API server, with the back-off arithmetic checked on its own
 * in between. In the fixture's tests the test thread changes pods or cuts streams on the server,
 * then takes the next event and compares it as text. Counts of lists and watches show whether the
 * watch resumed from a known version or had to list again. Client timers run on manual time, so a
 * back-off pause ends only when a test advances the clock.
 */
#include "kube/watch.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "async/runtime.hpp"
#include "async/time.hpp"
#include "support/fake_kube_api.hpp"

namespace ostrel::kube {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(WatchLineParser, EventsSplitAnywhereAcrossChunks) {
  // The line ends are mixed on purpose: a bare newline, an empty line, then a carriage return with
  // newline. The empty line must not count as an event, so three events come out.
  const std::string body =
      R"({"type":"ADDED","object":{"metadata":{"name":"p","resourceVersion":"5"}}})"
      "\n\r\n"
      R"({"type":"BOOKMARK","object":{"metadata":{"resourceVersion":"7"}}})"
      "\r\n"
      R"({"type":"DELETED","object":{"metadata":{"name":"p","resourceVersion":"9"}}})"
      "\n";
  // Every way of cutting the body in two, and in three.
  for (std::size_t a = 0; a <= body.size(); ++a) {
    // When a is a multiple of 7, b visits every later position and gives three pieces. Otherwise
    // the step of body.size() ends the loop after b == a, so the middle piece is empty and the
    // body is cut in two. This covers all two-way cuts without trying every pair.
    for (std::size_t b = a; b <= body.size(); b += (a % 7 == 0 ? 1 : body.size())) {
      // A parser keeps the unfinished line between feeds, so each way of cutting needs a new one.
      WatchLineParser parser;
      std::vector<WatchEvent> events;
      for (auto piece : {body.substr(0, a), body.substr(a, b - a), body.substr(b)}) {
        auto got = parser.feed(piece);
        ASSERT_TRUE(got) << got.error().to_string();
        for (auto& event : *got) events.push_back(std::move(event));
      }
      ASSERT_EQ(events.size(), 3u) << a << " " << b;
      EXPECT_EQ(events[0].type, "ADDED");
      EXPECT_EQ(events[1].type, "BOOKMARK");
      EXPECT_EQ(resource_version(events[1].object), "7");
      EXPECT_EQ(events[2].type, "DELETED");
      // The body ends in a newline, so nothing may be left waiting for more input.
      EXPECT_FALSE(parser.holds_partial_line());
    }
  }
}

TEST(WatchLineParser, MalformedLines) {
  struct Case {
    std::string line, message;
  } cases[] = {
      {"not json\n", "watch event is not a JSON object"},
      {R"({"object":{}})" "\n", "watch event has no type"},
      {R"({"type":"ADDED","object":"x"})" "\n", "watch event has no object"},
  };
  for (const auto& test : cases) {
    WatchLineParser parser;
    auto got = parser.feed(test.line);
    ASSERT_FALSE(got) << test.line;
    EXPECT_EQ(got.error().to_string(), test.message);
  }
  // The 40 bytes hold no newline, so the limit has to apply to a line that is still unfinished.
  // Otherwise an endless line would be buffered without bound.
  WatchLineParser small(16);
  auto too_long = small.feed(std::string(40, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "watch event exceeds 16 bytes");
}

std::string watch_file_text(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

class PodWatchTest : public ::testing::Test {
 protected:
  // Both pods exist before a test makes its watch, so the first list already finds spare-1 and
  // reports it as ADDED.
  void SetUp() override {
    Config config;
    config.server = api_.server();
    config.ca_pem = watch_file_text(api_.ca_file());
    config.token = Secret("fake-kube-token");
    auto made = Client::create(config);
    ASSERT_TRUE(made) << made.error().to_string();
    client_ = *made;
    json pod = {{"metadata", {{"name", "spare-1"}}}, {"spec", {{"containers", json::array()}}}};
    ASSERT_TRUE(rt_.block_on(client_->create_pod("ns", pod)));
    // Another pod of the namespace, whose changes the watch never reports.
    json other = {{"metadata", {{"name", "spare-2"}}}, {"spec", {{"containers", json::array()}}}};
    ASSERT_TRUE(rt_.block_on(client_->create_pod("ns", other)));
  }

  // Reports the pod as listed and then Running.
  void follow_to_running(PodWatch& watch) {
    // The listed state must be taken before the phase changes. Were the pod Running before the
    // list, one ADDED Running would replace the two events.
    EXPECT_EQ(next(watch), "ADDED Pending -");
    api_.set_phase("ns", "spare-1", "Running");
    EXPECT_EQ(next(watch), "MODIFIED Running -");
  }

  // The next event as "TYPE phase ready" (ready: the Ready condition).
  std::string next(PodWatch& watch) {
    // Blocks until the watch has something to report; bookmarks and reconnects pass unseen. An
    // error is returned as text, so the caller's comparison fails and prints it.
    auto event = rt_.block_on(watch.next());
    if (!event) return "error: " + event.error().to_string();
    return event->type + " " + pod_phase(event->object).value_or("-") + " " +
           pod_condition(event->object, "Ready").value_or("-");
  }

  // Watch requests sent so far.
  std::size_t watch_requests() const {
    std::size_t n = 0;
    // Adds 1 for a match and 0 otherwise. Plain lists lack watch=true and are not counted.
    for (const auto& seen : api_.requests()) n += seen.target.find("watch=true") != std::string::npos;
    return n;
  }
  void wait_for_open_watch() {
    EXPECT_TRUE(within([&] { return api_.open_watches() > 0; })) << "no watch opened";
  }
  // Whether `done` holds within 20 s of real time (a bound, so that a fault
  // fails the test instead of hanging it).
  static bool within(const std::function<bool()>& done) {
    // 2000 turns of 10 ms make up the 20 s.
    for (int i = 0; i < 2000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The condition may have come true during the last sleep.
    return done();
  }

  // The order of these members matters: the manual time attaches to the runtime's context, and
  // destruction runs backwards, so the client goes first and the server last.
  test::FakeKubeApi api_;
  async::Runtime rt_{{.io_threads = 1}};
  // Timers (the client's bounds, the back-off's pauses) wait for the test.
  async::ManualTime& time_ = async::ManualTime::attach(rt_.context());
  std::shared_ptr<Client> client_;
};

TEST_F(PodWatchTest, ReportsChangesInOrderAndFollowsBookmarks) {
  PodWatch watch(client_, "ns", "spare-1");
  EXPECT_EQ(next(watch), "ADDED Pending -");
  api_.set_phase("ns", "spare-2", "Running");
  // No phase is set before this, yet the first event below reads Running True: on the fake server,
  // marking a Pending pod ready also makes it Running.
  api_.set_ready("ns", "spare-1", true);
  api_.set_phase("ns", "spare-1", "Failed");
  EXPECT_EQ(next(watch), "MODIFIED Running True");
  EXPECT_EQ(next(watch), "MODIFIED Failed True");
  api_.set_phase("ns", "spare-2", "Failed");
  api_.send_bookmarks();
  api_.remove_pod("ns", "spare-1");
  EXPECT_EQ(next(watch), "DELETED Failed True");
  // The deletion was the server's last change, so the watch must have moved on to exactly that
  // version.
  EXPECT_EQ(watch.resource_version(), std::to_string(api_.resource_version()));
  EXPECT_EQ(watch.lists(), 1u);
  EXPECT_EQ(watch.watches(), 1u);
  const auto seen = api_.requests();
  const std::string& target = seen.back().target;
  EXPECT_TRUE(target.starts_with("/api/v1/namespaces/ns/pods?fieldSelector=metadata.name%3Dspare-1&watch=true&"
                                 "allowWatchBookmarks=true&resourceVersion="))
      << target;
}

TEST_F(PodWatchTest, BookmarksMoveTheVersionAWatchResumesFrom) {
  PodWatch watch(client_, "ns", "spare-1");
  follow_to_running(watch);
  // These changes raise the server's version without giving this watch an event, so only the
  // bookmark can tell it how far the server has come.
  for (int i = 0; i < 3; ++i) api_.set_phase("ns", "spare-2", "Running");
  api_.send_bookmarks();
  // Read before set_ready, which raises the version again.
  const auto bookmarked = api_.resource_version();
  // This stream has already reported an event, so the next watch starts without a pause. A pause
  // would hang the test, as nothing here advances the manual time.
  api_.end_watches();
  api_.set_ready("ns", "spare-1", true);
  EXPECT_EQ(next(watch), "MODIFIED Running True");
  const auto seen = api_.requests();
  // The closing & makes the whole number match: 12 would otherwise also be found in 120.
  EXPECT_NE(seen.back().target.find("resourceVersion=" + std::to_string(bookmarked) + "&"), std::string::npos)
      << seen.back().target;
  EXPECT_EQ(watch.watches(), 2u);
}

TEST_F(PodWatchTest, ListsAgainAfterGoneWithoutRepeatingOrLosingEvents) {
  PodWatch watch(client_, "ns", "spare-1");
  follow_to_running(watch);
  // The version expires while nothing changed: the new list reports nothing,
  // and the next change arrives once.
  api_.expire_watches();
  api_.set_ready("ns", "spare-1", true);
  EXPECT_EQ(next(watch), "MODIFIED Running True");
  EXPECT_EQ(watch.lists(), 2u);
  // Expired again while a watch is open, across a deletion and a new pod
  // of that name: the new list shows the new pod.
  auto pending = boost::asio::co_spawn(rt_.executor(), watch.next(), boost::asio::use_future);
  while (api_.open_watches() == 0) std::this_thread::yield();
  api_.expire_watches();
  api_.replace_pod("ns", "spare-1");
  auto replaced = pending.get();
  ASSERT_TRUE(replaced) << replaced.error().to_string();
  // The new pod under the old name shows up as one MODIFIED back at Pending, not as a DELETED
  // followed by an ADDED.
  EXPECT_EQ(replaced->type, "MODIFIED");
  EXPECT_EQ(pod_phase(replaced->object), "Pending");
  api_.set_phase("ns", "spare-1", "Succeeded");
  EXPECT_EQ(next(watch), "MODIFIED Succeeded -");
  // One list at the start and one for each of the two expiries.
  EXPECT_EQ(watch.lists(), 3u);
}

TEST_F(PodWatchTest, ResumesAfterADroppedStream) {
  PodWatch watch(client_, "ns", "spare-1");
  follow_to_running(watch);
  api_.drop_watches();
  // Both changes come after the cut. A new list taken now would show only the final False, so
  // seeing True first depends on resuming from the last version seen.
  api_.set_ready("ns", "spare-1", true);
  api_.set_ready("ns", "spare-1", false);
  EXPECT_EQ(next(watch), "MODIFIED Running True");
  EXPECT_EQ(next(watch), "MODIFIED Running False");
  api_.remove_pod("ns", "spare-1");
  EXPECT_EQ(next(watch), "DELETED Running False");
  EXPECT_EQ(watch.lists(), 1u);
  EXPECT_GE(watch.watches(), 2u);
}

TEST_F(PodWatchTest, APodThatDoesNotExistYet) {
  PodWatch watch(client_, "ns", "later");
  // With no such pod there is nothing to report, so next would block this thread for good. It runs
  // on the runtime instead, and the future is collected once the pod has been created.
  auto pending = boost::asio::co_spawn(rt_.executor(), watch.next(), boost::asio::use_future);
  while (api_.open_watches() == 0) std::this_thread::yield();  // listed (empty), now watching
  json pod = {{"metadata", {{"name", "later"}}}, {"spec", {{"containers", json::array()}}}};
  ASSERT_TRUE(rt_.block_on(client_->create_pod("ns", pod)));
  auto event = pending.get();
  ASSERT_TRUE(event) << event.error().to_string();
  EXPECT_EQ(event->type, "ADDED");
  EXPECT_EQ(object_name(event->object), "later");
  EXPECT_EQ(watch.lists(), 1u);
  EXPECT_EQ(watch.watches(), 1u);
}

// The ceiling doubles from 200 ms and is cut to 1 s before the jitter picks a point in its upper
// half. After 3 streams with jitter 0.5 it is 800 ms, giving 400 + 0.5 * 400 = 600 ms. After 4 it
// would be 1600 ms, is cut to 1000 ms and gives 750 ms.
TEST(WatchBackoff, PausesDoubleUpToTheMostAndAreJitteredInTheirUpperHalf) {
  const struct {
    double jitter;
    std::vector<std::chrono::milliseconds> pauses;  // after 1, 2, 3, 4 and 9 streams
  } cases[] = {
      {1.0, {200ms, 400ms, 800ms, 1000ms, 1000ms}},
      {0.0, {100ms, 200ms, 400ms, 500ms, 500ms}},
      {0.5, {150ms, 300ms, 600ms, 750ms, 750ms}},
  };
  for (const auto& c : cases) {
    WatchBackoff backoff{.initial = 200ms, .max = 1s, .jitter = [j = c.jitter] { return j; }};
    std::vector<std::chrono::milliseconds> got;
    for (std::size_t streams : {1, 2, 3, 4, 9})
      got.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(backoff.pause(streams)));
    EXPECT_EQ(got, c.pauses) << "jitter " << c.jitter;
  }
  // Without a given jitter the pause is random, so only its range is checked: after 2 streams the
  // ceiling is 400 ms and its half 200 ms.
  WatchBackoff random{.initial = 200ms, .max = 1s};
  for (int i = 0; i < 100; ++i) {
    const auto pause = random.pause(2);
    EXPECT_GE(pause, 200ms);
    EXPECT_LE(pause, 400ms);
  }
}

// A server that keeps ending watches before they report anything: each new
// watch waits for a pause that doubles up to the most; a stream that
// reported an event is followed at once again.
TEST_F(PodWatchTest, StreamsThatReportNothingAreWatchedAgainAfterGrowingPauses) {
  // Jitter fixed at 1.0 makes each pause its full ceiling, so the instant at which its timer is
  // due is known exactly.
  PodWatch watch(client_, "ns", "spare-1", WatchBackoff{.initial = 200ms, .max = 1s, .jitter = [] { return 1.0; }});
  EXPECT_EQ(next(watch), "ADDED Pending -");
  auto pending = boost::asio::co_spawn(rt_.executor(), watch.next(), boost::asio::use_future);
  wait_for_open_watch();
  int round = 0;
  for (auto pause : {200ms, 400ms, 800ms, 1000ms, 1000ms}) {
    const std::size_t sent = watch_requests();
    // Cut without a body's end, or ended as timeoutSeconds ends it.
    if (++round % 2) {
      api_.drop_watches();
    } else {
      api_.end_watches();
    }
    // Manual time stands still while the server and client work, so this instant stays exact
    // however long the cut takes to arrive.
    const auto again_at = time_.now() + pause;
    // The timer must be armed before the clock moves; armed later, it would count from the
    // advanced time and miss the instant checked here.
    EXPECT_TRUE(within([&] { return time_.armed(again_at) > 0; })) << "no pause of " << pause.count() << " ms";
    EXPECT_EQ(watch_requests(), sent) << "within the pause of " << pause.count() << " ms";
    // Stopping 1 ms short and then adding that 1 ms pins the pause from both sides.
    rt_.block_on(time_.advance(pause - 1ms));
    EXPECT_EQ(watch_requests(), sent);
    rt_.block_on(time_.advance(1ms));
    wait_for_open_watch();
    EXPECT_EQ(watch_requests(), sent + 1);
  }
  api_.set_phase("ns", "spare-1", "Running");
  auto running = pending.get();
  ASSERT_TRUE(running) << running.error().to_string();
  EXPECT_EQ(pod_phase(running->object), "Running");

  // That stream reported an event: cut now, it is watched again at once.
  auto later = boost::asio::co_spawn(rt_.executor(), watch.next(), boost::asio::use_future);
  const std::size_t sent = watch_requests();
  api_.drop_watches();
  // The clock is not advanced here, so a new request can only arrive if the watch did not pause.
  EXPECT_TRUE(within([&] { return watch_requests() > sent; }));
  wait_for_open_watch();
  EXPECT_EQ(time_.armed(time_.now() + 200ms), 0u) << "no pause";
  api_.set_ready("ns", "spare-1", true);
  auto ready = later.get();
  ASSERT_TRUE(ready) << ready.error().to_string();
  EXPECT_EQ(pod_condition(ready->object, "Ready"), "True");
  // Cut and ended streams alike were resumed from a known version, so the first list stays the
  // only one.
  EXPECT_EQ(watch.lists(), 1u);
}

}  // namespace
}  // namespace ostrel::kube
