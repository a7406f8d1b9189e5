// Spawned tasks with a handle: abort, join, and a report of how they ended.
//
//   TaskHandle<int> task = async::spawn(executor, compute());
//   ...
//   task.abort();                        // optional: request terminal cancellation
//   Result<int> result = co_await task.join();
//
// Each task runs on its own strand (over the given executor), so its
// cancellation is delivered in order with its own work. join() reports the
// task's value, or an error for an abnormal end:
//   - aborted (ended in operation_aborted after abort()):
//       Error("task was aborted", ErrorKind::cancelled)
//   - an exception escaped: Error("task failed: <what>", ErrorKind::internal)
//   - the task was destroyed unfinished (its execution context shut down):
//       Error("task was dropped before it finished", ErrorKind::cancelled)
// A task that catches the cancellation and returns a value still reports
// that value. Destroying a TaskHandle detaches the task; it keeps running.
//
// Owning forms, for work that must not outlive its owner:
//   OwnedTask<T>  one task; destroying it aborts the task (terminal
//                 cancellation), abort_and_join() aborts and waits.
//   TaskSet<T>    many tasks; a select source for "one finished" (its
//                 result), join_next() waits for one, and dropping the set
//                 aborts every task still running.
// Both report the same results as join(), abnormal ends included.
//
// Thread safety: a TaskHandle may be used from any thread; join() takes the
// result once (a second join reports "task result already taken"). An
// OwnedTask or a TaskSet is used by one coroutine at a time.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>

#include <vector>

#include "async/detail/wait_queue.hpp"
#include "async/select.hpp"
#include "core/error.hpp"

namespace ostrel::async {

namespace detail {

// How a task ended, for the report; `error` is the escaped exception.
Error task_failure(std::exception_ptr error, bool abort_requested);
Error task_dropped();
Error task_result_taken();

template <class T>
struct TaskState {
  explicit TaskState(asio::any_io_executor s) : strand(std::move(s)) {}

  std::mutex mu;
  // The task's own strand; released when the task ends, since an executor
  // must not outlive its execution context. GUARDED_BY(mu)
  asio::any_io_executor strand;
  asio::cancellation_signal signal;  // used on `strand` only
  bool abort_requested = false;       // GUARDED_BY(mu)
  bool finished = false;              // GUARDED_BY(mu)
  bool taken = false;                 // GUARDED_BY(mu)
  std::optional<Result<T>> outcome;   // GUARDED_BY(mu)
  WaitQueue<bool> joiners;            // GUARDED_BY(mu)
  Watchers watchers;                  // GUARDED_BY(mu)

  void finish(Result<T> result) {
    asio::any_io_executor released;
    std::lock_guard lock(mu);
    if (finished) return;
    finished = true;
    released = std::move(strand);
    strand = asio::any_io_executor();
    // co_spawn's handler in the slot holds the strand too. Runs on the
    // strand (or at context shutdown), so no emission races with it.
    signal.slot().clear();
    outcome.emplace(std::move(result));
    joiners.wake_all(true);
    watchers.notify_all();
  }

  // The outcome once finished (taken), or nullopt while running.
  std::optional<Result<T>> take_ready() {
    if (!finished) return std::nullopt;
    if (taken) return Result<T>(std::unexpect, task_result_taken());
    taken = true;
    return std::move(*outcome);
  }
};

// Owned by the task's completion handler; reports "dropped" if the handler
// is destroyed without having run.
template <class T>
struct TaskCompletion {
  std::shared_ptr<TaskState<T>> state;

  explicit TaskCompletion(std::shared_ptr<TaskState<T>> s) : state(std::move(s)) {}
  TaskCompletion(TaskCompletion&&) noexcept = default;
  TaskCompletion& operator=(TaskCompletion&&) = delete;
  ~TaskCompletion() {
    if (state) state->finish(Result<T>(std::unexpect, task_dropped()));
  }

  void done(std::exception_ptr error, std::optional<Box<T>> value) {
    auto s = std::move(state);
    if (error) {
      bool aborted;
      {
        std::lock_guard lock(s->mu);
        aborted = s->abort_requested;
      }
      s->finish(Result<T>(std::unexpect, task_failure(error, aborted)));
    } else if constexpr (std::is_void_v<T>) {
      s->finish(Result<T>());
    } else {
      s->finish(Result<T>(value->take()));
    }
  }
};

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;

  // False for a default-constructed or moved-from handle.
  bool valid() const { return state_ != nullptr; }

  // Requests terminal cancellation of the task, delivered on the task's
  // strand. No effect once it ended.
  void abort() const {
    asio::any_io_executor strand;
    {
      std::lock_guard lock(state_->mu);
      if (state_->finished || state_->abort_requested) return;
      state_->abort_requested = true;
      strand = state_->strand;
    }
    asio::post(strand, [state = state_] {
      bool finished;
      {
        std::lock_guard lock(state->mu);
        finished = state->finished;
      }
      if (!finished) state->signal.emit(asio::cancellation_type::terminal);
    });
  }

  bool is_finished() const {
    std::lock_guard lock(state_->mu);
    return state_->finished;
  }

  // Waits for the task to end and takes its result (see the file comment).
  // Cancelling the wait (any type) withdraws it without touching the task.
  asio::awaitable<Result<T>> join() const { return join_state(state_); }

  // Select source: the task's result once it ended.
  using SelectItem = Result<T>;
  std::optional<SelectItem> poll_ready() const { return detail::locked_take(*state_); }
  void watch(const std::shared_ptr<detail::Notify>& n) const { detail::watch_state(*state_, n); }
  void unwatch(const detail::Notify* n) const { detail::unwatch_state(*state_, n); }

 private:
  using State = detail::TaskState<T>;
  template <class U>
  friend TaskHandle<U> spawn(asio::any_io_executor executor, asio::awaitable<U> task);
  explicit TaskHandle(std::shared_ptr<State> s) : state_(std::move(s)) {}

  static asio::awaitable<Result<T>> join_state(std::shared_ptr<State> state) {
    co_await detail::park<bool>(
        state, std::monostate{},
        [](State& s, std::monostate&) -> std::optional<bool> {
          if (s.finished) return true;
          return std::nullopt;
        },
        [](State& s) -> detail::WaitQueue<bool>& { return s.joiners; }, detail::NoCancelHook{});
    co_return *detail::locked_take(*state);
  }

  std::shared_ptr<State> state_;
};

// Starts `task` on a new strand over `executor` and returns its handle.
// REQUIRES: T is default-constructible or void (co_spawn needs it).
template <class T>
TaskHandle<T> spawn(asio::any_io_executor executor, asio::awaitable<T> task) {
  using State = detail::TaskState<T>;
  asio::any_io_executor strand = asio::make_strand(executor);
  auto state = std::make_shared<State>(strand);
  auto slot = state->signal.slot();
  detail::TaskCompletion<T> completion(state);
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(slot, [c = std::move(completion)](std::exception_ptr e) mutable {
                     c.done(e, std::nullopt);
                   }));
  } else {
    asio::co_spawn(strand, std::move(task),
                   asio::bind_cancellation_slot(slot, [c = std::move(completion)](std::exception_ptr e, T value) mutable {
                     std::optional<detail::Box<T>> box;
                     if (!e) {
                       box.emplace();
                       box->value.emplace(std::move(value));
                     }
                     c.done(e, std::move(box));
                   }));
  }
  return TaskHandle<T>(std::move(state));
}

// Owns one task: destroying it (or assigning over it) aborts the task. The
// task's end is still reported by join(); a task that catches the
// cancellation and returns a value reports that value.
template <class T>
class OwnedTask {
 public:
  OwnedTask() = default;
  explicit OwnedTask(TaskHandle<T> task) : task_(std::move(task)) {}
  OwnedTask(OwnedTask&&) noexcept = default;
  OwnedTask& operator=(OwnedTask&& other) noexcept {
    if (this != &other) {
      abort();
      task_ = std::move(other.task_);
    }
    return *this;
  }
  ~OwnedTask() { abort(); }

  bool valid() const { return task_.valid(); }
  bool is_finished() const { return task_.is_finished(); }
  // REQUIRES for the rest: valid().
  void abort() const {
    if (task_.valid()) task_.abort();
  }
  asio::awaitable<Result<T>> join() const { return task_.join(); }
  // Aborts the task and waits for it to end.
  asio::awaitable<Result<T>> abort_and_join() const {
    abort();
    return task_.join();
  }
  // Gives up ownership: the task keeps running when the handle goes.
  TaskHandle<T> release() && { return std::move(task_); }

  // Select source, as TaskHandle.
  using SelectItem = Result<T>;
  std::optional<SelectItem> poll_ready() const { return task_.poll_ready(); }
  void watch(const std::shared_ptr<detail::Notify>& n) const { task_.watch(n); }
  void unwatch(const detail::Notify* n) const { task_.unwatch(n); }

 private:
  TaskHandle<T> task_;
};

// Starts `task` as spawn() does and returns an owning handle.
template <class T>
OwnedTask<T> spawn_owned(asio::any_io_executor executor, asio::awaitable<T> task) {
  return OwnedTask<T>(spawn(std::move(executor), std::move(task)));
}

// Owns many tasks. When several have ended, the one added first is reported
// first. Dropping the set aborts every task still in it.
template <class T>
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(TaskSet&&) noexcept = default;
  TaskSet& operator=(TaskSet&&) = delete;
  ~TaskSet() { abort_all(); }

  // Starts `task` on a new strand over `executor` and adds it to the set.
  // REQUIRES: no select on the set is waiting.
  void spawn(asio::any_io_executor executor, asio::awaitable<T> task) {
    tasks_.push_back(async::spawn(std::move(executor), std::move(task)));
  }

  // Tasks not yet reported (running, or ended and not yet taken).
  std::size_t size() const { return tasks_.size(); }
  bool empty() const { return tasks_.empty(); }

  // Requests terminal cancellation of every task in the set.
  void abort_all() const {
    for (const auto& task : tasks_) task.abort();
  }

  // Waits for one task to end and takes its result out of the set; nullopt
  // when the set is empty. Cancellable (any type) without losing a result.
  // The set must outlive the wait.
  asio::awaitable<std::optional<Result<T>>> join_next() {
    if (tasks_.empty()) co_return std::nullopt;
    auto event = co_await select(*this);
    co_return std::move(std::get<0>(event));
  }

  // Aborts every task and waits for all of them to end; the set is empty
  // afterwards. The set must outlive the wait.
  asio::awaitable<void> abort_and_join_all() {
    abort_all();
    for (auto& task : tasks_) (void)co_await task.join();
    tasks_.clear();
  }

  // Select source: the result of one ended task, taken out of the set. An
  // empty set is never ready (leave it out with when(!set.empty(), set)).
  using SelectItem = Result<T>;
  std::optional<SelectItem> poll_ready() {
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (auto result = it->poll_ready()) {
        tasks_.erase(it);
        return result;
      }
    }
    return std::nullopt;
  }
  void watch(const std::shared_ptr<detail::Notify>& n) const {
    for (const auto& task : tasks_) task.watch(n);
  }
  void unwatch(const detail::Notify* n) const {
    for (const auto& task : tasks_) task.unwatch(n);
  }

 private:
  std::vector<TaskHandle<T>> tasks_;
};

}  // namespace ostrel::async
