// Control-plane commands over the real shared listener: an HTTP server
// handing HTTP/2 connections to the gRPC service, and the hosts' client.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "control_plane/client/protocol.hpp"
#include "http/grpc_client.hpp"
#include "http/grpc_server.hpp"
#include "http/loopback_server.hpp"
#include "support/grpc_library.hpp"

namespace ostrel::control_plane::protocol {
namespace {

namespace asio = boost::asio;
using http::GrpcCode;

// Answers each command with the reply of its pairing: socket operations with
// a count, storage refreshes with storage access, the others with unit.
class CommandHandler final : public http::ControlPlaneHandler, public std::enable_shared_from_this<CommandHandler> {
 public:
  // Gives each call its own object holding the metadata and a share of the handler.
  // shared_from_this needs the handler to be owned by a shared_ptr already, as SetUp does; on a
  // plain object it would throw.
  Result<std::unique_ptr<http::ControlPlaneCall>> admit(http::Metadata metadata) override {
    return std::make_unique<Call>(shared_from_this(), std::move(metadata));
  }

  struct Call final : http::ControlPlaneCall {
    Call(std::shared_ptr<CommandHandler> handler, http::Metadata metadata)
        : handler(std::move(handler)), metadata(std::move(metadata)) {}
    // Moves the stored metadata out, so a Call is good for one execute.
    http::awaitable<Result<std::string>> execute(std::string command) override {
      return handler->execute(std::move(command), std::move(metadata));
    }
    std::shared_ptr<CommandHandler> handler;
    http::Metadata metadata;
  };

  // Decodes before anything else, so a malformed command ends here with its error and is not
  // recorded. A decoded one is stored, then answered according to its variant.
  http::awaitable<Result<std::string>> execute(std::string command_json, http::Metadata metadata) {
    auto command = decode_command(command_json);
    if (!command) co_return fail(invalid_command(command.error()));
    {
      // The inner block releases the lock before the reply is built and encoded.
      std::lock_guard lock(mutex);
      received.push_back(*command);
      (void)metadata;
    }
    // Unit stands for every command not matched below, such as request traces.
    ControlPlaneCommandReply reply{ControlPlaneCommandReply::Unit{}};
    if (std::holds_alternative<ControlPlaneCommand::SocketOperation>(command->value)) {
      reply.value = ControlPlaneCommandReply::SocketOperation{{sockets::SocketOperationReply::Count{2}}};
    } else if (std::holds_alternative<ControlPlaneCommand::RefreshStorageAccess>(command->value)) {
      reply.value = ControlPlaneCommandReply::StorageAccess{bucket::StorageToken{Secret("ya29.t"), 42},
                                                            Secret("next-host-token")};
    }
    auto text = encode_reply(std::move(reply));
    if (!text) co_return fail(reply_encoding_failed(text.error()));
    co_return std::move(*text);
  }

  // Guards received, which the server's threads fill while the test's thread reads it.
  std::mutex mutex;
  std::vector<ControlPlaneCommand> received;
};

class GrpcCommands : public http::LoopbackServerTest {
 protected:
  // The order matters: the gRPC server has to exist before it goes into the listener's options,
  // and the client needs the port of a listener that is already serving.
  void SetUp() override {
    handler_ = std::make_shared<CommandHandler>();
    auto grpc_server = http::GrpcServer::start(io_.get_executor(), handler_);
    ASSERT_TRUE(grpc_server) << grpc_server.error().to_string();
    http::ServerOptions options;
    options.http2 = *grpc_server;
    serve(http::Router{}, std::move(options), 2);
    auto client = http::GrpcClient::connect("http://127.0.0.1:" + std::to_string(port_), Secret("host-token"));
    ASSERT_TRUE(client) << client.error().to_string();
    client_ = *client;
  }

  // Blocks the calling thread until the reply is there, so io_ must be running on other threads;
  // called from the sole thread running io_, it would wait forever. The text is sent as given,
  // which lets tests send malformed commands.
  Result<std::string> execute(std::string command_json) {
    return asio::co_spawn(io_, client_->execute(std::move(command_json)), asio::use_future).get();
  }

  // Encodes, sends and decodes one command as a host does.
  Result<ControlPlaneCommandReply> round_trip(ControlPlaneCommand command) {
    // A failure to encode, send or decode comes back as the result's error, so callers check one
    // value.
    auto text = TRY(encode_command(std::move(command)));
    auto reply = TRY(execute(std::move(text)));
    return decode_reply(reply);
  }

  std::shared_ptr<CommandHandler> handler_;
  std::shared_ptr<http::GrpcClient> client_;
};

TEST_F(GrpcCommands, CommandsRoundTrip) {
  ControlPlaneCommand socket{
      ControlPlaneCommand::SocketOperation{{"p", "a", "1"}, {sockets::SocketOperation::Connections{"blue"}}}};
  // Passed by copy, because the original is compared with what the handler received at the end.
  auto reply = round_trip(socket);
  ASSERT_TRUE(reply) << reply.error().to_string();
  EXPECT_EQ(reply->value, decltype(reply->value)(ControlPlaneCommandReply::SocketOperation{
                              {sockets::SocketOperationReply::Count{2}}}));

  auto access = round_trip({ControlPlaneCommand::RefreshStorageAccess{}});
  ASSERT_TRUE(access) << access.error().to_string();
  // get_if gives null for another variant, so a wrong reply type fails at the assertion instead of
  // throwing.
  auto* storage = std::get_if<ControlPlaneCommandReply::StorageAccess>(&access->value);
  ASSERT_NE(storage, nullptr);
  EXPECT_EQ(storage->replacement_token.reveal(), "next-host-token");
  ASSERT_TRUE(storage->token);
  EXPECT_EQ(storage->token->access_token.reveal(), "ya29.t");
  EXPECT_EQ(storage->token->expires_at_ms, 42u);

  request_traces::RequestTrace trace;
  trace.project_id = "p";
  trace.request_id = "r";
  trace.actor_name = "a";
  trace.actor_id = "1";
  trace.operation = "m";
  // 0.5 has an exact binary form, so the equality check below cannot fail through rounding.
  trace.duration_ms = 0.5;
  ControlPlaneCommand traces{ControlPlaneCommand::RequestTraces{{trace, trace}, 9}};
  auto unit = round_trip(traces);
  ASSERT_TRUE(unit) << unit.error().to_string();
  EXPECT_EQ(unit->type(), "unit");

  // The three round trips ran one after the other, so the indexes follow the order of sending: 0
  // is the socket operation and 2 the traces. Equality there shows that both traces and the count
  // 9 survived.
  std::lock_guard lock(handler_->mutex);
  ASSERT_EQ(handler_->received.size(), 3u);
  EXPECT_EQ(handler_->received[0], socket);
  EXPECT_EQ(handler_->received[2], traces);
}

TEST_F(GrpcCommands, MalformedCommandsAreInvalidArguments) {
  // Columns count bytes from 1. In the first row 14 is the quote that closes "Unit"; in the
  // fourth, 29 is the stray x after 28 valid bytes. In the last, \xc3 needs a continuation byte
  // and \x28 is none; the column, 12, is that of the closing quote. Empty input has read no byte,
  // hence column 0.
  struct Case {
    std::string command, message;
  } cases[] = {
      {R"({"type":"Unit"})",
       "invalid command: unknown variant `Unit`, expected one of `socket_operation`, `refresh_storage_access`, "
       "`inventory_changed`, `request_traces` at line 1 column 14"},
      {R"({"type":"request_traces","traces":[],"dropped":-1})",
       "invalid command: invalid value: integer `-1`, expected u64"},
      {"", "invalid command: EOF while parsing a value at line 1 column 0"},
      {"{\"type\":\"inventory_changed\"}x", "invalid command: trailing characters at line 1 column 29"},
      {"{\"type\":\"\xc3\x28\"}", "invalid command: invalid unicode code point at line 1 column 12"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto reply = execute(c.command);
    ASSERT_FALSE(reply);
    // The code and the handler's full message must both reach the client unchanged.
    EXPECT_EQ(reply.error().grpc_code(), static_cast<int>(GrpcCode::invalid_argument));
    EXPECT_EQ(reply.error().message(), c.message);
  }
  std::lock_guard lock(handler_->mutex);
  // Decoding failed in every case, before the handler's push_back.
  EXPECT_TRUE(handler_->received.empty());
}

}  // namespace
}  // namespace ostrel::control_plane::protocol
