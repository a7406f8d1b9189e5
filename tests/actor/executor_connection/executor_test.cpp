// JsActorExecutor over a real socket pair, with the test thread playing the
// executor process on the other end with blocking reads and writes.
#include "actor/executor_connection/executor.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "async/timeout.hpp"
#include "json/text.hpp"

namespace ostrel::actor::executor_connection {
namespace {
namespace executor_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;

ActorKey key() { return {"proj", "counter", "a1"}; }
ActorInvocation invocation() { return ActorInvocation("req", key(), "increment", {}); }

// The executor's end of the socket pair.
class FakePeer {
 public:
  explicit FakePeer(int fd) : fd_(fd) {}
  ~FakePeer() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // SHUT_WR: the host reads end of input; SHUT_RD: the host's writes fail.
  void shutdown(int how) { ::shutdown(fd_, how); }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      ASSERT_GT(n, 0);
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // The next line without its line feed; nullopt at end of input.
  std::optional<std::string> line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string out = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return out;
      }
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, -1) <= 0) return std::nullopt;
      char chunk[65536];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Waits until the host has written something.
  void wait_readable() {
    pollfd p{fd_, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, -1), 1);
  }
  // Whether the host's bytes read so far and those waiting in the socket
  // hold no line.
  bool nothing_waiting() {
    pollfd p{fd_, POLLIN, 0};
    return buffer_.find('\n') == std::string::npos && ::poll(&p, 1, 0) == 0;
  }
  nlohmann::json json() {
    auto l = line();
    return l ? json::parse_value(*l) : nlohmann::json();
  }
  void reply(std::uint64_t id, std::string_view reply_json) {
    write(R"({"type":"reply","message_id":)" + std::to_string(id) + R"(,"reply":)" + std::string(reply_json) + "}\n");
  }

 private:
  int fd_;
  std::string buffer_;
};

struct Harness {
  // On manual time: the residency report follows the runtime's time source,
  // moved with advance(), and nothing waits for real time.
  explicit Harness(std::string_view early_bytes = {}) {
    time = &async::ManualTime::attach(rt.context());
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    peer = std::make_unique<FakePeer>(fds[1]);
    if (!early_bytes.empty()) peer->write(early_bytes);
    UnixSocket socket(rt.context(), asio::local::stream_protocol(), fds[0]);
    SocketHalves halves = split_socket(std::move(socket));
    connection = JsActorExecutor::start(std::move(halves.reader), std::move(halves.writer), {"counter", "counter", "chat"},
                                        ExecutorOptions{rt.executor(), MonotonicSource()});
    executor = connection.executor();
  }

  template <class T>
  async::TaskHandle<T> spawn(asio::awaitable<T> op) {
    return async::spawn(rt.executor(), std::move(op));
  }
  template <class T>
  Result<T> join(async::TaskHandle<T>& task) {
    return rt.block_on(task.join());
  }

  void advance(std::chrono::milliseconds d) { rt.block_on(time->advance(d)); }

  async::Runtime rt{async::RuntimeOptions{2, 2}};
  async::ManualTime* time = nullptr;
  std::unique_ptr<FakePeer> peer;
  ActorExecutorConnection connection;
  std::shared_ptr<JsActorExecutor> executor;
};

TEST(ExecutorTest, InvokeOutcomesAndReplyMapping) {
  Harness h;
  EXPECT_TRUE(h.executor->supports("counter"));
  EXPECT_FALSE(h.executor->supports("Counter"));

  auto ready = h.spawn(h.connection.mark_ready(nullptr, nullptr));
  EXPECT_EQ(h.peer->line(), R"({"type":"attached","supports_residency":true,"protocol":24})");
  EXPECT_TRUE(h.join(ready).has_value());

  struct Case {
    const char* reply;
    int outcome;  // 0 interleaved, 1 completed, 2 failed, -1 error
    const char* error;
  };
  const std::vector<Case> cases = {
      {R"({"type":"invoked","result":{"n":1},"sequence":4,"sqlite":{"txid":2}})", 0, ""},
      {R"({"type":"invoked","result":null,"sqlite":{"txid":2}})", 1, ""},
      {R"({"type":"failed","code":"boom","message":"bad"})", 2, ""},
      {R"({"type":"websocket_handled","effects":[],"sqlite":{"txid":2}})", -1,
       "actor executor returned socket reply to invocation"},
      {R"({"type":"evicted"})", -1, "actor executor returned eviction reply to invocation"},
  };
  std::uint64_t id = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto call = h.spawn(h.executor->invoke(invocation(), SqliteState{2, "/db"}));
    auto command = h.peer->json();
    EXPECT_EQ(command["message_id"], ++id);
    h.peer->reply(id, c.reply);
    auto result = h.join(call);
    ASSERT_TRUE(result.has_value());
    if (c.outcome < 0) {
      ASSERT_FALSE(result->has_value());
      EXPECT_EQ((*result).error().to_string(), c.error);
    } else {
      ASSERT_TRUE(result->has_value()) << (*result).error().to_string();
      EXPECT_EQ(static_cast<int>((**result).value.index()), c.outcome);
    }
  }

  struct OtherCase {
    int op;  // 0 hydrate, 1 evict, 2 socket
    const char* reply;
    const char* error;  // "" for success
  };
  const std::vector<OtherCase> others = {
      {0, R"({"type":"hydrated"})", ""},
      {0, R"({"type":"failed","code":"boom","message":"bad"})", "actor hydration failed (boom): bad"},
      {0, R"({"type":"evicted"})", "unexpected actor hydration reply"},
      {1, R"({"type":"evicted"})", ""},
      {1, R"({"type":"failed","code":"boom","message":"bad"})", "actor executor rejected eviction (boom): bad"},
      {1, R"({"type":"websocket_handled","effects":[],"sqlite":{"txid":1}})",
       "actor executor returned socket reply to eviction"},
      {1, R"({"type":"invoked","result":1,"sqlite":{"txid":1}})", "actor executor returned the wrong reply to eviction"},
      {2, R"({"type":"websocket_handled","sequence":3,"effects":[],"sqlite":{"txid":1}})", ""},
      {2, R"({"type":"invoked","result":1,"sqlite":{"txid":1}})", "actor executor returned the wrong reply to socket event"},
  };
  for (const auto& c : others) {
    SCOPED_TRACE(c.reply);
    Status status;
    if (c.op == 2) {
      ActorSocketInvocation event{"r", key(), {ActorSocketEvent::Message{"k", ActorSocketMessage::text("x")}}, {}};
      auto call = h.spawn(h.executor->handle_socket(std::move(event), SqliteState{1, "/db"}));
      h.peer->reply(h.peer->json()["message_id"], c.reply);
      auto result = h.join(call);
      ASSERT_TRUE(result.has_value());
      if (!*result) status = std::unexpected(result->error());
      else EXPECT_TRUE(std::holds_alternative<ActorInterleavedOutcome>((**result).value));
    } else {
      auto call = h.spawn(c.op == 0 ? h.executor->hydrate(key(), nullptr) : h.executor->evict(key()));
      h.peer->reply(h.peer->json()["message_id"], c.reply);
      auto result = h.join(call);
      ASSERT_TRUE(result.has_value());
      status = *result;
    }
    EXPECT_EQ(status ? std::string() : status.error().to_string(), c.error);
  }
}

TEST(ExecutorTest, ADroppedCallerLeavesTheConnectionUsable) {
  Harness h;
  auto call = h.spawn(h.executor->invoke(invocation(), std::nullopt));
  EXPECT_EQ(h.peer->json()["message_id"], 1);
  call.abort();
  EXPECT_FALSE(h.join(call).has_value());
  h.peer->reply(1, R"({"type":"invoked","result":1,"sqlite":{"txid":1}})");  // nobody waits for it
  auto next = h.spawn(h.executor->invoke(invocation(), std::nullopt));
  auto command = h.peer->json();
  EXPECT_EQ(command["message_id"], 2);
  h.peer->reply(2, R"({"type":"invoked","result":2,"sqlite":{"txid":1}})");
  auto result = h.join(next);
  ASSERT_TRUE(result && *result);
}

TEST(ExecutorTest, PeerClosingMidCommandFailsEveryWaiter) {
  Harness h;
  std::vector<async::TaskHandle<Result<ActorExecutionOutcome>>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(h.spawn(h.executor->invoke(invocation(), std::nullopt)));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(h.peer->line().has_value());
  h.peer->close();
  for (auto& call : calls) {
    auto result = h.join(call);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().to_string(), "customer actor executor disconnected before replying");
  }
  auto closed = h.spawn(wait_closed(std::move(h.connection), async::CancellationToken()));
  auto end = h.join(closed);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->error().to_string(), "customer JavaScript actor executor disconnected");
  auto late = h.spawn(h.executor->evict(key()));
  EXPECT_EQ(h.join(late)->error().to_string(), "actor executor stopped");
}

// Callers hand their commands to the connection themselves: past 64
// pending commands the next ones wait, in order, until a reply comes.
TEST(ExecutorTest, SixtyFourPendingCommandsHoldBackTheNext) {
  Harness h;
  std::vector<async::TaskHandle<Result<ActorExecutionOutcome>>> calls;
  for (int i = 1; i <= 64; ++i) {
    calls.push_back(h.spawn(h.executor->invoke(invocation(), std::nullopt)));
    ASSERT_EQ(h.peer->json()["message_id"], i);
  }
  for (int i = 0; i < 2; ++i) calls.push_back(h.spawn(h.executor->invoke(invocation(), std::nullopt)));
  // A residency report is handled after the two calls above were taken (or
  // not yet): no command goes out while 64 are pending.
  auto changes = h.executor->residency_changes();
  h.peer->write("{\"type\":\"residency\",\"actors\":[]}\n");
  ASSERT_TRUE(h.rt.block_on(changes.changed()));
  EXPECT_TRUE(h.peer->nothing_waiting());
  h.peer->reply(7, R"({"type":"invoked","result":7,"sqlite":{"txid":1}})");
  EXPECT_EQ(h.peer->json()["message_id"], 65);
  for (std::uint64_t id = 1; id <= 65; ++id) {
    if (id != 7) h.peer->reply(id, R"({"type":"failed","code":"c","message":"m"})");
  }
  EXPECT_EQ(h.peer->json()["message_id"], 66);
  h.peer->reply(66, R"({"type":"failed","code":"c","message":"m"})");
  for (std::size_t i = 0; i < calls.size(); ++i) {
    auto result = h.join(calls[i]);
    ASSERT_TRUE(result && *result) << i;
  }
}

// A line longer than the socket takes at once is finished by the line
// writer; a command submitted meanwhile follows it whole.
TEST(ExecutorTest, ALongLineIsFinishedBeforeTheNextStarts) {
  Harness h;
  std::string big(4 << 20, 'x');
  auto first = h.spawn(h.executor->invoke(ActorInvocation("big", key(), "increment", {nlohmann::json(big)}),
                                          std::nullopt));
  h.peer->wait_readable();  // the long line has started
  auto second = h.spawn(h.executor->invoke(invocation(), std::nullopt));
  auto long_line = h.peer->json();
  EXPECT_EQ(long_line["message_id"], 1);
  EXPECT_EQ(long_line["command"]["args"][0], big);
  EXPECT_EQ(h.peer->json()["message_id"], 2);
  h.peer->reply(2, R"({"type":"invoked","result":2,"sqlite":{"txid":1}})");
  h.peer->reply(1, R"({"type":"invoked","result":1,"sqlite":{"txid":1}})");
  auto a = h.join(first);
  auto b = h.join(second);
  ASSERT_TRUE(a && *a);
  ASSERT_TRUE(b && *b);
}

TEST(ExecutorTest, DroppingTheHandleAndShutdown) {
  {
    Harness h;
    auto call = h.spawn(h.executor->invoke(invocation(), std::nullopt));
    ASSERT_TRUE(h.peer->line().has_value());
    h.connection = ActorExecutorConnection();  // drops (aborts) the connection
    auto result = h.join(call);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error().to_string(), "customer actor executor disconnected before replying");
    EXPECT_FALSE(h.peer->line().has_value());  // the host's side is closed: end of input
  }
  {
    Harness h;
    async::CancellationToken token;
    token.cancel();
    auto closed = h.spawn(wait_closed(std::move(h.connection), token));
    auto end = h.join(closed);
    ASSERT_TRUE(end.has_value());
    EXPECT_TRUE(end->has_value());
  }
}

TEST(ExecutorTest, ResidencyReportAgesOut) {
  Harness h;
  EXPECT_FALSE(h.executor->resident_actors().has_value());
  auto changes = h.executor->residency_changes();
  h.peer->write(R"({"type":"residency","actors":[]})" "\n");
  // A command round trip orders the report before the checks.
  auto call = h.spawn(h.executor->evict(key()));
  h.peer->reply(h.peer->json()["message_id"], R"({"type":"evicted"})");
  ASSERT_TRUE(h.join(call).has_value());
  ASSERT_TRUE(h.executor->resident_actors().has_value());
  EXPECT_TRUE(h.executor->resident_actors()->empty());
  EXPECT_TRUE(changes.has_changed());
  h.advance(4900ms);
  EXPECT_TRUE(h.executor->resident_actors().has_value());
  h.advance(100ms);
  EXPECT_FALSE(h.executor->resident_actors().has_value());
  // A receiver made after a pulse does not see it.
  EXPECT_FALSE(h.executor->residency_changes().has_changed());
  auto admission = h.executor->invocation_admission();
  ASSERT_TRUE(admission.has_value());
  EXPECT_FALSE(admission->has_changed());
}

TEST(ExecutorTest, LineFraming) {
  // Bytes that arrived with the attach line are the connection's first lines:
  // CRLF, several messages in one write.
  std::string early = "{\"type\":\"residency\",\"actors\":[[\"p\",\"a\",\"1\"]]}\r\n";
  Harness h(early);
  auto call = h.spawn(h.executor->invoke(invocation(), std::nullopt));
  EXPECT_EQ(h.peer->json()["message_id"], 1);
  // One message split over writes, then a multi-megabyte reply.
  std::string big(5 * 1024 * 1024, 'z');
  std::string reply = R"({"type":"reply","message_id":1,"reply":{"type":"invoked","result":")" + big +
                      R"(","sqlite":{"txid":1}}})" "\n";
  h.peer->write(reply.substr(0, 10));
  h.peer->write(reply.substr(10));
  auto result = h.join(call);
  ASSERT_TRUE(result && *result);
  auto& completed = std::get<ActorExecutionOutcome::Completed>((**result).value);
  EXPECT_EQ(completed.result.get_ref<const std::string&>().size(), big.size());
  EXPECT_EQ(h.executor->resident_actors()->size(), 1u);

  // An empty line ends the connection with the decode error.
  h.peer->write("\n");
  auto closed = h.spawn(wait_closed(std::move(h.connection), async::CancellationToken()));
  auto end = h.join(closed);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->error().to_string(),
            "decode customer actor executor message: EOF while parsing a value at line 1 column 0");
}

TEST(ExecutorTest, WriteFailureFailsActivation) {
  Harness h;
  // The executor stops reading and closes: writes then fail.
  h.peer->close();
  auto ready = h.spawn(h.connection.mark_ready(nullptr, nullptr));
  auto result = h.join(ready);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  // Either the write failed first or the disconnect ended the connection.
  std::string text = result->error().to_string();
  EXPECT_TRUE(text.starts_with("write actor executor command: ") ||
              text == "actor executor disconnected before readiness" || text == "actor executor stopped")
      << text;
}

TEST(ExecutorTest, LastLineWithoutLineFeedIsDeliveredBeforeTheDisconnect) {
  Harness h;
  auto call = h.spawn(h.executor->invoke(invocation(), std::nullopt));
  EXPECT_EQ(h.peer->json()["message_id"], 1);
  // Two messages in one write, the second without its line feed, then end
  // of input.
  h.peer->write("{\"type\":\"residency\",\"actors\":[[\"p\",\"a\",\"1\"]]}\n"
                "{\"type\":\"reply\",\"message_id\":1,\"reply\":{\"type\":\"invoked\",\"result\":7,"
                "\"sqlite\":{\"txid\":1}}}");
  h.peer->shutdown(SHUT_WR);
  auto result = h.join(call);
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(std::get<ActorExecutionOutcome::Completed>((**result).value).result, 7);
  EXPECT_EQ(h.executor->resident_actors()->size(), 1u);
  auto closed = h.spawn(wait_closed(std::move(h.connection), async::CancellationToken()));
  auto end = h.join(closed);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->error().to_string(), "customer JavaScript actor executor disconnected");
}

TEST(ExecutorTest, BlankLinesEndTheConnection) {
  for (std::string_view line : {"\n", "   \n", " \t\f\r\n"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(line)));
    Harness h;
    auto call = h.spawn(h.executor->invoke(invocation(), std::nullopt));
    EXPECT_EQ(h.peer->json()["message_id"], 1);
    h.peer->write(line);
    auto result = h.join(call);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->error().to_string(), "customer actor executor disconnected before replying");
    auto closed = h.spawn(wait_closed(std::move(h.connection), async::CancellationToken()));
    auto end = h.join(closed);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(end->error().to_string(),
              "decode customer actor executor message: EOF while parsing a value at line 1 column 0");
  }
}

TEST(ExecutorTest, WriteErrorOnTheAttachedLine) {
  Harness h;
  // The executor stops reading but keeps its sending direction open: the
  // host's write fails while its reader sees no end of input.
  h.peer->shutdown(SHUT_RD);
  auto ready = h.spawn(h.connection.mark_ready(nullptr, nullptr));
  auto result = h.join(ready);
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error().to_string(), "write actor executor command: Broken pipe");
  auto closed = h.spawn(wait_closed(std::move(h.connection), async::CancellationToken()));
  auto end = h.join(closed);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->error().to_string(), "write actor executor command: Broken pipe");
}

// A reply with nothing read behind it resumes its caller inside the handler
// that read it: the call is over after that one handler, with nothing queued
// for another thread. Replies read together resume their callers queued, in
// the order of the replies. Stepped one handler at a time on a context of
// its own.
TEST(ExecutorTest, AReplyResumesItsCallerInTheHandlerThatReadIt) {
  asio::io_context io;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  FakePeer peer(fds[1]);
  SocketHalves halves = split_socket(UnixSocket(io, asio::local::stream_protocol(), fds[0]));
  ActorExecutorConnection connection =
      JsActorExecutor::start(std::move(halves.reader), std::move(halves.writer), {"counter"},
                             ExecutorOptions{io.get_executor(), {}});
  std::vector<int> resumed;  // the callers, in the order they went on after their reply
  auto call = [&](int n) {
    asio::co_spawn(
        io, connection.executor()->invoke(invocation(), std::nullopt),
        [&resumed, n](std::exception_ptr error, Result<ActorExecutionOutcome> outcome) {
          EXPECT_FALSE(error);
          EXPECT_TRUE(outcome && std::holds_alternative<ActorExecutionOutcome::Completed>(outcome->value));
          resumed.push_back(n);
        });
  };
  const std::string invoked = R"({"type":"invoked","result":null,"sqlite":{"txid":1}})";

  call(1);
  io.poll();  // the command is written and its caller waits
  EXPECT_EQ(peer.json()["message_id"], 1);
  peer.reply(1, invoked);
  EXPECT_EQ(io.run_one(), 1u);  // the read of the reply
  EXPECT_EQ(resumed, std::vector<int>{1});

  call(2);
  call(3);
  io.poll();
  EXPECT_EQ(peer.json()["message_id"], 2);
  EXPECT_EQ(peer.json()["message_id"], 3);
  peer.write(R"({"type":"reply","message_id":3,"reply":)" + invoked + "}\n" +
             R"({"type":"reply","message_id":2,"reply":)" + invoked + "}\n");
  EXPECT_EQ(io.run_one(), 1u);
  EXPECT_EQ(resumed, std::vector<int>{1});
  io.poll();
  EXPECT_EQ(resumed, (std::vector<int>{1, 3, 2}));
}

}  // namespace executor_test
}  // namespace
}  // namespace ostrel::actor::executor_connection
