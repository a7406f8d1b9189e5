// The observe event streams through a real server on loopback, its runtime
// on manual time: the request stream over the SQLite store (and, across two
// replicas, over PostgreSQL), the inventory stream over an in-process
// reader, and both at the server's stop.
#include "control_plane/inspection/streams.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "async/time.hpp"
#include "control_plane/inspection/actor_pages.hpp"
#include "control_plane/inspection/observe_fixture.hpp"
#include "control_plane/inspection/router.hpp"
#include "control_plane/socket_gateway/socket_inventory.hpp"
#include "http/server.hpp"
#include "json/text.hpp"
#include "request_traces/persistence/postgres/persistence.hpp"
#include "request_traces/persistence/sqlite/persistence.hpp"
#include "sockets.hpp"
#include "support/log_capture.hpp"
#include "support/postgres_cluster.hpp"
#include "support/raw_client.hpp"
#include "support/trace_persistence_contract.hpp"

namespace ostrel::control_plane::inspection {
namespace {
namespace streams_test {

namespace asio = boost::asio;
using observe_testing::answer;
using observe_testing::error_body;
using observe_testing::make_admin;
using observe_testing::observe_get;
using request_traces::TraceEvent;
using request_traces::TraceStore;
using request_traces::persistence::TracePersistence;
using namespace std::chrono_literals;

// Longer than any step the tests advance by, so a timer set to it never falls due. Tests use it to
// switch off one source of events and watch another alone.
constexpr auto kOutOfReach = std::chrono::hours(24 * 365);

// `count` events of project "p" named e<first>, e<first+1>, ...
std::vector<TraceEvent> events(int first, int count, const std::string& project = "p") {
  std::vector<TraceEvent> out;
  for (int i = first; i < first + count; ++i) {
    testing::TraceSpec spec;
    spec.project = project;
    spec.event_id = "e" + std::to_string(i);
    spec.started_at_ms = 1000 + static_cast<std::uint64_t>(i);
    out.push_back(testing::trace_event(spec));
  }
  return out;
}

// The IDs that events(first, count) produces, in the same ascending order, for comparison with a
// page that arrives oldest first.
std::vector<std::string> names(int first, int count) {
  std::vector<std::string> out;
  for (int i = first; i < first + count; ++i) out.push_back("e" + std::to_string(i));
  return out;
}

// One "requests" event: its ID and page.
struct PageEvent {
  std::string id;
  nlohmann::json page;
  // Keeps the order of the records on the page, so comparing the result with names() checks order
  // as well as content.
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& record : page["records"]) out.push_back(record["eventId"]);
    return out;
  }
};

// A persistence over SQLite whose replays fail once told to.
class SwitchablePersistence final : public TracePersistence {
 public:
  explicit SwitchablePersistence(std::shared_ptr<TracePersistence> inner) : inner_(std::move(inner)) {}
  // Atomic because the test's thread sets it while the server's threads read it.
  std::atomic<bool> fail_replay = false;

  asio::awaitable<Status> initialize() override { return inner_->initialize(); }
  asio::awaitable<Status> record_status(std::string project, std::uint64_t dropped, bool failed) override {
    return inner_->record_status(std::move(project), dropped, failed);
  }
  asio::awaitable<Result<request_traces::persistence::TraceStatus>> status(std::string project) override {
    return inner_->status(std::move(project));
  }
  asio::awaitable<Status> append(std::vector<TraceEvent> events) override {
    return inner_->append(std::move(events));
  }
  asio::awaitable<Result<request_traces::persistence::cursor::TracePage>> history(
      std::string project, request_traces::history::HistoryQuery query) override {
    return inner_->history(std::move(project), std::move(query));
  }
  asio::awaitable<Result<request_traces::metrics::OverviewMetrics>> metrics(
      std::string project, request_traces::metrics::TimeRange range) override {
    return inner_->metrics(std::move(project), range);
  }
  asio::awaitable<Result<std::vector<request_traces::metrics::QueueWaitRow>>> queue_waits(
      std::string project, request_traces::metrics::QueueWaitQuery query) override {
    return inner_->queue_waits(std::move(project), std::move(query));
  }
  asio::awaitable<Result<std::vector<request_traces::metrics::SocketSession>>> websockets(
      std::string project, request_traces::metrics::TimeRange range) override {
    return inner_->websockets(std::move(project), range);
  }
  asio::awaitable<Result<request_traces::persistence::cursor::TracePage>> replay(
      std::string project, request_traces::persistence::cursor::ReplayRequest request) override {
    // This method is not a coroutine itself: it hands back one of two awaitables. The flag is
    // therefore tested when replay is called, not when the result is awaited.
    if (fail_replay) return failed_replay();
    return inner_->replay(std::move(project), std::move(request));
  }

 private:
  static asio::awaitable<Result<request_traces::persistence::cursor::TracePage>> failed_replay() {
    co_return fail(std::string("database disk image is malformed"));
  }
  std::shared_ptr<TracePersistence> inner_;
};

// An inventory the test changes while streams read it; with `hang` a read
// waits until it is cancelled, which `abandoned` reports.
class ChangingInventory final : public placement::ActorInventoryReader {
 public:
  // The answer and the promise are copied under the lock, and the lock is released before the
  // wait. A coroutine that slept while holding the mutex would block set() and hang() on the
  // test's thread.
  asio::awaitable<Result<placement::ActorInventory>> actor_inventory(std::string) override {
    Result<placement::ActorInventory> out = placement::ActorInventory{};
    std::shared_ptr<std::promise<void>> abandoned;
    {
      std::lock_guard lock(mu_);
      out = answer_;
      if (hang_) abandoned = abandoned_;
    }
    if (abandoned) {
      struct Report {
        std::shared_ptr<std::promise<void>> abandoned;
        // The destructor runs however the coroutine ends, also when cancellation unwinds it out of
        // the sleep, so the test learns that the read is gone. A promise takes one value, so a
        // test calls hang() again before the next read that is to wait.
        ~Report() { abandoned->set_value(); }
      } report{abandoned};
      co_await async::sleep_for(kOutOfReach);
    }
    co_return out;
  }
  // Changes only the answer. Once hang() has been called, later reads go on waiting whatever is
  // set here.
  void set(Result<placement::ActorInventory> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // Reads wait from now on; the future completes when one is abandoned.
  std::future<void> hang() {
    std::lock_guard lock(mu_);
    hang_ = true;
    // A new promise per call: the future returned belongs to reads that start after this point,
    // not to one abandoned earlier.
    abandoned_ = std::make_shared<std::promise<void>>();
    return abandoned_->get_future();
  }

 private:
  std::mutex mu_;
  Result<placement::ActorInventory> answer_ = placement::ActorInventory{};
  bool hang_ = false;
  std::shared_ptr<std::promise<void>> abandoned_;
};

// One live actor with the given connections. Tests build the expected frame from the same helper,
// so what they compare is the connection list.
placement::ActorInventory one_actor(std::vector<placement::InventoryConnection> connections) {
  placement::ActorInventory inventory;
  inventory.actors = {placement::ActorClass{
      .actor_name = "Chat",
      .live = 1,
      .instances = {placement::ActorInstance{
          .actor_id = "room-1", .status = placement::ActorStatus::live, .connections = std::move(connections)}}}};
  return inventory;
}

// Runs the server on two background threads while the test's thread acts as the client. Tests
// adjust timings_, call serve, open streams, and then move time by hand: parked_until waits for a
// timer to be armed and advance fires it.
class ObserveStreams : public ::testing::Test {
 protected:
  // Manual time is attached before the threads start, so no timer can be armed on the real clock.
  // The threads start in the constructor's body, when io_ and the work guard already exist.
  ObserveStreams() : time_(async::ManualTime::attach(io_)) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void serve(ActorInspector inspector, http::ServerOptions options = {.drain_bound = kOutOfReach}) {
    // The timings are taken here, so a change to timings_ after serve has no effect on the running
    // server.
    inspector_.emplace(inspector.with_timings(timings_));
    // Port 0 lets the system choose a free port. The tests read it back from the listener and
    // connect to that.
    auto listener = http::TcpListener::bind("127.0.0.1:0");
    ASSERT_TRUE(listener);
    port_ = listener->port();
    server_ = std::make_unique<http::Server>(io_.get_executor(),
                                             router(*inspector_, make_admin(std::nullopt)).value(),
                                             std::move(options));
    served_ = asio::co_spawn(io_, server_->serve(std::move(*listener)), asio::use_future);
  }
  // The request stream over a store of its own.
  void serve_requests() { serve(make_inspector(store_)); }

  // The order matters. The server must finish while the threads still run its coroutines; only
  // then is the work guard dropped, which lets run() return, and the threads are joined. Joining
  // first would wait forever.
  void TearDown() override {
    if (server_) {
      server_->stop();
      served_.wait();
    }
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  static ActorInspector make_inspector(TraceStore store,
                                       std::shared_ptr<placement::ActorInventoryReader> inventory = nullptr) {
    if (!inventory) inventory = std::make_shared<ChangingInventory>();
    return ActorInspector::create(std::move(inventory), nullptr, postgres::ChangeFeed::local())
        .with_traces(std::move(store));
  }

  template <class T>
  T on_io(asio::awaitable<T> step) {
    // Blocks the calling thread until the step is done on the io threads, and rethrows what it
    // throws. It is for the test's thread: called from an io thread it would hold up a thread the
    // step may need.
    return asio::co_spawn(io_, std::move(step), asio::use_future).get();
  }
  void advance(std::chrono::steady_clock::duration d) { on_io(time_.advance(d)); }
  // Returns once a wait falls due `after` from now: the code is parked there.
  void parked_until(std::chrono::steady_clock::duration after) { on_io(time_.wait_armed_at(time_.now() + after)); }

  void append(std::vector<TraceEvent> batch, TraceStore* store = nullptr) {
    // Stores under project "p" in either store, the fixture's own when none is given. The wait
    // means the batch is stored when this returns.
    Status stored = on_io((store ? *store : store_).append("p", std::move(batch), 0));
    ASSERT_TRUE(stored) << stored.error().to_string();
  }
  void append_many(int first, int count) {
    // Cuts the range into batches of at most 100: 700 events take seven appends, and a remainder
    // goes into a shorter last one.
    for (int at = first; at < first + count; at += 100) append(events(at, std::min(100, first + count - at)));
  }

  // Reads only the response head, so the first event is still unread when this returns. Extra
  // header lines must end in CRLF, because the blank line that closes the head follows them
  // directly.
  std::unique_ptr<testing::StreamClient> open(const std::string& target, const std::string& headers = "") {
    auto client = std::make_unique<testing::StreamClient>(
        port_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
    const testing::RawResponse head = client->head();
    EXPECT_EQ(head.status, 200) << head.head << "\n" << head.body;
    EXPECT_EQ(head.header("content-type"), "text/event-stream");
    EXPECT_EQ(head.header("cache-control"), "no-store");
    EXPECT_EQ(head.header("x-accel-buffering"), "no");
    return client;
  }
  static testing::SseFrame next_frame(testing::StreamClient& client) {
    // Takes one chunk as one whole frame, so the server must write an event in a single chunk. The
    // call waits until a chunk arrives or the stream ends.
    std::optional<std::string> chunk = client.next_chunk();
    EXPECT_TRUE(chunk) << "the stream ended";
    return testing::parse_sse(chunk.value_or(""));
  }
  static PageEvent next_page(testing::StreamClient& client) {
    const testing::SseFrame frame = next_frame(client);
    EXPECT_EQ(frame.event, "requests");
    // An empty frame is parsed as {} so that a wrong event fails the checks here and not the JSON
    // parser.
    PageEvent out{frame.id, json::parse_value(frame.data.empty() ? "{}" : frame.data)};
    // The SSE ID and the page's own cursor must agree, so a client can resume from either one.
    EXPECT_EQ(out.page.value("resumeCursor", ""), frame.id);
    return out;
  }
  static void expect_ended(testing::StreamClient& client) {
    // A proper end has three parts: no further chunk, the closing chunk of the chunked body, and
    // the server closing the connection. A connection merely cut off would lack the second.
    EXPECT_EQ(client.next_chunk(), std::nullopt);
    EXPECT_TRUE(client.complete()) << "the response ends with its last chunk";
    EXPECT_TRUE(client.closed_by_server());
  }

  // Declared first because time_ and work_ are built from it, and members are initialised in order
  // of declaration. It is also destroyed last.
  asio::io_context io_;
  async::ManualTime& time_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  ObserveTimings timings_;
  TraceStore store_ = request_traces::persistence::sqlite::default_trace_store();
  // Kept beside the server so that a test can fire its change feed and wake the streams the router
  // serves.
  std::optional<ActorInspector> inspector_;
  std::unique_ptr<http::Server> server_;
  std::future<Status> served_;
  std::vector<std::thread> threads_;
  std::uint16_t port_ = 0;
};

const std::string kRequests = "/v1/projects/p/observe/requests/events";
const std::string kInventory = "/v1/projects/p/observe/events";

TEST_F(ObserveStreams, AFreshStreamShowsTheNewest500ThenWhatIsStoredAfter) {
  append_many(0, 700);
  serve_requests();
  auto client = open(kRequests);
  const PageEvent first = next_page(*client);
  ASSERT_EQ(first.ids().size(), 500u);
  EXPECT_EQ(first.ids().front(), "e699");  // newest first
  EXPECT_EQ(first.ids().back(), "e200");
  // Null although e0 to e199 were left out: a fresh stream starts at the newest 500 and does not
  // page back to older events.
  EXPECT_TRUE(first.page["nextCursor"].is_null());
  EXPECT_EQ(first.page["cursor"], first.page["records"][0]["sequence"]) << "the page stands at the head";

  // Stored batches wake the stream at once, and arrive oldest first.
  append(events(700, 3));
  // Time has not been moved, so the page can only come from the wake-up at the append, not from
  // the poll.
  const PageEvent next = next_page(*client);
  EXPECT_EQ(next.ids(), names(700, 3));
  // A page with new records moves the position, so its ID must differ. The idle pages in the next
  // test keep theirs.
  EXPECT_NE(next.id, first.id);
}

TEST_F(ObserveStreams, ABacklogArrivesPageByPageAndAnIdleStreamRepeatsItsPosition) {
  append_many(0, 10);
  serve_requests();
  std::string resume;
  {
    auto client = open(kRequests);
    // Remembers the position after e9 and drops the client, so the 1200 events stored next form a
    // backlog this stream never saw.
    resume = next_page(*client).id;
  }
  append_many(10, 1200);
  auto client = open(kRequests + "?after=" + resume);
  std::vector<std::string> seen;
  // 1200 events at 500 a page make 500, 500 and 200. nextCursor is set while more is waiting and
  // null on the last page.
  for (std::size_t size : {500u, 500u, 200u}) {
    const PageEvent page = next_page(*client);
    EXPECT_EQ(page.ids().size(), size);
    EXPECT_EQ(page.page["nextCursor"].is_null(), size == 200u);
    for (const std::string& id : page.ids()) seen.push_back(id);
  }
  EXPECT_EQ(seen, names(10, 1200)) << "neither gaps nor repeats";

  // Nothing new: a page every 5 s with the same position, and no keep-alive
  // comment, as 10 s never pass without an event.
  std::string last;
  for (int poll = 0; poll < 3; ++poll) {
    // Time may be moved only once the producer has armed its timer. Otherwise the timer would be
    // set after the step, fall due 5 s later, and next_page would wait for a page that does not
    // come.
    parked_until(5s);
    advance(5s);
    const PageEvent idle = next_page(*client);
    EXPECT_TRUE(idle.ids().empty());
    if (!last.empty()) {
      EXPECT_EQ(idle.id, last);
    }
    last = idle.id;
  }
  client->close();

  // Reconnecting with the last ID, or "after" (which wins), resumes exactly.
  append(events(1210, 5));
  auto resumed = open(kRequests, "Last-Event-ID: " + last + "\r\n");
  EXPECT_EQ(next_page(*resumed).ids(), names(1210, 5));
  // The header carries the older position after e9. Had it won, the page would start at e10 and
  // not at e1210.
  auto after_wins = open(kRequests + "?after=" + last, "Last-Event-ID: " + resume + "\r\n");
  EXPECT_EQ(next_page(*after_wins).ids(), names(1210, 5));
}

TEST_F(ObserveStreams, AKeepAliveCommentOnlyAfter10QuietSeconds) {
  // Switches the poll off, since its empty pages every 5 s would be events and keep the quiet
  // period from being reached.
  timings_.request_poll = kOutOfReach;
  serve_requests();
  auto client = open(kRequests);
  next_page(*client);
  parked_until(10s);
  advance(10s);
  const testing::SseFrame quiet = next_frame(*client);
  EXPECT_TRUE(quiet.comment);
  // An event restarts the count.
  advance(5s);
  append(events(0, 1));
  EXPECT_EQ(next_page(*client).ids(), names(0, 1));
  // The comment came at 10 s and the event at 15 s, so the next comment is due at 25 s. Had the
  // count not restarted it would be due at 20 s, and no wait would be armed where this looks for
  // one.
  parked_until(10s);
  advance(10s);
  EXPECT_TRUE(next_frame(*client).comment);
}

TEST_F(ObserveStreams, RequestsBeforeTheStreamAreAnsweredAsTheHistoryPage) {
  append(events(0, 1));
  Status other = on_io(store_.append("other", events(0, 1, "other"), 0));
  ASSERT_TRUE(other);
  const http::Router routes = router(make_inspector(store_), make_admin(std::nullopt)).value();
  testing::TaskRunner runner;
  // A cursor of another project, from a stream of that project.
  const std::string foreign =
      on_io(store_.persistence()->replay("other", {})).value().resume_cursor;
  const struct {
    std::string target;
    std::string message;  // a query rejection when it ends with ": "
  } cases[] = {
      {"/v1/projects/p/observe/requests/events?after=" + std::string(4097, 'a'), "invalid replay cursor"},
      {"/v1/projects/p/observe/requests/events?after=" + foreign, "Invalid or incompatible request trace query"},
      {"/v1/projects/p/observe/requests/events?after=a&after=b", "Failed to deserialize query string: "},
      {"/v1/projects/bad%20id/observe/requests/events", "project ID contains unsupported characters"},
      {"/v1/projects/bad%20id/observe/events", "project ID contains unsupported characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const http::Response reply = answer(runner, routes, observe_get(c.target));
    EXPECT_EQ(reply.status, 400);
    // The refusal comes with a status and a JSON body and no stream, because the first read is
    // done before the response starts.
    EXPECT_EQ(reply.stream, nullptr);
    EXPECT_FALSE(reply.headers.contains("cache-control"));
    if (c.message.ends_with(": "))
      EXPECT_TRUE(reply.body.starts_with(R"({"error":{"code":"invalid_request","message":")" + c.message))
          << reply.body;
    else
      EXPECT_EQ(reply.body, error_body("invalid_request", c.message));
  }

  // A first read failing for another reason is 500.
  auto persistence = std::make_shared<SwitchablePersistence>(store_.persistence());
  persistence->fail_replay = true;
  const http::Router failing =
      router(make_inspector(TraceStore(persistence)), make_admin(std::nullopt)).value();
  // Before the stream starts, the reply can still be a 500 that carries the failure's text. The
  // next test covers the same failure afterwards, when only an event can be sent.
  EXPECT_EQ(answer(runner, failing, observe_get(kRequests)).body,
            error_body("internal", "database disk image is malformed"));
}

TEST_F(ObserveStreams, AReadFailingAfterTheStartSendsTheErrorEventAndEnds) {
  auto persistence = std::make_shared<SwitchablePersistence>(store_.persistence());
  TraceStore store(persistence);
  serve(make_inspector(store));
  auto client = open(kRequests);
  next_page(*client);
  testing::LogCapture logs;
  // Set before the append, because the append wakes the stream and its read must already find the
  // flag. In the other order the stream could deliver e0 first.
  persistence->fail_replay = true;
  append(events(0, 1), &store);
  const testing::SseFrame error = next_frame(*client);
  EXPECT_EQ(error.event, "error");
  EXPECT_EQ(error.id, "");
  // The client gets a fixed text. The cause goes to the log, where it must appear exactly once.
  EXPECT_EQ(error.data, "Request history unavailable");
  expect_ended(*client);
  const auto logged = logs.messages("request trace query failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["error"], "database disk image is malformed");
}

TEST_F(ObserveStreams, TheRequestProducerEndsWhenItsClientGoesAway) {
  serve_requests();
  auto client = open(kRequests);
  next_page(*client);
  parked_until(5s);
  // Taken while the producer is known to be waiting. It names the exact moment of its poll, whose
  // timer the loop below watches.
  const auto poll_due = time_.now() + 5s;
  client->close();
  // The waiting producer is stopped: its poll is no longer armed. (Time
  // stands still, so nothing else disarms it.)
  const auto guard = std::chrono::steady_clock::now() + 60s;
  while (time_.armed(poll_due) != 0 && std::chrono::steady_clock::now() < guard) std::this_thread::yield();
  // The loop gives up after 60 s of real time, so a producer that was not stopped fails here and
  // does not hang the test.
  EXPECT_EQ(time_.armed(poll_due), 0u);
}

TEST_F(ObserveStreams, TheInventoryIsSentAtTheStartAndAgainOnlyWhenItChanges) {
  auto inventory = std::make_shared<ChangingInventory>();
  inventory->set(one_actor({}));
  // Keep-alive comments would otherwise come between the inventory frames that next_frame expects.
  timings_.keep_alive = kOutOfReach;
  serve(make_inspector(store_, inventory));
  auto client = open(kInventory);
  testing::SseFrame first = next_frame(*client);
  EXPECT_EQ(first.event, "inventory");
  // Inventory events carry no ID: a stream opened anew starts with the current inventory, so there
  // is no position to resume from.
  EXPECT_EQ(first.id, "");
  EXPECT_EQ(first.data, inventory_json(one_actor({})));

  // Read again at the next 15 s pass; unchanged, nothing is sent.
  parked_until(15s);
  advance(15s);
  parked_until(15s);  // the second read is done and the producer waits again
  // A browser connects: its connection shows once the change feed fires...
  const auto one = one_actor({placement::InventoryConnection{"conn-1", {{"user", "u1"}}}});
  inventory->set(one);
  on_io(inspector_->changes.notify());
  // This also proves that the unchanged pass sent nothing, as a repeated frame would be read here
  // in place of the new one.
  EXPECT_EQ(next_frame(*client).data, inventory_json(one));
  // ...or at the next 15 s pass without a notification.
  const auto two = one_actor({placement::InventoryConnection{"conn-1", {{"user", "u1"}}},
                              placement::InventoryConnection{"conn-2", nullptr}});
  inventory->set(two);
  // The 15 s count from the read that the notification caused, so the wait is looked for relative
  // to the present time.
  parked_until(15s);
  advance(15s);
  EXPECT_EQ(next_frame(*client).data, inventory_json(two));

  // A failing read sends the error event and ends the stream.
  inventory->set(fail(std::string("gateway directory unreachable")));
  on_io(inspector_->changes.notify());
  const testing::SseFrame error = next_frame(*client);
  EXPECT_EQ(error.event, "error");
  EXPECT_EQ(error.data, "Inventory unavailable");
  expect_ended(*client);
}

// The control plane's reader over a socket gateway: a browser connection
// accepted into a room of this gateway shows at the next 15 s pass.
TEST_F(ObserveStreams, ABrowserConnectionShowsAtTheNextPass) {
  timings_.keep_alive = kOutOfReach;
  // Ends the gateway keeper's background work. It is cancelled at the end of the test, after the
  // client has gone.
  async::CancellationToken run;
  auto keeper = on_io(socket_gateway::GatewayKeeper::start(
      "http://127.0.0.1:1", std::make_shared<socket_directory::MemorySocketDirectory>(), run, 64, true));
  ASSERT_TRUE(keeper) << keeper.error().to_string();
  const std::shared_ptr<socket_gateway::SocketGateway> gateway = (*keeper)->current();
  // The stored inventory knows the room but no connections, so a connection in a frame can only
  // have come from the gateway.
  auto storage = std::make_shared<ChangingInventory>();
  storage->set(one_actor({}));
  serve(make_inspector(store_, std::make_shared<socket_inventory::GatewayInventoryReader>(
                                   storage, *keeper, std::nullopt)));
  auto client = open(kInventory);
  EXPECT_EQ(next_frame(*client).data, inventory_json(one_actor({})));

  const actor::ActorKey room{"p", "Chat", "room-1"};
  auto owner = on_io(gateway->room_owner(room));
  // The connection below is registered with this gateway, so the test first makes sure that this
  // gateway is the room's owner.
  ASSERT_TRUE(owner && owner->id == gateway->owner().id);
  auto [tx, rx] = sockets::outbound_queue();
  ASSERT_TRUE(gateway->registry().register_(room, {"conn-1", {{"user", "u1"}}, {}}, std::move(tx)));
  // Registering alone is the first half. The connection is then accepted, and nothing notifies the
  // change feed, so the frame has to come from the 15 s pass.
  gateway->registry().accept(room, "conn-1");
  parked_until(15s);
  advance(15s);
  EXPECT_EQ(next_frame(*client).data,
            inventory_json(one_actor({placement::InventoryConnection{"conn-1", {{"user", "u1"}}}})));
  client.reset();
  run.cancel();
}

TEST_F(ObserveStreams, AnInventoryReadPast25SecondsOrAbandonedByItsClientEndsTheProducer) {
  auto inventory = std::make_shared<ChangingInventory>();
  timings_.keep_alive = kOutOfReach;
  serve(make_inspector(store_, inventory));
  auto client = open(kInventory);
  next_frame(*client);
  // Armed before the notification, so that the read it triggers is the one that waits.
  std::future<void> abandoned = inventory->hang();
  on_io(inspector_->changes.notify());
  // The read itself sleeps far longer, so a timer due in 25 s is the limit on the read. Seeing it
  // armed shows that the read has begun.
  parked_until(25s);
  advance(25s);
  const testing::SseFrame error = next_frame(*client);
  EXPECT_EQ(error.event, "error");
  EXPECT_EQ(error.data, "Inventory unavailable");
  expect_ended(*client);
  // The error event alone would not show that the read was stopped. This returns only when its
  // coroutine has been unwound.
  abandoned.wait();

  // A client that goes away while the inventory is read stops the read.
  inventory->set(placement::ActorInventory{});
  std::future<void> reading = inventory->hang();
  // The head arrives although the first read hangs, so the response starts before the inventory is
  // read.
  auto second = open(kInventory);
  parked_until(25s);
  second->close();
  // Time is not moved after the close, so the 25 s limit cannot have ended the read; the client's
  // leaving did.
  reading.wait();
}

TEST_F(ObserveStreams, AtTheStopOpenStreamsEndWithTheirLastChunk) {
  serve(make_inspector(store_));
  auto requests = open(kRequests);
  next_page(*requests);
  auto inventory = open(kInventory);
  next_frame(*inventory);
  // Makes sure the inventory producer is in its wait when the stop comes, so the stop has to
  // interrupt it there.
  parked_until(15s);
  // The drain bound is out of reach: the stop does not wait for it.
  server_->stop();
  // Returns although time stands still, so neither a stream's timer nor the drain bound was needed
  // to finish.
  served_.wait();
  EXPECT_TRUE(served_.get());
  expect_ended(*requests);
  expect_ended(*inventory);
  // get() has used up the future, so TearDown must not wait on it again. Without a server TearDown
  // skips that part and only joins the threads.
  server_.reset();
}

// A replica's trace store: its own pool and change listener over `url`.
asio::awaitable<Result<std::shared_ptr<TraceStore>>> open_replica(std::string url, async::CancellationToken stop) {
  auto persistence = std::make_shared<request_traces::persistence::postgres::PostgresTracePersistence>(
      postgres::PostgresDatabase::lazy(url).value(), std::chrono::hours(24 * 30));
  // Initialisation comes before the change feed is opened, and a failure in either is returned to
  // the caller.
  CO_TRY_VOID(co_await persistence->initialize());
  CO_TRY(postgres::ChangeFeed feed, co_await postgres::ChangeFeed::postgres(persistence->database(), url, stop));
  // The returned store carries the feed, so an append through one replica can be noticed by the
  // listener of the other.
  co_return std::make_shared<TraceStore>(TraceStore(persistence).with_changes(feed));
}

// Two control-plane replicas over one PostgreSQL database, each with its own
// pool and change listener: a batch stored through one wakes the request
// stream of the other, whose poll is out of reach.
TEST_F(ObserveStreams, ABatchStoredOnAnotherReplicaWakesTheStream) {
  timings_.request_poll = kOutOfReach;
  const std::string url = test::PostgresCluster::shared().create_database();
  async::CancellationToken stop;
  Result<std::shared_ptr<TraceStore>> here = on_io(open_replica(url, stop));
  Result<std::shared_ptr<TraceStore>> there = on_io(open_replica(url, stop));
  ASSERT_TRUE(here && there) << (here ? there.error() : here.error()).to_string();
  // Only the first replica is served. The second is used for storing alone.
  serve(make_inspector(**here));

  auto client = open(kRequests);
  // The first page is read before anything is stored. Otherwise the two events could arrive with
  // it, and the test would not show a wake-up.
  EXPECT_TRUE(next_page(*client).ids().empty());
  append(events(0, 2), there->get());
  EXPECT_EQ(next_page(*client).ids(), names(0, 2));

  client.reset();
  stop.cancel();
  // Cancelling only asks the listeners to stop. They are waited for while the io threads still
  // run, before the stores and the database connections go away.
  on_io((*here)->changes().listener_ended());
  on_io((*there)->changes().listener_ended());
}

}  // namespace streams_test
}  // namespace
}  // namespace ostrel::control_plane::inspection
