// A fake of the Cloud Storage v2 gRPC service for zonal buckets, on
// 127.0.0.1 (port 0): BidiWriteObject (appendable objects: create, take over
// by generation, append, flush, finalise), BidiReadObject (ranges of one
// generation in 2 MiB chunks ending with range_end) and DeleteObject (with a
// generation precondition), and a bidirectional echo of raw messages
// (kEchoMethod) for baselines; every other method is UNIMPLEMENTED. It serves
// only buckets it was told about, checks that each call's
// "x-goog-request-params" names the request's bucket, and injects faults
// per bucket and operation. Thread-safe.
//
// Destroy it before the runtime whose clients it served goes away.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

class FakeStorageGrpc {
 public:
  enum class Op { create, takeover, append, read, remove };

  struct Counters {
    int write_streams = 0;  // BidiWriteObject calls that reached the bucket
    int read_streams = 0;   // BidiReadObject calls that reached the bucket
    int deletes = 0;
    int cancelled = 0;      // calls the client cancelled
    int chunks_received = 0;  // checksummed_data messages written
    std::uint64_t bytes_received = 0;  // their content bytes
    int read_chunks_sent = 0;  // read data messages the transport took
  };

  static constexpr const char* kEchoMethod = "/ostrel.test.Echo/Echo";

  // Starts the service on a port of its own.
  static std::unique_ptr<FakeStorageGrpc> start();
  ~FakeStorageGrpc();
  FakeStorageGrpc(const FakeStorageGrpc&) = delete;
  FakeStorageGrpc& operator=(const FakeStorageGrpc&) = delete;

  // "127.0.0.1:<port>".
  std::string endpoint() const;

  // Serves the bucket `resource` ("projects/_/buckets/<name>").
  void add_bucket(const std::string& resource);
  // Answers the persisted size of appendable objects as resource.size
  // instead of persisted_size.
  void answer_size_as_resource(const std::string& bucket, bool on);

  // Faults, each on the next `count` calls of `op` on `bucket`.
  void fail_next(const std::string& bucket, Op op, int grpc_code, int count = 1);
  // The call is held `delay` (less when the client cancels it), then goes on.
  void delay_next(const std::string& bucket, Op op, std::chrono::milliseconds delay, int count = 1);
  // The call waits until the client cancels it (or the fake stops).
  void hang_next(const std::string& bucket, Op op, int count = 1);
  // An append or create is applied (bytes persisted), then the stream is
  // ended with UNAVAILABLE instead of the answer.
  void drop_answer_next(const std::string& bucket, int count = 1);
  // The next flush persists `missing` bytes fewer than were sent.
  void persist_short_next(const std::string& bucket, std::uint64_t missing);
  // The next `count` openings of a write stream (create or takeover) are
  // answered ABORTED with a redirect carrying `routing_token`.
  void redirect_next(const std::string& bucket, const std::string& routing_token, int count = 1);
  // The next data message of a write stream is answered ABORTED with a
  // redirect (a redirect after data).
  void redirect_on_data_next(const std::string& bucket, const std::string& routing_token);
  // The next create makes its object, then is answered ABORTED with a
  // redirect carrying `routing_token`, a write handle and the generation
  // made; a reopen that presents a handle must present that one.
  void redirect_after_create_next(const std::string& bucket, const std::string& routing_token);
  // The next `count` openings of a read stream are answered ABORTED with a
  // redirect carrying `routing_token` and a read handle.
  void redirect_reads_next(const std::string& bucket, const std::string& routing_token, int count = 1);
  // The next write stream to receive more than `bytes` bytes of data
  // is ended with UNAVAILABLE; the message that crossed the mark is lost.
  void cut_writes_after(const std::string& bucket, std::uint64_t bytes);
  // Read streams end after sending `bytes` bytes of data, with a clean end
  // of stream and no range_end.
  void cut_reads_after(const std::string& bucket, std::optional<std::uint64_t> bytes);
  // Read data goes out in messages of `bytes` (0: the 2 MiB default).
  void read_in_chunks_of(const std::string& bucket, std::size_t bytes);
  // Read chunks carry a wrong crc32c.
  void corrupt_read_checksums(const std::string& bucket, bool on);
  // Read metadata reports `size` instead of the true size.
  void report_read_size(const std::string& bucket, std::optional<std::int64_t> size);
  // Chunks sent past a range's requested length (an over-long range).
  void overlong_reads(const std::string& bucket, std::uint64_t extra);

  // Test controls: finalise an object (no more appends or takeovers);
  // damage one byte of the stored replica.
  void finalize(const std::string& bucket, const std::string& object);
  void damage(const std::string& bucket, const std::string& object, std::uint64_t offset);

  // The live generation's persisted bytes and generation, if any.
  std::optional<std::string> content(const std::string& bucket, const std::string& object) const;
  std::optional<std::int64_t> generation(const std::string& bucket, const std::string& object) const;
  // Every object of `bucket` (its live generation's persisted bytes) by name.
  std::map<std::string, std::string> objects(const std::string& bucket) const;
  Counters counters(const std::string& bucket) const;
  // Blocks until the fake has seen `count` calls on `bucket` cancelled, or
  // `count` read streams reach it.
  void wait_cancelled(const std::string& bucket, int count) const;
  void wait_read_streams(const std::string& bucket, int count) const;
  // Blocks until `count` read data messages of `bucket` went out.
  void wait_read_chunks(const std::string& bucket, int count) const;
  // The read data messages of `bucket` sent so far, once none went out for
  // `quiet` (a sender held back by flow control, or one that is done).
  int read_chunks_once_quiet(const std::string& bucket, std::chrono::milliseconds quiet) const;
  // Every "authorization" value seen, and the routing problems found (a
  // call whose routing header did not name its bucket).
  std::vector<std::string> authorizations() const;
  std::vector<std::string> routing_errors() const;
  // Every routing_token a stream was opened with (routing header or
  // append_object_spec), and every read_object_spec's routing_token and
  // read handle.
  std::vector<std::string> routing_tokens() const;
  std::vector<std::string> read_spec_tokens() const;
  std::vector<std::string> read_spec_handles() const;

  struct Impl;

 private:
  explicit FakeStorageGrpc(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::testing
