// The executor driver on its own: the test plays both the executor (it
// hands the driver the executor's messages, as the line reader does, and
// reads the lines queued for the writer) and the host runtime (it submits
// through the request queue).
#include "actor/executor_connection/driver.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "async/select.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "async/timeout.hpp"
#include "json/text.hpp"

namespace ostrel::actor::executor_connection {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

// Project and name are fixed, so two keys with different ids stand for two actors and two calls
// with the same id for one actor. That matters because the driver remembers loaded actors by key.
ActorKey key(std::string id = "a1") { return {"proj", "counter", std::move(id)}; }

// The request ID is built from the actor id, so "a1" gives "req-a1". Calls made with the default
// id share both actor and request ID; the driver still tells them apart by message ID.
ExecutorCommand invoke_command(std::string id = "a1") {
  return {ExecutorCommand::Invoke{ActorInvocation("req-" + id, key(id), "increment", {})}};
}

// Passing std::nullopt as the path gives a state that has a txid but no database file, which the
// driver must refuse to capture from.
std::shared_ptr<const SqliteState> state(std::uint64_t txid, std::optional<std::string> path = "/db/a.sqlite") {
  return std::make_shared<const SqliteState>(SqliteState{txid, std::move(path)});
}

// Returns scripted transaction IDs; optionally holds each sync until released.
class FakeReplicator : public SqliteCommitHandler {
 public:
  // The path is recorded before the wait, so a held sync has already noted its call. The wait
  // blocks the calling thread itself, not just a coroutine, until the test sets the promise or
  // destroys it.
  Result<std::uint64_t> sync(const std::string& path) override {
    paths.push_back(path);
    if (gate.valid()) gate.wait();
    return next;
  }
  // A Result rather than a plain number, so a test can assign fail("disk full") and make the
  // capture fail. The default of 12 has to agree with the txid in kInvoked12, or a reply after a
  // capture would end the driver.
  Result<std::uint64_t> next = 12;
  // Carries no lock: a test reads it once the sqlite_committed line has arrived, when sync() is
  // done with it.
  std::vector<std::string> paths;
  // A default-constructed shared_future is not valid(), so without a gate sync() returns at once.
  std::shared_future<void> gate;
};

// Host socket service with fixed answers that complete without suspending, for tests where the
// timing of the service does not matter.
class FakeSockets : public HostSockets {
 public:
  // The count form says 2 while the list form holds one connection, "k1". The two differ on
  // purpose of the assertion: a count taken from the list would give 1 and be noticed.
  asio::awaitable<Result<SocketQueryResult>> query(ActorKey, SocketQuery query) override {
    SocketQueryResult result = std::uint64_t{2};
    if (!query.count_only) {
      std::vector<ActorSocketConnection> list(1);
      list[0].id = "k1";
      result = std::move(list);
    }
    co_return result;
  }
  // Adds the number of effects, not the number of calls, so an empty publication leaves the
  // counter as it was.
  asio::awaitable<Status> publish(ActorKey, std::vector<ActorSocketEffect> effects) override {
    published += effects.size();
    co_return Status{};
  }
  // Atomic because publications run on the runtime's threads while the test thread reads the
  // count.
  std::atomic<std::size_t> published{0};
};

// Lookups and publications that never finish on their own: they run until
// the driver ends and cancels them.
class HangingSockets : public FakeSockets {
 public:
  // The failure after hang() is reached only if the hour really passes. Cancellation leaves hang()
  // as an exception, so that text does not show up in the expected errors.
  asio::awaitable<Result<SocketQueryResult>> query(ActorKey, SocketQuery) override {
    co_await hang();
    co_return fail("lookup ended");
  }
  asio::awaitable<Status> publish(ActorKey, std::vector<ActorSocketEffect>) override {
    co_await hang();
    co_return Status{};
  }

 private:
  // The timer lives in this coroutine's frame and runs on the real steady clock, so moving manual
  // time does not end it. With use_awaitable, a cancelled wait throws instead of returning.
  static asio::awaitable<void> hang() {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// Owns the runtime, the driver and the test's ends of both queues. Requests may be submitted and
// messages fed before start(); start() works once, since it gives away the receiving end. The
// driver's clock callback holds this pointer, so a Harness must stay where it was built.
struct Harness {
  // The driver's clock is the runtime's, on manual time: nothing here waits
  // for real time, and a wait that should not end is shown by the driver's
  // state, not by a timeout.
  explicit Harness(std::size_t writer_capacity = kWriterQueue) {
    // Attached before the driver exists, so that even its first clock reading is manual time.
    time = &async::ManualTime::attach(rt.context());
    auto [qtx, qrx] = async::channel<DriverRequest>(kRequestQueue);
    // The capacity is a parameter so that a test can fill the writer queue with a single unread
    // line.
    auto [ltx, lrx] = async::channel<OutgoingLine>(writer_capacity);
    requests = std::move(qtx);
    lines = std::move(lrx);
    requests_rx = std::move(qrx);
    driver = std::make_shared<ExecutorDriver>(
        DriverShared{report, admission, residency_changes, [this] { return clock(); }}, std::move(ltx),
        rt.executor());
  }
  ~Harness() {
    // As on a connection, the end of the executor's output ends the driver
    // (its request queue is not watched while 64 commands are pending).
    if (started) (void)end_input();
    // Drops the sender the harness holds, which closes the request queue, before the join below
    // waits for the driver to finish.
    requests = {};
    // Joining here keeps the driver from running on while the members it reports to are destroyed.
    // A test that already called ended() has cleared started, so the task is not joined twice.
    if (started) (void)ended();
  }

  // Setting started first makes the destructor responsible for ending and joining the task from
  // here on.
  void start() {
    started = true;
    task = async::spawn(rt.executor(), ExecutorDriver::run(driver, std::move(requests_rx)));
  }

  // Blocks until the request queue has room and returns the receiving end of the reply. A test
  // that discards it simply does not look at the answer; the command is still numbered and sent.
  async::OneshotReceiver<Result<ExecutorReply>> submit(ExecutorCommand command,
                                                       std::shared_ptr<const SqliteState> sqlite = nullptr) {
    auto [tx, rx] = async::oneshot<Result<ExecutorReply>>();
    // The pending command owns the reply sender. When the driver drops the command without
    // answering, the receiver sees a closed channel, and that is how tests notice an abandoned
    // call.
    PendingCommand pending{std::move(command), std::move(sqlite), std::make_shared<ReplySender>(std::move(tx)),
                           std::nullopt, false, false, false};
    EXPECT_TRUE(rt.block_on(requests.send(DriverRequest{std::move(pending)})));
    return std::move(rx);
  }

  // The returned receiver yields the outcome of the activation itself, apart from the "attached"
  // line the driver queues for the executor.
  async::OneshotReceiver<Status> activate(std::shared_ptr<SqliteCommitHandler> replicator,
                                          std::shared_ptr<HostSockets> sockets) {
    auto [tx, rx] = async::oneshot<Status>();
    // The same sockets object is passed twice, so one fake serves both connection lookups and
    // publications.
    ActivateRequest activate{std::move(replicator), sockets, sockets,
                             std::make_shared<async::OneshotSender<Status>>(std::move(tx))};
    EXPECT_TRUE(rt.block_on(requests.send(DriverRequest{std::move(activate)})));
    return std::move(rx);
  }

  // Hands the driver one message of the executor, as the line reader does
  // (from this thread: the driver takes it under its lock).
  ExecutorDriver::Taken feed(std::string_view line) {
    // Decoding happens before the driver is involved. A line that does not decode is a mistake in
    // the test: it fails the expectation and the driver never sees it.
    auto message = decode_client_message(line);
    EXPECT_TRUE(message.has_value()) << message.error().to_string();
    if (!message) return ExecutorDriver::Taken::failed;
    return driver->take_message(std::move(*message));
  }

  // The line reader's last item: end of input.
  ExecutorDriver::Taken end_input() {
    bool last = false;
    // An empty optional is the reader's form of end of input; reader_item() turns it into an item
    // for the driver and sets last.
    ReaderItem item = reader_item(std::optional<ActorExecutorClientMessage>(), last);
    EXPECT_TRUE(last);
    return driver->take_message(std::move(item));
  }

  // The next line the driver queued for the writer, as JSON; null once the
  // writer queue is closed.
  nlohmann::json next_line() {
    // Blocks until a line is queued, so a test may call it only when a line is due or the driver
    // is about to end and close the queue.
    auto line = rt.block_on(lines.recv());
    if (!line) return nullptr;
    // The test acts as the writer here: a line that carries a done sender is reported as written,
    // so whoever waits for it can go on.
    if (line->done) line->done->send(Status{});
    return json::parse_value(line->line);
  }

  // Turns a dropped sender into an error with a fixed text, so tests can compare "no answer at
  // all" like any other failure.
  Result<ExecutorReply> reply(async::OneshotReceiver<Result<ExecutorReply>>& rx) {
    auto got = rt.block_on(rx.recv());
    if (!got) return fail("<reply sender dropped>");
    return std::move(*got);
  }

  // The driver's end: its error text, or "ok".
  std::string ended() {
    // Two results are nested: the outer one tells whether the task could be joined, the inner one
    // is the driver's own status. A failed join is put in angle brackets so it cannot be mistaken
    // for a driver error.
    auto result = rt.block_on(task.join());
    // The handle has been used up, so the destructor must not end or join the task again.
    started = false;
    if (!result) return "<" + result.error().to_string() + ">";
    return *result ? "ok" : result->error().to_string();
  }

  // Whether the driver still runs after everything fed so far: a hydration
  // submitted now is sent only after the executor's queued messages were
  // handled (they come first), unless the driver ends before.
  bool still_running() {
    (void)submit({ExecutorCommand::Hydrate{key("still-running")}}, state(1));
    // Waits for whichever comes first, a line or the end of the task, so a driver that has ended
    // gives false instead of a hang.
    auto first = rt.block_on(async::select(lines, task));
    if (first.index() == 1) {
      // The select has already taken the task's result, so the destructor must not join it.
      started = false;
      return false;
    }
    auto& line = std::get<0>(first);
    if (!line) return false;
    if (line->done) line->done->send(Status{});
    // Only the first line is examined. Any older line still unread would be taken for the answer
    // and give false, so read the expected lines before calling this.
    return json::parse_value(line->line)["command"]["type"] == "hydrate";
  }

  // Moves the runtime's time (and so the driver's clock) forward.
  void advance(std::chrono::milliseconds d) { rt.block_on(time->advance(d)); }

  // The hook runs before the time is read, on whichever thread asks, which lets a test record the
  // state of the queues at each of the driver's clock readings.
  std::chrono::steady_clock::time_point clock() {
    if (on_clock) on_clock();
    return async::now(rt.executor());
  }

  // Declared first and therefore destroyed last, after the channel ends, the driver and the task
  // handle that depend on it.
  async::Runtime rt{async::RuntimeOptions{2, 2}};
  async::ManualTime* time = nullptr;
  // Shared with the driver; take its mu before reading actors or reported_at.
  std::shared_ptr<ResidencyReport> report = std::make_shared<ResidencyReport>();
  // Only the sending side of the watch is kept. A test must subscribe before it feeds the message,
  // since has_changed() covers what happened after the subscription.
  Signal admission = async::watch<std::monostate>({}).first;
  Signal residency_changes = async::watch<std::monostate>({}).first;
  std::function<void()> on_clock;
  async::Sender<DriverRequest> requests;
  async::Receiver<OutgoingLine> lines;
  // Holds the queue's receiving end until start() moves it into the driver; requests sent before
  // that wait in the queue.
  async::Receiver<DriverRequest> requests_rx;
  std::shared_ptr<ExecutorDriver> driver;
  async::TaskHandle<Status> task;
  // True while there is a task that nobody has joined yet.
  bool started = false;
};

// The reply is inserted as raw JSON, not as a quoted string. For id 2 and {"type":"evicted"} the
// line is {"type":"reply","message_id":2,"reply":{"type":"evicted"}}.
std::string reply_line(std::uint64_t id, std::string_view reply) {
  return R"({"type":"reply","message_id":)" + std::to_string(id) + R"(,"reply":)" + std::string(reply) + "}";
}

// Success at txid 12, the position FakeReplicator reports by default, so it is an acceptable reply
// to a call whose commit was captured.
constexpr std::string_view kInvoked12 = R"({"type":"invoked","result":1,"sequence":1,"sqlite":{"txid":12}})";

TEST(DriverTest, NumbersCommandsAndMatchesReplies) {
  Harness h;
  h.start();
  auto first = h.submit(invoke_command("a1"), state(7));
  auto second = h.submit(invoke_command("a2"), state(8));
  auto l1 = h.next_line();
  auto l2 = h.next_line();
  EXPECT_EQ(l1["message_id"], 1);
  EXPECT_EQ(l2["message_id"], 2);
  // Neither actor has been loaded, so the call carries its full state and is not marked
  // resident-only.
  EXPECT_EQ(l1["command"]["sqlite"], (nlohmann::json{{"txid", 7}, {"path", "/db/a.sqlite"}}));
  EXPECT_EQ(l1["command"]["resident_only"], false);

  // Answered in reverse order, with a different code each, so replies matched by arrival instead
  // of by message ID would be swapped.
  h.feed(reply_line(2, R"({"type":"failed","code":"c2","message":"m2"})"));
  h.feed(reply_line(1, R"({"type":"failed","code":"c1","message":"m1"})"));
  EXPECT_EQ(std::get<ExecutorReply::Failed>(h.reply(second)->value).code, "c2");
  EXPECT_EQ(std::get<ExecutorReply::Failed>(h.reply(first)->value).code, "c1");
  EXPECT_TRUE(h.still_running());
}

TEST(DriverTest, ResidentOnlyResendAfterStateRequired) {
  Harness h;
  h.start();
  // The successful hydration is what marks the actor as loaded; the call after it depends on that.
  auto hydrate = h.submit({ExecutorCommand::Hydrate{key()}}, state(3));
  EXPECT_EQ(h.next_line()["command"]["type"], "hydrate");
  h.feed(reply_line(1, R"({"type":"hydrated"})"));
  ASSERT_TRUE(h.reply(hydrate).has_value());

  // The host submits this call once, with its state. The driver holds the state back in message 2
  // and still has it for message 3, so the caller sees one reply and no sign of the second
  // attempt.
  auto call = h.submit(invoke_command(), state(3));
  auto sent = h.next_line();
  EXPECT_EQ(sent["message_id"], 2);
  EXPECT_EQ(sent["command"]["resident_only"], true);
  EXPECT_FALSE(sent["command"].contains("sqlite"));
  h.feed(reply_line(2, R"({"type":"state_required"})"));
  auto resent = h.next_line();
  // The second attempt gets a new message ID, so the executor's reply must name 3; ID 2 is spent.
  EXPECT_EQ(resent["message_id"], 3);
  EXPECT_EQ(resent["command"]["resident_only"], false);
  EXPECT_EQ(resent["command"]["sqlite"]["txid"], 3);
  h.feed(reply_line(3, R"({"type":"invoked","result":"second","sqlite":{"txid":3}})"));
  auto got = h.reply(call);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(std::get<ExecutorReply::Invoked>(got->value).result, "second");

  // Eviction keeps the actor loaded: the next call still goes resident-only.
  auto evict = h.submit({ExecutorCommand::Evict{key()}}, state(3));
  auto evict_line = h.next_line();
  EXPECT_FALSE(evict_line["command"].contains("sqlite"));
  h.feed(reply_line(4, R"({"type":"evicted"})"));
  ASSERT_TRUE(h.reply(evict).has_value());
  (void)h.submit(invoke_command(), state(3));
  EXPECT_EQ(h.next_line()["command"]["resident_only"], true);

  // state_required to a command sent with its state fails that command only.
  auto again = h.submit({ExecutorCommand::Hydrate{key("b")}}, state(1));
  // Message 5 was the call just above, which is left unanswered, so this hydration is number 6.
  EXPECT_EQ(h.next_line()["message_id"], 6);
  h.feed(reply_line(6, R"({"type":"state_required"})"));
  auto refused = h.reply(again);
  ASSERT_FALSE(refused.has_value());
  // The refusal comes back through the command's own reply, not as the driver's end, because there
  // is no fuller form of the command left to send.
  EXPECT_EQ(refused.error().to_string(), "actor executor refused explicit hydration");
  EXPECT_TRUE(h.still_running());
}

TEST(DriverTest, SixtyFourPendingHoldBackTheNextRequest) {
  Harness h;
  h.start();
  std::vector<async::OneshotReceiver<Result<ExecutorReply>>> calls;
  // All 65 submissions return although nothing has been answered, because the request queue
  // buffers them apart from the limit on pending commands.
  for (int i = 0; i < 65; ++i) calls.push_back(h.submit(invoke_command("a" + std::to_string(i)), state(1)));
  for (int i = 1; i <= 64; ++i) ASSERT_EQ(h.next_line()["message_id"], i);
  // The 65th waits in the request queue: a residency report fed after it is
  // handled, and still no line is queued.
  auto changes = h.residency_changes.subscribe();
  h.feed(R"({"type":"residency","actors":[]})");
  ASSERT_TRUE(h.rt.block_on(changes.changed()));
  EXPECT_EQ(h.lines.size(), 0u);
  // One answer frees one of the 64 places, and that alone lets the waiting request through as
  // message 65.
  h.feed(reply_line(10, R"({"type":"failed","code":"c","message":"m"})"));
  EXPECT_EQ(h.next_line()["message_id"], 65);
  // Message IDs start at 1 and the vector at 0, so message 10 belongs to calls[9].
  EXPECT_TRUE(h.reply(calls[9]).has_value());
}

TEST(DriverTest, ExecutorMessagesComeFirstAndNothingIsLost) {
  Harness h;
  // Three commands are queued before the driver starts, and two residency
  // reports handed over: the reports are handled as they come, before any
  // command is sent.
  std::vector<async::OneshotReceiver<Result<ExecutorReply>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(h.submit(invoke_command("a" + std::to_string(i)), state(1)));
  std::vector<std::size_t> lines_at_report;
  // Each clock reading notes how many lines were queued at that moment. The hook is set before the
  // first report is fed so that it misses none.
  h.on_clock = [&h, &lines_at_report] { lines_at_report.push_back(h.lines.size()); };
  auto changes = h.residency_changes.subscribe();
  h.feed(R"({"type":"residency","actors":[["proj","counter","a0"]]})");
  h.feed(R"({"type":"residency","actors":[["proj","counter","a1"],["proj","counter","a0"]]})");
  h.start();
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(h.next_line()["message_id"], i);
  // Two entries mean one clock reading for each report, and none for sending the three calls. Both
  // zeros show that no command had been queued by then.
  EXPECT_EQ(lines_at_report, (std::vector<std::size_t>{0, 0}));
  EXPECT_TRUE(changes.has_changed());
  {
    std::lock_guard lock(h.report->mu);
    ASSERT_TRUE(h.report->actors.has_value());
    // The second report replaces the first instead of adding to it: a1 and a0 make two actors, not
    // three entries.
    EXPECT_EQ(h.report->actors->size(), 2u);
  }

  // A capture held back while an admission, a report and a new command
  // arrive: once it completes, each of them has been handled.
  auto replicator = std::make_shared<FakeReplicator>();
  std::promise<void> release;
  // From here a capture stays inside sync() until release is set, while the driver has to keep
  // handling other work.
  replicator->gate = release.get_future().share();
  auto ready = h.activate(replicator, std::make_shared<FakeSockets>());
  EXPECT_EQ(h.next_line()["type"], "attached");
  h.feed(R"({"type":"commit_sqlite","message_id":1})");
  auto admissions = h.admission.subscribe();
  h.feed(R"({"type":"ready_for_invocation","message_id":1})");
  h.feed(R"({"type":"residency","actors":[]})");
  calls.push_back(h.submit(invoke_command("a9"), state(1)));
  release.set_value();
  // The new command and the finished capture are handled independently, so either line may come
  // first; the types are sorted before they are compared.
  nlohmann::json a = h.next_line();
  nlohmann::json b = h.next_line();
  std::vector<std::string> types = {a["type"], b["type"]};
  std::sort(types.begin(), types.end());
  EXPECT_EQ(types, (std::vector<std::string>{"command", "sqlite_committed"}));
  EXPECT_TRUE(admissions.has_changed());
  {
    std::lock_guard lock(h.report->mu);
    EXPECT_TRUE(h.report->actors->empty());
  }
  // Message 1 can succeed only now that its capture is complete, and its txid 12 equals the
  // captured one.
  h.feed(reply_line(1, kInvoked12));
  EXPECT_TRUE(h.reply(calls[0]).has_value());
}

// One way for the executor to break the protocol, with the exact error the driver must end with.
// The two trailing flags default to false so that most rows can leave them out.
struct ViolationCase {
  const char* name;
  // False leaves the driver without a replicator and socket service, the state in which it must
  // refuse a commit.
  bool activate;
  // Fed in order, after command 1 (an invoke with a database) was sent.
  // "@type" awaits a line of that type from the driver; "!end" hands over
  // the end of the executor's output.
  std::vector<std::string> lines;
  const char* error;
  // Captures, lookups and publications run until the driver has ended.
  bool hold = false;
  // The host's sync fails, yet the commit still counts as requested, so a second one is refused
  // all the same.
  bool capture_fails = false;
};

constexpr const char* kCommit1 = R"({"type":"commit_sqlite","message_id":1})";
constexpr const char* kLookup1 = R"({"type":"get_connections","message_id":1})";
constexpr const char* kPublish1 = R"({"type":"socket_effects","message_id":1,"effects":[]})";

TEST(DriverTest, ProtocolViolationsEndTheDriver) {
  const std::vector<ViolationCase> cases = {
      {"attach again", true, {R"({"type":"attach","protocol":24,"actor_names":["x"]})"},
       "customer actor executor attached more than once"},
      {"warm", true, {R"({"type":"warm","protocol":24})"}, "customer actor executor attached more than once"},
      {"commit unknown", true, {R"({"type":"commit_sqlite","message_id":9})"}, "SQLite commit has no active invocation"},
      {"commit before activation", false, {R"({"type":"commit_sqlite","message_id":1})"},
       "executor is not ready for SQLite commits"},
      {"second commit after success", true,
       {R"({"type":"commit_sqlite","message_id":1})", "@sqlite_committed",
        R"({"type":"commit_sqlite","message_id":1})"},
       "SQLite commit was already requested"},
      {"reply during capture", true, {R"({"type":"commit_sqlite","message_id":1})", reply_line(1, kInvoked12)},
       "actor replied before SQLite capture completed", true},
      {"second commit while the first runs", true, {kCommit1, kCommit1}, "SQLite commit was already requested", true},
      {"second commit after a failed capture", true, {kCommit1, "@sqlite_committed", kCommit1},
       "SQLite commit was already requested", false, true},
      {"reply during lookup", true, {kLookup1, reply_line(1, kInvoked12)},
       "actor completed before connection lookup finished", true},
      {"reply during publication", true, {kPublish1, reply_line(1, kInvoked12)},
       "actor completed before socket output was acknowledged", true},
      {"concurrent lookups", true, {kLookup1, kLookup1}, "actor sent concurrent connection lookups", true},
      {"concurrent publications", true, {kPublish1, kPublish1}, "actor sent concurrent socket publications", true},
      {"end of input", true, {"!end"}, "customer JavaScript actor executor disconnected"},
      {"reply position differs", true,
       {R"({"type":"commit_sqlite","message_id":1})", "@sqlite_committed",
        reply_line(1, R"({"type":"invoked","result":1,"sqlite":{"txid":11}})")},
       "actor reply differs from its captured SQLite position"},
      {"reply unknown", true, {reply_line(7, R"({"type":"evicted"})")}, "actor executor replied to unknown message 7"},
      {"lookup unknown", true, {R"({"type":"get_connections","message_id":3})"},
       "connection lookup has no active actor invocation"},
      {"admission unknown", true, {R"({"type":"ready_for_invocation","message_id":3})"},
       "invocation admission has no active call"},
      {"admission twice", true,
       {R"({"type":"ready_for_invocation","message_id":1})", R"({"type":"ready_for_invocation","message_id":1})"},
       "invocation admission was already granted"},
      {"publication unknown", true, {R"({"type":"socket_effects","message_id":3,"effects":[]})"},
       "socket output has no active actor invocation"},
      {"33 residents", true,
       {[] {
         // Builds 33 distinct keys, "0" to "32", one more than the 32 residents a report may hold.
         // The comma is left out before the first entry only.
         std::string actors;
         for (int i = 0; i < 33; ++i) actors += std::string(i ? "," : "") + R"(["p","a",")" + std::to_string(i) + "\"]";
         return R"({"type":"residency","actors":[)" + actors + "]}";
       }()},
       "too many resident actors"},
      {"invalid resident key", true, {R"({"type":"residency","actors":[["","a","1"]]})"},
       "project ID must not be empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness for each row, since every row ends its driver.
    Harness h;
    h.start();
    // A capture is held while the reply arrives.
    std::promise<void> release;
    auto replicator = std::make_shared<FakeReplicator>();
    // Should an assertion leave the loop early, the promise is destroyed before the harness, which
    // also opens the gate, so a blocked sync() does not outlive the test.
    if (c.hold) replicator->gate = release.get_future().share();
    if (c.capture_fails) replicator->next = fail("disk full");
    std::shared_ptr<HostSockets> sockets = std::make_shared<FakeSockets>();
    if (c.hold) sockets = std::make_shared<HangingSockets>();
    if (c.activate) {
      (void)h.activate(replicator, sockets);
      ASSERT_EQ(h.next_line()["type"], "attached");
    }
    auto call = h.submit(invoke_command(), state(1));
    ASSERT_EQ(h.next_line()["message_id"], 1);
    for (const auto& line : c.lines) {
      if (line.starts_with("@")) {
        // Waiting for the line also fixes the order: the driver has finished that step before the
        // next message is fed, so the row tests a completed capture and not a running one.
        EXPECT_EQ(h.next_line()["type"], line.substr(1));
      } else if (line == "!end") {
        EXPECT_EQ(h.end_input(), ExecutorDriver::Taken::failed);
      } else {
        h.feed(line);
      }
    }
    // In the rows with hold set, the gate is still shut here, so the driver must end without
    // waiting for the running capture.
    EXPECT_EQ(h.ended(), c.error);
    // Lets a held sync() return before the harness is torn down. In the other rows nobody waits on
    // the promise and this has no effect.
    release.set_value();
    auto reply = h.reply(call);
    ASSERT_FALSE(reply.has_value());
    // A protocol error belongs to the connection, so the pending call is not handed that error;
    // its reply sender is just dropped.
    EXPECT_EQ(reply.error().to_string(), "<reply sender dropped>");
  }
}

// Which commands may ask for a commit or admit another call. As command 1 is known and pending in
// each case, the error must come from its kind or its state, not from an unknown message ID.
TEST(DriverTest, RequestRulesForCommandKinds) {
  struct Case {
    const char* name;
    ExecutorCommand command;
    std::shared_ptr<const SqliteState> sqlite;
    const char* error;
    std::string line = kCommit1;  // the executor's request for command 1
  };
  constexpr const char* kAdmit1 = R"({"type":"ready_for_invocation","message_id":1})";
  std::vector<Case> cases;
  cases.push_back({"hydrate", {ExecutorCommand::Hydrate{key()}}, state(1), "SQLite commit requires an invocation"});
  cases.push_back({"evict", {ExecutorCommand::Evict{key()}}, state(1), "SQLite commit requires an invocation"});
  cases.push_back({"no state", invoke_command(), nullptr, "invocation has no registered SQLite database"});
  // A state without a path is treated like no state at all: both give the same error.
  cases.push_back({"no path", invoke_command(), state(1, std::nullopt), "invocation has no registered SQLite database"});
  cases.push_back({"admission for a hydrate", {ExecutorCommand::Hydrate{key()}}, state(1),
                   "only invocations can admit another call", kAdmit1});
  cases.push_back({"admission for an evict", {ExecutorCommand::Evict{key()}}, nullptr,
                   "only invocations can admit another call", kAdmit1});
  // Taken by non-const reference because the command is moved out of the case into the request.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.start();
    (void)h.activate(std::make_shared<FakeReplicator>(), std::make_shared<FakeSockets>());
    ASSERT_EQ(h.next_line()["type"], "attached");
    (void)h.submit(std::move(c.command), c.sqlite);
    ASSERT_EQ(h.next_line()["message_id"], 1);
    h.feed(c.line);
    EXPECT_EQ(h.ended(), c.error);
  }
}

TEST(DriverTest, FailedCaptureAllowsOnlyAFailedReply) {
  // Both branches share the failed capture and differ only in what the executor answers
  // afterwards.
  for (bool failed_reply : {true, false}) {
    Harness h;
    h.start();
    auto replicator = std::make_shared<FakeReplicator>();
    replicator->next = fail("disk full");
    (void)h.activate(replicator, std::make_shared<FakeSockets>());
    ASSERT_EQ(h.next_line()["type"], "attached");
    auto call = h.submit(invoke_command(), state(1));
    ASSERT_EQ(h.next_line()["message_id"], 1);
    h.feed(R"({"type":"commit_sqlite","message_id":1})");
    // Comparing the whole line also shows that a failed capture carries no txid. The failure goes
    // to the executor as an answer and the driver keeps running.
    EXPECT_EQ(h.next_line(), (nlohmann::json{{"type", "sqlite_committed"}, {"message_id", 1}, {"error", "disk full"}}));
    EXPECT_EQ(replicator->paths, (std::vector<std::string>{"/db/a.sqlite"}));
    if (failed_reply) {
      h.feed(reply_line(1, R"({"type":"failed","code":"capture","message":"x"})"));
      EXPECT_TRUE(h.reply(call).has_value());
      // The reply has retired message 1, so a late commit now finds no invocation. While the call
      // was still pending, the same line would be refused as already requested.
      h.feed(R"({"type":"commit_sqlite","message_id":1})");
      EXPECT_EQ(h.ended(), "SQLite commit has no active invocation");
    } else {
      h.feed(reply_line(1, kInvoked12));
      EXPECT_EQ(h.ended(), "actor returned success after SQLite capture failed");
    }
  }
}

// The reply of a call whose commit was captured tells how the host served
// that report (what the capture said of its publication passed on as it
// is); a reply without a commit tells nothing.
TEST(DriverTest, ACapturedCallsReplyCarriesItsCommitReportTimes) {
  // Adds a publication time to the plain fake; the other round of the loop uses FakeReplicator
  // itself, which does not override sync_reporting().
  class ReportingReplicator final : public FakeReplicator {
   public:
    Result<SqliteSync> sync_reporting(const std::string& path) override {
      // TRY returns a failed sync() as this method's own failure; otherwise the txid is paired
      // with 7 ns, a value the test can recognise in the reply.
      return SqliteSync{TRY(sync(path)), std::chrono::nanoseconds(7)};
    }
  };
  for (bool reporting : {true, false}) {
    SCOPED_TRACE(reporting ? "a capture that tells its publication" : "one that does not");
    Harness h;
    h.start();
    std::shared_ptr<FakeReplicator> replicator =
        reporting ? std::make_shared<ReportingReplicator>() : std::make_shared<FakeReplicator>();
    (void)h.activate(replicator, std::make_shared<FakeSockets>());
    ASSERT_EQ(h.next_line()["type"], "attached");
    auto call = h.submit(invoke_command(), state(1));
    ASSERT_EQ(h.next_line()["message_id"], 1);
    h.feed(R"({"type":"commit_sqlite","message_id":1})");
    EXPECT_EQ(h.next_line()["txid"], 12);
    h.feed(reply_line(1, kInvoked12));
    Result<ExecutorReply> reply = h.reply(call);
    ASSERT_TRUE(reply);
    ASSERT_TRUE(reply->commit_report);
    // The capture is part of serving the report, so it cannot take longer. Equal times are
    // allowed, as the test does not advance manual time.
    EXPECT_LE(reply->commit_report->capture, reply->commit_report->report);
    EXPECT_EQ(reply->commit_report->publication,
              reporting ? std::optional(std::chrono::nanoseconds(7)) : std::nullopt);

    // A second call on the same connection, answered without a commit. It shows that the times
    // belong to one call and do not carry over from the call before.
    auto plain = h.submit(invoke_command(), state(12));
    ASSERT_EQ(h.next_line()["message_id"], 2);
    h.feed(reply_line(2, kInvoked12));
    Result<ExecutorReply> uncommitted = h.reply(plain);
    ASSERT_TRUE(uncommitted);
    EXPECT_FALSE(uncommitted->commit_report);
  }
}

TEST(DriverTest, LookupsAndPublications) {
  Harness h;
  h.start();
  // This call stays unanswered for the whole test, so message 1 remains a valid source of
  // requests. Each answer is read before the next request is fed, because overlapping lookups or
  // publications would end the driver.
  auto call = h.submit(invoke_command(), state(1));
  ASSERT_EQ(h.next_line()["message_id"], 1);
  // Before activation there is no socket service.
  h.feed(R"({"type":"get_connections","message_id":1})");
  // A missing service is reported to the executor inside the normal answer, with an empty list
  // beside the error, and does not end the driver.
  EXPECT_EQ(h.next_line(),
            json::parse_value(R"({"type":"socket_connections","message_id":1,"connections":[],)"
                              R"("error":"actor connection lookup is unavailable"})"));
  h.feed(R"({"type":"socket_effects","message_id":1,"effects":[]})");
  EXPECT_EQ(h.next_line(), json::parse_value(R"({"type":"socket_effects_published","message_id":1,)"
                                             R"("error":"actor socket publishing is unavailable"})"));
  auto sockets = std::make_shared<FakeSockets>();
  (void)h.activate(std::make_shared<FakeReplicator>(), sockets);
  ASSERT_EQ(h.next_line()["type"], "attached");
  h.feed(R"({"type":"get_connections","message_id":1,"query":{"countOnly":true}})");
  EXPECT_EQ(h.next_line(),
            json::parse_value(R"({"type":"socket_connections","message_id":1,"connections":2})"));
  h.feed(R"({"type":"socket_effects","message_id":1,"effects":[{"type":"close","connection_id":"k","code":1000,"reason":""}]})");
  EXPECT_EQ(h.next_line(), json::parse_value(R"({"type":"socket_effects_published","message_id":1})"));
  EXPECT_EQ(sockets->published.load(), 1u);
  // Close code 1 is neither 1000 nor in 3000 to 4999. The bad effect is refused in the answer, and
  // the driver carries on with the same call.
  h.feed(R"({"type":"socket_effects","message_id":1,"effects":[{"type":"close","connection_id":"k","code":1,"reason":""}]})");
  EXPECT_EQ(h.next_line()["error"], "socket close code must be 1000 or between 3000 and 4999");

  // During a connect event, output is refused and the publisher not called.
  ActorSocketInvocation connect{"r", key(), {ActorSocketEvent::Connect{{"k2", nullptr, {}}}}, {}};
  (void)h.submit({ExecutorCommand::WebsocketEvent{connect}}, state(1));
  ASSERT_EQ(h.next_line()["message_id"], 2);
  h.feed(R"({"type":"socket_effects","message_id":2,"effects":[{"type":"close","connection_id":"k","code":1000,"reason":""}]})");
  EXPECT_EQ(h.next_line()["error"], "socket output cannot precede connection acceptance");
  // Still 1, which covers both refused publications: the one with the bad close code and the one
  // during the connect event.
  EXPECT_EQ(sockets->published.load(), 1u);

  // A lookup during an eviction ends the connection.
  (void)h.submit({ExecutorCommand::Evict{key()}});
  ASSERT_EQ(h.next_line()["message_id"], 3);
  h.feed(R"({"type":"get_connections","message_id":3})");
  EXPECT_EQ(h.ended(), "cannot load connections during eviction");
  EXPECT_FALSE(h.reply(call).has_value());
}

TEST(DriverTest, ActivationsAndAFullWriterQueue) {
  Harness h(/*writer_capacity=*/1);
  h.start();
  // The activation is settled while the queue still has room; next_line() takes its line and
  // reports it as written before the outcome is awaited.
  auto first = h.activate(std::make_shared<FakeReplicator>(), std::make_shared<FakeSockets>());
  EXPECT_EQ(h.next_line()["type"], "attached");
  auto done = h.rt.block_on(first.recv());
  ASSERT_TRUE(done && *done);
  // Nobody reads the writer queue now: the second line fills it, the third
  // finds it full.
  (void)h.activate(std::make_shared<FakeReplicator>(), std::make_shared<FakeSockets>());
  (void)h.activate(std::make_shared<FakeReplicator>(), std::make_shared<FakeSockets>());
  // A full writer queue ends the driver instead of making it wait, so a stalled writer cannot
  // block it.
  EXPECT_EQ(h.ended(), "actor executor writer stopped or filled its queue");
}

TEST(DriverTest, MessageIdOverflowAndClosedRequests) {
  Harness h;
  // Set before start(), so the first command gets 18446744073709551614 and the counter reaches its
  // limit after a single call.
  h.driver->set_next_message_id(UINT64_MAX - 1);
  h.start();
  (void)h.submit(invoke_command(), state(1));
  EXPECT_EQ(h.next_line()["message_id"], UINT64_MAX - 1);
  // The next ID would be UINT64_MAX. The driver ends instead of sending the command, so no ID
  // wraps round to one already used.
  auto last = h.submit(invoke_command("b"), state(1));
  EXPECT_EQ(h.ended(), "actor executor message ID overflow");
  EXPECT_EQ(h.reply(last).error().to_string(), "<reply sender dropped>");

  Harness quiet;
  quiet.start();
  // Closing the request queue with nothing pending is the orderly way to finish and gives "ok",
  // unlike the end of the executor's output, which is an error.
  quiet.requests = {};
  EXPECT_EQ(quiet.ended(), "ok");
}

}  // namespace
}  // namespace ostrel::actor::executor_connection

namespace ostrel::actor::executor_connection {
namespace {

// A publisher that throws instead of returning a failed Status, to exercise the path for a service
// task that breaks off.
class ThrowingSockets : public FakeSockets {
 public:
  asio::awaitable<Status> publish(ActorKey, std::vector<ActorSocketEffect>) override {
    throw std::runtime_error("publisher crashed");
    // Never reached, but it makes this function a coroutine. Without it the exception would be
    // thrown at the call itself and not when the task is awaited.
    co_return Status{};
  }
};

TEST(DriverTest, AServiceTaskThatFailsAbnormallyEndsTheDriver) {
  Harness h;
  h.start();
  (void)h.activate(std::make_shared<FakeReplicator>(), std::make_shared<ThrowingSockets>());
  ASSERT_EQ(h.next_line()["type"], "attached");
  auto call = h.submit(invoke_command(), state(1));
  ASSERT_EQ(h.next_line()["message_id"], 1);
  h.feed(R"({"type":"socket_effects","message_id":1,"effects":[]})");
  // The driver names the kind of task and appends the exception's own text. An exception thus ends
  // the connection, whereas a refused publication is only answered with an error.
  EXPECT_EQ(h.ended(), "socket publication task failed: publisher crashed");
  EXPECT_FALSE(h.reply(call).has_value());
}

}  // namespace
}  // namespace ostrel::actor::executor_connection

namespace ostrel::actor::executor_connection {
namespace {

// Builds a report in the given order: {5} gives [["proj","counter","a5"]] and an empty vector
// gives an empty array, which is a valid report.
std::string residency_line(const std::vector<int>& ids) {
  std::string actors;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    actors += std::string(i ? "," : "") + R"(["proj","counter","a)" + std::to_string(ids[i]) + "\"]";
  }
  return R"({"type":"residency","actors":[)" + actors + "]}";
}

TEST(DriverTest, ResidencyChangesAndRefreshes) {
  Harness h;
  h.start();
  std::vector<int> thirty_two;
  // 32 actors is the largest report accepted; one more ends the driver.
  for (int i = 0; i < 32; ++i) thirty_two.push_back(i);
  std::vector<int> reordered = thirty_two;
  // The same set with its first and last entries exchanged. Lists are compared in order, so this
  // counts as a change.
  std::swap(reordered[0], reordered[31]);
  struct Step {
    const char* name;
    std::vector<int> ids;
    bool changed;
  };
  const std::vector<Step> steps = {
      {"first report, 32 actors", thirty_two, true},
      {"the same list", thirty_two, false},
      {"the same actors in another order", reordered, true},
      {"a shorter list", {5}, true},
      {"an empty list", {}, true},
      {"the empty list again", {}, false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    // Gives each step its own time. Without it, reported_at would look right even if a repeated
    // list did not refresh it.
    h.advance(1s);
    // A new subscription for each step, so changes from earlier steps do not count.
    auto changes = h.residency_changes.subscribe();
    h.feed(residency_line(step.ids));
    // The report was handled when it was handed over; the line of a
    // command sent now shows the driver went on after it.
    (void)h.submit(invoke_command(), state(1));
    ASSERT_FALSE(h.next_line().is_null());
    EXPECT_EQ(changes.has_changed(), step.changed);
    std::lock_guard lock(h.report->mu);
    ASSERT_TRUE(h.report->actors.has_value());
    EXPECT_EQ(h.report->actors->size(), step.ids.size());
    // Exact equality holds because manual time stands still between calls to advance(). It is
    // checked for unchanged lists too: they send no signal but still renew the time.
    EXPECT_EQ(h.report->reported_at, async::now(h.rt.executor()));
  }
  EXPECT_TRUE(h.still_running());
}

// Reads the driver's memory of loaded actors from outside, through the resident_only flag of each
// line it sends.
TEST(DriverTest, LoadedActorsAreForgottenAt4096) {
  Harness h;
  h.start();
  std::uint64_t id = 0;
  // Sends one command, answers it and returns whether it went out resident-only. Each command is
  // answered before the next, so the pending limit plays no part and IDs rise by one.
  auto round_trip = [&](ExecutorCommand command, std::string_view reply) {
    auto rx = h.submit(std::move(command), state(1));
    nlohmann::json line = h.next_line();
    EXPECT_EQ(line["message_id"], ++id);
    h.feed(reply_line(id, reply));
    EXPECT_TRUE(h.reply(rx).has_value());
    return line["command"]["resident_only"].get<bool>();
  };
  // The txid equals that of state(1), which each command here is submitted with.
  constexpr std::string_view kInvoked = R"({"type":"invoked","result":1,"sqlite":{"txid":1}})";
  // Loads a0 to a4095, which fills the set exactly; nothing has been forgotten yet.
  for (std::size_t i = 0; i < kMaxLoadedActors; ++i) {
    (void)round_trip({ExecutorCommand::Hydrate{key("a" + std::to_string(i))}}, R"({"type":"hydrated"})");
  }
  // a0 is loaded; its reply finds 4096 loaded actors and empties the set
  // before a0 goes back in.
  EXPECT_TRUE(round_trip(invoke_command("a0"), kInvoked));
  // a1 was dropped when the set was emptied, so it goes out with its state. Its reply puts it
  // back, leaving a0 and a1 loaded, which is why the next two calls are resident-only.
  EXPECT_FALSE(round_trip(invoke_command("a1"), kInvoked));
  EXPECT_TRUE(round_trip(invoke_command("a0"), kInvoked));
  EXPECT_TRUE(round_trip(invoke_command("a1"), kInvoked));
  // The last actor hydrated was forgotten too, so the whole set was emptied and not just its
  // oldest entries.
  EXPECT_FALSE(round_trip(invoke_command("a4095"), kInvoked));
}

}  // namespace
}  // namespace ostrel::actor::executor_connection
