// An in-memory zonal bucket for the append log's tests, behaving as the
// zonal service does behind `LogZone`:
//   - objects by name, each live object with a generation above 0;
//   - `open` creates with if-generation-match 0: a live object of the name
//     makes it fail ("precondition failed"), creating nothing;
//   - one writer at a time: a fenced `read` takes the write stream over, so
//     the earlier writer's next append fails; the takeover reports the
//     persisted size, and the reading writer is dropped when the read ends;
//   - a finalised object (`finalize`) refuses the takeover with "object is
//     already finalized";
//   - reads address exactly one generation; `remove` deletes only the named
//     generation (a gone object counts as deleted, another generation fails
//     and stays);
//   - `read` and `read_range` hold one permit of the semaphore the zone is
//     given for their whole duration, and stream their content in chunks
//     through a spool writer, with the same checks of size and length.
//
// Faults are matched per operation (or every one) and object-name prefix,
// first matching fault first, `times` matching calls (-1: all):
//   fail_before    the call fails without effect;
//   fail_after     the call takes effect, then reports an error (a lost
//                  reply: the object is created, the bytes persisted, the
//                  takeover made, the object deleted);
//   delay          the call runs after `delay` of the runtime's time;
//   hang           the call waits until release_hangs() or until it is
//                  cancelled (which it then passes on);
//   short_persist  an append persists `bytes` fewer bytes than it was given;
//   wrong_size     an append (or a fenced read's takeover) reports a
//                  persisted size off by `bytes` (which may be negative);
//   extra_bytes    a read's stream delivers `bytes` more bytes;
//   missing_bytes  a read's stream delivers `bytes` fewer bytes;
//   lag            an append is handed to the service at once but persisted
//                  and reported only after `delay`: a caller that gives up
//                  earlier leaves the bytes to land anyway.
// Thread-safe; the controls may be used from any thread.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/semaphore.hpp"
#include "bucket/rapid/zone.hpp"

namespace ostrel::testing {

enum class ZoneOp { open, append, read, read_range, remove };

enum class ZoneFaultKind { fail_before, fail_after, delay, hang, short_persist, wrong_size, extra_bytes, missing_bytes, lag };

struct ZoneFault {
  ZoneFaultKind kind = ZoneFaultKind::fail_before;
  std::optional<ZoneOp> op;  // none: every operation
  std::string prefix;        // object names beginning with it; "" matches all
  std::chrono::milliseconds delay{0};
  std::int64_t bytes = 1;
  std::string message = "injected zone fault";
  int times = -1;
};

// What the zone holds under one name.
struct ZoneObject {
  std::int64_t generation = 0;
  std::string content;  // the persisted bytes
  bool has_writer = false;
  bool finalized = false;
};

class MemoryZone final : public bucket::rapid::LogZone {
 public:
  // `bucket`: the resource name the zone reports ("projects/_/buckets/x").
  explicit MemoryZone(std::string bucket, async::Semaphore permits = async::Semaphore(2));
  ~MemoryZone() override;

  void inject(ZoneFault fault);
  void clear_faults();
  void release_hangs();
  // Reads deliver chunks of at most `size` bytes; 0: one chunk.
  void set_chunk_size(std::size_t size);
  // Marks the object finalised (which the append log itself never does).
  void finalize(const std::string& name);
  // The object vanishes, as by a lifecycle rule.
  void erase(const std::string& name);

  std::optional<ZoneObject> object(const std::string& name) const;
  std::size_t calls(ZoneOp op) const;
  std::size_t open_writers() const;
  std::size_t permit_holders() const;
  std::size_t hanging() const;
  // Completes once at least `n` calls are hanging. Cancellable.
  boost::asio::awaitable<void> wait_hanging(std::size_t n = 1) const;

  const std::string& bucket() const override { return bucket_; }
  boost::asio::awaitable<Result<bucket::rapid::OpenedReplica>> open(std::string name) const override;
  boost::asio::awaitable<Result<payload::Bytes>> read(bucket::rapid::Replica replica, bool fenced) const override;
  boost::asio::awaitable<Result<payload::Bytes>> read_range(bucket::rapid::Replica replica, std::uint64_t offset,
                                                            std::uint64_t length) const override;
  boost::asio::awaitable<Status> remove(bucket::rapid::Replica replica) const override;

  struct State;

 private:
  std::string bucket_;
  async::Semaphore permits_;
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::testing
