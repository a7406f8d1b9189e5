// Bounded multi-producer, single-consumer channel.
//
//   auto [tx, rx] = async::channel<Event>(64);
//   co_await tx.send(event);            // waits while 64 items are queued
//   while (auto event = co_await rx.recv()) { ... }   // nullopt: all senders gone
//
// Items are delivered in the order their sends were accepted; a sender that
// waits for room keeps its place in line (FIFO among waiting senders). The
// channel closes for the receiver when the last Sender is destroyed and the
// queued items are drained; it closes for senders when the Receiver is
// closed or destroyed (queued and waiting items are then dropped).
//
// Waits are cancellable with Asio per-operation cancellation: a cancelled
// wait is withdrawn, its coroutine sees boost::system::system_error
// (operation_aborted), and nothing is lost: an item handed to a receiver
// before the cancellation arrived is still returned, and a cancelled send
// leaves no trace in the channel.
//
// Thread safety: Senders and the Receiver may be used from any threads. To
// wait on several channels at once use select() (select.hpp), never `||`
// over recv(), which loses items.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "async/detail/wait_queue.hpp"

namespace ostrel::async {

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

enum class TrySend { sent, full, closed };

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  const std::size_t capacity;
  std::deque<T> buffer;                                     // GUARDED_BY(mu)
  std::size_t senders = 1;                                  // GUARDED_BY(mu)
  bool receiver_closed = false;                             // GUARDED_BY(mu)
  WaitQueue<std::optional<T>> receivers;                    // GUARDED_BY(mu)
  WaitQueue<bool, std::optional<T>> blocked;                // waiting senders and their items
  Watchers watchers;                                        // GUARDED_BY(mu)

  // Accepts `item` without waiting if it can; moves from it only then.
  TrySend offer(std::optional<T>& item) {
    if (receiver_closed) return TrySend::closed;
    if (!receivers.empty()) {
      receivers.wake_one(std::move(item));
      item.reset();
      return TrySend::sent;
    }
    if (buffer.size() < capacity && blocked.empty()) {
      buffer.push_back(std::move(*item));
      item.reset();
      watchers.notify_all();
      return TrySend::sent;
    }
    return TrySend::full;
  }

  // The next item, or nullopt (in the outer optional) if none yet; an
  // empty inner optional means closed.
  std::optional<std::optional<T>> take_ready() {
    if (!buffer.empty()) {
      std::optional<T> out(std::move(buffer.front()));
      buffer.pop_front();
      if (!blocked.empty()) {
        auto sender = blocked.pop_front();
        buffer.push_back(std::move(*sender->payload));
        sender->payload.reset();
        sender->complete({}, true);
      }
      return out;
    }
    if (senders == 0 || receiver_closed) return std::optional<std::optional<T>>(std::in_place);
    return std::nullopt;
  }
};

}  // namespace detail

template <class T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : state_(other.state_) {
    if (state_) {
      std::lock_guard lock(state_->mu);
      ++state_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() { release(); }

  // Queues `item`, waiting while the channel is full. Completes with true
  // once the item is accepted, false (item dropped) if the receiver is gone.
  asio::awaitable<bool> send(T item) const {
    using State = detail::ChannelState<T>;
    return detail::park<bool>(
        state_, std::optional<T>(std::move(item)),
        [](State& s, std::optional<T>& it) -> std::optional<bool> {
          switch (s.offer(it)) {
            case TrySend::sent: return true;
            case TrySend::closed: return false;
            case TrySend::full: return std::nullopt;
          }
          return std::nullopt;
        },
        [](State& s) -> detail::WaitQueue<bool, std::optional<T>>& { return s.blocked; }, detail::NoCancelHook{});
  }

  // Queues `item` only if there is room now. Moves from `item` only when the
  // result is TrySend::sent.
  TrySend try_send(T&& item) const {
    std::optional<T> slot(std::move(item));
    TrySend result;
    {
      std::lock_guard lock(state_->mu);
      result = state_->offer(slot);
    }
    if (slot) item = std::move(*slot);
    return result;
  }

  // Whether the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->receiver_closed;
  }

  explicit operator bool() const { return state_ != nullptr; }

 private:
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  void release() {
    if (!state_) return;
    std::lock_guard lock(state_->mu);
    if (--state_->senders == 0 && state_->buffer.empty()) {
      state_->receivers.wake_all_empty();
    }
    state_->watchers.notify_all();
  }

  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~Receiver() { close(); }

  // The next item; nullopt once every sender is gone and the queue is
  // drained (or after close()). Cancellable (see the file comment).
  asio::awaitable<std::optional<T>> recv() const {
    return detail::park_take(state_, &State::receivers);
  }

  // The next item if one is queued.
  std::optional<T> try_recv() const {
    auto ready = detail::locked_take(*state_);
    return ready ? std::move(*ready) : std::nullopt;
  }

  // Whether recv() would return nullopt at once.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->buffer.empty() && (state_->senders == 0 || state_->receiver_closed);
  }

  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->buffer.size();
  }

  // Stops the channel: senders fail from now on, waiting senders complete
  // with false, and queued items are dropped. Idempotent.
  void close() {
    if (!state_) return;
    std::deque<T> dropped;
    std::vector<std::shared_ptr<detail::Waiter<bool, std::optional<T>>>> senders;
    {
      std::lock_guard lock(state_->mu);
      state_->receiver_closed = true;
      dropped.swap(state_->buffer);
      while (!state_->blocked.empty()) {
        senders.push_back(state_->blocked.pop_front());
        senders.back()->complete({}, false);
      }
      state_->receivers.wake_all_empty();
      state_->watchers.notify_all();
    }
  }

  // Select source: the next item, or nullopt for closed.
  using SelectItem = std::optional<T>;
  std::optional<SelectItem> poll_ready() const { return detail::locked_take(*state_); }
  void watch(const std::shared_ptr<detail::Notify>& n) const { detail::watch_state(*state_, n); }
  void unwatch(const detail::Notify* n) const { detail::unwatch_state(*state_, n); }

 private:
  using State = detail::ChannelState<T>;
  friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> s) : state_(std::move(s)) {}

  std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding up to `capacity` queued items. REQUIRES: capacity > 0.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace ostrel::async
