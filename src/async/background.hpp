// Background work its owner still answers for.
//
//   async::BackgroundTasks deletions;
//   deletions.spawn(executor, delete_later(name), name);  // any thread; never waits
//   ...
//   std::vector<std::string> cut = co_await deletions.drain(10s);  // at shutdown
//
// Each task runs on a strand of its own, detached from whoever started it
// (a destructor may start one), but the set keeps its handle, so the
// owner's shutdown can wait for it instead of leaving a coroutine frame
// (and everything it holds) in flight while the runtime goes away.
//
// drain(bound) waits until every task has ended, at most `bound` of the
// runtime's monotonic time (async/time.hpp) from its start; the tasks still
// running then are aborted (terminal cancellation) and waited for, so none
// is left behind; it returns the labels of the aborted ones, in start
// order. Tasks started while a drain runs are waited for by it too.
// Destroying the set aborts every task still running (without waiting).
//
// Thread safety: every member may be called from any thread; one drain at
// a time.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "async/time.hpp"

namespace ostrel::async {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;
  ~BackgroundTasks();

  // Starts `task` on a new strand over `executor`; `label` names it in
  // drain()'s answer.
  void spawn(asio::any_io_executor executor, asio::awaitable<void> task, std::string label);

  // Tasks started and not yet ended.
  std::size_t running() const;

  // See the file comment.
  asio::awaitable<std::vector<std::string>> drain(SteadyClock::duration bound);

 private:
  struct Entry {
    TaskHandle<void> task;
    std::string label;
  };
  // Drops the ended tasks; copies of the handles of the others.
  std::vector<Entry> unfinished();

  mutable std::mutex mu_;
  std::vector<Entry> tasks_;  // GUARDED_BY(mu_); ended ones are dropped on the next spawn
};

}  // namespace ostrel::async
