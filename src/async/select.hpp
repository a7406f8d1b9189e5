// Fixed-priority select: wait on several sources, take exactly one item.
//
//   auto event = co_await async::select(shutdown, commands, replies);
//   switch (event.index()) {
//     case 0: ...                          // shutdown: std::monostate
//     case 1: auto& cmd = std::get<1>(event); ...  // std::optional<Command>, nullopt: closed
//   }
//
// Each time it looks, select polls the sources in the order given and takes
// the first ready one; so when several are ready at once the earliest
// source wins, every time. It never consumes an item it does not return:
// sources it does not take from keep their items for the next call. This is
// the one safe way to wait on several channels; `a.recv() || b.recv()` may
// take an item from each and return only one.
//
// Sources and what they yield (variant alternative, in argument order):
//   Receiver<T>            std::optional<T>   (nullopt: closed)
//   OneshotReceiver<T>     std::optional<T>   (nullopt: sender dropped)
//   WatchReceiver<T>       bool               (true: changed, now seen; false: closed)
//   CancellationToken      std::monostate     (cancelled)
//   TaskHandle<T>          Result<T>          (the task ended; its result is taken)
//   OwnedTask<T>           Result<T>          (as TaskHandle)
//   TaskSet<T>             Result<T>          (one task ended; taken out of the set)
//   Deadline               std::monostate     (its instant came; fires once)
//   Interval               time_point         (a tick fell due; taken as tick() would)
// The timer sources follow the runtime's monotonic time (async/time.hpp):
// when several sources fall due at one instant, argument order decides.
// A closed source stays ready: wrap a source in when(condition, source) to
// leave it out of a round (for example once it has reported closed).
//
// The wait is cancellable with Asio per-operation cancellation (any type):
// it throws operation_aborted and takes nothing. Sources are held by
// reference and must outlive the wait: co_await the select in the same
// expression that builds it.
#pragma once

#include <memory>
#include <optional>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "async/detail/wait_queue.hpp"

namespace ostrel::async {

namespace detail {

template <class Out, std::size_t I, class Source>
bool take_from(std::optional<Out>& out, Source& source) {
  if (auto item = source.poll_ready()) {
    out.emplace(std::in_place_index<I>, std::move(*item));
    return true;
  }
  return false;
}

template <class Out, class Tuple, std::size_t... I>
std::optional<Out> poll_in_order(Tuple& sources, std::index_sequence<I...>) {
  std::optional<Out> out;
  (void)(take_from<Out, I>(out, *std::get<I>(sources)) || ...);
  return out;
}

template <class... Sources>
struct Watching {
  std::tuple<Sources*...> sources;
  std::shared_ptr<Notify> notify;
  Watching(std::tuple<Sources*...> s, std::shared_ptr<Notify> n) : sources(s), notify(std::move(n)) {
    std::apply([this](auto*... src) { (src->watch(notify), ...); }, sources);
  }
  ~Watching() {
    std::apply([this](auto*... src) { (src->unwatch(notify.get()), ...); }, sources);
  }
  Watching(const Watching&) = delete;
  Watching& operator=(const Watching&) = delete;
};

template <class... Sources>
asio::awaitable<std::variant<typename Sources::SelectItem...>> select_from(std::tuple<Sources*...> sources) {
  using Out = std::variant<typename Sources::SelectItem...>;
  auto notify = std::make_shared<Notify>();
  Watching<Sources...> watching(sources, notify);
  for (;;) {
    notify->reset();
    if (std::optional<Out> out = poll_in_order<Out>(sources, std::index_sequence_for<Sources...>{})) {
      co_return std::move(*out);
    }
    co_await wait_notified(notify);
  }
}

}  // namespace detail

// A source taking part in a select only when `enabled` (or, for an optional
// source, while it is present); otherwise it is never ready and none of its
// items is touched.
template <class Source>
class When {
 public:
  using SelectItem = typename Source::SelectItem;
  When(bool enabled, Source& source) : source_(&source), enabled_(enabled) {}
  explicit When(Source* source) : source_(source), enabled_(source != nullptr) {}

  std::optional<SelectItem> poll_ready() const {
    if (!enabled_) return std::nullopt;
    return source_->poll_ready();
  }
  void watch(const std::shared_ptr<detail::Notify>& n) const {
    if (enabled_) source_->watch(n);
  }
  void unwatch(const detail::Notify* n) const {
    if (enabled_) source_->unwatch(n);
  }

 private:
  Source* source_;
  bool enabled_;
};

template <class Source>
When<Source> when(bool enabled, Source& source) {
  return When<Source>(enabled, source);
}

template <class Source>
When<Source> when(std::optional<Source>& source) {
  return When<Source>(source ? &*source : nullptr);
}

template <class... Sources>
asio::awaitable<std::variant<typename std::remove_reference_t<Sources>::SelectItem...>> select(
    Sources&&... sources) {
  static_assert(sizeof...(Sources) > 0, "select needs at least one source");
  return detail::select_from(std::tuple<std::remove_reference_t<Sources>*...>(&sources...));
}

}  // namespace ostrel::async
