#include "bucket/rapid/gcs/zone.hpp"

#include <cassert>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <mutex>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <grpcpp/grpcpp.h>

#include "async/channel.hpp"
#include "bucket/gcs.hpp"
#include "bucket/rapid/gcs/crc32c.hpp"
#include "core/log.hpp"
#include "google/rpc/status.pb.h"
#include "google/storage/v2/storage.grpc.pb.h"
#include "http/client.hpp"
#include "http/grpc_calls.hpp"
#include "http/grpc_client.hpp"
#include "http/grpc_library.hpp"

namespace ostrel::bucket::rapid::gcs {

namespace asio = boost::asio;
namespace v2 = ::google::storage::v2;

namespace zone_detail {

// The calls of one channel that grpc++ has not finished delivering. A
// grpc++ channel must not go while callbacks of its calls are still to
// come (they would be delivered to a completion queue already shut down),
// so the channel waits for its calls before it lets go of its grpc++ objects.
class CallsInFlight {
 public:
  // Held by a call from its start until its last callback has run.
  class Token {
   public:
    explicit Token(std::shared_ptr<CallsInFlight> calls) : calls_(std::move(calls)) {
      std::lock_guard lock(calls_->mu_);
      ++calls_->count_;
    }
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    ~Token() {
      {
        std::lock_guard lock(calls_->mu_);
        --calls_->count_;
      }
      calls_->idle_.notify_all();
    }

   private:
    std::shared_ptr<CallsInFlight> calls_;  // keeps the count alive past the notify
  };

  // True once no call is in flight; false when `bound` passed first.
  bool wait_idle(std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, bound, [&] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  std::size_t count_ = 0;  // GUARDED_BY(mu_)
};

}  // namespace zone_detail

class StorageChannel {
 public:
  StorageChannel() = default;
  StorageChannel(const StorageChannel&) = delete;
  StorageChannel& operator=(const StorageChannel&) = delete;
  // Every stream, and every delete while it waits, keeps its channel, so by
  // now each call has been cancelled or has ended and only gRPC's last
  // callbacks can be outstanding.
  ~StorageChannel() {
    if (!calls->wait_idle(std::chrono::seconds(10)))
      log::warn("ostrel::bucket::rapid::gcs", "storage gRPC calls still unfinished when their channel closed", {});
  }

  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<v2::Storage::Stub> stub;
  std::shared_ptr<zone_detail::CallsInFlight> calls = std::make_shared<zone_detail::CallsInFlight>();
};

struct GcsZone::Shared {
  std::string bucket;
  std::shared_ptr<const StorageChannel> channel;  // null: the process's channel
  CallCredentials credentials;

  // The channel a call goes on; the call keeps it until the call has ended.
  Result<std::shared_ptr<const StorageChannel>> storage() const {
    if (channel) return channel;
    return with_context(process_storage_channel(), "open the storage gRPC channel");
  }
};

namespace {

using WriteRequest = v2::BidiWriteObjectRequest;
using WriteResponse = v2::BidiWriteObjectResponse;
using ReadRequest = v2::BidiReadObjectRequest;
using ReadResponse = v2::BidiReadObjectResponse;

constexpr int kMaxReceiveMessage = 32 * 1024 * 1024;
// How many responses a stream holds for its reader at most. The reactor
// starts the next read only once the reader has taken one, so a slow reader
// (a segment read of up to 2 GiB going to a spool) holds the service back
// through gRPC's flow control instead of piling responses up in memory.
constexpr std::size_t kReadAhead = 4;
// Room for every event a stream can have waiting at once: its read-ahead,
// the completion of its one write, the end of its reads and the end of the
// call. The channel is therefore never full when the reactor sends.
constexpr std::size_t kEventCapacity = kReadAhead + 3;
// The HTTP/2 window of each stream: what the transport takes in for it
// before its reader asks for more (enough for the service's 2 MiB messages
// to keep flowing).
constexpr int kStreamWindow = 4 * 1024 * 1024;

Error status_error(const grpc::Status& status) {
  return http::grpc_error(static_cast<http::GrpcCode>(status.error_code()), status.error_message());
}

// The redirect error of a redirect (ABORTED with it in the status details,
// carrying a routing token).
template <class Redirect>
std::optional<Redirect> redirect_details(const grpc::Status& status) {
  if (status.error_code() != grpc::StatusCode::ABORTED || status.error_details().empty()) return std::nullopt;
  ::google::rpc::Status details;
  if (!details.ParseFromString(status.error_details())) return std::nullopt;
  for (const auto& any : details.details()) {
    Redirect redirect;
    if (any.UnpackTo(&redirect) && redirect.has_routing_token()) return redirect;
  }
  return std::nullopt;
}

// What the reactor hands to the awaiting coroutine, in order.
template <class Resp>
struct Event {
  enum Kind { response, write_done, read_end, done } kind = done;
  Resp message;
  bool ok = false;
  grpc::Status status;
};

// Owned by grpc++ from StartCall until OnDone, where it frees itself. One
// read is outstanding whenever fewer than kReadAhead responses wait for the
// reader, so a server close or a takeover is seen at once; with that many
// waiting the reactor reads nothing more until the reader takes one
// (`taken`). The hold keeps OnDone back until the owning stream lets go, and
// a read is started from outside a reaction only while it is held.
template <class Req, class Resp>
class Reactor final : public grpc::ClientBidiReactor<Req, Resp> {
 public:
  Reactor(std::shared_ptr<grpc::ClientContext> context, async::Sender<Event<Resp>> events,
          std::shared_ptr<zone_detail::CallsInFlight> calls)
      : in_flight_(std::move(calls)), context_(std::move(context)), events_(std::move(events)) {}

  Req pending;  // the request being written; one at a time

  void OnReadDone(bool ok) override {
    Event<Resp> event;
    if (!ok) {
      event.kind = Event<Resp>::read_end;
      deliver(std::move(event));
      return;
    }
    event.kind = Event<Resp>::response;
    event.message = std::move(incoming_);
    incoming_.Clear();
    bool more = false;
    {
      // Counted and delivered under the lock: a `taken` in between could
      // start the next read, whose response might then be delivered first.
      // (A send never resumes its receiver inside the call.)
      std::lock_guard lock(mu_);
      more = ++waiting_ < kReadAhead;
      paused_ = !more;
      deliver(std::move(event));
    }
    if (more) this->StartRead(&incoming_);
  }
  void OnWriteDone(bool ok) override {
    Event<Resp> event;
    event.kind = Event<Resp>::write_done;
    event.ok = ok;
    deliver(std::move(event));
  }
  void OnDone(const grpc::Status& status) override {
    Event<Resp> event;
    event.kind = Event<Resp>::done;
    event.status = status;
    deliver(std::move(event));
    delete this;
  }
  // The reader has taken (or dropped) one response: the read held back for
  // want of room starts now. REQUIRES: the owning stream still holds its hold.
  void taken() {
    bool resume = false;
    {
      std::lock_guard lock(mu_);
      --waiting_;
      resume = paused_;
      paused_ = false;
    }
    if (resume) this->StartRead(&incoming_);
  }
  void begin() {
    this->AddHold();
    this->StartRead(&incoming_);
    this->StartCall();
  }

 private:
  void deliver(Event<Resp> event) {
    // Never full (see kEventCapacity); closed once the stream is gone.
    [[maybe_unused]] const async::TrySend sent = events_.try_send(std::move(event));
    assert(sent != async::TrySend::full);
  }

  zone_detail::CallsInFlight::Token in_flight_;  // destroyed last: the call is over
  std::shared_ptr<grpc::ClientContext> context_;  // lives until the call is done
  async::Sender<Event<Resp>> events_;
  Resp incoming_;  // the buffer of the one outstanding read
  std::mutex mu_;
  std::size_t waiting_ = 0;  // GUARDED_BY(mu_): responses delivered, not yet taken
  bool paused_ = false;      // GUARDED_BY(mu_): no read outstanding for want of room
};

// One bidirectional stream seen from a coroutine. Dropping it cancels the
// call; terminal cancellation of a waiting coroutine cancels it too.
template <class Req, class Resp>
class Stream {
 public:
  // `start(stub, context, reactor)` starts the call on `channel`.
  template <class Start>
  Stream(std::shared_ptr<const StorageChannel> channel, const http::Metadata& metadata, Start start)
      : channel_(std::move(channel)) {
    auto [tx, rx] = async::channel<Event<Resp>>(kEventCapacity);
    events_ = std::move(rx);
    context_ = std::make_shared<grpc::ClientContext>();
    for (const auto& [key, value] : metadata) context_->AddMetadata(key, value);
    reactor_ = new Reactor<Req, Resp>(context_, std::move(tx), channel_->calls);
    start(channel_->stub.get(), context_.get(), reactor_);
    reactor_->begin();
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
  ~Stream() {
    if (done_) return;
    context_->TryCancel();
    if (!released_) reactor_->RemoveHold();
  }

  // Writes one message and waits for the write to complete.
  asio::awaitable<Status> write(Req request) {
    if (released_) {
      Error error = co_await final_error();  // named: see open_write
      co_return fail(std::move(error));
    }
    reactor_->pending = std::move(request);
    reactor_->StartWrite(&reactor_->pending);
    for (;;) {
      Event<Resp> event = co_await next();
      switch (event.kind) {
        case Event<Resp>::write_done:
          if (event.ok) co_return Status{};
          break;
        case Event<Resp>::response: stash_.push_back(std::move(event.message)); break;
        case Event<Resp>::read_end: release(); break;
        case Event<Resp>::done: finish(event.status); break;
      }
      if (event.kind == Event<Resp>::write_done || event.kind == Event<Resp>::done) break;
    }
    Error error = co_await final_error();
    co_return fail(std::move(error));
  }

  // The next response; nullopt when the stream ended with status OK.
  asio::awaitable<Result<std::optional<Resp>>> read() {
    if (!stash_.empty()) {
      Resp message = std::move(stash_.front());
      stash_.pop_front();
      took();
      co_return std::optional<Resp>(std::move(message));
    }
    while (!done_) {
      Event<Resp> event = co_await next();
      switch (event.kind) {
        case Event<Resp>::response:
          took();
          co_return std::optional<Resp>(std::move(event.message));
        case Event<Resp>::read_end: release(); break;
        case Event<Resp>::write_done: break;
        case Event<Resp>::done: finish(event.status); break;
      }
    }
    if (final_.ok()) co_return std::optional<Resp>();
    co_return fail(status_error(final_));
  }

  // Half-closes and waits for the end of the call.
  asio::awaitable<void> close() {
    if (!released_) reactor_->StartWritesDone();
    co_await drain();
  }

  const grpc::Status& final_status() const { return final_; }
  bool done() const { return done_; }

 private:
  void release() {
    if (released_) return;
    released_ = true;
    reactor_->RemoveHold();
  }
  void finish(const grpc::Status& status) {
    done_ = true;
    final_ = status;
  }
  // A response left the stream, so the reactor may read the next one. Once
  // the hold is let go the reads are over (or the reactor is gone).
  void took() {
    if (!released_) reactor_->taken();
  }

  // Drops every response still to come and waits for the end of the call.
  // Reads go on until they end (a read held back for room would otherwise
  // keep the call from ending); only then is the hold let go.
  asio::awaitable<void> drain() {
    while (!stash_.empty()) {
      stash_.pop_front();
      took();
    }
    while (!done_) {
      Event<Resp> event = co_await next();
      switch (event.kind) {
        case Event<Resp>::response: took(); break;
        case Event<Resp>::read_end: release(); break;
        case Event<Resp>::write_done: break;
        case Event<Resp>::done: finish(event.status); break;
      }
    }
  }

  // Waits for the call's end and gives its status as an error.
  asio::awaitable<Error> final_error() {
    co_await drain();
    if (final_.ok()) co_return http::grpc_error(http::GrpcCode::unavailable, "storage stream ended early");
    co_return status_error(final_);
  }

  asio::awaitable<Event<Resp>> next() {
    std::optional<Event<Resp>> event;
    try {
      event = co_await events_.recv();
    } catch (const boost::system::system_error&) {
      context_->TryCancel();
      throw;
    }
    if (!event) {
      Event<Resp> gone;
      gone.status = grpc::Status(grpc::StatusCode::INTERNAL, "storage call ended without a status");
      co_return gone;
    }
    co_return std::move(*event);
  }

  std::shared_ptr<const StorageChannel> channel_;  // outlives the call
  std::shared_ptr<grpc::ClientContext> context_;  // shared with the reactor
  async::Receiver<Event<Resp>> events_;
  Reactor<Req, Resp>* reactor_ = nullptr;
  std::deque<Resp> stash_;
  bool released_ = false;
  bool done_ = false;
  grpc::Status final_;
};

using WriteStream = Stream<WriteRequest, WriteResponse>;
using ReadStream = Stream<ReadRequest, ReadResponse>;

// Sends the first message of a stream and waits for the first response
// (nullopt: the stream ended with OK).
template <class Req, class Resp>
asio::awaitable<Result<std::optional<Resp>>> first_answer(Stream<Req, Resp>& stream, const Req& first) {
  // No co_await inside a conditional expression: g++ 12 destroys its
  // temporaries twice.
  Status wrote = co_await stream.write(first);
  if (!wrote) co_return fail(std::move(wrote.error()));
  Result<std::optional<Resp>> answer = co_await stream.read();
  co_return answer;
}

// The metadata of one call: the routing header and the credentials', each
// value checked before gRPC sees it.
asio::awaitable<Result<http::Metadata>> call_metadata(const GcsZone::Shared& shared, const std::string& routing_token) {
  http::Metadata metadata;
  std::string params = "bucket=" + http::percent_encode(shared.bucket);
  if (!routing_token.empty()) params += "&routing_token=" + http::percent_encode(routing_token);
  metadata.emplace_back("x-goog-request-params", std::move(params));
  if (shared.credentials) {
    CO_TRY_CTX(auto extra, "storage call credentials", co_await shared.credentials());
    for (auto& entry : extra) metadata.push_back(std::move(entry));
  }
  for (const auto& [key, value] : metadata) CO_TRY_VOID(http::validate_metadata(key, value));
  co_return metadata;
}

Result<std::uint64_t> persisted_size(const WriteResponse& response) {
  std::int64_t size = 0;
  if (response.has_persisted_size()) {
    size = response.persisted_size();
  } else if (response.has_resource()) {
    size = response.resource().size();
  } else {
    return fail(http::grpc_error(http::GrpcCode::internal, "storage write answer carries no persisted size"));
  }
  if (size < 0) return fail("persisted size " + std::to_string(size) + " is not a valid unsigned size", ErrorKind::invalid_input);
  return static_cast<std::uint64_t>(size);
}

struct OpenedStream {
  std::unique_ptr<WriteStream> stream;
  WriteResponse answer;
  // The generation the stream writes, when a redirected create went on as
  // an append to the object it had already made (0 otherwise).
  std::int64_t generation = 0;
};

// Opens a write stream with `first` and waits for its answer, following up
// to kMaxRedirects redirects (nothing was written yet). A redirect with a
// write handle names the object generation the redirected call already
// made: the stream is opened again as an append to that generation with
// the handle (no one else can know that generation yet, so this takes
// nothing over).
asio::awaitable<Result<OpenedStream>> open_write(std::shared_ptr<const GcsZone::Shared> shared, WriteRequest first) {
  std::string token;
  std::int64_t generation = 0;
  for (int redirects = 0;; ++redirects) {
    CO_TRY(auto metadata, co_await call_metadata(*shared, token));
    CO_TRY(auto channel, shared->storage());
    auto stream = std::make_unique<WriteStream>(
        std::move(channel), metadata,
        [](v2::Storage::Stub* stub, grpc::ClientContext* context, auto* reactor) {
          stub->async()->BidiWriteObject(context, reactor);
        });
    Result<std::optional<WriteResponse>> answer = co_await first_answer(*stream, first);
    if (answer && *answer) co_return OpenedStream{std::move(stream), std::move(**answer), generation};
    if (answer) co_return fail(http::grpc_error(http::GrpcCode::unavailable, "storage write stream ended without an answer"));
    auto redirect = redirect_details<v2::BidiWriteObjectRedirectedError>(stream->final_status());
    if (!redirect || redirects >= GcsZone::kMaxRedirects) co_return fail(std::move(answer.error()));
    token = redirect->routing_token();
    if (first.has_write_object_spec() && redirect->has_write_handle() && redirect->has_generation() &&
        redirect->generation() > 0) {
      v2::AppendObjectSpec append;
      append.set_bucket(first.write_object_spec().resource().bucket());
      append.set_object(first.write_object_spec().resource().name());
      append.set_generation(redirect->generation());
      *first.mutable_append_object_spec() = std::move(append);  // replaces the create
      generation = redirect->generation();
    }
    if (first.has_append_object_spec()) {
      first.mutable_append_object_spec()->set_routing_token(token);
      // A handle only for the generation this call made; a takeover never
      // presents one.
      if (generation != 0 && redirect->has_write_handle())
        *first.mutable_append_object_spec()->mutable_write_handle() = redirect->write_handle();
    }
  }
}

class GcsWriter final : public LogWriter {
 public:
  GcsWriter(std::unique_ptr<WriteStream> stream, std::string object, std::uint64_t end)
      : stream_(std::move(stream)), object_(std::move(object)), end_(end) {}

  asio::awaitable<Result<std::uint64_t>> append_and_flush(payload::Bytes data) override {
    if (broken_)
      co_return fail(http::grpc_error(http::GrpcCode::unavailable, "the write stream of " + object_ + " has failed"));
    broken_ = true;  // until the flush is answered
    const std::string_view bytes = data.view();
    std::size_t at = 0;
    do {
      const std::size_t n = std::min(GcsZone::kChunkSize, bytes.size() - at);
      WriteRequest request;
      request.set_write_offset(static_cast<std::int64_t>(end_ + at));
      if (n > 0 || bytes.empty()) {
        auto* chunk = request.mutable_checksummed_data();
        chunk->set_content(std::string(bytes.substr(at, n)));
        chunk->set_crc32c(crc32c(bytes.substr(at, n)));
      }
      at += n;
      if (at == bytes.size()) {
        request.set_flush(true);
        request.set_state_lookup(true);
      }
      CO_TRY_VOID(with_context(co_await stream_->write(std::move(request)), "append to " + object_));
    } while (at < bytes.size());
    CO_TRY(auto answer, with_context(co_await stream_->read(), "flush " + object_));
    if (!answer)
      co_return fail(http::grpc_error(http::GrpcCode::unavailable, "the write stream of " + object_ + " ended"));
    CO_TRY(std::uint64_t size, persisted_size(*answer));
    end_ = size;
    broken_ = false;
    co_return size;
  }

 private:
  std::unique_ptr<WriteStream> stream_;
  std::string object_;
  std::uint64_t end_;
  bool broken_ = false;
};

// Consumes range data until range_end (or the stream's end): the bytes and
// their count; more than `limit` fails with `over`.
asio::awaitable<Result<std::pair<payload::Bytes, std::uint64_t>>> consume(ReadStream& stream, std::optional<ReadResponse> first,
                                                                         std::uint64_t limit, std::string_view over,
                                                                         const std::string& object) {
  payload::SpoolWriter sink;
  std::uint64_t total = 0;
  bool ended = false;
  while (!ended) {
    std::optional<ReadResponse> response;
    if (first) {
      response = std::move(first);
      first.reset();
    } else {
      CO_TRY(auto next, with_context(co_await stream.read(), "read " + object));
      if (!next) break;
      response = std::move(next);
    }
    for (const auto& range : response->object_data_ranges()) {
      const auto& data = range.checksummed_data();
      const std::string& content = data.content();
      if (data.has_crc32c() && crc32c(content) != data.crc32c())
        co_return fail(http::grpc_error(http::GrpcCode::data_loss, "crc32c mismatch in a chunk of " + object));
      total += content.size();
      if (total > limit) co_return fail(std::string(over), ErrorKind::invalid_input);
      if (!content.empty()) {
        CO_TRY(sink, co_await payload::SpoolWriter::push(std::move(sink), payload::Bytes::copy_of(content)));
      }
      if (range.range_end()) ended = true;
    }
  }
  if (ended) co_await stream.close();
  CO_TRY(payload::Bytes bytes, co_await payload::SpoolWriter::finish(std::move(sink)));
  co_return std::pair{std::move(bytes), total};
}

struct OpenedRead {
  std::unique_ptr<ReadStream> stream;
  std::optional<ReadResponse> first;  // nullopt: the stream ended with OK
};

// Opens a read stream with `first` and waits for its first response,
// following up to kMaxRedirects redirects while nothing was answered yet.
asio::awaitable<Result<OpenedRead>> open_read(const GcsZone::Shared& shared, ReadRequest first) {
  std::string token;
  for (int redirects = 0;; ++redirects) {
    CO_TRY(auto metadata, co_await call_metadata(shared, token));
    CO_TRY(auto channel, shared.storage());
    auto stream = std::make_unique<ReadStream>(
        std::move(channel), metadata,
        [](v2::Storage::Stub* stub, grpc::ClientContext* context, auto* reactor) {
          stub->async()->BidiReadObject(context, reactor);
        });
    Result<std::optional<ReadResponse>> answer = co_await first_answer(*stream, first);
    if (answer) co_return OpenedRead{std::move(stream), std::move(*answer)};
    auto redirect = redirect_details<v2::BidiReadObjectRedirectedError>(stream->final_status());
    if (!redirect || redirects >= GcsZone::kMaxRedirects) co_return fail(std::move(answer.error()));
    token = redirect->routing_token();
    auto* spec = first.mutable_read_object_spec();
    spec->set_routing_token(token);
    if (redirect->has_read_handle()) *spec->mutable_read_handle() = redirect->read_handle();
  }
}

ReadRequest read_spec(const std::string& bucket, const Replica& replica) {
  ReadRequest request;
  auto* spec = request.mutable_read_object_spec();
  spec->set_bucket(bucket);
  spec->set_object(replica.object);
  spec->set_generation(replica.generation);
  return request;
}

bool loopback_host(std::string_view host_port) {
  std::string_view host = host_port;
  if (host.starts_with("[")) {
    host = host.substr(1, host.find(']') == std::string_view::npos ? host.size() : host.find(']') - 1);
    return host == "::1";
  }
  host = host.substr(0, host.rfind(':'));
  return host == "localhost" || host.starts_with("127.");
}

}  // namespace

Result<std::shared_ptr<const StorageChannel>> open_storage_channel(const StorageChannelOptions& options) {
  http::keep_grpc_initialised();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kMaxReceiveMessage);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10'000);
  // A fixed read window per stream: with the read-ahead above it bounds what
  // one slow read holds in memory (left to itself, the transport's window
  // grows with the bandwidth it measures, several MiB per stream).
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  args.SetInt(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, kStreamWindow);
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  std::string target = options.endpoint;
  if (options.emulator) {
    if (options.emulator->empty() || !loopback_host(*options.emulator) || options.emulator->rfind(':') == std::string::npos)
      return fail("storage gRPC emulator must be a loopback host:port: " + *options.emulator, ErrorKind::invalid_input);
    target = *options.emulator;
    credentials = grpc::InsecureChannelCredentials();
  } else {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = TRY(http::read_ca_bundle());
    credentials = grpc::SslCredentials(ssl);
  }
  auto channel = std::make_shared<StorageChannel>();
  channel->channel = grpc::CreateCustomChannel(target, credentials, args);
  if (!channel->channel) return fail("create storage gRPC channel to " + target, ErrorKind::internal);
  channel->stub = v2::Storage::NewStub(channel->channel);
  return std::shared_ptr<const StorageChannel>(std::move(channel));
}

std::shared_ptr<grpc::Channel> grpc_channel(const StorageChannel& channel) { return channel.channel; }

namespace zone_detail {

// The process's storage channel and its lock.
struct ProcessChannel {
  std::mutex mu;
  std::shared_ptr<const StorageChannel> channel;  // GUARDED_BY(mu)
};

ProcessChannel& process_channel() {
  static ProcessChannel shared;
  return shared;
}

}  // namespace zone_detail

Result<std::shared_ptr<const StorageChannel>> process_storage_channel() {
  zone_detail::ProcessChannel& shared = zone_detail::process_channel();
  std::lock_guard lock(shared.mu);
  if (!shared.channel) {
    shared.channel = TRY(open_storage_channel(storage_channel_options_from_environment()));
    http::release_at_grpc_shutdown(release_process_storage_channel);
  }
  return shared.channel;
}

void release_process_storage_channel() {
  std::shared_ptr<const StorageChannel> released;
  {
    zone_detail::ProcessChannel& shared = zone_detail::process_channel();
    std::lock_guard lock(shared.mu);
    released = std::move(shared.channel);
  }
}

CallCredentials call_credentials(google::CredentialsHandle credentials) {
  return [credentials]() -> asio::awaitable<Result<http::Metadata>> {
    http::Metadata metadata;
    if (!credentials) co_return metadata;
    CO_TRY(auto headers, co_await credentials->headers());
    for (const auto& [key, value] : headers.headers) {
      std::string lower = key;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      metadata.emplace_back(std::move(lower), value.reveal());
    }
    co_return metadata;
  };
}

std::shared_ptr<GcsZone> GcsZone::with_clients(const std::string& name, const GcsClients& clients) {
  google::CredentialsHandle credentials = clients.storage ? clients.storage->credentials() : nullptr;
  return std::make_shared<GcsZone>("projects/_/buckets/" + name, nullptr, call_credentials(std::move(credentials)),
                                   clients.permits ? *clients.permits : async::Semaphore(2));
}

StorageChannelOptions storage_channel_options_from_environment() {
  StorageChannelOptions options;
  if (const char* host = std::getenv(kEmulatorVariable); host && *host) options.emulator = host;
  return options;
}

GcsZone::GcsZone(std::string bucket, std::shared_ptr<const StorageChannel> channel, CallCredentials credentials,
                 async::Semaphore permits)
    : shared_(std::make_shared<Shared>(Shared{bucket, std::move(channel), std::move(credentials)})),
      bucket_(std::move(bucket)),
      permits_(std::move(permits)) {}

asio::awaitable<Result<OpenedReplica>> GcsZone::open(std::string name) const {
  WriteRequest first;
  auto* spec = first.mutable_write_object_spec();
  spec->mutable_resource()->set_bucket(bucket_);
  spec->mutable_resource()->set_name(name);
  spec->set_if_generation_match(0);
  spec->set_appendable(true);
  first.set_write_offset(0);
  first.set_flush(true);
  first.set_state_lookup(true);
  CO_TRY_CTX(auto opened, "create " + name + " in " + bucket_, co_await open_write(shared_, std::move(first)));
  const std::int64_t generation =
      opened.answer.has_resource() && opened.answer.resource().generation() > 0 ? opened.answer.resource().generation()
                                                                                : opened.generation;
  if (generation <= 0)
    co_return fail(http::grpc_error(http::GrpcCode::internal, "creating " + name + " in " + bucket_ + " gave no generation"));
  CO_TRY_CTX(const std::uint64_t end, "create " + name + " in " + bucket_, persisted_size(opened.answer));
  Replica replica{bucket_, name, generation};
  co_return OpenedReplica{std::move(replica), std::make_shared<GcsWriter>(std::move(opened.stream), std::move(name), end)};
}

asio::awaitable<Result<payload::Bytes>> GcsZone::read(Replica replica, bool fenced) const {
  async::Semaphore::Permit permit = co_await permits_.acquire();
  std::unique_ptr<WriteStream> takeover;  // held open until the read ends
  std::uint64_t taken_over = 0;
  if (fenced) {
    WriteRequest first;
    auto* spec = first.mutable_append_object_spec();
    spec->set_bucket(bucket_);
    spec->set_object(replica.object);
    spec->set_generation(replica.generation);
    first.set_flush(true);
    first.set_state_lookup(true);
    CO_TRY_CTX(auto opened, "take over " + replica.object, co_await open_write(shared_, std::move(first)));
    CO_TRY(taken_over, persisted_size(opened.answer));
    takeover = std::move(opened.stream);
    if (taken_over == 0) co_return payload::Bytes{};
  }
  CO_TRY_CTX(auto opened, "read " + replica.object, co_await open_read(*shared_, read_spec(bucket_, replica)));
  std::unique_ptr<ReadStream> stream = std::move(opened.stream);
  std::optional<ReadResponse> first = std::move(opened.first);
  if (!first || !first->has_metadata())
    co_return fail(http::grpc_error(http::GrpcCode::internal, "read of " + replica.object + " gave no object metadata"));
  const std::int64_t size = first->metadata().size();
  if (size < 0) co_return fail("invalid log segment size", ErrorKind::invalid_input);
  if (size == 0) co_return payload::Bytes{};
  ReadRequest ranges;
  auto* range = ranges.add_read_ranges();
  range->set_read_offset(0);
  range->set_read_length(size);
  range->set_read_id(1);
  CO_TRY_VOID(with_context(co_await stream->write(std::move(ranges)), "read " + replica.object));
  first->clear_metadata();
  CO_TRY(auto read, co_await consume(*stream, std::move(first), static_cast<std::uint64_t>(size),
                                     "log read exceeded persisted size", replica.object));
  if (read.second != static_cast<std::uint64_t>(size) || (fenced && read.second != taken_over))
    co_return fail("incomplete fenced log read", ErrorKind::invalid_input);
  co_return std::move(read.first);
}

asio::awaitable<Result<payload::Bytes>> GcsZone::read_range(Replica replica, std::uint64_t offset,
                                                           std::uint64_t length) const {
  if (length == 0) co_return payload::Bytes{};  // a zero read_length would mean "to the end"
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (offset > kMax || length > kMax - offset)
    co_return fail("Rapid range " + std::to_string(offset) + "+" + std::to_string(length) + " is out of bounds",
                   ErrorKind::invalid_input);
  async::Semaphore::Permit permit = co_await permits_.acquire();
  ReadRequest first = read_spec(bucket_, replica);
  auto* range = first.add_read_ranges();
  range->set_read_offset(static_cast<std::int64_t>(offset));
  range->set_read_length(static_cast<std::int64_t>(length));
  range->set_read_id(1);
  CO_TRY_CTX(auto opened, "read " + replica.object, co_await open_read(*shared_, std::move(first)));
  CO_TRY(auto read, co_await consume(*opened.stream, std::move(opened.first), length, "Rapid range exceeded requested length", replica.object));
  if (read.second != length) co_return fail("incomplete Rapid range", ErrorKind::invalid_input);
  co_return std::move(read.first);
}

namespace {
// Freed by whichever of the callback and the waiting coroutine lets go last,
// so it holds no channel (the coroutine does): a channel must never close on
// one of gRPC's own threads.
struct DeleteCall {
  explicit DeleteCall(std::shared_ptr<zone_detail::CallsInFlight> calls) : in_flight(std::move(calls)) {}
  zone_detail::CallsInFlight::Token in_flight;  // until the callback has gone
  grpc::ClientContext context;
  v2::DeleteObjectRequest request;
  ::google::protobuf::Empty response;
};
}  // namespace

asio::awaitable<Status> GcsZone::remove(Replica replica) const {
  CO_TRY(auto metadata, co_await call_metadata(*shared_, {}));
  CO_TRY(auto channel, shared_->storage());  // kept until the call has ended
  auto call = std::make_shared<DeleteCall>(channel->calls);
  for (const auto& [key, value] : metadata) call->context.AddMetadata(key, value);
  call->request.set_bucket(bucket_);
  call->request.set_object(replica.object);
  call->request.set_if_generation_match(replica.generation);
  auto initiate = [stub = channel->stub.get(), call](auto handler) {
    auto done = http::grpc_completion(&call->context, std::move(handler));
    // The call's state stays with the callback until it has run.
    stub->async()->DeleteObject(&call->context, &call->request, &call->response,
                                [call, done = std::move(done)](grpc::Status s) mutable { done(std::move(s)); });
  };
  grpc::Status status =
      co_await asio::async_initiate<decltype(asio::use_awaitable), void(grpc::Status)>(initiate, asio::use_awaitable);
  if (status.ok() || status.error_code() == grpc::StatusCode::NOT_FOUND) co_return Status{};
  co_return fail(status_error(status).context("delete " + replica.object + " generation " +
                                              std::to_string(replica.generation) + " in " + bucket_));
}

}  // namespace ostrel::bucket::rapid::gcs
