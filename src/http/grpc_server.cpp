#include "http/grpc_server.hpp"

#include "async/runtime.hpp"

#include <unistd.h>

#include <mutex>
#include <thread>

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_posix.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <grpc/compression.h>

#include "async/cancel.hpp"
#include "async/task.hpp"
#include "core/log.hpp"
#include "http/grpc_buffers.hpp"
#include "http/grpc_library.hpp"

namespace ostrel::http {

namespace asio = boost::asio;

namespace {

constexpr std::string_view log_target = "ostrel::http::grpc_server";

}  // namespace

struct GrpcServer::Impl final : grpc::CallbackGenericService {
  asio::any_io_executor executor;
  std::shared_ptr<ControlPlaneHandler> handler;
  std::unique_ptr<grpc::Server> server;
  std::mutex mutex;
  bool stopping = false;  // no more connections are taken
  std::once_flag shut_down;

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override;

  void adopt(int fd) {
    std::lock_guard lock(mutex);
    if (stopping) {
      ::close(fd);
      return;
    }
    grpc::AddInsecureChannelFromFd(server.get(), fd);
  }

  void shutdown_now(std::chrono::system_clock::time_point deadline) {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    std::call_once(shut_down, [&] { server->Shutdown(deadline); });
  }
};

namespace {

// Who finishes a call: the handler's task or a cancellation, whichever
// claims it first. Shared with the handler's task, which may outlive the
// reactor; a cancellation of the call also cancels that task.
struct Claim {
  std::mutex mutex;
  bool finished = false;
  async::CancellationToken cancelled;

  bool take() {
    std::lock_guard lock(mutex);
    return !std::exchange(finished, true);
  }
};

// One Execute call (or a call to any other method, answered UNIMPLEMENTED).
// The reactor deletes itself in OnDone, which comes only after Finish; the
// claim makes sure Finish is called exactly once, so whoever holds the claim
// may still use the reactor.
class CallReactor final : public grpc::ServerGenericBidiReactor {
 public:
  CallReactor(GrpcServer::Impl* server, grpc::GenericCallbackServerContext* ctx)
      : server_(server), claim_(std::make_shared<Claim>()) {
    if (ctx->method() != execute_method_path) {
      finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
      return;
    }
    Metadata metadata;
    for (const auto& [key, value] : ctx->client_metadata())
      metadata.emplace_back(std::string(key.data(), key.size()), std::string(value.data(), value.size()));
    // The call is decided on before its message is read: a refused one is
    // answered without reading it.
    Result<std::unique_ptr<ControlPlaneCall>> admitted = fail("the handler did not answer");
    try {
      admitted = server->handler->admit(std::move(metadata));
    } catch (const std::exception& e) {
      admitted = fail(grpc_error(GrpcCode::internal, std::string("command handler failed: ") + e.what()));
    }
    if (!admitted) {
      finish(status_of(admitted.error()));
      return;
    }
    call_ = std::shared_ptr<ControlPlaneCall>(std::move(*admitted));
    StartRead(&request_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) {
      finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
      return;
    }
    auto decoded = decode_request_message(flatten(request_));
    request_.Clear();
    if (!decoded) {
      finish(grpc::Status(grpc::StatusCode::INTERNAL, decoded.error().to_string()));
      return;
    }
    asio::co_spawn(server_->executor, run(this, claim_, std::move(call_), std::move(decoded->command_json)),
                   asio::detached);
  }

  void OnCancel() override {
    claim_->cancelled.cancel();
    finish(grpc::Status(grpc::StatusCode::CANCELLED, ""));
  }

  void OnDone() override { delete this; }

 private:
  static grpc::Status status_of(const Error& error) {
    auto code = error.grpc_code().value_or(static_cast<int>(GrpcCode::internal));
    return grpc::Status(static_cast<grpc::StatusCode>(code), error.to_string());
  }

  // The command, with what escapes it as an INTERNAL answer.
  static awaitable<Result<std::string>> execute_command(std::shared_ptr<ControlPlaneCall> call, std::string command) {
    try {
      co_return co_await call->execute(std::move(command));
    } catch (const std::exception& e) {
      co_return fail(grpc_error(GrpcCode::internal, std::string("command handler failed: ") + e.what()));
    }
  }

  static awaitable<void> run(CallReactor* self, std::shared_ptr<Claim> claim, std::shared_ptr<ControlPlaneCall> call,
                             std::string command) {
    // The command runs as a task of its own, which a cancellation of the call
    // aborts (delivered on the task's strand, between its steps).
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    auto task = async::spawn(executor, execute_command(std::move(call), std::move(command)));
    async::CancelCallback abort_on_cancel = claim->cancelled.on_cancel([task] { task.abort(); });
    Result<Result<std::string>> joined = co_await task.join();
    Result<std::string> reply = joined ? std::move(*joined) : Result<std::string>(std::unexpect, std::move(joined.error()));
    // Unclaimed, the reactor lives until Finish has been called.
    if (!claim->take()) co_return;
    if (!reply) {
      self->Finish(status_of(reply.error()));
      co_return;
    }
    self->reply_ = to_byte_buffer(encode_reply_message(ControlPlaneReply{std::move(*reply)}));
    self->StartWriteAndFinish(&self->reply_, grpc::WriteOptions(), grpc::Status::OK);
  }

  void finish(grpc::Status status) {
    if (claim_->take()) Finish(std::move(status));
  }

  GrpcServer::Impl* server_;
  std::shared_ptr<Claim> claim_;
  std::shared_ptr<ControlPlaneCall> call_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
};

}  // namespace

grpc::ServerGenericBidiReactor* GrpcServer::Impl::CreateReactor(grpc::GenericCallbackServerContext* ctx) {
  // The service outlives every call: Shutdown waits for them.
  return new CallReactor(this, ctx);
}

Result<std::shared_ptr<GrpcServer>> GrpcServer::start(asio::any_io_executor executor,
                                                      std::shared_ptr<ControlPlaneHandler> handler) {
  keep_grpc_initialised();
  auto impl = std::make_shared<Impl>();
  impl->executor = std::move(executor);
  impl->handler = std::move(handler);
  grpc::ServerBuilder builder;
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  // No compression either way: a call whose "grpc-encoding" names an
  // algorithm is refused by the library itself, UNIMPLEMENTED, before any
  // reactor exists ("Compression algorithm '<name>' is disabled."); grpc++
  // shows a call's declared encoding nowhere else.
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_DEFLATE, false);
  builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.RegisterCallbackGenericService(impl.get());
  impl->server = builder.BuildAndStart();
  if (!impl->server) return fail("start the gRPC server", ErrorKind::internal);
  return std::make_shared<GrpcServer>(std::move(impl));
}

GrpcServer::~GrpcServer() {
  if (impl_ && impl_->server) impl_->shutdown_now(std::chrono::system_clock::now());
}

void GrpcServer::adopt(int fd) { impl_->adopt(fd); }

namespace {
// Blocks until the calls have ended or been cancelled at the deadline.
struct BlockingShutdown {
  std::shared_ptr<GrpcServer::Impl> impl;
  std::chrono::system_clock::time_point deadline;
  void operator()() const { impl->shutdown_now(deadline); }
};
}  // namespace

awaitable<void> GrpcServer::shutdown(std::chrono::steady_clock::time_point deadline) {
  auto system_deadline =
      std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                             deadline - std::chrono::steady_clock::now());
  // On the blocking pool, which keeps the waiting coroutine's runtime alive
  // until the work is done.
  BlockingShutdown work{impl_, system_deadline};
  co_await async::spawn_blocking(std::move(work));
  log::debug(log_target, "gRPC server stopped");
}

}  // namespace ostrel::http
