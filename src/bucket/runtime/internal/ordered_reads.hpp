// A window of concurrent reads whose results are taken in order.
//
//   auto reads = ordered_reads<Record>(executor, entries.size(), 8,
//                                      [&](std::size_t i) { return read(entries[i]); });
//   while (auto next = co_await reads.next()) { ... *next is read(entries[i]) ... }
//
// Read i is started once fewer than `window` reads are in flight or waiting
// to be taken, so at most `window` run at once and no read runs ahead of an
// unfinished earlier one by `window` or more. `next` waits for the earliest
// read not yet taken and returns its result; reads finished out of order
// wait, buffered, for their turn. Dropping the object (after an error, or
// with the coroutine that owns it) aborts every read it started and has not
// handed out.
//
// Each read runs as its own task on `executor`: what `make` captures must
// stay valid while a read runs, also after it was aborted (capture shared
// handles, not references into the caller's frame). Used by one coroutine
// at a time.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "async/task.hpp"
#include "core/error.hpp"

namespace ostrel::bucket::runtime::internal {

template <class T, class Make>
class OrderedReads {
 public:
  OrderedReads(boost::asio::any_io_executor executor, std::size_t count, std::size_t window, Make make)
      : executor_(std::move(executor)),
        count_(count),
        window_(window == 0 ? 1 : window),
        make_(std::move(make)) {}
  OrderedReads(const OrderedReads&) = delete;
  OrderedReads& operator=(const OrderedReads&) = delete;

  // The result of the next read in order; none after the last one. A read
  // that ended abnormally (its task aborted or failed) gives its task error.
  boost::asio::awaitable<std::optional<Result<T>>> next() {
    fill();
    if (pending_.empty()) co_return std::nullopt;
    Result<Result<T>> ended = co_await pending_.front().join();
    pending_.pop_front();
    if (!ended) co_return std::optional<Result<T>>(std::in_place, std::unexpect, std::move(ended).error());
    co_return std::optional<Result<T>>(std::move(*ended));
  }

  // Reads started so far.
  std::size_t started() const { return started_; }

 private:
  void fill() {
    while (pending_.size() < window_ && started_ < count_) {
      pending_.push_back(async::spawn_owned(executor_, make_(started_)));
      ++started_;
    }
  }

  boost::asio::any_io_executor executor_;
  std::size_t count_;
  std::size_t window_;
  Make make_;
  std::size_t started_ = 0;
  std::deque<async::OwnedTask<Result<T>>> pending_;
};

// OrderedReads<T, Make> for `make`, whose reads give Result<T>.
template <class T, class Make>
OrderedReads<T, Make> ordered_reads(boost::asio::any_io_executor executor, std::size_t count,
                                    std::size_t window, Make make) {
  return OrderedReads<T, Make>(std::move(executor), count, window, std::move(make));
}

}  // namespace ostrel::bucket::runtime::internal
