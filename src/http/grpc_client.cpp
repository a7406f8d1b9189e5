/*
 * Sends one JSON command per unary gRPC call through a generic stub and turns the outcome into a
 * Result. connect() parses the URL and builds the channel; execute() checks the metadata, wraps
 * the command in the protobuf envelope, suspends until the grpc++ callback resumes it, then
 * unwraps the reply. After connect() the channel, stub, options and URL are only read, so they
 * need no lock. The token can change at any time and is read and replaced under the mutex.
 */
#include "http/grpc_client.hpp"

#include <fstream>
#include <mutex>
#include <sstream>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include "async/runtime.hpp"
#include "http/grpc_buffers.hpp"
#include "http/grpc_calls.hpp"
#include "http/grpc_library.hpp"

#include <algorithm>
#include <cstdlib>

namespace ostrel::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view default_ca_bundle = "/etc/ssl/certs/ca-certificates.crt";

struct Target {
  bool tls = false;
  std::string authority;  // host:port
};

Result<Target> parse_url(std::string_view url) {
  Target target;
  std::string_view rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    target.tls = true;
    rest = url.substr(8);
  } else {
    return fail("control-plane URL must use http or https: " + std::string(url), ErrorKind::invalid_input);
  }
  // Without a path, query or fragment this is npos, and substr then takes the whole rest.
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string_view::npos)
    return fail("control-plane URL has no usable host: " + std::string(url), ErrorKind::invalid_input);
  auto close = authority.rfind(']');
  auto colon = authority.rfind(':');
  bool has_port = colon != std::string_view::npos && (close == std::string_view::npos || colon > close);
  target.authority = std::string(authority);
  if (!has_port) target.authority += target.tls ? ":443" : ":80";
  return target;
}


bool valid_key_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// Everything one call needs until its completion callback has run.
struct Call {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer response;
};

}  // namespace

Result<std::string> read_ca_bundle() {
  std::string path = std::string(default_ca_bundle);
  // A variable that is set but empty counts as unset.
  if (auto env = std::getenv("SSL_CERT_FILE"); env && *env) path = env;
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("read TLS root certificates " + path + ": cannot open", ErrorKind::io);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value may be empty, the key may not. The error names the key but leaves the value out, since
// a value can be a credential.
Status validate_metadata(std::string_view key, std::string_view value) {
  if (key.empty() || !std::all_of(key.begin(), key.end(), valid_key_char))
    return fail("invalid gRPC metadata key: " + std::string(key), ErrorKind::invalid_input);
  for (char c : value) {
    // Read as unsigned, a UTF-8 byte such as 0xC3 is 195 and falls above the range instead of
    // being negative where char is signed.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E)
      return fail("gRPC metadata value of " + std::string(key) + " holds a character outside printable ASCII",
                  ErrorKind::invalid_input);
  }
  return {};
}

struct GrpcClient::Impl {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
  GrpcClientOptions options;
  std::string url;
  // Guards token only.
  mutable std::mutex mutex;
  Secret token;
};

Result<std::shared_ptr<GrpcClient>> GrpcClient::connect(std::string_view url, Secret host_token,
                                                        GrpcClientOptions options) {
  keep_grpc_initialised();
  auto target = TRY(parse_url(url));
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  if (target.tls) {
    grpc::SslCredentialsOptions ssl;
    // Read for https alone, so a plain http client needs no bundle. A bundle that cannot be opened
    // ends connect() here, before a channel exists.
    ssl.pem_root_certs = TRY(read_ca_bundle());
    credentials = grpc::SslCredentials(ssl);
  } else {
    credentials = grpc::InsecureChannelCredentials();
  }
  grpc::ChannelArguments args;
  // -1 lifts the limit; gRPC otherwise refuses received messages above 4 MiB.
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, static_cast<int>(options.min_reconnect_backoff.count()));
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(options.max_reconnect_backoff.count()));
  // Despite its name, gRPC takes this argument as the shortest time it gives
  // one connection attempt. Set to the reconnect backoff (100 ms), every
  // attempt that needed longer to see the server's SETTINGS frame (a loaded
  // machine, a TLS handshake across regions) was abandoned, and the calls
  // waiting for it failed as unavailable.
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(options.connect_timeout.count()));
  auto impl = std::make_shared<Impl>();
  // Creating the channel does not contact the server, so an unreachable host is noticed by
  // connect_now() or execute(), not here.
  impl->channel = grpc::CreateCustomChannel(target.authority, credentials, args);
  if (!impl->channel) return fail("create gRPC channel to " + std::string(url), ErrorKind::internal);
  impl->stub = std::make_unique<grpc::GenericStub>(impl->channel);
  impl->options = options;
  impl->url = std::string(url);
  impl->token = std::move(host_token);
  return std::make_shared<GrpcClient>(std::move(impl));
}

GrpcClient::~GrpcClient() = default;

namespace {
// Blocks until the channel is ready or the deadline passes.
struct WaitConnected {
  // A reference of its own keeps the channel alive while a pool thread waits on it.
  std::shared_ptr<grpc::Channel> channel;
  std::chrono::system_clock::time_point deadline;
  bool operator()() const { return channel->WaitForConnected(deadline); }
};
}  // namespace

awaitable<Status> GrpcClient::connect_now(std::chrono::milliseconds timeout) {
  // The deadline is fixed before the work is queued, so time spent waiting for a pool thread
  // counts towards the timeout.
  WaitConnected wait{impl_->channel, std::chrono::system_clock::now() + timeout};
  // WaitForConnected blocks its thread, which would stall the other coroutines if it ran on this
  // executor.
  if (co_await async::spawn_blocking(std::move(wait))) co_return Status{};
  co_return fail("connection to " + impl_->url + " was not ready within " + std::to_string(timeout.count()) +
                     " ms",
                 ErrorKind::timed_out);
}

void GrpcClient::set_token(Secret host_token) {
  std::lock_guard lock(impl_->mutex);
  impl_->token = std::move(host_token);
}

// Returns a copy made under the lock, so a concurrent set_token() cannot change it under the
// caller.
Secret GrpcClient::token() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->token;
}

awaitable<Result<std::string>> GrpcClient::execute(std::string command_json, Metadata metadata,
                                                   std::optional<std::chrono::milliseconds> timeout) {
  // Keeps the channel and stub alive if the client is destroyed while this coroutine is suspended.
  // After the suspension the code uses impl and never this.
  auto impl = impl_;
  // The token is copied once, before the suspension, so a later set_token() does not affect this
  // call.
  std::string authorization = "Bearer " + token().reveal();
  if (auto ok = validate_metadata("authorization", authorization); !ok)
    co_return fail(Error("the host token cannot be sent as gRPC metadata", ErrorKind::invalid_input));
  for (const auto& [key, value] : metadata) CO_TRY_VOID(validate_metadata(key, value));

  // gRPC works through raw pointers to the context and both buffers until the callback runs, so
  // they live together on the heap, shared by this frame and the initiation.
  auto call = std::make_shared<Call>();
  call->context.set_deadline(std::chrono::system_clock::now() + timeout.value_or(impl->options.call_timeout));
  call->context.set_wait_for_ready(impl->options.wait_for_ready);
  call->context.AddMetadata("authorization", authorization);
  for (const auto& [key, value] : metadata) call->context.AddMetadata(key, value);
  call->request = to_byte_buffer(encode_request_message(ControlPlaneRequest{std::move(command_json)}));

  // Named, not a temporary inside co_await: g++ 12 destroys such temporaries twice.
  auto initiate = [impl, call](auto handler) {
    impl->stub->UnaryCall(&call->context, std::string(execute_method_path), grpc::StubOptions(), &call->request,
                          &call->response, grpc_completion(&call->context, std::move(handler)));
  };
  // The completion signature carries a plain grpc::Status, so a failed call arrives as a value and
  // not as an exception. grpc_completion posts the handler to its associated executor, so the code
  // below does not run on a gRPC thread.
  grpc::Status status = co_await asio::async_initiate<decltype(asio::use_awaitable), void(grpc::Status)>(
      initiate, asio::use_awaitable);

  if (!status.ok()) {
    // grpc++ itself reports this code and text when a server ends a call as OK without a message.
    // Both are compared, so an UNIMPLEMENTED with another text, such as one for an unknown method,
    // keeps its code.
    if (status.error_code() == grpc::StatusCode::UNIMPLEMENTED &&
        status.error_message() == "No message returned for unary request")
      co_return fail(grpc_error(GrpcCode::internal, "Missing response message."));
    co_return fail(grpc_error(static_cast<GrpcCode>(status.error_code()), status.error_message()));
  }
  // Must come before flatten(), which returns an empty string for an invalid buffer; that string
  // would decode as a successful, empty reply.
  if (!call->response.Valid()) co_return fail(grpc_error(GrpcCode::internal, "Missing response message."));
  auto reply = decode_reply_message(flatten(call->response));
  if (!reply) co_return fail(grpc_error(GrpcCode::internal, reply.error().to_string()));
  co_return std::move(reply->reply_json);
}

}  // namespace ostrel::http
