// HTTP/1.1 and gRPC on one real loopback listener, and interop with an
// independent gRPC implementation (python3-grpcio).
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <semaphore>
#include <thread>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "http/grpc_client.hpp"
#include "http/grpc_server.hpp"
#include "json/text.hpp"
#include "loopback_server.hpp"
#include "support/grpc_library.hpp"
#include "support/scoped_env.hpp"

namespace ostrel::http {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// Answers commands by name: "slow" waits for the gate, "stuck" never answers,
// "fail" fails; anything else is echoed with its size.
class TestHandler final : public ControlPlaneHandler, public std::enable_shared_from_this<TestHandler> {
 public:
  // Admits every call; "refuse" in the x-admit metadata refuses it.
  Result<std::unique_ptr<ControlPlaneCall>> admit(Metadata metadata) override {
    // Runs before the command is known, so the decision rests on metadata alone. A refusal is
    // counted and creates no call object, which is why refused calls never show up in calls.
    for (const auto& [k, v] : metadata)
      if (k == "x-admit" && v == "refuse") {
        ++refused;
        return fail(grpc_error(GrpcCode::unauthenticated, "refused"));
      }
    // shared_from_this() needs the handler to be owned by a shared_ptr already; start() creates it
    // with make_shared.
    return std::make_unique<Call>(shared_from_this(), std::move(metadata));
  }

  // Carries one admitted call's metadata from admit() to execute(). Its shared_ptr keeps the
  // handler alive while the call object exists, since the coroutine it starts uses the handler's
  // members.
  struct Call final : ControlPlaneCall {
    Call(std::shared_ptr<TestHandler> handler, Metadata metadata)
        : handler(std::move(handler)), metadata(std::move(metadata)) {}
    // Moves the metadata out, so a call object is good for one execution.
    awaitable<Result<std::string>> execute(std::string command) override {
      return handler->execute(std::move(command), std::move(metadata));
    }
    std::shared_ptr<TestHandler> handler;
    Metadata metadata;
  };

  // Both parameters are taken by value so that they live in the coroutine frame and stay valid
  // across the suspension below.
  awaitable<Result<std::string>> execute(std::string command, Metadata metadata) {
    {
      // The inner scope releases the mutex before any co_await; holding it over a suspension would
      // block the test thread's accessors. Recording comes first, so a call that later hangs or
      // fails is counted too.
      std::lock_guard lock(mutex);
      calls.push_back({command, metadata});
    }
    if (command == "slow" || command == "stuck") {
      // An expiry of time_point::max() means the timer does not fire by itself: the wait ends only
      // when it is cancelled.
      auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                        asio::steady_timer::time_point::max());
      // Only "slow" publishes its timer, so open_gate() cannot wake a "stuck" call. That one ends
      // only when its coroutine is cancelled.
      if (command == "slow") {
        std::lock_guard lock(mutex);
        gate = timer;
      }
      // Released after gate is set, so a test that has acquired entered will find the timer when
      // it calls open_gate().
      entered.release();
      boost::system::error_code ec;
      // redirect_error stores the cancellation in ec and does not throw. Both ways of waking give
      // operation_aborted, so "slow" goes on to answer "done slow", while "stuck" first signals
      // left.
      co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted && command == "stuck") left.release();
      co_return "done " + command;
    }
    if (command == "fail") co_return fail(grpc_error(GrpcCode::invalid_argument, "invalid command: fail"));
    // Replying with the size lets large commands be checked without sending them back: "{}" yields
    // "size 2".
    co_return "size " + std::to_string(command.size());
  }

  // Called from the test thread, while a timer may not be used from several threads at once, so
  // the cancel is posted to the timer's own executor. The captured shared_ptr keeps the timer
  // alive until that runs. With no gate set, nothing happens.
  void open_gate() {
    std::lock_guard lock(mutex);
    if (gate) asio::post(gate->get_executor(), [g = gate] { g->cancel(); });
  }

  // Returns a copy because the lock ends with the function. The call index counts executed
  // commands from 0, and at() throws if there is no such call; for a repeated key the first value
  // is returned.
  std::optional<std::string> metadata_of(std::size_t call, std::string_view key) {
    std::lock_guard lock(mutex);
    for (const auto& [k, v] : calls.at(call).second)
      if (k == key) return v;
    return std::nullopt;
  }

  std::size_t call_count() {
    std::lock_guard lock(mutex);
    return calls.size();
  }

  // Guards calls and gate, which the test thread and the threads running the handler both touch.
  std::mutex mutex;
  std::vector<std::pair<std::string, Metadata>> calls;
  // Holds the timer of the latest "slow" call; a second one would replace the first, which
  // open_gate() could then no longer wake.
  std::shared_ptr<asio::steady_timer> gate;
  // Released once for each "slow" or "stuck" command that has started. Acquiring it tells a test
  // that the call is in flight, with no need to sleep.
  std::counting_semaphore<16> entered{0};
  // Atomic because admit() updates it without taking the mutex while tests read it from their own
  // thread.
  std::atomic<int> refused{0};
  std::counting_semaphore<16> left{0};  // a stuck call's wait was cancelled
};

// Echoes the path, so a response proves that the request went through the router.
awaitable<Response> hello(Request req) { co_return Response::text(200, "hello " + req.path); }

// The body is kept as undecoded wire bytes, and it stays empty when the call brings no response
// message.
struct RawReply {
  grpc::Status status;
  std::string body;
};

// A call with raw request bytes, through grpc++'s own generic stub.
RawReply raw_call(std::uint16_t port, const std::string& method, const std::string& message,
                  const Metadata& metadata = {}) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  // The deadline turns a server that never answers into a failed status, where the test would
  // otherwise hang.
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  for (const auto& [key, value] : metadata) ctx.AddMetadata(key, value);
  grpc::Slice slice(message);
  grpc::ByteBuffer request(&slice, 1), response;
  // The callback runs on a gRPC thread and hands the status over through the promise. It captures
  // locals by reference, which holds because get() below blocks until the callback has set the
  // value.
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, method, grpc::StubOptions(), &request, &response,
                 [&](grpc::Status s) { done.set_value(std::move(s)); });
  RawReply out{done.get_future().get(), {}};
  std::vector<grpc::Slice> slices;
  // Must come after get(), since the response is only filled in once the call has completed. One
  // message may arrive in several slices, so they are appended in order.
  if (response.Valid() && response.Dump(&slices).ok())
    for (auto& s : slices) out.body.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

// A call that half-closes without sending any message.
grpc::Status call_without_message(std::uint16_t port, const Metadata& metadata = {}) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  // Operations are started one at a time and each is followed by Next(), so every event belongs to
  // the operation just started. That is why the tag values are never compared.
  grpc::CompletionQueue cq;
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  for (const auto& [key, value] : metadata) ctx.AddMetadata(key, value);
  auto call = stub.PrepareCall(&ctx, std::string(execute_method_path), &cq);
  void* tag;
  bool ok;
  call->StartCall(reinterpret_cast<void*>(1));
  cq.Next(&tag, &ok);
  // Closes the sending side with no Write() before it, so the server sees the end of the stream
  // where the message should be.
  call->WritesDone(reinterpret_cast<void*>(2));
  cq.Next(&tag, &ok);
  grpc::Status status;
  // The ok flags of the earlier steps are ignored: if the server has already ended the call,
  // Finish() still delivers its status.
  call->Finish(&status, reinterpret_cast<void*>(3));
  cq.Next(&tag, &ok);
  // A completion queue has to be shut down and drained before it is destroyed.
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
  return status;
}

// Fixture that puts an HTTP router and a gRPC server behind one listener and connects the
// project's own client to it. Tests call start() first, then drive the server through execute(),
// http_get() or the raw helpers above, and inspect the outcome through handler_.
class SharedListener : public LoopbackServerTest {
 protected:
  // A failed ASSERT here returns from start() only and not from the calling test, though the test
  // is still marked as failed.
  void start(ServerOptions options = {}) {
    handler_ = std::make_shared<TestHandler>();
    auto grpc_server = GrpcServer::start(io_.get_executor(), handler_);
    ASSERT_TRUE(grpc_server) << grpc_server.error().to_string();
    grpc_ = *grpc_server;
    // The gRPC server has to be in the options before they are moved into serve(); that is what
    // joins both protocols on one port.
    options.http2 = grpc_;
    Router router;
    ASSERT_TRUE(router.add("GET", "/{*path}", hello));
    serve(std::move(router), std::move(options), 3);
    auto client = GrpcClient::connect("http://127.0.0.1:" + std::to_string(port_), Secret("tok"));
    ASSERT_TRUE(client) << client.error().to_string();
    client_ = *client;
  }

  // The coroutine runs on io_ while the test thread keeps the future. A failed call arrives as an
  // error inside the Result, so get() does not throw for it.
  std::future<Result<std::string>> execute(std::string command, Metadata metadata = {}) {
    return asio::co_spawn(io_, client_->execute(std::move(command), std::move(metadata)), asio::use_future);
  }

  std::string http_get(std::string target) {
    // Only blocking socket calls are used, so this context is never run and the request does not
    // depend on the server's threads beyond the answer itself. The 11 below selects HTTP/1.1.
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    s.connect({asio::ip::make_address("127.0.0.1"), port_});
    bhttp::request<bhttp::string_body> req{bhttp::verb::get, target, 11};
    req.prepare_payload();
    bhttp::write(s, req);
    boost::beast::flat_buffer buffer;
    bhttp::response<bhttp::string_body> res;
    bhttp::read(s, buffer, res);
    return res.body();
  }

  void TearDown() override {
    // Null when start() was never called or failed before the gRPC server was stored.
    if (grpc_) {
      if (server_) server_->stop();
      // A test that has already called served_.get() leaves the future invalid, and waiting on an
      // invalid future is undefined.
      if (served_.valid()) served_.wait();
      // serve() ends at its drain bound even while the gRPC shutdown still
      // runs on the blocking pool, and that shutdown needs the io_context's
      // threads to end its calls. Destroying the context joins the pool, so
      // wait here, while the threads run: a second shutdown returns only
      // after the first.
      asio::co_spawn(io_, grpc_->shutdown(std::chrono::steady_clock::now()), asio::use_future).wait();
    }
    LoopbackServerTest::TearDown();
  }

  // Shared with the gRPC server, so tests can read what it recorded while calls are running.
  std::shared_ptr<TestHandler> handler_;
  std::shared_ptr<GrpcServer> grpc_;
  std::shared_ptr<GrpcClient> client_;
};

TEST_F(SharedListener, HttpAndGrpcOnOnePort) {
  start();
  auto slow = execute("slow", {{"x-trace", "abc"}});
  // Waiting here makes sure that "slow" is recorded as call 0 and is still open during the
  // requests below. "{}" then becomes call 1 and "x" call 2, the indexes passed to metadata_of().
  handler_->entered.acquire();
  // While the gRPC call is open, HTTP/1.1 requests are served on the same port.
  EXPECT_EQ(http_get("/a/b"), "hello /a/b");
  auto quick = execute("{}").get();
  ASSERT_TRUE(quick) << quick.error().to_string();
  EXPECT_EQ(*quick, "size 2");
  handler_->open_gate();
  auto r = slow.get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "done slow");
  EXPECT_EQ(handler_->metadata_of(0, "authorization"), "Bearer tok");
  EXPECT_EQ(handler_->metadata_of(0, "x-trace"), "abc");

  // The token can be replaced while the client is in use.
  client_->set_token(Secret("replaced"));
  ASSERT_TRUE(execute("x").get());
  EXPECT_EQ(handler_->metadata_of(2, "authorization"), "Bearer replaced");
}

TEST_F(SharedListener, StatusesOfTheEnvelope) {
  start();
  auto unknown = raw_call(port_, "/ostrel.v1.ActorControlPlaneService/Other", "");
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(unknown.status.error_message(), "");
  // Method names are case-sensitive: "execute" is not "Execute". Neither call may reach the
  // handler.
  auto lower = raw_call(port_, "/ostrel.v1.ActorControlPlaneService/execute", "");
  EXPECT_EQ(lower.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(handler_->call_count(), 0u);

  // Field 1 announces five bytes and only two follow. The literal is split because a hex escape
  // takes every hex digit after it, so "\x05ab" would be read as one escape.
  auto malformed = raw_call(port_, std::string(execute_method_path),
                            "\x0a\x05"
                            "ab");
  EXPECT_EQ(malformed.status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(malformed.status.error_message(),
            "failed to decode Protobuf message: ControlPlaneRequest.command_json: buffer underflow");

  auto missing = call_without_message(port_);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(missing.error_message(), "Missing request message.");
  EXPECT_EQ(handler_->call_count(), 0u);

  // An empty message carries an empty command; extra fields are dropped.
  auto empty = raw_call(port_, std::string(execute_method_path), "");
  EXPECT_TRUE(empty.status.ok());
  // Compares with encoded bytes because raw_call() does not decode: the reply to an empty command
  // is "size 0" in field 1.
  EXPECT_EQ(empty.body, encode_reply_message({"size 0"}));
  // Field 2 holds the varint 1 and is skipped; field 1 then appears twice, as "z" and "yy". The
  // last one wins, hence "size 2".
  auto extra = raw_call(port_, std::string(execute_method_path), "\x10\x01\x0a\x01z\x0a\x02yy");
  EXPECT_EQ(extra.body, encode_reply_message({"size 2"}));

  auto failed = execute("fail").get();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().grpc_code(), static_cast<int>(GrpcCode::invalid_argument));
  EXPECT_EQ(failed.error().message(), "invalid command: fail");
}

// The handler decides on the metadata before the message is read: a refused
// call is answered with the refusal whatever its message, which is never
// decoded (a missing or malformed one would be INTERNAL otherwise).
TEST_F(SharedListener, RefusedCallsAreAnsweredBeforeTheirMessage) {
  start();
  const Metadata refuse{{"x-admit", "refuse"}};
  // The length varint ff ff ff ff 0f is 4294967295, far more than the 10 MiB that follow, so
  // decoding this would fail with INTERNAL. Getting UNAUTHENTICATED shows that the refusal came
  // first.
  std::string undecodable = "\x0a\xff\xff\xff\xff\x0f" + std::string(10 * 1024 * 1024, 'x');
  auto big = raw_call(port_, std::string(execute_method_path), undecodable, refuse);
  EXPECT_EQ(big.status.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(big.status.error_message(), "refused");
  auto missing = call_without_message(port_, refuse);
  EXPECT_EQ(missing.error_code(), grpc::StatusCode::UNAUTHENTICATED);
  // Both calls above reached admit(), and neither got as far as execute().
  EXPECT_EQ(handler_->refused.load(), 2);
  EXPECT_EQ(handler_->call_count(), 0u);
  // The method and the compression are checked first.
  auto unknown = raw_call(port_, "/ostrel.v1.ActorControlPlaneService/Other", "", refuse);
  EXPECT_EQ(unknown.status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  // Still 2: the unknown method was turned away before admit() could count another refusal.
  EXPECT_EQ(handler_->refused.load(), 2);
}

// A call the client cancels cancels the handler's coroutine.
TEST_F(SharedListener, CancelledCallsCancelTheirCommand) {
  start();
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials());
  grpc::GenericStub stub(channel);
  grpc::ClientContext ctx;
  // Uses the generic stub directly because the test needs the ClientContext to cancel the call.
  auto message = encode_request_message({"stuck"});
  grpc::Slice slice(message);
  grpc::ByteBuffer request(&slice, 1), response;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, std::string(execute_method_path), grpc::StubOptions(), &request, &response,
                 [&](grpc::Status s) { done.set_value(std::move(s)); });
  // Cancelling earlier could end the call before the command has started, and left would then
  // never be released.
  handler_->entered.acquire();
  ctx.TryCancel();
  EXPECT_EQ(done.get_future().get().error_code(), grpc::StatusCode::CANCELLED);
  // The client sees CANCELLED without waiting for the server, so this is the check that matters:
  // it returns only once the handler's own wait has been aborted.
  handler_->left.acquire();
}

TEST_F(SharedListener, SixteenMebibyteCommandPasses) {
  start();
  // Well above gRPC's default receive limit of 4 MiB, so the call passes only if the server raises
  // that limit. The expected reply is "size 16777216".
  std::string big(16 * 1024 * 1024, 'c');
  auto r = execute(big).get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "size " + std::to_string(big.size()));
}

TEST_F(SharedListener, ClientRefusesMetadataGrpcCannotCarry) {
  start();
  // The bad inputs are a control character, bytes outside ASCII, DEL (0x7F, just past the
  // printable range) and an upper-case key. Each has to come back as an error, with nothing
  // reaching the handler.
  for (auto [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"x-a", "line\nbreak"}, {"x-a", "caf\xC3\xA9"}, {"x-a", std::string("\x7F")}, {"X-Upper", "v"}}) {
    SCOPED_TRACE(key + "=" + value);
    auto r = execute("x", {{key, value}}).get();
    ASSERT_FALSE(r);
  }
  // Comes last because the client keeps this token: from here on, each call fails whatever
  // metadata it is given.
  client_->set_token(Secret("bad\ttoken"));
  auto r = execute("x").get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the host token cannot be sent as gRPC metadata");
  EXPECT_EQ(handler_->call_count(), 0u);
}

TEST_F(SharedListener, StopDrainsCallsInFlight) {
  start({.drain_bound = 10s});
  auto slow = execute("slow");
  handler_->entered.acquire();
  server_->stop();
  // The server must still be draining, because "slow" cannot finish until the gate opens. Had
  // stop() dropped the call, served_ could be ready by now.
  EXPECT_EQ(served_.wait_for(100ms), std::future_status::timeout);
  handler_->open_gate();
  auto r = slow.get();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, "done slow");
  // A generous limit for slow machines; with the gate open the drain should end long before it.
  ASSERT_EQ(served_.wait_for(60s), std::future_status::ready);
  EXPECT_TRUE(served_.get());
}

TEST_F(SharedListener, StuckCallsEndAtTheBound) {
  // "stuck" never answers by itself, so the short bound is what ends the drain.
  start({.drain_bound = 300ms});
  auto stuck = execute("stuck");
  handler_->entered.acquire();
  auto began = std::chrono::steady_clock::now();
  server_->stop();
  ASSERT_EQ(served_.wait_for(60s), std::future_status::ready);
  // Shows that the call was given its time and not cut off at once. The 50 ms below the bound are
  // tolerance for timing.
  EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
  EXPECT_TRUE(served_.get());
  auto r = stuck.get();
  ASSERT_FALSE(r);
  // Only requires a failure, since the exact code is not pinned down here.
  EXPECT_NE(r.error().grpc_code(), static_cast<int>(GrpcCode::ok));
}

// ---------------------------------------------------------------- interop

std::string peer_script() { return std::string(OSTREL_SOURCE_DIR) + "/tests/http/grpc_peer.py"; }

TEST_F(SharedListener, PythonClientCallsOurServer) {
  start();
  std::string command = "/usr/bin/python3 " + peer_script() + " client " + std::to_string(port_);
  FILE* p = ::popen(command.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::map<std::string, nlohmann::json> results;
  char line[4096];
  // The script prints one JSON object per line, stored by its name so that the checks don't depend
  // on order. Reading to the end of the output before pclose() lets the script write all of it. A
  // line has to fit in the 4096-byte buffer to be parsed whole.
  while (std::fgets(line, sizeof line, p)) {
    auto j = json::parse_value(line);
    results[j["name"]] = j;
  }
  // pclose() returns the wait status of the script, and 0 means that it exited normally with code
  // 0.
  ASSERT_EQ(::pclose(p), 0);
  EXPECT_EQ(results["execute"]["code"], "OK");
  EXPECT_EQ(results["execute"]["reply"], "size 15");
  EXPECT_EQ(handler_->metadata_of(0, "authorization"), "Bearer py-token");
  EXPECT_EQ(handler_->metadata_of(0, "x-peer"), "python");
  EXPECT_EQ(results["unknown"]["code"], "UNIMPLEMENTED");
  EXPECT_EQ(results["malformed"]["code"], "INTERNAL");
  EXPECT_EQ(results["malformed"]["details"],
            "failed to decode Protobuf message: ControlPlaneRequest.command_json: buffer underflow");
  EXPECT_EQ(results["empty"]["code"], "OK");
  EXPECT_EQ(results["empty"]["reply"], "size 0");
  // A compressed call is refused by the gRPC library before any handler.
  EXPECT_EQ(results["gzip"]["code"], "UNIMPLEMENTED");
  EXPECT_EQ(results["gzip"]["details"], "Compression algorithm 'gzip' is disabled.");
  EXPECT_EQ(handler_->call_count(), 2u);  // "execute" and "empty"
}

// The Python peer serving Execute, until it is sent "stop".
struct PythonServer {
  FILE* pipe = nullptr;
  int port = 0;

  // The first line of output is the port number, and fgets() blocks until the script has printed
  // it. If the start fails, port stays 0, which the tests check before connecting.
  explicit PythonServer(std::string args = {}) {
    std::string command = "/usr/bin/python3 " + peer_script() + " server " + args;
    pipe = ::popen(command.c_str(), "r");
    char line[64];
    if (pipe && std::fgets(line, sizeof line, pipe)) port = std::atoi(line);
  }
  // Waits for the child to exit and returns its status, so send "stop" first. Clearing pipe keeps
  // the destructor from closing it twice; a second call returns -1.
  int close() {
    FILE* p = std::exchange(pipe, nullptr);
    return p ? ::pclose(p) : -1;
  }
  ~PythonServer() {
    if (pipe) ::pclose(pipe);
  }
};

// The deadline only stops a hung call: a refused TLS handshake must fail the
// call as unavailable however long the loaded machine takes to get there.
Result<std::string> run_call(GrpcClient& client, std::string command) {
  // The context is private to this call: run() returns once the coroutine has finished, so the
  // future is ready when get() is reached.
  asio::io_context io;
  auto f = asio::co_spawn(io, client.execute(std::move(command), {}, 60s), asio::use_future);
  io.run();
  return f.get();
}

TEST(GrpcClientInterop, CallsPythonServer) {
  PythonServer peer;
  ASSERT_NE(peer.port, 0);
  auto client = GrpcClient::connect("http://127.0.0.1:" + std::to_string(peer.port), Secret("host-token"));
  ASSERT_TRUE(client);
  // The peer answers with a JSON object that describes what it received, which lets the checks
  // below see the command and token as another implementation decoded them.
  auto call = [&](std::string cmd) { return run_call(**client, std::move(cmd)); };
  auto r = call(R"({"type":"inventory_changed"})");
  ASSERT_TRUE(r) << r.error().to_string();
  auto j = json::parse_value(*r);
  EXPECT_EQ(j["command"], R"({"type":"inventory_changed"})");
  EXPECT_EQ(j["authorization"], "Bearer host-token");
  // 5 MiB is above gRPC's default receive limit of 4 MiB. The peer reports the size it received,
  // so a truncated command would show.
  auto big = call(std::string(5 * 1024 * 1024, 'b'));
  ASSERT_TRUE(big) << big.error().to_string();
  EXPECT_EQ(json::parse_value(*big)["size"], 5 * 1024 * 1024);
  auto refused = call("fail");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().grpc_code(), static_cast<int>(GrpcCode::permission_denied));
  EXPECT_EQ(refused.error().message(), "refused: bad token \xC3\xA9");  // grpc-message percent-encoding
  EXPECT_TRUE(call("stop"));
  EXPECT_EQ(peer.close(), 0);
}

// https URLs verify the server against the roots named by SSL_CERT_FILE (or
// the system bundle), loaded by the client itself.
TEST(GrpcClientInterop, HttpsUsesTheTrustStore) {
  const testing::ScopedEnv restore_env("SSL_CERT_FILE", std::nullopt);  // the system bundle
  // The process id keeps test processes that run at the same time out of each other's directories.
  std::string dir = ::testing::TempDir() + "grpc_tls_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
  std::string make_cert =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
      "-subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 -keyout " +
      key + " -out " + cert + " 2>/dev/null";
  ASSERT_EQ(std::system(make_cert.c_str()), 0);
  PythonServer peer(cert + " " + key);
  ASSERT_NE(peer.port, 0);
  std::string url = "https://127.0.0.1:" + std::to_string(peer.port);

  // The system bundle does not know this certificate.
  auto untrusted = GrpcClient::connect(url, Secret("t"));
  // Connecting succeeds even without trust, because the handshake only takes place when a call is
  // made; the refusal shows up there as unavailable.
  ASSERT_TRUE(untrusted);
  auto refused = run_call(**untrusted, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().grpc_code(), static_cast<int>(GrpcCode::unavailable));

  // The variable is set only while connect() runs. The calls below succeed after it has been
  // restored, so the roots must be read during connect().
  auto trusted = [&] {
    const testing::ScopedEnv trust("SSL_CERT_FILE", cert);
    return GrpcClient::connect(url, Secret("t"));
  }();
  ASSERT_TRUE(trusted);
  auto r = run_call(**trusted, "x");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(json::parse_value(*r)["authorization"], "Bearer t");
  EXPECT_TRUE(run_call(**trusted, "stop"));
  EXPECT_EQ(peer.close(), 0);
  std::filesystem::remove_all(dir);

  // An unreadable bundle already fails connect() and names the path. No server is needed for this,
  // so it can run after the peer has exited.
  auto missing = [&] {
    const testing::ScopedEnv trust("SSL_CERT_FILE", "/nonexistent/bundle.pem");
    return GrpcClient::connect(url, Secret("t"));
  }();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "read TLS root certificates /nonexistent/bundle.pem: cannot open");
}

}  // namespace
}  // namespace ostrel::http
