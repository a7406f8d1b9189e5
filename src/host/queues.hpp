// The host's per-actor lists of operations waiting to run (and, marked, the
// ones running), with a change subscription for the lease maintenance.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor/protocol.hpp"
#include "async/watch.hpp"
#include "host_leases/records.hpp"

namespace ostrel::host {

namespace detail {
struct QueueCell;
}  // namespace detail

class WaitingRequest;

// A subscription to the changes of an ActorQueues. Several changes between
// two waits count as one.
class QueueChanges {
 public:
  // Completes with true at the next change after the last one seen (at once
  // when one is pending), false once the queues and every guard are gone.
  boost::asio::awaitable<bool> changed();
  // Whether the queues and every guard of them are gone.
  bool is_closed() const;
  // Marks every change so far as seen.
  void mark_seen() { (void)receiver_.borrow_and_update(); }

  // Select source: true for a change (marked seen), false once closed.
  using SelectItem = bool;
  std::optional<bool> poll_ready() { return receiver_.poll_ready(); }
  void watch(const std::shared_ptr<async::detail::Notify>& n) const { receiver_.watch(n); }
  void unwatch(const async::detail::Notify* n) const { receiver_.unwatch(n); }

 private:
  friend class ActorQueues;
  QueueChanges(async::WatchReceiver<std::monostate> receiver, std::weak_ptr<detail::QueueCell> cell)
      : receiver_(std::move(receiver)), cell_(std::move(cell)) {}

  async::WatchReceiver<std::monostate> receiver_;
  std::weak_ptr<detail::QueueCell> cell_;
};

// A cheap-to-copy handle on one shared list of ActorQueueInventory entries:
// at most one entry per actor, in the order actors first got a waiting
// operation; operations in the order they started to wait; no empty entry.
class ActorQueues {
 public:
  ActorQueues();

  // A subscription that has already seen the current version.
  QueueChanges changes() const;
  // A deep copy of the current list, a consistent snapshot.
  std::vector<host_leases::ActorQueueInventory> inventory() const;
  // Registers one waiting operation (a fresh UUID v4 as its ID) for `actor`
  // running `operation`; it waits until the returned guard is dropped.
  WaitingRequest wait(const actor::ActorKey& actor, std::string operation) const;

  // The number of modifications so far.
  std::uint64_t version() const;

 private:
  std::shared_ptr<detail::QueueCell> cell_;
};

// The guard of one waiting operation; dropping it removes the operation.
class WaitingRequest {
 public:
  WaitingRequest(WaitingRequest&&) noexcept = default;
  WaitingRequest& operator=(WaitingRequest&& other) noexcept;
  WaitingRequest(const WaitingRequest&) = delete;
  WaitingRequest& operator=(const WaitingRequest&) = delete;
  ~WaitingRequest();

  const std::string& id() const { return id_; }
  // The operation left the queue and runs: it stays listed, marked running,
  // until the guard is dropped.
  void mark_running();

 private:
  friend class ActorQueues;
  WaitingRequest(std::string id, std::shared_ptr<detail::QueueCell> cell)
      : id_(std::move(id)), cell_(std::move(cell)) {}
  void release();

  std::string id_;
  std::shared_ptr<detail::QueueCell> cell_;
};

}  // namespace ostrel::host
