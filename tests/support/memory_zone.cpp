/*
 * Simulates a zonal object store in memory, with faults that tests inject. The coroutines behind
 * the public calls share one mutex-guarded state through a shared_ptr. Each call first passes
 * enter_zone, which counts it, waits out a delay or hang and hands back any other matching fault;
 * the call then changes or copies objects under the lock and streams or reports without it. Write
 * access is a number stored in the object: opening or a fenced read issues a new one, and an
 * append carrying an older number is refused. The mutex is never held across a co_await.
 */
#include "support/memory_zone.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <exception>
#include <map>
#include <mutex>

#include "async/task.hpp"
#include "async/time.hpp"
#include "async/watch.hpp"

namespace ostrel::testing {

namespace asio = boost::asio;
using bucket::rapid::OpenedReplica;
using bucket::rapid::Replica;

namespace {

struct StoredObject {
  std::int64_t generation = 0;
  std::string content;
  std::uint64_t writer = 0;     // the writer allowed to append; 0: none
  // Goes up with each fenced read and never down, so a lagged append can tell whether a takeover
  // happened since it was sent, even if that reader has already let go.
  std::uint64_t takeovers = 0;  // fenced reads so far
  bool finalized = false;
};

Error injected_zone_fault(const ZoneFault& fault) { return Error(fault.message, ErrorKind::unavailable); }

Error object_missing(const std::string& name, std::int64_t generation) {
  return Error("log object not found: " + name + "#" + std::to_string(generation), ErrorKind::not_found);
}

bool has_kind(const std::optional<ZoneFault>& fault, ZoneFaultKind kind) { return fault && fault->kind == kind; }

// The bytes a read's stream delivers, with an extra_bytes or missing_bytes
// fault applied.
std::string delivered(std::string content, const std::optional<ZoneFault>& fault) {
  if (has_kind(fault, ZoneFaultKind::extra_bytes)) content.append(static_cast<std::size_t>(fault->bytes), 'x');
  // The cut is clamped to the content: a fault of 5 bytes on a 3-byte read delivers nothing
  // instead of wrapping below zero.
  if (has_kind(fault, ZoneFaultKind::missing_bytes))
    content.resize(content.size() - std::min<std::size_t>(content.size(), static_cast<std::size_t>(fault->bytes)));
  return content;
}

}  // namespace

// Held by shared_ptr from the zone, its writers and the running coroutines, so a lagged append or
// a writer can still use it after the zone object is gone.
struct MemoryZone::State {
  mutable std::mutex mutex;
  std::map<std::string, StoredObject> objects;  // GUARDED_BY(mutex)
  std::int64_t next_generation = 0;             // GUARDED_BY(mutex)
  std::uint64_t next_writer = 0;                // GUARDED_BY(mutex)
  std::vector<ZoneFault> faults;                // GUARDED_BY(mutex)
  // Indexed by the numeric value of ZoneOp, so the size must grow along with that enum.
  std::array<std::size_t, 5> calls{};           // GUARDED_BY(mutex)
  std::size_t open_writers = 0;                 // GUARDED_BY(mutex)
  std::size_t permit_holders = 0;               // GUARDED_BY(mutex)
  std::size_t hanging = 0;                      // GUARDED_BY(mutex)
  std::size_t chunk_size = 0;                   // GUARDED_BY(mutex)
  bool released = false;                        // GUARDED_BY(mutex)
  // Carries the release to calls that are already waiting; the flag above keeps later calls from
  // starting to wait.
  std::pair<async::WatchSender<bool>, async::WatchReceiver<bool>> release = async::watch<bool>(false);
  std::pair<async::WatchSender<std::size_t>, async::WatchReceiver<std::size_t>> hung = async::watch<std::size_t>(0);

  // The live object of that generation, or null. REQUIRES: mutex held.
  StoredObject* live(const std::string& name, std::int64_t generation) {
    // A name that now holds another generation counts as missing, so a stale replica or writer
    // cannot touch an object recreated under the same name.
    auto it = objects.find(name);
    return it == objects.end() || it->second.generation != generation ? nullptr : &it->second;
  }

  // A copy of [offset, offset + length) of the replica's content (clamped
  // to its end) and the chunk size reads deliver.
  Result<std::pair<std::string, std::size_t>> content_of(const Replica& replica, std::uint64_t offset,
                                                         std::uint64_t length) {
    std::lock_guard lock(mutex);
    const StoredObject* object = live(replica.object, replica.generation);
    if (object == nullptr) return fail(object_missing(replica.object, replica.generation));
    // substr throws when the offset lies beyond the end, hence the test first. With 10 stored
    // bytes, offset 8 and length 5 give 2 bytes, and offset 10 gives none.
    std::string content = offset < object->content.size() ? object->content.substr(offset, length) : std::string();
    return std::pair{std::move(content), chunk_size};
  }

  // Lets `writer` go: the object is left idle when it was its writer.
  void drop_writer(const std::string& name, std::int64_t generation, std::uint64_t writer) {
    // The count falls for every dropped writer, but the object is left idle only if this writer
    // still owns it. If writer 1 was displaced by writer 2, dropping 1 leaves 2 in place.
    std::lock_guard lock(mutex);
    --open_writers;
    if (StoredObject* object = live(name, generation); object != nullptr && object->writer == writer) object->writer = 0;
  }

  // Appends under the fault's rules. A lagged append lands unless the
  // object was taken over since it was sent; any other needs its writer to
  // be the object's writer still.
  Result<std::uint64_t> apply_append(const std::string& name, std::int64_t generation, std::uint64_t writer,
                                     std::optional<std::uint64_t> takeovers_at_send, const std::string& data,
                                     const std::optional<ZoneFault>& fault) {
    std::lock_guard lock(mutex);
    StoredObject* found = live(name, generation);
    if (found == nullptr) return fail(object_missing(name, generation));
    StoredObject& object = *found;
    // A lagged append cannot be judged by the writer number, because a caller that gave up may
    // have dropped its writer and set it to 0. An unchanged takeover count is what lets those
    // bytes land.
    const bool current = takeovers_at_send ? object.takeovers == *takeovers_at_send : object.writer == writer;
    if (!current) return fail("append stream was taken over by another writer", ErrorKind::conflict);
    std::size_t kept = data.size();
    // The reported size stays truthful here: appending 10 bytes to an empty object with a fault of
    // 3 stores 7 and reports 7, so the caller can notice the shortfall.
    if (has_kind(fault, ZoneFaultKind::short_persist))
      kept -= std::min<std::size_t>(kept, static_cast<std::size_t>(fault->bytes));
    object.content.append(data, 0, kept);
    std::int64_t reported = static_cast<std::int64_t>(object.content.size());
    // Only the report is altered; the bytes are already stored. That holds too when a large
    // negative offset takes the size below zero and the append returns an error.
    if (has_kind(fault, ZoneFaultKind::wrong_size)) reported += fault->bytes;
    if (reported < 0) return fail("persisted size is negative", ErrorKind::invalid_data);
    return static_cast<std::uint64_t>(reported);
  }
};

namespace {

using ZoneState = MemoryZone::State;

// Counts the call, applies a delay or a hang, and returns the fault that
// decides the rest of the call, if any.
asio::awaitable<Result<std::optional<ZoneFault>>> enter_zone(std::shared_ptr<ZoneState> state, ZoneOp op,
                                                             std::string name) {
  std::optional<ZoneFault> hit;
  std::optional<async::WatchReceiver<bool>> hang;
  {
    std::lock_guard lock(state->mutex);
    // Counted before any fault is looked up, so calls that fail or hang are included.
    ++state->calls[static_cast<std::size_t>(op)];
    for (ZoneFault& fault : state->faults) {
      // A used-up fault stays in the list and is passed over, which lets a later one match. With
      // times 2 followed by a second fault of the same scope, the third call gets the second
      // fault. Negative values are not decremented and so never run out.
      if (fault.times == 0) continue;
      if (fault.op && *fault.op != op) continue;
      if (!std::string_view(name).starts_with(fault.prefix)) continue;
      if (fault.times > 0) --fault.times;
      hit = fault;
      break;
    }
    // The release flag is tested under the same lock that release_hangs() sets it under. Once set
    // it is not cleared, so a hang fault matched afterwards passes straight through.
    if (has_kind(hit, ZoneFaultKind::hang) && !state->released) {
      hang = state->release.second;
      ++state->hanging;
    }
  }
  if (hang) {
    // Raised after the hanging count, so a test woken by wait_hanging() already finds this call in
    // hanging().
    state->hung.first.send_modify([](std::size_t& n) { ++n; });
    std::exception_ptr cancelled;
    try {
      // The value is looked at before waiting, so a release sent between leaving the lock and
      // reaching this loop is not missed.
      while (!hang->borrow()) {
        if (!co_await hang->changed()) break;
      }
    } catch (const boost::system::system_error&) {
      // Cancellation is held back until both counts have been lowered, then rethrown to the
      // caller.
      cancelled = std::current_exception();
    }
    {
      std::lock_guard lock(state->mutex);
      --state->hanging;
    }
    state->hung.first.send_modify([](std::size_t& n) { --n; });
    if (cancelled) std::rethrow_exception(cancelled);
  }
  if (has_kind(hit, ZoneFaultKind::delay)) co_await async::sleep_for(hit->delay);
  // Delays and hangs are fully spent here, so callers see no fault for them and carry on as usual.
  if (has_kind(hit, ZoneFaultKind::delay) || has_kind(hit, ZoneFaultKind::hang)) hit.reset();
  co_return hit;
}

// Streams `content` into a spool in the zone's chunks; `limit` is the size
// the stream must not pass (`over_limit` when it does).
asio::awaitable<Result<std::pair<payload::Bytes, std::uint64_t>>> stream_into_spool(std::string content,
                                                                                    std::size_t chunk_size,
                                                                                    std::uint64_t limit,
                                                                                    std::string over_limit) {
  payload::SpoolWriter sink;
  std::uint64_t total = 0;
  // Chunk size 0 means a single chunk. With a size of 4, 10 bytes go out as 4, 4 and 2.
  const std::size_t step = chunk_size == 0 ? std::max<std::size_t>(content.size(), 1) : chunk_size;
  for (std::size_t at = 0; at < content.size(); at += step) {
    const std::string_view chunk = std::string_view(content).substr(at, step);
    total += chunk.size();
    // Checked before the push, so the chunk that crosses the limit does not reach the spool.
    if (total > limit) co_return fail(over_limit, ErrorKind::invalid_data);
    // The push consumes the writer and hands it back, so the result must be stored in sink before
    // the next round.
    CO_TRY(sink, co_await payload::SpoolWriter::push(std::move(sink), payload::Bytes::copy_of(chunk)));
  }
  CO_TRY(payload::Bytes bytes, co_await payload::SpoolWriter::finish(std::move(sink)));
  co_return std::pair{std::move(bytes), total};
}

// Counts a permit holder for as long as it lives.
struct PermitHolder {
  std::shared_ptr<ZoneState> state;
  explicit PermitHolder(std::shared_ptr<ZoneState> s) : state(std::move(s)) {
    std::lock_guard lock(state->mutex);
    ++state->permit_holders;
  }
  ~PermitHolder() {
    std::lock_guard lock(state->mutex);
    --state->permit_holders;
  }
};

// The writer a fenced read takes over with, dropped when the read ends.
struct TakeoverWriter {
  std::shared_ptr<ZoneState> state;
  std::string name;
  std::int64_t generation = 0;
  std::uint64_t id = 0;
  ~TakeoverWriter() {
    // An id of 0 means that no takeover happened, for instance because the object was missing or
    // finalised, and there is nothing to drop.
    if (id != 0) state->drop_writer(name, generation, id);
  }
};

asio::awaitable<Result<std::uint64_t>> lagged_append(std::shared_ptr<ZoneState> state, std::string name,
                                                     std::int64_t generation, std::uint64_t writer,
                                                     std::uint64_t takeovers, std::string data, ZoneFault fault) {
  co_await async::sleep_for(fault.delay);
  co_return state->apply_append(name, generation, writer, takeovers, data, fault);
}

asio::awaitable<Result<std::uint64_t>> append_to_zone(std::shared_ptr<ZoneState> state, std::string name,
                                                      std::int64_t generation, std::uint64_t writer,
                                                      payload::Bytes data) {
  CO_TRY(std::optional<ZoneFault> fault, co_await enter_zone(state, ZoneOp::append, name));
  if (has_kind(fault, ZoneFaultKind::fail_before)) co_return fail(injected_zone_fault(*fault));
  if (has_kind(fault, ZoneFaultKind::lag)) {
    std::uint64_t takeovers = 0;
    {
      std::lock_guard lock(state->mutex);
      const StoredObject* object = state->live(name, generation);
      if (object == nullptr) co_return fail(object_missing(name, generation));
      if (object->writer != writer)
        co_return fail("append stream was taken over by another writer", ErrorKind::conflict);
      // Ownership is settled at send time, and the takeover count noted here is compared again
      // when the bytes land. A fenced read in between raises the count, and the late append then
      // fails with a conflict.
      takeovers = object->takeovers;
    }
    // The service has the bytes: they land after the lag even when the
    // caller stops waiting.
    auto landing = async::spawn(co_await asio::this_coro::executor,
                                lagged_append(state, name, generation, writer, takeovers,
                                              std::string(data.view()), *fault));
    // There are two layers of result: the outer one tells whether the spawned task itself
    // completed, the inner one is the outcome of the append.
    Result<Result<std::uint64_t>> landed = co_await landing.join();
    if (!landed) co_return fail(std::move(landed.error()));
    co_return std::move(*landed);
  }
  Result<std::uint64_t> size = state->apply_append(name, generation, writer, std::nullopt, std::string(data.view()), fault);
  // An append that was really refused keeps its own error; the injected one replaces only a
  // success, after the bytes are stored.
  if (size && has_kind(fault, ZoneFaultKind::fail_after)) co_return fail(injected_zone_fault(*fault));
  co_return size;
}

class MemoryWriter final : public bucket::rapid::LogWriter {
 public:
  MemoryWriter(std::shared_ptr<ZoneState> state, std::string name, std::int64_t generation, std::uint64_t id)
      : state_(std::move(state)), name_(std::move(name)), generation_(generation), id_(id) {}
  // Destroying the writer gives up write access but leaves the object and its bytes. After a
  // takeover it only lowers the open count.
  ~MemoryWriter() override { state_->drop_writer(name_, generation_, id_); }

  asio::awaitable<Result<std::uint64_t>> append_and_flush(payload::Bytes data) override {
    return append_to_zone(state_, name_, generation_, id_, std::move(data));
  }

 private:
  std::shared_ptr<ZoneState> state_;
  std::string name_;
  std::int64_t generation_;
  std::uint64_t id_;
};

asio::awaitable<Result<OpenedReplica>> open_in_zone(std::shared_ptr<ZoneState> state, std::string bucket,
                                                    std::string name) {
  CO_TRY(std::optional<ZoneFault> fault, co_await enter_zone(state, ZoneOp::open, name));
  if (has_kind(fault, ZoneFaultKind::fail_before)) co_return fail(injected_zone_fault(*fault));
  // Declared outside the locked block because destroying the writer it holds takes the mutex
  // again, and std::mutex is not recursive.
  OpenedReplica opened;
  {
    std::lock_guard lock(state->mutex);
    if (state->objects.contains(name))
      co_return fail("precondition failed: a live object named " + name + " exists", ErrorKind::conflict);
    StoredObject object;
    // Generations come from one counter for the whole zone, so a name that is removed and opened
    // again gets a new, higher generation and old replicas no longer match it.
    object.generation = ++state->next_generation;
    object.writer = ++state->next_writer;
    ++state->open_writers;
    opened.replica = Replica{bucket, name, object.generation};
    opened.writer = std::make_shared<MemoryWriter>(state, name, object.generation, object.writer);
    state->objects.emplace(name, std::move(object));
  }
  // Returning here destroys the unreported writer, so the object remains, empty and without a
  // writer, as after a lost reply.
  if (has_kind(fault, ZoneFaultKind::fail_after)) co_return fail(injected_zone_fault(*fault));
  co_return opened;
}

asio::awaitable<Result<payload::Bytes>> read_from_zone(std::shared_ptr<ZoneState> state, async::Semaphore permits,
                                                       Replica replica, bool fenced) {
  // Acquired before enter_zone, so a delayed or hanging read keeps its permit meanwhile, and a
  // read still queued for a permit is not yet counted as a call.
  async::Semaphore::Permit permit = co_await permits.acquire();
  // Must follow the permit: locals are destroyed in reverse order, so the count falls before the
  // permit is given back and another read can raise it.
  PermitHolder holder(state);
  CO_TRY(std::optional<ZoneFault> fault, co_await enter_zone(state, ZoneOp::read, replica.object));
  if (has_kind(fault, ZoneFaultKind::fail_before)) co_return fail(injected_zone_fault(*fault));

  // Starts with id 0 and lives outside the locked block, since its destructor locks the mutex once
  // an id is set. It lasts to the end of the read, so write access is held while the content
  // streams.
  TakeoverWriter takeover{state, replica.object, replica.generation, 0};
  std::uint64_t persisted = 0;
  if (fenced) {
    std::int64_t reported = 0;
    {
      std::lock_guard lock(state->mutex);
      StoredObject* found = state->live(replica.object, replica.generation);
      if (found == nullptr) co_return fail(object_missing(replica.object, replica.generation));
      StoredObject& object = *found;
      if (object.finalized) co_return fail("object is already finalized", ErrorKind::conflict);
      // Storing a new number shuts out the earlier writer at once: its next append compares its
      // own number with this one and gets a conflict.
      object.writer = takeover.id = ++state->next_writer;
      ++object.takeovers;
      ++state->open_writers;
      reported = static_cast<std::int64_t>(object.content.size());
    }
    // The altered size is compared with the stream further down. With 10 stored bytes and a fault
    // of 2, 12 is reported, 10 arrive, and the read fails as incomplete.
    if (has_kind(fault, ZoneFaultKind::wrong_size)) reported += fault->bytes;
    if (has_kind(fault, ZoneFaultKind::fail_after)) co_return fail(injected_zone_fault(*fault));
    if (reported < 0) co_return fail("persisted size is negative", ErrorKind::invalid_data);
    persisted = static_cast<std::uint64_t>(reported);
    if (persisted == 0) co_return payload::Bytes();
  }

  // Copies the whole object under the lock, so the streaming below works on a fixed snapshot and
  // appends made meanwhile do not show up in it.
  CO_TRY(auto slice, state->content_of(replica, 0, std::string::npos));
  auto& [content, chunk_size] = slice;
  const std::uint64_t size = content.size();
  if (size == 0) co_return payload::Bytes();
  // The limit is the true size, so surplus bytes fail inside the stream, while missing ones pass
  // it and are caught by the comparison that follows.
  CO_TRY(auto streamed, co_await stream_into_spool(delivered(std::move(content), fault), chunk_size, size,
                                                   "log read exceeded persisted size"));
  if (streamed.second != size || (fenced && streamed.second != persisted))
    co_return fail("incomplete fenced log read", ErrorKind::invalid_data);
  if (has_kind(fault, ZoneFaultKind::fail_after)) co_return fail(injected_zone_fault(*fault));
  co_return std::move(streamed.first);
}

asio::awaitable<Result<payload::Bytes>> read_range_from_zone(std::shared_ptr<ZoneState> state,
                                                             async::Semaphore permits, Replica replica,
                                                             std::uint64_t offset, std::uint64_t length) {
  async::Semaphore::Permit permit = co_await permits.acquire();
  PermitHolder holder(state);
  CO_TRY(std::optional<ZoneFault> fault, co_await enter_zone(state, ZoneOp::read_range, replica.object));
  if (has_kind(fault, ZoneFaultKind::fail_before)) co_return fail(injected_zone_fault(*fault));
  CO_TRY(auto slice, state->content_of(replica, offset, length));
  auto& [content, chunk_size] = slice;
  // The limit is the requested length, not what the object holds. Asking for 5 bytes at offset 8
  // of a 10-byte object streams 2, and the check below rejects the range as incomplete.
  CO_TRY(auto streamed, co_await stream_into_spool(delivered(std::move(content), fault), chunk_size, length,
                                                   "Rapid range exceeded requested length"));
  if (streamed.second != length) co_return fail("incomplete Rapid range", ErrorKind::invalid_data);
  if (has_kind(fault, ZoneFaultKind::fail_after)) co_return fail(injected_zone_fault(*fault));
  co_return std::move(streamed.first);
}

asio::awaitable<Status> remove_from_zone(std::shared_ptr<ZoneState> state, Replica replica) {
  CO_TRY(std::optional<ZoneFault> fault, co_await enter_zone(state, ZoneOp::remove, replica.object));
  if (has_kind(fault, ZoneFaultKind::fail_before)) co_return fail(injected_zone_fault(*fault));
  {
    std::lock_guard lock(state->mutex);
    auto it = state->objects.find(replica.object);
    if (it != state->objects.end()) {
      if (it->second.generation != replica.generation)
        co_return fail("precondition failed: " + replica.object + " has generation " +
                           std::to_string(it->second.generation),
                       ErrorKind::conflict);
      // Only the map entry goes. A writer still open on it stays counted until it is destroyed,
      // and its next append reports the object as not found.
      state->objects.erase(it);
    }
  }
  if (has_kind(fault, ZoneFaultKind::fail_after)) co_return fail(injected_zone_fault(*fault));
  co_return Status{};
}

}  // namespace

MemoryZone::MemoryZone(std::string bucket, async::Semaphore permits)
    : bucket_(std::move(bucket)), permits_(std::move(permits)), state_(std::make_shared<State>()) {}

MemoryZone::~MemoryZone() = default;

void MemoryZone::inject(ZoneFault fault) {
  std::lock_guard lock(state_->mutex);
  state_->faults.push_back(std::move(fault));
}

void MemoryZone::clear_faults() {
  // Calls that already matched a fault hold their own copy, so clearing the list does not wake
  // those that hang; release_hangs() does.
  std::lock_guard lock(state_->mutex);
  state_->faults.clear();
}

void MemoryZone::release_hangs() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  // Sent after the flag is set, so no call can begin to hang once the waiting ones have been
  // woken.
  state_->release.first.send(true);
}

void MemoryZone::set_chunk_size(std::size_t size) {
  std::lock_guard lock(state_->mutex);
  // Picked up when a read copies its content; a stream already under way keeps the chunk size it
  // started with.
  state_->chunk_size = size;
}

void MemoryZone::finalize(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  if (auto it = state_->objects.find(name); it != state_->objects.end()) it->second.finalized = true;
}

void MemoryZone::erase(const std::string& name) {
  std::lock_guard lock(state_->mutex);
  state_->objects.erase(name);
}

std::optional<ZoneObject> MemoryZone::object(const std::string& name) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->objects.find(name);
  if (it == state_->objects.end()) return std::nullopt;
  return ZoneObject{it->second.generation, it->second.content, it->second.writer != 0, it->second.finalized};
}

std::size_t MemoryZone::calls(ZoneOp op) const {
  std::lock_guard lock(state_->mutex);
  return state_->calls[static_cast<std::size_t>(op)];
}

std::size_t MemoryZone::open_writers() const {
  std::lock_guard lock(state_->mutex);
  return state_->open_writers;
}

std::size_t MemoryZone::permit_holders() const {
  std::lock_guard lock(state_->mutex);
  return state_->permit_holders;
}

std::size_t MemoryZone::hanging() const {
  std::lock_guard lock(state_->mutex);
  return state_->hanging;
}

asio::awaitable<void> MemoryZone::wait_hanging(std::size_t n) const {
  async::WatchReceiver<std::size_t> rx = state_->hung.second;
  // The current value is tested first, so calls that were hanging before this one return at once.
  // The wait also ends when the watch reports no further changes.
  while (rx.borrow() < n) {
    if (!co_await rx.changed()) co_return;
  }
}

asio::awaitable<Result<OpenedReplica>> MemoryZone::open(std::string name) const {
  // Passes the shared state and the names by value, so the returned awaitable does not refer to
  // this zone object. The other operations do the same.
  return open_in_zone(state_, bucket_, std::move(name));
}

asio::awaitable<Result<payload::Bytes>> MemoryZone::read(Replica replica, bool fenced) const {
  return read_from_zone(state_, permits_, std::move(replica), fenced);
}

asio::awaitable<Result<payload::Bytes>> MemoryZone::read_range(Replica replica, std::uint64_t offset,
                                                               std::uint64_t length) const {
  return read_range_from_zone(state_, permits_, std::move(replica), offset, length);
}

asio::awaitable<Status> MemoryZone::remove(Replica replica) const { return remove_from_zone(state_, std::move(replica)); }

}  // namespace ostrel::testing
