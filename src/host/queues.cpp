/*
 * Keeps the waiting and running operations of all actors in one shared cell behind a reader/writer
 * lock. ActorQueues::wait adds an operation and returns a guard that shares the cell; the guard
 * marks the operation running and removes it when released. Each modification raises the version
 * under the exclusive lock and wakes subscribers after unlocking, so a woken reader finds the
 * change in place and the lock free of its writer. Subscriptions hold the cell weakly and do not
 * keep it alive.
 */
#include "host/queues.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "sys/uuid.hpp"

namespace ostrel::host {

namespace detail {

struct QueueCell {
  QueueCell() : signal(async::watch<std::monostate>({}).first) {}

  mutable std::shared_mutex mu;
  std::vector<host_leases::ActorQueueInventory> entries;  // GUARDED_BY(mu)
  std::uint64_t version = 0;                              // GUARDED_BY(mu)
  // Its only sender lives here, so subscribers see the cell's end as closed.
  async::WatchSender<std::monostate> signal;

  // Wakes every subscriber; called after the lock is released.
  void notify() const {
    // The empty callback leaves the value alone; the call is made for its wake-up.
    signal.send_modify([](std::monostate&) {});
  }
};

}  // namespace detail

boost::asio::awaitable<bool> QueueChanges::changed() { co_return co_await receiver_.changed(); }

bool QueueChanges::is_closed() const { return cell_.expired(); }

ActorQueues::ActorQueues() : cell_(std::make_shared<detail::QueueCell>()) {}

QueueChanges ActorQueues::changes() const { return QueueChanges(cell_->signal.subscribe(), cell_); }

std::vector<host_leases::ActorQueueInventory> ActorQueues::inventory() const {
  std::shared_lock lock(cell_->mu);
  return cell_->entries;
}

std::uint64_t ActorQueues::version() const {
  std::shared_lock lock(cell_->mu);
  return cell_->version;
}

WaitingRequest ActorQueues::wait(const actor::ActorKey& actor, std::string operation) const {
  std::string id = sys::random_uuid_text();
  {
    std::unique_lock lock(cell_->mu);
    auto& entries = cell_->entries;
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.actor == actor; });
    if (entry == entries.end()) {
      entries.push_back({actor, {}});
      // push_back may reallocate and invalidate iterators, so the position is taken afresh.
      entry = entries.end() - 1;
    }
    entry->waiting.push_back({id, std::move(operation)});
    ++cell_->version;
  }
  cell_->notify();
  return WaitingRequest(std::move(id), cell_);
}

WaitingRequest& WaitingRequest::operator=(WaitingRequest&& other) noexcept {
  if (this != &other) {
    // The operation held so far must leave the list first; once id_ is overwritten, nothing could
    // remove it.
    release();
    id_ = std::move(other.id_);
    cell_ = std::move(other.cell_);
  }
  return *this;
}

WaitingRequest::~WaitingRequest() { release(); }

void WaitingRequest::mark_running() {
  if (!cell_) return;
  {
    std::unique_lock lock(cell_->mu);
    // The guard stores no actor, so its ID is looked up in every entry.
    for (auto& entry : cell_->entries)
      for (auto& op : entry.waiting)
        if (op.id == id_) op.running = true;
    ++cell_->version;
  }
  cell_->notify();
}

void WaitingRequest::release() {
  // Emptying cell_ makes a second release do nothing; a moved-from guard is null in the same way.
  auto cell = std::move(cell_);
  if (!cell) return;
  {
    std::unique_lock lock(cell->mu);
    for (auto& entry : cell->entries)
      std::erase_if(entry.waiting, [&](const host_leases::WaitingOperation& op) { return op.id == id_; });
    // An actor whose last operation ends loses its entry, and its next wait puts it at the end of
    // the list.
    std::erase_if(cell->entries, [](const auto& entry) { return entry.waiting.empty(); });
    ++cell->version;
  }
  cell->notify();
}

}  // namespace ostrel::host
