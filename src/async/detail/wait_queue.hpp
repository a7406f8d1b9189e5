// Parked waiters shared by the async primitives.
//
// Every primitive keeps its state behind one std::mutex and parks callers in
// a WaitQueue under that mutex. A waiter leaves the queue exactly once: it is
// either completed by the primitive (with a value it now owns) or removed by
// its own cancellation slot. Completion defers the handler to the caller's
// executor, so no user code runs under a primitive's lock and a coroutine is
// never resumed inline inside another's call. The one exception is asked for
// by name: a waker may take the completion out as a Resumption and run it
// itself once it holds no lock (see Resumption).
//
// Internal: include the public headers instead.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::async {
namespace asio = boost::asio;
}  // namespace ostrel::async

namespace ostrel::async::detail {

using error_code = boost::system::error_code;

// Stores a value or nothing (for void), so results of any type cross a
// completion handler.
template <class R>
struct Box {
  std::optional<R> value;
  R take() { return std::move(*value); }
};
template <>
struct Box<void> {
  void take() {}
};

// Keeps parked handlers known to their execution context, so that a context
// shut down with waiters still parked destroys their handlers (and the
// coroutine frames they own) instead of leaking them.
class ParkedBase {
 public:
  virtual ~ParkedBase() = default;
  // Takes the handler out if the waiter is still parked; returns it erased so
  // the caller can destroy it outside every lock.
  virtual std::shared_ptr<void> abandon() = 0;
};

void register_parked(asio::any_io_executor& work, const std::shared_ptr<ParkedBase>& waiter);
void unregister_parked(asio::any_io_executor& work, ParkedBase* waiter);

template <class T, class Payload>
class WaitQueue;

// A woken waiter's completion, handed to its waker instead of being queued.
// The waker runs it once it holds no lock: run() resumes the waiter at once
// on the calling thread when the waiter's executor allows that here (a
// thread of its context, a strand not busy elsewhere), inside the waker's
// own handler, and queues it on that executor otherwise. A resumption
// dropped without run() is deferred as an ordinary completion, so the waiter
// is completed exactly once either way.
//
// The resumed code runs nested in the waker's call: the waker must be at a
// point where whatever that code does (take locks, start or finish other
// work, drop objects) is harmless to it.
template <class T>
class Resumption {
 public:
  using Handler = asio::any_completion_handler<void(error_code, T)>;

  Resumption() = default;
  Resumption(asio::any_io_executor work, Handler handler, error_code ec, T value)
      : work_(std::move(work)), ec_(ec), value_(std::move(value)) {
    handler_.emplace(std::move(handler));
  }
  Resumption(Resumption&& other) noexcept { take(other); }
  Resumption& operator=(Resumption&& other) noexcept {
    if (this != &other) {
      finish(false);
      take(other);
    }
    return *this;
  }
  ~Resumption() { finish(false); }

  explicit operator bool() const { return handler_.has_value(); }

  // An exception that escapes the resumed code is thrown again from a
  // handler of its own on the waiter's executor, where it would have
  // surfaced had the completion been queued: the waker never sees it.
  // REQUIRES: the caller holds no lock that the resumed code may take.
  void run() {
    if (!handler_) return;
    asio::any_io_executor work = work_;
    try {
      finish(true);
    } catch (...) {
      asio::post(work, [error = std::current_exception()] { std::rethrow_exception(error); });
    }
  }

 private:
  // (Handlers are only ever move-constructed: Asio's move assignment of
  // any_completion_handler wraps the handler in itself.)
  void take(Resumption& other) {
    if (!other.handler_) return;
    work_ = std::move(other.work_);
    handler_.emplace(std::move(*other.handler_));
    other.handler_.reset();
    ec_ = other.ec_;
    value_ = std::move(other.value_);
    other.value_.reset();
  }

  void finish(bool now) {
    if (!handler_) return;
    auto bound = asio::append(std::move(*handler_), ec_, std::move(*value_));
    handler_.reset();
    value_.reset();
    auto work = std::move(work_);
    if (now) {
      asio::dispatch(work, std::move(bound));
    } else {
      asio::defer(work, std::move(bound));
    }
  }

  asio::any_io_executor work_;
  std::optional<Handler> handler_;
  error_code ec_;
  std::optional<T> value_;
};

// One parked wait yielding T, carrying a Payload (for example the item a
// blocked sender hands over). Guarded by the owning primitive's mutex.
template <class T, class Payload>
class Waiter final : public ParkedBase, public std::enable_shared_from_this<Waiter<T, Payload>> {
 public:
  using Handler = asio::any_completion_handler<void(error_code, T)>;

  Waiter(Handler handler, asio::any_io_executor work, Payload payload, std::mutex* mu)
      : payload(std::move(payload)), handler_(std::move(handler)), work_(std::move(work)), mu_(mu) {}
  ~Waiter() override {
    if (work_) unregister_parked(work_, this);
  }

  Payload payload;

  // Hands the completion to the caller's executor, to run after the waker's
  // current handler (never inline). Deferred rather than posted: a thread
  // of the same context that wakes a waiter runs the continuation itself
  // once it is free instead of waking another thread for it. REQUIRES: the
  // owning mutex is held and the waiter is no longer linked.
  void complete(error_code ec, T value) {
    if (!handler_) return;
    auto work = std::move(work_);
    unregister_parked(work, this);
    asio::defer(work, asio::append(std::move(handler_), ec, std::move(value)));
  }

  // As complete(), but the completion is handed to the waker in `out` (see
  // Resumption). REQUIRES: as complete().
  void complete_into(error_code ec, T value, Resumption<T>& out) {
    if (!handler_) return;
    auto work = std::move(work_);
    unregister_parked(work, this);
    out = Resumption<T>(std::move(work), std::move(handler_), ec, std::move(value));
  }

  bool linked() const { return linked_; }

  std::shared_ptr<void> abandon() override {
    std::lock_guard lock(*mu_);
    if (!linked_ || !handler_) return nullptr;
    queue_->erase(this);
    auto erased = std::make_shared<Handler>(std::move(handler_));
    work_ = asio::any_io_executor();
    return erased;
  }

 private:
  friend class WaitQueue<T, Payload>;
  Handler handler_;
  asio::any_io_executor work_;
  std::mutex* mu_;
  WaitQueue<T, Payload>* queue_ = nullptr;
  typename std::list<std::shared_ptr<Waiter>>::iterator pos_{};
  bool linked_ = false;
};

// FIFO of parked waiters. Not synchronised: the owner's mutex guards it.
template <class T, class Payload = std::monostate>
class WaitQueue {
 public:
  using Node = Waiter<T, Payload>;
  using NodePtr = std::shared_ptr<Node>;

  WaitQueue() = default;
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }
  Node& front() { return *nodes_.front(); }

  void push_back(NodePtr node) {
    node->queue_ = this;
    node->linked_ = true;
    nodes_.push_back(std::move(node));
    nodes_.back()->pos_ = std::prev(nodes_.end());
  }

  NodePtr pop_front() {
    NodePtr node = std::move(nodes_.front());
    nodes_.pop_front();
    node->linked_ = false;
    return node;
  }

  void erase(Node* node) {
    if (!node->linked_) return;
    node->linked_ = false;
    nodes_.erase(node->pos_);  // may drop the last owning reference: touch nothing after
  }

  // Completes the first waiter with `value`. Returns false when none waits.
  bool wake_one(T value, error_code ec = {}) {
    if (nodes_.empty()) return false;
    pop_front()->complete(ec, std::move(value));
    return true;
  }

  // As wake_one(), the completion handed to the waker in `out`.
  bool wake_one_into(T value, Resumption<T>& out, error_code ec = {}) {
    if (nodes_.empty()) return false;
    pop_front()->complete_into(ec, std::move(value), out);
    return true;
  }

  // Completes every waiter with a copy of `value`.
  void wake_all(const T& value, error_code ec = {}) {
    while (!nodes_.empty()) pop_front()->complete(ec, value);
  }

  // Completes every waiter with a value of its own, T{} (an empty optional
  // for the "closed" wake-ups), so T need not be copyable.
  void wake_all_empty(error_code ec = {}) {
    while (!nodes_.empty()) pop_front()->complete(ec, T{});
  }

 private:
  std::list<NodePtr> nodes_;
};

// Parks the caller on a primitive.
//
// Under `state->mu`, `attempt(state, payload)` returns the result when the
// wait can finish at once; otherwise the waiter joins `queue(state)` and
// completes when the primitive wakes it. A cancellation emitted on the
// caller's slot (any type) removes a still-parked waiter, runs
// `on_cancel(state)` under the lock (to pass on what the waiter was
// blocking) and completes the wait with operation_aborted, which an awaiting
// coroutine sees as a thrown boost::system::system_error. A waiter already
// woken keeps its value: cancellation never loses what it was handed.
template <class T, class Payload, class State, class Attempt, class Queue, class OnCancel>
asio::awaitable<T> park(std::shared_ptr<State> state, Payload payload, Attempt attempt, Queue queue,
                        OnCancel on_cancel) {
  auto init = [](auto handler, std::shared_ptr<State> state, Payload payload, Attempt attempt, Queue queue,
                 OnCancel on_cancel) {
    using Node = Waiter<T, Payload>;
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::any_io_executor work =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    std::lock_guard lock(state->mu);
    if (std::optional<T> ready = attempt(*state, payload)) {
      asio::post(work, asio::append(std::move(handler), error_code{}, std::move(*ready)));
      return;
    }
    auto node = std::make_shared<Node>(typename Node::Handler(std::move(handler)), work, std::move(payload),
                                       &state->mu);
    register_parked(work, node);
    queue(*state).push_back(node);
    if (slot.is_connected()) {
      slot.assign([weak_state = std::weak_ptr<State>(state), weak_node = std::weak_ptr<Node>(node), queue,
                   on_cancel](asio::cancellation_type) {
        auto st = weak_state.lock();
        auto n = weak_node.lock();
        if (!st || !n) return;
        std::lock_guard lock(st->mu);
        if (!n->linked()) return;
        queue(*st).erase(n.get());
        on_cancel(*st);
        n->complete(asio::error::operation_aborted, T{});
      });
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code, T)>(
      init, asio::use_awaitable, std::move(state), std::move(payload), std::move(attempt), std::move(queue),
      std::move(on_cancel));
}

struct NoCancelHook {
  template <class State>
  void operator()(State&) const {}
};

// Readiness signal used by select: sources set it when they may have become
// ready (an item arrived, a sender went away, a token fired). Setting it
// never consumes anything.
class Notify {
 public:
  std::mutex mu;
  bool flagged = false;
  WaitQueue<bool> waiters;

  void notify() {
    std::lock_guard lock(mu);
    flagged = true;
    waiters.wake_all(true);
  }
  void reset() {
    std::lock_guard lock(mu);
    flagged = false;
  }
};

// Waits until `notify` is flagged (at once if it already is). Cancellable.
asio::awaitable<bool> wait_notified(std::shared_ptr<Notify> notify);

// The readiness watchers of one source. Guarded by the source's mutex.
class Watchers {
 public:
  void add(const std::shared_ptr<Notify>& n) { list_.push_back(n); }
  void remove(const Notify* n) {
    std::erase_if(list_, [n](const std::weak_ptr<Notify>& w) {
      auto s = w.lock();
      return !s || s.get() == n;
    });
  }
  void notify_all() {
    for (auto& w : list_)
      if (auto n = w.lock()) n->notify();
  }

 private:
  std::vector<std::weak_ptr<Notify>> list_;
};

// Shared plumbing of the receiving ends whose state has `mu`, `watchers` and
// `take_ready()` (returning the outcome when ready, consuming it).
template <class State>
auto locked_take(State& s) {
  std::lock_guard lock(s.mu);
  return s.take_ready();
}
template <class State>
void watch_state(State& s, const std::shared_ptr<Notify>& n) {
  std::lock_guard lock(s.mu);
  s.watchers.add(n);
}
template <class State>
void unwatch_state(State& s, const Notify* n) {
  std::lock_guard lock(s.mu);
  s.watchers.remove(n);
}

// Waits for `state->take_ready()` to yield, parked in `state->*queue`.
template <class T, class State>
asio::awaitable<T> park_take(std::shared_ptr<State> state, WaitQueue<T> State::*queue) {
  return park<T>(
      std::move(state), std::monostate{}, [](State& s, std::monostate&) { return s.take_ready(); },
      [queue](State& s) -> WaitQueue<T>& { return s.*queue; }, NoCancelHook{});
}

}  // namespace ostrel::async::detail
