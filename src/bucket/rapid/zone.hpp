// The zonal side of the append log: one zonal bucket (`LogZone`) and the
// open write side of one segment object in it (`LogWriter`), and the bound
// every network step of the append log runs under (`with_timeout`).
//
// A segment object in one zone is created empty by `open` (one writer),
// appended to by that writer, taken over by a fenced `read` (the earlier
// writer's appends fail from then on), left idle when its writer is
// dropped, and deleted by `remove` of its generation. Objects are never
// finalised. The operations apply no deadline themselves: callers put each
// step under `with_timeout`.
//
// Light header: no transport reaches it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "async/time.hpp"
#include "async/timeout.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "payload/spool.hpp"

namespace ostrel::bucket::rapid {

// One zone's copy of a segment: the zone's bucket resource name, the object
// name and the generation created by `open`. Every read and delete
// addresses exactly this generation. JSON {"bucket","object","generation"};
// the reader skips undeclared members.
struct Replica {
  std::string bucket;
  std::string object;
  std::int64_t generation = 0;

  friend bool operator==(const Replica&, const Replica&) = default;
};

bool read_json(json::Decoder& d, Replica& out);
void write_json(json::Writer& w, const Replica& replica);

// The write side of one segment object, used by one task at a time.
// Dropping it ends its write stream; it never finalises the object.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  // Appends `data` at the object's end, persists it and returns the
  // persisted size after the flush. A failure leaves it uncertain whether
  // the bytes were persisted.
  virtual boost::asio::awaitable<Result<std::uint64_t>> append_and_flush(payload::Bytes data) = 0;
};

// A created segment object and its writer.
struct OpenedReplica {
  Replica replica;
  std::shared_ptr<LogWriter> writer;
};

// One zonal bucket; shared by any number of tasks.
class LogZone {
 public:
  virtual ~LogZone() = default;

  // The bucket resource name, "projects/_/buckets/<name>".
  virtual const std::string& bucket() const = 0;
  // Creates a new, empty object `name` (precondition: no live object of
  // that name) and returns its identity and writer.
  virtual boost::asio::awaitable<Result<OpenedReplica>> open(std::string name) const = 0;
  // The whole content of the replica's generation. `fenced` first takes the
  // object's write stream over (no earlier writer can append any more) and
  // requires the content to match the size the takeover reports. Holds one
  // permit of the zone's operation semaphore throughout.
  virtual boost::asio::awaitable<Result<payload::Bytes>> read(Replica replica, bool fenced) const = 0;
  // Exactly `length` bytes from `offset` of the replica's generation; holds
  // one permit throughout.
  virtual boost::asio::awaitable<Result<payload::Bytes>> read_range(Replica replica, std::uint64_t offset,
                                                                    std::uint64_t length) const = 0;
  // Deletes the object if its live generation is the replica's; an object
  // already gone counts as deleted.
  virtual boost::asio::awaitable<Status> remove(Replica replica) const = 0;
};

inline constexpr std::chrono::seconds kLogOperationBound{10};
inline constexpr std::string_view kLogOperationTimedOut = "log operation timed out";

// Runs `op` under the append log's bound: its own outcome, success or
// error, when it completes first (even in the turn the deadline passes);
// otherwise it is cancelled — releasing whatever it held — and the result is
// "log operation timed out" (kind timed_out). A bound too large for the
// clock means no deadline.
template <class T>
boost::asio::awaitable<Result<T>> with_timeout(boost::asio::awaitable<Result<T>> op,
                                               async::SteadyClock::duration bound = kLogOperationBound) {
  const auto now = async::now(co_await boost::asio::this_coro::executor);
  if (bound < async::SteadyClock::duration::zero()) bound = async::SteadyClock::duration::zero();
  if (bound >= async::SteadyClock::time_point::max() - now) co_return co_await std::move(op);
  co_return co_await async::with_timeout(bound, std::move(op),
                                         Error(std::string(kLogOperationTimedOut), ErrorKind::timed_out));
}

}  // namespace ostrel::bucket::rapid
