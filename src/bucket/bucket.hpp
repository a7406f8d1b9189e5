// The bucket interface: a flat key space of immutable objects, each with a
// 64-bit generation that changes on every successful write. The only write
// is conditional on the generation the writer expects; there is no delete.
//
// Implementations (a local directory, Google Cloud Storage) are shared
// between tasks and processes; callers hold a std::shared_ptr<Bucket> and
// never learn which one they have.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "payload/spool.hpp"

namespace ostrel::bucket {

namespace asio = boost::asio;
using payload::Bytes;

// What a read returns: shared read-only content and its generation.
// Generations are compared only for equality.
struct BucketObject {
  Bytes bytes;
  std::int64_t generation = 0;
};

class Bucket {
 public:
  virtual ~Bucket() = default;

  // The whole object, or none when no object has that key.
  virtual asio::awaitable<Result<std::optional<BucketObject>>> get(std::string key) const = 0;
  // Exactly `length` bytes from `offset`, or none when the object is absent;
  // "incomplete object range" when the object holds fewer bytes.
  virtual asio::awaitable<Result<std::optional<BucketObject>>> range(std::string key, std::uint64_t offset,
                                                                     std::uint64_t length) const = 0;
  // Writes `bytes` when the precondition holds: `expected` none means the
  // object must not exist; a value means it must exist with that generation.
  // true: written under a new generation; false: the precondition failed
  // (never an error); error: the write may or may not have happened.
  virtual asio::awaitable<Result<bool>> compare_and_swap(std::string key, std::optional<std::int64_t> expected,
                                                         Bytes bytes) const = 0;
  // Every key that begins with `prefix` (byte-wise; "" lists all).
  virtual asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const = 0;

  // A write that depends on another object: get of `read`, then `judge`
  // with what it found, then compare_and_swap of `key` as above. A failing
  // read or judge is the result, and nothing is written. `judge` may run on
  // any thread, but never once the call has returned. The default awaits
  // the two in turn; a bucket whose operations are blocking file work runs
  // all three as one blocking task, without the hand-offs between them.
  using Judge = std::function<Status(const std::optional<BucketObject>&)>;
  virtual asio::awaitable<Result<bool>> read_then_compare_and_swap(std::string read, Judge judge,
                                                                   std::string key,
                                                                   std::optional<std::int64_t> expected,
                                                                   Bytes bytes) const;
};

// compare_and_swap that also succeeds when the object already holds exactly
// `bytes`: a false or failed write is settled by reading the object back.
// A failing read returns the read's error; no context is added.
asio::awaitable<Result<bool>> compare_and_swap_or_match(std::shared_ptr<const Bucket> bucket, std::string key,
                                                        std::optional<std::int64_t> expected, Bytes bytes);

// compare_and_swap_or_match after read_then_compare_and_swap: an error of
// the read or of `judge` is returned as it is, without the read-back.
asio::awaitable<Result<bool>> compare_and_swap_or_match_after(std::shared_ptr<const Bucket> bucket,
                                                              std::string read, Bucket::Judge judge,
                                                              std::string key,
                                                              std::optional<std::int64_t> expected, Bytes bytes);

}  // namespace ostrel::bucket
