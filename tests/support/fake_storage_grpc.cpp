/*
 * Runs an in-process gRPC server for appendable storage objects, which it keeps in memory per
 * bucket along with the faults a test has armed. The test's calls edit or read that state under
 * one mutex, while the handlers run on gRPC's own threads: each admits its call, applies the
 * faults due, then works on the objects. Bytes written stay with their stream until a flush moves
 * them into the object, and only the newest write stream of an object may go on. The condition
 * variable ties both sides together, waking the test's wait functions and the handlers that are
 * hanging or delayed.
 */
#include "support/fake_storage_grpc.hpp"

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>

#include <grpcpp/grpcpp.h>

#include "bucket/rapid/gcs/crc32c.hpp"
#include "google/rpc/status.pb.h"
#include "google/storage/v2/storage.grpc.pb.h"
#include "http/client.hpp"
#include "http/grpc_library.hpp"

namespace ostrel::testing {
namespace {

namespace v2 = google::storage::v2;
using Op = FakeStorageGrpc::Op;

// 2 MiB, the most content one read response carries unless the test sets another size.
constexpr std::size_t kChunk = 2 * 1024 * 1024;

// Gives the first value when the key is repeated and an empty string when it is absent. The
// lengths are passed along because gRPC's string references need not end in a null.
std::string metadata_value(const grpc::ServerContextBase& ctx, std::string_view key) {
  auto [begin, end] = ctx.client_metadata().equal_range(grpc::string_ref(key.data(), key.size()));
  if (begin == end) return {};
  return std::string(begin->second.data(), begin->second.size());
}

// The value of `name` in an "a=b&c=d" routing header.
std::string param(const std::string& params, const std::string& name) {
  // For "bucket=b&routing_token=t" the first pair is bytes 0 to 7 and the search goes on at 9;
  // after the last pair the position is one past the size, which ends the loop. Values come back
  // still percent-encoded.
  std::size_t at = 0;
  while (at <= params.size()) {
    auto end = params.find('&', at);
    if (end == std::string::npos) end = params.size();
    std::string_view pair(params.data() + at, end - at);
    // The "=" is part of the match, so a name that is only the beginning of a longer one does not
    // match it.
    if (pair.starts_with(name + "=")) return std::string(pair.substr(name.size() + 1));
    at = end + 1;
  }
  return {};
}

// An object as the bucket holds it. A writer of 0 matches no stream, since stream numbers start at
// 1.
struct StoredObject {
  std::int64_t generation = 0;
  std::string data;  // persisted bytes
  bool finalized = false;
  std::uint64_t writer = 0;  // the stream allowed to append
  std::string write_handle;  // issued with a redirect after create; checked when presented
};

// A fault armed for a number of uses. With count 2, take() answers true, true, then false from
// there on. The code is read only by the injected failures; the other faults leave it 0.
struct Countdown {
  int count = 0;
  int code = 0;
  bool take() {
    if (count <= 0) return false;
    --count;
    return true;
  }
};

// One bucket's objects, armed faults and counters, guarded by the server's mu. Countdowns,
// persist_short, cut_writes and the two single redirects are used up as they fire; the read
// settings (cut_reads, corrupt, report_size, overlong, read_chunk) hold until the test changes
// them.
struct FakeBucket {
  std::map<std::string, StoredObject> objects;
  bool size_as_resource = false;
  std::map<Op, Countdown> fail, hang;
  std::map<Op, std::pair<Countdown, std::chrono::milliseconds>> delay;
  Countdown drop_answer;
  std::uint64_t persist_short = 0;
  Countdown redirect;
  std::string redirect_token;
  std::string redirect_on_data;
  std::string redirect_after_create;
  Countdown redirect_reads;
  std::string redirect_reads_token;
  std::optional<std::uint64_t> cut_reads;
  std::optional<std::uint64_t> cut_writes;
  bool corrupt = false;
  std::optional<std::int64_t> report_size;
  std::uint64_t overlong = 0;
  std::size_t read_chunk = kChunk;
  FakeStorageGrpc::Counters counters;
};

// Every method the storage service lacks: the echo of the baselines
// ("/ostrel.test.Echo/Echo", each message sent back as it is), and
// UNIMPLEMENTED for the rest.
class EchoReactor final : public grpc::ServerGenericBidiReactor {
 public:
  explicit EchoReactor(bool echo) {
    if (!echo) {
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "method not implemented"));
      return;
    }
    // Reads and writes strictly alternate, so one buffer is enough: it is not read into again
    // until its echo has been written.
    StartRead(&buffer_);
  }
  void OnReadDone(bool ok) override {
    if (!ok) {
      // A failed read means the client sends no more, which is the normal end of an echo.
      Finish(grpc::Status::OK);
      return;
    }
    StartWrite(&buffer_);
  }
  void OnWriteDone(bool ok) override {
    if (!ok) {
      Finish(grpc::Status::OK);
      return;
    }
    StartRead(&buffer_);
  }
  // gRPC calls this last and does not touch the reactor afterwards, so the object made in
  // CreateReactor can free itself here.
  void OnDone() override { delete this; }

 private:
  grpc::ByteBuffer buffer_;
};

class OtherMethods final : public grpc::CallbackGenericService {
 public:
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new EchoReactor(context->method() == FakeStorageGrpc::kEchoMethod);
  }
};

}  // namespace

// The synchronous service: a handler occupies a gRPC thread for the whole call and may therefore
// block on wake. Buckets are never erased, so a reference to one stays valid even while a wait
// gives up mu.
struct FakeStorageGrpc::Impl final : v2::Storage::Service {
  mutable std::mutex mu;
  mutable std::condition_variable wake;  // state changes, cancellations
  bool stopping = false;
  std::map<std::string, FakeBucket> buckets;
  // Handed out once each, so an object deleted and made again under the same name has a different
  // generation.
  std::int64_t next_generation = 1'700'000'000'000'001;
  std::uint64_t next_writer = 1;
  std::vector<std::string> authorizations, routing_errors, routing_tokens, read_spec_tokens, read_spec_handles;
  OtherMethods other_methods;
  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // Finds the bucket and records what the call's metadata says; nullptr
  // when the bucket is unknown. REQUIRES: mu held.
  FakeBucket* admit(const grpc::ServerContext& ctx, const std::string& bucket) {
    // Recorded before the bucket is looked up, so calls for unknown buckets are noted too. A call
    // without the header adds an empty entry.
    authorizations.push_back(metadata_value(ctx, "authorization"));
    const auto params = metadata_value(ctx, "x-goog-request-params");
    // Both sides are compared in encoded form, because param() does not decode. A mismatch is only
    // noted for the test to check; the call goes on.
    if (param(params, "bucket") != http::percent_encode(bucket))
      routing_errors.push_back("routing header \"" + params + "\" for bucket " + bucket);
    if (auto token = param(params, "routing_token"); !token.empty()) routing_tokens.push_back(token);
    auto it = buckets.find(bucket);
    return it == buckets.end() ? nullptr : &it->second;
  }

  // Waits until the client gives the call up; REQUIRES: lock on mu.
  grpc::Status hang(grpc::ServerContext& ctx, std::unique_lock<std::mutex>& lock, FakeBucket& b) {
    while (!ctx.IsCancelled() && !stopping) wake.wait_for(lock, std::chrono::milliseconds(5));
    // The wait above looks again every 5 ms, since gRPC does not signal wake when a client
    // cancels. Only a client's cancellation is counted, not the server's own stop.
    if (ctx.IsCancelled()) ++b.counters.cancelled;
    wake.notify_all();
    return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
  }

  // The common faults of a call's start; an engaged result ends the call.
  std::optional<grpc::Status> faults(grpc::ServerContext& ctx, std::unique_lock<std::mutex>& lock, FakeBucket& b,
                                     Op op) {
    // A failure comes before a hang and a hang before a delay. A call that fails here leaves the
    // other two countdowns untouched for the next call.
    if (auto& f = b.fail[op]; f.take())
      return grpc::Status(static_cast<grpc::StatusCode>(f.code), "injected failure");
    if (b.hang[op].take()) return hang(ctx, lock, b);
    if (auto& d = b.delay[op]; d.first.take()) {
      // A fixed end time, so being woken early by other calls does not stretch the delay. The
      // waiting gives up mu, so callers look objects up only after this function returns.
      const auto until = std::chrono::steady_clock::now() + d.second;
      while (!ctx.IsCancelled() && !stopping && std::chrono::steady_clock::now() < until) {
        wake.wait_until(lock, until);
      }
    }
    return std::nullopt;
  }

  // With an object given, the redirect also names its write handle and generation, which the
  // client needs to take over what was already created.
  static grpc::Status write_redirect(const std::string& token, const StoredObject* made = nullptr) {
    v2::BidiWriteObjectRedirectedError redirect;
    redirect.set_routing_token(token);
    if (made) {
      redirect.mutable_write_handle()->set_handle(made->write_handle);
      redirect.set_generation(made->generation);
    }
    return redirected(redirect);
  }

  // ABORTED with `redirect` in the status details.
  template <class Redirect>
  static grpc::Status redirected(const Redirect& redirect) {
    // gRPC carries rich errors as a serialised google.rpc.Status in the details, with the typed
    // error packed inside it as an Any.
    google::rpc::Status status;
    status.set_code(grpc::StatusCode::ABORTED);
    status.set_message("redirected");
    status.add_details()->PackFrom(redirect);
    return grpc::Status(grpc::StatusCode::ABORTED, "redirected", status.SerializeAsString());
  }

  // Takes mu itself, so the caller must not hold it. Does nothing when the call ended in another
  // way than by cancellation.
  void note_cancel(grpc::ServerContext& ctx, const std::string& bucket) {
    if (!ctx.IsCancelled()) return;
    std::lock_guard lock(mu);
    if (auto it = buckets.find(bucket); it != buckets.end()) ++it->second.counters.cancelled;
    wake.notify_all();
  }

  // The first message decides between creating an object and taking over an existing one. The
  // stream then makes itself the object's writer and handles messages one at a time, starting with
  // that first one, which may already carry data.
  grpc::Status BidiWriteObject(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<v2::BidiWriteObjectResponse, v2::BidiWriteObjectRequest>* stream) override {
    v2::BidiWriteObjectRequest request;
    if (!stream->Read(&request)) return grpc::Status::OK;
    const bool create = request.has_write_object_spec();
    if (!create && !request.has_append_object_spec())
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "first message needs write_object_spec or append_object_spec");
    const std::string bucket =
        create ? request.write_object_spec().resource().bucket() : request.append_object_spec().bucket();
    const std::string name =
        create ? request.write_object_spec().resource().name() : request.append_object_spec().object();
    std::uint64_t me = 0;
    // Belongs to this stream alone: if the stream ends before a flush these bytes are lost, and
    // content() never shows them.
    std::string staged;  // sent, not yet flushed
    std::uint64_t received = 0;
    bool first = true;
    {
      std::unique_lock lock(mu);
      FakeBucket* b = admit(*ctx, bucket);
      if (!b) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no bucket " + bucket);
      ++b->counters.write_streams;
      if (auto end = faults(*ctx, lock, *b, create ? Op::create : Op::takeover)) return *end;
      if (!create && request.append_object_spec().has_routing_token())
        routing_tokens.push_back(request.append_object_spec().routing_token());
      // Comes before any object is touched, so a redirected create leaves nothing behind and can
      // simply be repeated.
      if (b->redirect.take()) return write_redirect(b->redirect_token);
      if (create) {
        const auto& spec = request.write_object_spec();
        if (!spec.appendable()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "zonal objects must be appendable");
        auto it = b->objects.find(name);
        // A match on generation 0 means "only if absent". Without it, a create replaces the object
        // of that name.
        if (spec.has_if_generation_match() && spec.if_generation_match() == 0 && it != b->objects.end())
          return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "object " + name + " already exists");
        StoredObject& object = b->objects[name];
        // The fresh value resets the writer as well, so a stream still open on the replaced object
        // is turned away at its next message.
        object = StoredObject{next_generation++, {}, false, 0, {}};
        if (!b->redirect_after_create.empty()) {
          // Here the object does exist although the create was answered with a redirect. The
          // client has to go on with an append spec for this generation; repeating a create that
          // demands absence would fail.
          object.write_handle = "write-handle-" + std::to_string(object.generation);
          return write_redirect(std::exchange(b->redirect_after_create, {}), &object);
        }
      } else {
        auto it = b->objects.find(name);
        // A takeover must name the exact generation, so it cannot land on an object that was
        // replaced in the meantime.
        if (it == b->objects.end() || it->second.generation != request.append_object_spec().generation())
          return grpc::Status(grpc::StatusCode::NOT_FOUND, "no object " + name + " of that generation");
        if (it->second.finalized)
          return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "object is already finalized");
        const auto& spec = request.append_object_spec();
        // The handle is optional and checked only when the client presents one.
        if (spec.has_write_handle() && spec.write_handle().handle() != it->second.write_handle)
          return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "unknown write handle");
      }
      // The newest stream wins. If stream 1 created the object and stream 2 takes it over, the
      // writer becomes 2, and stream 1 gets ABORTED at its next message with its unflushed bytes
      // dropped.
      me = next_writer++;
      b->objects[name].writer = me;
    }
    for (;;) {
      v2::BidiWriteObjectResponse response;
      bool answer = false;
      {
        // The lock is held for one message only, not while reading from or writing to the client,
        // so other calls can run between messages.
        std::unique_lock lock(mu);
        FakeBucket& b = buckets[bucket];
        // Looked up afresh for each message, because a delete may have removed the object since
        // the last one.
        auto it = b.objects.find(name);
        if (it == b.objects.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "object " + name + " is gone");
        StoredObject& object = it->second;
        if (object.writer != me)
          return grpc::Status(grpc::StatusCode::ABORTED, "the write stream was taken over by a newer writer");
        if (request.has_checksummed_data()) {
          if (object.finalized) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "object is already finalized");
          if (!b.redirect_on_data.empty()) {
            // The token is taken out as it is used, so only one data message is redirected. None
            // of that message's bytes are staged.
            auto token = std::exchange(b.redirect_on_data, {});
            return write_redirect(token);
          }
          if (auto end = faults(*ctx, lock, b, Op::append)) return *end;
          // Counted before the checks below, so chunks that are then refused are included.
          ++b.counters.chunks_received;
          const auto& data = request.checksummed_data();
          b.counters.bytes_received += data.content().size();
          received += data.content().size();
          // Counts the bytes of this stream only. With a limit of 10 and chunks of 6, the first
          // passes and the second makes 12, so the call fails without staging it. The limit is
          // cleared, and the client's next stream goes through.
          if (b.cut_writes && received > *b.cut_writes) {
            b.cut_writes.reset();
            return grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection lost");
          }
          // A chunk must begin right where the bytes so far end, staged ones included: with 100
          // persisted and 20 staged, only offset 120 is accepted.
          if (static_cast<std::uint64_t>(request.write_offset()) != object.data.size() + staged.size())
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT,
                                "write_offset " + std::to_string(request.write_offset()) + " is not the end " +
                                    std::to_string(object.data.size() + staged.size()));
          // A checksum is checked only if the client sent one.
          if (data.has_crc32c() && data.crc32c() != bucket::rapid::gcs::crc32c(data.content()))
            return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "crc32c mismatch");
          staged += data.content();
        }
        if (request.flush()) {
          if (b.persist_short > 0) {
            // Drops the tail of this flush once. With 10 bytes staged and 3 to go missing, 7 are
            // persisted and later answers report the shorter size. The minimum keeps a short flush
            // from going below zero.
            staged.resize(staged.size() - std::min<std::uint64_t>(staged.size(), std::exchange(b.persist_short, 0)));
          }
          object.data += staged;
          staged.clear();
        }
        // Comes after the flush, so one message can carry the last data, flush it and finish the
        // object.
        if (request.finish_write()) object.finalized = true;
        if (request.state_lookup() || first) {
          // The flush has already taken effect, so the client sees a lost connection although its
          // bytes are persisted, and can learn that only by asking for the state again.
          if (b.drop_answer.take()) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "connection lost");
          answer = true;
          // The first answer is a full resource, which tells a creating client its generation.
          // Later ones give just the size unless the test asked for the resource form.
          if (first || b.size_as_resource) {
            auto* resource = response.mutable_resource();
            resource->set_bucket(bucket);
            resource->set_name(name);
            resource->set_generation(object.generation);
            resource->set_size(static_cast<std::int64_t>(object.data.size()));
          } else {
            response.set_persisted_size(static_cast<std::int64_t>(object.data.size()));
          }
        }
      }
      first = false;
      // Written without the lock, so a slow client holds up no other call. A failed write and the
      // end of the client's messages leave the loop alike, and note_cancel below tells a
      // cancellation from a plain close.
      if (answer && !stream->Write(response)) break;
      if (!stream->Read(&request)) break;
    }
    note_cancel(*ctx, bucket);
    return grpc::Status::OK;
  }

  // Answers the opening message with the object's metadata, then serves the ranges of each message
  // in order, cut into chunks. The stream stays open for further ranges until the client closes
  // it.
  grpc::Status BidiReadObject(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<v2::BidiReadObjectResponse, v2::BidiReadObjectRequest>* stream) override {
    v2::BidiReadObjectRequest request;
    if (!stream->Read(&request)) return grpc::Status::OK;
    if (!request.has_read_object_spec())
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "first message needs read_object_spec");
    // Copied, because later reads overwrite the request while the bucket and object names are
    // still needed.
    const auto spec = request.read_object_spec();
    std::int64_t size = 0;
    {
      std::unique_lock lock(mu);
      FakeBucket* b = admit(*ctx, spec.bucket());
      if (!b) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no bucket " + spec.bucket());
      // Counted and announced before the faults, so wait_read_streams also returns for a stream
      // that is about to hang.
      ++b->counters.read_streams;
      wake.notify_all();
      if (auto end = faults(*ctx, lock, *b, Op::read)) return *end;
      if (spec.has_routing_token()) read_spec_tokens.push_back(spec.routing_token());
      if (spec.has_read_handle()) read_spec_handles.push_back(spec.read_handle().handle());
      if (b->redirect_reads.take()) {
        v2::BidiReadObjectRedirectedError redirect;
        redirect.set_routing_token(b->redirect_reads_token);
        // Numbered by the bucket's count of read streams, so a redirect of the third stream
        // carries "read-handle-3".
        redirect.mutable_read_handle()->set_handle("read-handle-" + std::to_string(b->counters.read_streams));
        return redirected(redirect);
      }
      auto it = b->objects.find(spec.object());
      // Generation 0 asks for whichever version is there.
      if (it == b->objects.end() || (spec.generation() != 0 && it->second.generation != spec.generation()))
        return grpc::Status(grpc::StatusCode::NOT_FOUND, "no object " + spec.object() + " of that generation");
      size = static_cast<std::int64_t>(it->second.data.size());
      v2::BidiReadObjectResponse first;
      auto* metadata = first.mutable_metadata();
      metadata->set_bucket(spec.bucket());
      metadata->set_name(spec.object());
      metadata->set_generation(it->second.generation);
      // Changes only what the client is told. The range checks below keep using the real size
      // taken above.
      metadata->set_size(b->report_size.value_or(size));
      first.mutable_read_handle()->set_handle("handle");
      // Released before writing to the client. The object's iterator is not used after this point,
      // as a delete may now invalidate it.
      lock.unlock();
      if (!stream->Write(first)) {
        note_cancel(*ctx, spec.bucket());
        return grpc::Status::OK;
      }
    }
    // Runs over all ranges of the stream, so a cut counts the stream's bytes and not those of one
    // range.
    std::uint64_t sent = 0;
    for (;;) {
      for (const auto& range : request.read_ranges()) {
        // An offset equal to the size is allowed and yields one empty, final chunk.
        if (range.read_offset() < 0 || range.read_offset() > size)
          return grpc::Status(grpc::StatusCode::OUT_OF_RANGE, "read_offset beyond the object's size");
        std::string bytes;
        std::optional<std::uint64_t> cut;
        bool corrupt = false;
        std::size_t chunk = kChunk;
        {
          std::lock_guard lock(mu);
          FakeBucket& b = buckets[spec.bucket()];
          auto it = b.objects.find(spec.object());
          if (it == b.objects.end()) return grpc::Status(grpc::StatusCode::NOT_FOUND, "object is gone");
          const auto& data = it->second.data;
          std::uint64_t offset = static_cast<std::uint64_t>(range.read_offset());
          std::uint64_t length = range.read_length() == 0 ? data.size() - offset
                                                          : static_cast<std::uint64_t>(range.read_length());
          // A copy taken under the lock, so the chunks of a range come from one state of the
          // object even if it changes while they are sent. A length reaching past the end is
          // clipped by substr.
          bytes = data.substr(offset, length);
          if (b.overlong) bytes.append(b.overlong, 'x');
          cut = b.cut_reads;
          corrupt = b.corrupt;
          chunk = b.read_chunk;
        }
        std::size_t at = 0;
        // Runs at least once, so an empty range still gets a response that ends it. At the default
        // chunk size a range of 5 MiB goes out as 2, 2 and 1 MiB.
        do {
          std::size_t n = std::min(chunk, bytes.size() - at);
          // With a cut at 5 and chunks of 4, the stream sends 4 bytes, then 1, then ends. The
          // comparison keeps the unsigned subtraction from wrapping when the cut lies below what
          // was already sent.
          if (cut) n = std::min<std::uint64_t>(n, *cut > sent ? *cut - sent : 0);
          if (cut && n == 0 && sent >= *cut) return grpc::Status::OK;  // cut: the stream ends early
          v2::BidiReadObjectResponse response;
          auto* piece = response.add_object_data_ranges();
          const std::string_view content = std::string_view(bytes).substr(at, n);
          piece->mutable_checksummed_data()->set_content(std::string(content));
          // Covers this chunk alone. To corrupt it, one bit of the checksum is flipped and the
          // content stays right.
          const std::uint32_t crc = bucket::rapid::gcs::crc32c(content);
          piece->mutable_checksummed_data()->set_crc32c(corrupt ? crc ^ 1u : crc);
          piece->mutable_read_range()->set_read_id(range.read_id());
          // The offset is counted from the object's start, not from the range's.
          piece->mutable_read_range()->set_read_offset(range.read_offset() + static_cast<std::int64_t>(at));
          piece->mutable_read_range()->set_read_length(static_cast<std::int64_t>(n));
          at += n;
          sent += n;
          piece->set_range_end(at == bytes.size());
          if (!stream->Write(response)) {
            note_cancel(*ctx, spec.bucket());
            return grpc::Status::OK;
          }
          {
            std::lock_guard lock(mu);
            // Counted only after the write succeeded, so a chunk blocked by a slow client does not
            // show up yet.
            ++buckets[spec.bucket()].counters.read_chunks_sent;
            wake.notify_all();
          }
        } while (at < bytes.size());
      }
      if (!stream->Read(&request)) break;
    }
    note_cancel(*ctx, spec.bucket());
    return grpc::Status::OK;
  }

  grpc::Status DeleteObject(grpc::ServerContext* ctx, const v2::DeleteObjectRequest* request,
                            google::protobuf::Empty*) override {
    std::unique_lock lock(mu);
    FakeBucket* b = admit(*ctx, request->bucket());
    if (!b) return grpc::Status(grpc::StatusCode::NOT_FOUND, "no bucket " + request->bucket());
    ++b->counters.deletes;
    if (auto end = faults(*ctx, lock, *b, Op::remove)) return *end;
    auto it = b->objects.find(request->object());
    // A wrong generation in the request means the object named does not exist, while a wrong
    // if_generation_match further down is a failed precondition; clients see different codes for
    // the two.
    if (it == b->objects.end() || (request->generation() != 0 && request->generation() != it->second.generation))
      return grpc::Status(grpc::StatusCode::NOT_FOUND, "no object " + request->object());
    if (request->has_if_generation_match() && request->if_generation_match() != it->second.generation)
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "generation does not match");
    b->objects.erase(it);
    return grpc::Status::OK;
  }
};

FakeStorageGrpc::FakeStorageGrpc(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::unique_ptr<FakeStorageGrpc> FakeStorageGrpc::start() {
  http::keep_grpc_initialised();
  // The builder keeps pointers to the service and to its port. Moving the unique_ptr later leaves
  // the Impl at the same address, so they stay valid.
  auto impl = std::make_unique<Impl>();
  grpc::ServerBuilder builder;
  // Port 0 lets the system pick a free one, which BuildAndStart writes into port.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &impl->port);
  // -1 lifts the limit on message size; gRPC's default for receiving is 4 MiB.
  builder.SetMaxReceiveMessageSize(-1);
  builder.SetMaxSendMessageSize(-1);
  builder.RegisterService(impl.get());
  builder.RegisterCallbackGenericService(&impl->other_methods);
  impl->server = builder.BuildAndStart();
  if (!impl->server || impl->port == 0) return nullptr;
  return std::unique_ptr<FakeStorageGrpc>(new FakeStorageGrpc(std::move(impl)));
}

FakeStorageGrpc::~FakeStorageGrpc() {
  {
    std::lock_guard lock(impl_->mu);
    // Set before the shutdown, which waits for running calls: handlers that hang or delay must see
    // it and return, or the destructor would not end.
    impl_->stopping = true;
  }
  impl_->wake.notify_all();
  impl_->server->Shutdown();
  impl_->server->Wait();
}

std::string FakeStorageGrpc::endpoint() const { return "127.0.0.1:" + std::to_string(impl_->port); }

namespace {
// Changes the state of `bucket` (made when unknown) under the lock.
template <class F>
void edit(FakeStorageGrpc::Impl& impl, const std::string& bucket, F change) {
  std::lock_guard lock(impl.mu);
  // Indexing makes an unknown bucket, so a fault can be armed before add_bucket, and doing so
  // already makes the bucket exist for calls.
  change(impl.buckets[bucket]);
}
}  // namespace

void FakeStorageGrpc::add_bucket(const std::string& bucket) { edit(*impl_, bucket, [](FakeBucket&) {}); }
void FakeStorageGrpc::answer_size_as_resource(const std::string& bucket, bool on) {
  edit(*impl_, bucket, [&](FakeBucket& b) { b.size_as_resource = on; });
}
void FakeStorageGrpc::fail_next(const std::string& bucket, Op op, int code, int count) {
  // Replaces whatever was left of an earlier countdown for the same operation; a count of 0
  // disarms it.
  edit(*impl_, bucket, [&](FakeBucket& b) { b.fail[op] = Countdown{count, code}; });
}
void FakeStorageGrpc::delay_next(const std::string& bucket, Op op, std::chrono::milliseconds delay, int count) {
  edit(*impl_, bucket, [&](FakeBucket& b) { b.delay[op] = {Countdown{count, 0}, delay}; });
}

void FakeStorageGrpc::hang_next(const std::string& bucket, Op op, int count) {
  edit(*impl_, bucket, [&](FakeBucket& b) { b.hang[op] = Countdown{count, 0}; });
}
void FakeStorageGrpc::drop_answer_next(const std::string& bucket, int count) {
  edit(*impl_, bucket, [&](FakeBucket& b) { b.drop_answer = Countdown{count, 0}; });
}
void FakeStorageGrpc::persist_short_next(const std::string& bucket, std::uint64_t missing) {
  edit(*impl_, bucket, [&](FakeBucket& b) { b.persist_short = missing; });
}
void FakeStorageGrpc::redirect_next(const std::string& bucket, const std::string& token, int count) {
  edit(*impl_, bucket, [&](FakeBucket& b) { b.redirect = Countdown{count, 0}; b.redirect_token = token; });
}
void FakeStorageGrpc::redirect_after_create_next(const std::string& bucket, const std::string& token) {
  edit(*impl_, bucket, [&](FakeBucket& b) { b.redirect_after_create = token; });
}
void FakeStorageGrpc::redirect_reads_next(const std::string& bucket, const std::string& token, int count) {
  edit(*impl_, bucket, [&](FakeBucket& b) {
    b.redirect_reads = Countdown{count, 0};
    b.redirect_reads_token = token;
  });
}
void FakeStorageGrpc::redirect_on_data_next(const std::string& bucket, const std::string& token) {
  edit(*impl_, bucket, [&](FakeBucket& b) { b.redirect_on_data = token; });
}
void FakeStorageGrpc::cut_writes_after(const std::string& bucket, std::uint64_t bytes) {
  edit(*impl_, bucket, [&](FakeBucket& b) { b.cut_writes = bytes; });
}
void FakeStorageGrpc::cut_reads_after(const std::string& bucket, std::optional<std::uint64_t> bytes) {
  // An empty optional lifts the cut. Unlike cut_writes, it is not used up, so each later stream is
  // cut as well until then.
  edit(*impl_, bucket, [&](FakeBucket& b) { b.cut_reads = bytes; });
}
void FakeStorageGrpc::read_in_chunks_of(const std::string& bucket, std::size_t bytes) {
  // Zero restores the default, since chunks of no bytes would keep the read loop from advancing.
  edit(*impl_, bucket, [&](FakeBucket& b) { b.read_chunk = bytes == 0 ? kChunk : bytes; });
}
void FakeStorageGrpc::corrupt_read_checksums(const std::string& bucket, bool on) {
  edit(*impl_, bucket, [&](FakeBucket& b) { b.corrupt = on; });
}
void FakeStorageGrpc::report_read_size(const std::string& bucket, std::optional<std::int64_t> size) {
  edit(*impl_, bucket, [&](FakeBucket& b) { b.report_size = size; });
}
void FakeStorageGrpc::overlong_reads(const std::string& bucket, std::uint64_t extra) {
  edit(*impl_, bucket, [&](FakeBucket& b) { b.overlong = extra; });
}
void FakeStorageGrpc::finalize(const std::string& bucket, const std::string& object) {
  edit(*impl_, bucket, [&](FakeBucket& b) { if (auto it = b.objects.find(object); it != b.objects.end()) it->second.finalized = true; });
}
void FakeStorageGrpc::damage(const std::string& bucket, const std::string& object, std::uint64_t offset) {
  // Flips bits of one persisted byte and leaves the generation alone. Reads compute their
  // checksums from the damaged bytes, so those still match. Damaging the same byte twice restores
  // it.
  edit(*impl_, bucket, [&](FakeBucket& b) { if (auto it = b.objects.find(object); it != b.objects.end() && offset < it->second.data.size())
                         it->second.data[offset] ^= 0x5A; });
}

std::optional<std::string> FakeStorageGrpc::content(const std::string& bucket, const std::string& object) const {
  std::lock_guard lock(impl_->mu);
  auto b = impl_->buckets.find(bucket);
  // Searched with find, so asking about an unknown bucket does not create it.
  if (b == impl_->buckets.end()) return std::nullopt;
  auto it = b->second.objects.find(object);
  if (it == b->second.objects.end()) return std::nullopt;
  return it->second.data;
}

std::optional<std::int64_t> FakeStorageGrpc::generation(const std::string& bucket, const std::string& object) const {
  std::lock_guard lock(impl_->mu);
  auto b = impl_->buckets.find(bucket);
  if (b == impl_->buckets.end()) return std::nullopt;
  auto it = b->second.objects.find(object);
  if (it == b->second.objects.end()) return std::nullopt;
  return it->second.generation;
}

std::map<std::string, std::string> FakeStorageGrpc::objects(const std::string& bucket) const {
  std::lock_guard lock(impl_->mu);
  std::map<std::string, std::string> out;
  // An unknown bucket and one without objects both give an empty map.
  if (auto b = impl_->buckets.find(bucket); b != impl_->buckets.end()) {
    for (const auto& [name, object] : b->second.objects) out.emplace(name, object.data);
  }
  return out;
}

FakeStorageGrpc::Counters FakeStorageGrpc::counters(const std::string& bucket) const {
  std::lock_guard lock(impl_->mu);
  auto b = impl_->buckets.find(bucket);
  return b == impl_->buckets.end() ? Counters{} : b->second.counters;
}

namespace {
// Blocks until the condition holds for the bucket's counters, with no time limit. A bucket that
// does not exist yet simply keeps it waiting.
template <class Pred>
void wait_on(FakeStorageGrpc::Impl& impl, const std::string& bucket, Pred done) {
  std::unique_lock lock(impl.mu);
  impl.wake.wait(lock, [&] {
    auto b = impl.buckets.find(bucket);
    return b != impl.buckets.end() && done(b->second.counters);
  });
}
}  // namespace

void FakeStorageGrpc::wait_cancelled(const std::string& bucket, int count) const {
  // Cancelled reads, writes and hanging calls all add to this one count, which never goes down, so
  // earlier cancellations in the bucket are included.
  wait_on(*impl_, bucket, [count](const Counters& c) { return c.cancelled >= count; });
}

void FakeStorageGrpc::wait_read_streams(const std::string& bucket, int count) const {
  wait_on(*impl_, bucket, [count](const Counters& c) { return c.read_streams >= count; });
}

void FakeStorageGrpc::wait_read_chunks(const std::string& bucket, int count) const {
  wait_on(*impl_, bucket, [count](const Counters& c) { return c.read_chunks_sent >= count; });
}

int FakeStorageGrpc::read_chunks_once_quiet(const std::string& bucket, std::chrono::milliseconds quiet) const {
  std::unique_lock lock(impl_->mu);
  // Reads the count for an unknown bucket as 0. Call it only with the lock held.
  const auto sent = [&] {
    auto b = impl_->buckets.find(bucket);
    return b == impl_->buckets.end() ? 0 : b->second.counters.read_chunks_sent;
  };
  for (;;) {
    // Each round needs a full quiet period without a new chunk. With 50 ms asked for and 7 chunks
    // sent, an eighth after 30 ms starts a new period from 8. The wait wakes for other changes
    // too, hence the check of both count and time.
    const int before = sent();
    const auto until = std::chrono::steady_clock::now() + quiet;
    while (sent() == before && std::chrono::steady_clock::now() < until) impl_->wake.wait_until(lock, until);
    if (sent() == before) return before;
  }
}

std::vector<std::string> FakeStorageGrpc::authorizations() const {
  // These lists cover all buckets together, in the order the calls were admitted.
  std::lock_guard lock(impl_->mu);
  return impl_->authorizations;
}
std::vector<std::string> FakeStorageGrpc::routing_errors() const {
  std::lock_guard lock(impl_->mu);
  return impl_->routing_errors;
}
std::vector<std::string> FakeStorageGrpc::routing_tokens() const {
  std::lock_guard lock(impl_->mu);
  return impl_->routing_tokens;
}

std::vector<std::string> FakeStorageGrpc::read_spec_tokens() const {
  // Taken from the read spec in the message itself; tokens in the routing header go to
  // routing_tokens instead.
  std::lock_guard lock(impl_->mu);
  return impl_->read_spec_tokens;
}
std::vector<std::string> FakeStorageGrpc::read_spec_handles() const {
  std::lock_guard lock(impl_->mu);
  return impl_->read_spec_handles;
}

}  // namespace ostrel::testing
