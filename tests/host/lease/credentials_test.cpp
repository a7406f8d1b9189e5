/*
 * Drives HostCredentials and its background refresh task against a scripted control plane, with
 * time moved by hand. The fixture ties the wall clock to the manual timers, so one advance()
 * brings the token expiries nearer and fires the waits. A test scripts a reply, waits until the
 * task has armed its timer at the expected instant, advances, and waits for the refresh to be
 * counted. Before it reads the storage token it also waits for the next timer, because a reply is
 * counted before the task has handled it.
 */
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "async/watch.hpp"
#include "bucket/gcs.hpp"
#include "host/storage.hpp"
#include "support/fake_gcs.hpp"
#include "support/log_capture.hpp"
#include "support/settle.hpp"
#include "support/test_clock.hpp"

namespace ostrel::host {
namespace {
namespace credentials_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bucket::StorageToken;

// In milliseconds, like the expiry fields; the tests write token expiries as offsets from it.
constexpr std::uint64_t kNow = 1'700'000'000'000;
constexpr std::uint64_t kMinute = 60'000;

// Turns success and failure into one string, so that a single comparison checks both whether a
// call failed and with which error.
std::string outcome(const Status& s) { return s ? "ok" : s.error().to_string(); }
template <class T>
std::string outcome(const Result<T>& r) {
  return r ? "ok" : r.error().to_string();
}

// A control plane that answers refresh_storage_access with scripted replies
// and installs their replacement host tokens as the real client does: a
// token that could not be sent as metadata is refused and the old one kept.
class ScriptedControlPlane final : public control_plane::client::ControlPlaneClient {
 public:
  // A successful reply. The default host token expiry is fixed at an hour after kNow, not after
  // the refresh, so it draws nearer as a test advances.
  struct StorageAccess {
    std::optional<StorageToken> token;
    std::string replacement;
    std::uint64_t replacement_expiry_ms = kNow + 60 * kMinute;
  };
  // A reply of the wrong kind, reported as invalid data. It also stands in when no reply has been
  // scripted.
  struct UnitReply {};
  using Reply = std::variant<StorageAccess, UnitReply, Error>;

  ScriptedControlPlane(std::string host_token, std::uint64_t expiry_ms)
      : host_token_(std::move(host_token)), expiry_ms_(expiry_ms) {}

  // Replies are handed out first in, first out, one to a refresh. Push before advancing to the due
  // time, or the refresh finds the queue empty and fails.
  void push(Reply reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  // The host token's expiry as token_expiry reads it; nullopt: unreadable.
  void set_expiry(std::optional<std::uint64_t> expiry_ms) {
    std::lock_guard lock(mu_);
    expiry_ms_ = expiry_ms;
  }
  // Later notifications sleep for an hour before they fail, long enough to run into the caller's
  // own limit.
  void hang_notifications() { hang_notifications_ = true; }
  // Every later refresh waits an hour before it answers.
  void hang_refreshes() { hang_refreshes_ = true; }

  // Fails while no expiry is set, which makes the task fall back to its shortest wait.
  Result<std::uint64_t> token_expiry() const override {
    std::lock_guard lock(mu_);
    if (!expiry_ms_) return fail("host JWT has no expiration", ErrorKind::invalid_data);
    return *expiry_ms_;
  }

  // Counts the start, takes one reply, installs the host token and counts the answer, in that
  // order. A refresh cancelled in its sleep therefore shows in refreshes_started but not in
  // refreshes(), and leaves the scripted replies untouched.
  asio::awaitable<Result<std::optional<StorageToken>>> refresh_storage_access() override {
    ++refreshes_started;
    if (hang_refreshes_) co_await async::sleep_for(1h);
    Reply reply = UnitReply{};
    {
      // Held just for the pop: replace_token and set_expiry lock the same non-recursive mutex
      // further down.
      std::lock_guard lock(mu_);
      if (!replies_.empty()) {
        reply = std::move(replies_.front());
        replies_.pop_front();
      }
    }
    // The lambda gives TRY a scope of its own to return from. Without it a refused token would
    // leave the coroutine before the count below, and wait_refreshes would wait for good.
    Result<std::optional<StorageToken>> result = [&]() -> Result<std::optional<StorageToken>> {
      if (auto* error = std::get_if<Error>(&reply)) return std::unexpected(*error);
      if (std::holds_alternative<UnitReply>(reply)) {
        return fail("unexpected storage credentials response", ErrorKind::invalid_data);
      }
      auto& access = std::get<StorageAccess>(reply);
      // Comes first, so that a refused host token returns before the expiry changes and before the
      // storage token is handed over.
      TRY(replace_token(Secret(access.replacement)));
      set_expiry(access.replacement_expiry_ms);
      return access.token;
    }();
    // Counts failures too. A waiter may wake here before the caller has seen the result.
    refreshes_.send_modify([](std::size_t& n) { ++n; });
    co_return result;
  }

  Status replace_token(Secret token) override {
    if (token.reveal().find('\n') != std::string::npos) {
      return fail("actor token is not valid gRPC metadata", ErrorKind::invalid_input);
    }
    std::lock_guard lock(mu_);
    host_token_ = token.reveal();
    return {};
  }

  // Fails even when it does not hang, so a caller that reports nothing must have dropped the
  // error.
  asio::awaitable<Status> inventory_changed() override {
    ++notifications;
    if (hang_notifications_) co_await async::sleep_for(1h);
    co_return fail("control plane unreachable", ErrorKind::unavailable);
  }

  asio::awaitable<Status> request_traces(std::vector<request_traces::RequestTrace>, std::uint64_t) override {
    co_return fail("not used", ErrorKind::internal);
  }

  std::string host_token() const {
    std::lock_guard lock(mu_);
    return host_token_;
  }
  std::size_t refreshes() const { return refreshes_.borrow(); }
  // Completes once `n` refreshes have been answered.
  asio::awaitable<void> wait_refreshes(std::size_t n) const {
    // borrow_and_update marks the count as seen before the wait, so a refresh answered between the
    // check and changed() still wakes the loop. A count already at `n` completes at once.
    auto seen = refreshes_.subscribe();
    while (seen.borrow_and_update() < n) (void)co_await seen.changed();
  }

  std::atomic<int> notifications{0};
  std::atomic<int> refreshes_started{0};

 private:
  // Needed because the refresh task runs on the runtime's threads while the test thread scripts
  // replies and reads the host token.
  mutable std::mutex mu_;
  std::string host_token_;               // GUARDED_BY(mu_)
  std::optional<std::uint64_t> expiry_ms_;  // GUARDED_BY(mu_)
  std::deque<Reply> replies_;            // GUARDED_BY(mu_)
  std::atomic<bool> hang_notifications_{false};
  std::atomic<bool> hang_refreshes_{false};
  // Only the sender is kept; wait_refreshes subscribes a receiver when it needs one.
  async::WatchSender<std::size_t> refreshes_ = async::watch<std::size_t>(0).first;
};

StorageToken storage_token(std::string text, std::uint64_t expires_at_ms) {
  return StorageToken{Secret(std::move(text)), expires_at_ms};
}

// The wait is the earlier expiry minus now minus 30 s, held between 1 s and 10 minutes. Ten
// minutes give 600 - 30 = 570 s, 31,001 ms give 1001 ms, and two hours are cut to 600 s. Expiries
// already past must give the lower bound instead of wrapping round in unsigned arithmetic. An
// unreadable clock or host expiry also gives the lower bound, whatever the other values are.
TEST(RefreshWaitTest, DueThirtySecondsBeforeTheEarlierExpiryWithinBounds) {
  const Result<std::uint64_t> clock_failed = fail("clock before the epoch");
  const Result<std::uint64_t> unreadable = fail("host JWT has no payload");
  const struct {
    const char* what;
    Result<std::uint64_t> now;
    Result<std::uint64_t> host_expiry;
    std::optional<std::uint64_t> storage_expiry;
    std::chrono::milliseconds wait;
  } cases[] = {
      {"storage token in 10 minutes, host token in an hour", kNow, kNow + 60 * kMinute, kNow + 10 * kMinute, 570s},
      {"host token the earlier one", kNow, kNow + 10 * kMinute, kNow + 60 * kMinute, 570s},
      {"both 20 s from now", kNow, kNow + 20'000, kNow + 20'000, 1000ms},
      {"both long expired", kNow, kNow - 60 * kMinute, std::uint64_t{0}, 1000ms},
      {"both in 2 hours", kNow, kNow + 120 * kMinute, kNow + 120 * kMinute, 600000ms},
      {"no storage token, host token in 5 minutes", kNow, kNow + 5 * kMinute, std::nullopt, 270s},
      {"just past the lower bound", kNow, kNow + 31'001, std::nullopt, 1001ms},
      {"a failing clock", clock_failed, kNow + 60 * kMinute, kNow + 60 * kMinute, 1000ms},
      {"a failing clock at the end of time", clock_failed, std::numeric_limits<std::uint64_t>::max(), std::nullopt,
       1000ms},
      {"an unreadable host token expiry", kNow, unreadable, kNow + 60 * kMinute, 1000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HostCredentials::refresh_wait(c.now, c.host_expiry, c.storage_expiry), c.wait);
  }
}

// Member order matters. time_ attaches to the context of rt_, so rt_ comes first; logs_ is built
// before the runtime and destroyed after it, so it still captures what the runtime's threads log
// on the way down.
class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_->follow(time_); }
  void TearDown() override {
    // Ends the refresh tasks made with the fixture's token. Then the tie to clock_ is cut, before
    // clock_ is destroyed.
    shutdown_.cancel();
    time_.tie_wall_clock({});
  }

  // create() also starts the refresh task, which arms its first wait at some later moment on
  // another thread. Wait for that timer before advancing, or time may pass before the task has
  // begun to count it.
  std::shared_ptr<HostCredentials> credentials(std::optional<StorageToken> token) {
    return HostCredentials::create({.token = std::move(token),
                                    .client = control_plane_,
                                    .shutdown = shutdown_,
                                    .executor = rt_.executor(),
                                    .clock = clock_});
  }
  // The authorization value of the next storage request, or the error.
  std::string authorization(const HostCredentials& credentials) {
    Result<google::AuthHeaders> headers = rt_.block_on(credentials.headers());
    if (!headers) return headers.error().to_string();
    if (headers->headers.size() != 1 || headers->headers[0].first != "authorization") return "unexpected headers";
    return headers->headers[0].second.reveal();
  }
  void advance(std::chrono::steady_clock::duration d) { rt_.block_on(time_.advance(d)); }

  testing::LogCapture logs_;
  async::Runtime rt_{{.io_threads = 2}};
  async::ManualTime& time_ = async::ManualTime::attach(rt_.context());
  std::shared_ptr<testing::FaultClock> clock_ = std::make_shared<testing::FaultClock>(kNow);
  // Expires in an hour, so a storage token that expires sooner decides when the refresh is due.
  std::shared_ptr<ScriptedControlPlane> control_plane_ =
      std::make_shared<ScriptedControlPlane>("host-token-1", kNow + 60 * kMinute);
  async::CancellationToken shutdown_;
};

// Control bytes other than a tab are refused, since a line feed could start a second header; the
// error text does not repeat the token. The NUL case passes the length 6 explicitly, because a
// string built from the bare literal would end before the NUL.
TEST_F(CredentialsTest, HeadersCarryTheHeldTokenOrFail) {
  const struct {
    const char* what;
    std::optional<StorageToken> token;
    std::string expected;
  } cases[] = {
      {"no token", std::nullopt, "GCS credentials missing"},
      {"a plain token", storage_token("ya29.storage", kNow + kMinute), "Bearer ya29.storage"},
      {"a tab and bytes above 0x7F pass", storage_token("a\tb\xc3\xa9", kNow + kMinute), "Bearer a\tb\xc3\xa9"},
      {"a line feed", storage_token("ya29.\nX-Injected: 1", kNow + kMinute), "invalid storage credential"},
      {"a NUL byte", storage_token(std::string("ya29.\0", 6), kNow + kMinute), "invalid storage credential"},
      {"DEL", storage_token("ya29.\x7f", kNow + kMinute), "invalid storage credential"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto creds = credentials(c.token);
    EXPECT_EQ(authorization(*creds), c.expected);
    EXPECT_EQ(creds->debug_text(), "HostCredentials");
    EXPECT_EQ(rt_.block_on(creds->universe_domain()), "googleapis.com");
  }
  auto creds = credentials(storage_token("ya29.storage", kNow + kMinute));
  auto first = rt_.block_on(creds->headers());
  auto second = rt_.block_on(creds->headers());
  ASSERT_TRUE(first && second);
  // The token is the same both times, so the tag marks the call and not the token.
  EXPECT_NE(first->entity_tag, second->entity_tag) << "a new header set on every call";
  std::ostringstream printed;
  printed << first->headers[0].second;
  // Printing a header value must not reveal it; only reveal() gives the text.
  EXPECT_EQ(printed.str(), "[redacted]");
}

// Refreshes 30 s before the storage token's expiry; every storage request
// then carries the new token, and later commands the replacement host token.
TEST_F(CredentialsTest, EveryStorageRequestCarriesTheCurrentToken) {
  test::FakeGcs fake;
  auto creds = credentials(storage_token("ya29.storage-1", kNow + 10 * kMinute));
  bucket::GcsClientOptions options;
  options.endpoint = fake.origin();
  // The storage token expires first: 600 - 30 = 570 s. Seeing the timer armed proves that the task
  // is parked before time moves.
  rt_.block_on(time_.wait_armed_at(async::now(rt_.executor()) + 570s));
  // This one bucket is used before and after the refresh, so it must ask for the token on each
  // request rather than keep the one it connected with.
  auto connected = rt_.block_on(bucket::GcsBucket::connect("state", creds, options));
  ASSERT_TRUE(connected) << connected.error().to_string();
  std::shared_ptr<bucket::GcsBucket> gcs = *connected;
  ASSERT_EQ(rt_.block_on(gcs->compare_and_swap("a", std::nullopt, bucket::Bytes::copy_of("1"))), true);

  control_plane_->push(ScriptedControlPlane::StorageAccess{storage_token("ya29.storage-2", kNow + 40 * kMinute),
                                                           "host-token-2"});
  // Stops 1 ms short of the due time to show that the refresh does not come early.
  advance(570s - 1ms);
  EXPECT_EQ(control_plane_->refreshes(), 0u);
  advance(1ms);
  rt_.block_on(control_plane_->wait_refreshes(1));
  // The reply is counted before the task has placed its storage token; the
  // task arms its next wait (the longest, both tokens being far off) only
  // after that.
  rt_.block_on(time_.wait_armed_at(async::now(rt_.executor()) + HostCredentials::kMaximumWait));
  EXPECT_EQ(control_plane_->host_token(), "host-token-2");
  ASSERT_EQ(rt_.block_on(gcs->compare_and_swap("b", std::nullopt, bucket::Bytes::copy_of("2"))), true);
  ASSERT_TRUE(rt_.block_on(gcs->get("a")));

  // Two writes and a read make exactly three requests, so connecting sent none that would show up
  // here.
  std::vector<std::string> seen;
  for (const auto& request : fake.requests()) seen.push_back(request.authorization);
  EXPECT_EQ(seen, (std::vector<std::string>{"Bearer ya29.storage-1", "Bearer ya29.storage-2",
                                            "Bearer ya29.storage-2"}));
}

// A failed refresh keeps both tokens and is tried again once the wait,
// computed afresh, has passed; no token reaches the log.
TEST_F(CredentialsTest, AFailedRefreshKeepsBothTokens) {
  const struct {
    const char* what;
    ScriptedControlPlane::Reply reply;
    const char* logged;
  } cases[] = {
      {"a unit reply", ScriptedControlPlane::UnitReply{}, "unexpected storage credentials response"},
      {"a transport failure", Error("connection refused").context("execute actor control-plane command"),
       "execute actor control-plane command"},
      {"a refused replacement host token",
       ScriptedControlPlane::StorageAccess{storage_token("ya29.never-used", kNow + 60 * kMinute),
                                           "host-token-secret\nX: 1"},
       "actor token is not valid gRPC metadata"},
  };
  // Held token due in 20 s: every wait is the shortest one.
  auto creds = credentials(storage_token("ya29.storage-1", kNow + 20'000));
  std::size_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    control_plane_->push(c.reply);
    // From the second round on this also holds the loop until the previous failure has been
    // handled. The 20 s token is inside the 30 s margin from the start, so the wait is the 1 s
    // minimum in all three rounds.
    rt_.block_on(time_.wait_armed_at(async::now(rt_.executor()) + 1000ms));
    advance(1000ms);
    rt_.block_on(control_plane_->wait_refreshes(++n));
    // In the last case the reply did carry a storage token. It must be dropped along with the
    // refused host token, not installed alone.
    EXPECT_EQ(authorization(*creds), "Bearer ya29.storage-1");
    EXPECT_EQ(control_plane_->host_token(), "host-token-1");
  }
  // The last WARN is written after the refresh returned; the next wait shows
  // the task is past it.
  rt_.block_on(time_.wait_armed_at(async::now(rt_.executor()) + 1000ms));
  const auto warned = logs_.messages("could not refresh host storage credentials");
  ASSERT_EQ(warned.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(warned[i]["level"], "WARN");
    EXPECT_EQ(warned[i]["error"], cases[i].logged);
  }
  // Searches everything captured, not just the warnings. The two prefixes cover the held tokens
  // and the ones in the scripted replies.
  const std::string all = log::captured_for_tests();
  for (const char* secret : {"ya29.", "host-token"}) EXPECT_EQ(all.find(secret), std::string::npos) << secret;
}

// Without a storage token the task only keeps the host token alive; a
// refresh that brings no storage token empties the cell.
TEST_F(CredentialsTest, AnAbsentStorageTokenEmptiesTheCell) {
  // Now the host token is the earlier one: 300 - 30 = 270 s, although the storage token has an
  // hour left.
  control_plane_->set_expiry(kNow + 5 * kMinute);
  auto creds = credentials(storage_token("ya29.storage-1", kNow + 60 * kMinute));
  // The new expiry is counted from the refresh, 270 s after kNow, and lies 5 minutes beyond it, so
  // the next wait is 270 s again.
  control_plane_->push(
      ScriptedControlPlane::StorageAccess{std::nullopt, "host-token-2", kNow + 270'000 + 5 * kMinute});
  rt_.block_on(time_.wait_armed_at(async::now(rt_.executor()) + 270s));
  advance(270s);
  rt_.block_on(control_plane_->wait_refreshes(1));
  // The next refresh, due 30 s before the new host token's expiry alone, is
  // armed only once the task has handled the reply.
  rt_.block_on(time_.wait_armed_at(async::now(rt_.executor()) + 270s));
  EXPECT_EQ(authorization(*creds), "GCS credentials missing");
  EXPECT_EQ(control_plane_->host_token(), "host-token-2");

  control_plane_->push(ScriptedControlPlane::StorageAccess{std::nullopt, "host-token-3"});
  advance(270s - 1ms);
  EXPECT_EQ(control_plane_->refreshes(), 1u);
  advance(1ms);
  rt_.block_on(control_plane_->wait_refreshes(2));
  // May be read right after the count, unlike the storage token: the fake installs the host token
  // before it counts the refresh.
  EXPECT_EQ(control_plane_->host_token(), "host-token-3");
}

TEST_F(CredentialsTest, CancellingDuringTheWaitEndsTheTask) {
  control_plane_->set_expiry(std::nullopt);  // every wait the shortest
  auto creds = credentials(std::nullopt);
  const auto due = async::now(rt_.executor()) + 1000ms;
  rt_.block_on(time_.wait_armed_at(due));
  // The hour that follows would have brought many refreshes at 1 s waits. With no timer left
  // armed, the cancelled wait was removed and not merely ignored.
  shutdown_.cancel();
  advance(1h);
  EXPECT_EQ(control_plane_->refreshes(), 0u);
  EXPECT_EQ(time_.armed(), 0u);
}

// The shutdown token ends the refresh task in its wait and in the middle of
// a refresh alike (no WARN for the cancelled one), and stop() returns once
// the task has ended, well within its bound.
TEST_F(CredentialsTest, StopWaitsForTheTaskTheTokenEnds) {
  control_plane_->set_expiry(std::nullopt);  // every wait the shortest
  // The order matters: hang_refreshes() is not undone, so the round that needs a quick control
  // plane has to come first.
  for (const bool refreshing : {false, true}) {
    SCOPED_TRACE(refreshing ? "a refresh under way" : "waiting for the next refresh");
    async::CancellationToken shutdown;
    // Built directly because credentials() uses the fixture's shutdown token, and cancelling that
    // in the first round would end the second round's task too.
    auto creds = HostCredentials::create(
        {.token = std::nullopt, .client = control_plane_, .shutdown = shutdown, .executor = rt_.executor(),
         .clock = clock_});
    rt_.block_on(time_.wait_armed_at(async::now(rt_.executor()) + 1000ms));
    if (refreshing) {
      control_plane_->hang_refreshes();
      advance(1000ms);
      // Waits for the start count, since a hanging refresh does not reach the answered count.
      rt_.block_on(testing::settle_until([&] { return control_plane_->refreshes_started.load() == 1; }));
      ASSERT_EQ(control_plane_->refreshes_started.load(), 1);
    }
    shutdown.cancel();
    auto stopping = async::spawn(rt_.executor(), creds->stop(2s));
    // No time is advanced here, so stop() can finish only by seeing the task end, not by running
    // into its 2 s bound.
    rt_.block_on(testing::settle_until([&] { return stopping.is_finished(); }));
    EXPECT_TRUE(stopping.is_finished()) << "stop did not see the task end";
    // Lets a stop() that missed the task's end run out its bound, so that the test fails instead
    // of hanging in join().
    if (!stopping.is_finished()) advance(2s);
    EXPECT_EQ(outcome(rt_.block_on(stopping.join())), "ok");
    EXPECT_EQ(time_.armed(), 0u) << "nothing of the task is left waiting";
    EXPECT_EQ(control_plane_->refreshes(), 0u);
  }
  // Cancellation is not a failed refresh, and a task that ended within the bound was not cut
  // short.
  EXPECT_TRUE(logs_.messages("could not refresh host storage credentials").empty());
  EXPECT_TRUE(logs_.messages("storage credential refresh cut short at shutdown").empty());
}

TEST_F(CredentialsTest, TheInventoryNotificationEndsSilentlyWithin2s) {
  // With no storage token and an hour on the host token, the refresh task waits its 10 minute
  // maximum and stays out of the 2 s measured here.
  auto creds = credentials(std::nullopt);
  rt_.block_on(creds->inventory_changed());  // refused at once: nothing to report
  EXPECT_EQ(control_plane_->notifications.load(), 1);

  control_plane_->hang_notifications();
  auto notifying = async::spawn(rt_.executor(), creds->inventory_changed());
  // Taken before any time passes: the limit counts from the call, while the fake would sleep for
  // an hour.
  const auto limit = async::now(rt_.executor()) + 2s;
  rt_.block_on(time_.wait_armed_at(limit));
  advance(2s - 1ms);
  EXPECT_FALSE(notifying.is_finished());
  advance(1ms);
  EXPECT_EQ(outcome(rt_.block_on(notifying.join())), "ok");
  EXPECT_EQ(control_plane_->notifications.load(), 2);
  // Looks at the whole log, so neither the refusal nor the timeout may leave a line at any level.
  EXPECT_TRUE(log::captured_for_tests().empty());
}

}  // namespace credentials_test
}  // namespace
}  // namespace ostrel::host
