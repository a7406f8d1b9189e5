/*
 * Keeps a handle to each started task so that an owner can count, await or abort them. spawn()
 * adds entries and drain() works on copied handles, so the mutex guards the list but is not held
 * across a wait.
 */
#include "async/background.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "async/timeout.hpp"

namespace ostrel::async {

BackgroundTasks::~BackgroundTasks() {
  std::lock_guard lock(mu_);
  for (const Entry& entry : tasks_) entry.task.abort();
}

void BackgroundTasks::spawn(asio::any_io_executor executor, asio::awaitable<void> task, std::string label) {
  // Started before the lock is taken, so the task may have ended by the time it is recorded; a
  // later sweep then drops it.
  TaskHandle<void> started = async::spawn(std::move(executor), std::move(task));
  std::lock_guard lock(mu_);
  std::erase_if(tasks_, [](const Entry& entry) { return entry.task.is_finished(); });
  tasks_.push_back(Entry{std::move(started), std::move(label)});
}

std::size_t BackgroundTasks::running() const {
  std::lock_guard lock(mu_);
  return static_cast<std::size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const Entry& entry) { return !entry.task.is_finished(); }));
}

// The copies refer to the same tasks, so aborting or joining through one acts on the task itself.
std::vector<BackgroundTasks::Entry> BackgroundTasks::unfinished() {
  std::lock_guard lock(mu_);
  std::erase_if(tasks_, [](const Entry& entry) { return entry.task.is_finished(); });
  return tasks_;
}

asio::awaitable<std::vector<std::string>> BackgroundTasks::drain(SteadyClock::duration bound) {
  const auto executor = co_await asio::this_coro::executor;
  // One deadline covers all tasks: with a bound of 10s, if the first takes 7s, the next has 3s
  // left.
  const SteadyClock::time_point deadline = now(executor) + bound;
  std::vector<std::string> aborted;
  // Each pass ends every task it looked at; tasks started meanwhile come in
  // the next one.
  for (;;) {
    std::vector<Entry> batch = unfinished();
    if (batch.empty()) co_return aborted;
    for (Entry& entry : batch) {
      const SteadyClock::duration left = deadline - now(executor);
      if (left > SteadyClock::duration::zero() && !entry.task.is_finished()) {
        // The wait is withdrawn at the deadline; the task is left untouched.
        (void)co_await with_timeout(left, entry.task.join());
      }
      // Checked again because the wait above ends either way, by completion or by timeout.
      if (!entry.task.is_finished()) {
        entry.task.abort();
        aborted.push_back(std::move(entry.label));
        (void)co_await entry.task.join();
      }
    }
  }
}

}  // namespace ostrel::async
