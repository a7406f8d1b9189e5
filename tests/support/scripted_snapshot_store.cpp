/*
 * Wraps a snapshot store so that a test can delay or fail its session operations. start, recover
 * and finish first go through enter(), which logs the call and uses up one queued step; an error
 * from that step ends the operation before the inner store is reached. The remaining operations
 * forward directly, with no record and no step. One mutex guards both the queues and the log.
 */
#include "support/scripted_snapshot_store.hpp"

namespace ostrel::testing {

namespace asio = boost::asio;

ScriptedSnapshotStore::ScriptedSnapshotStore(std::shared_ptr<const bucket::SnapshotStore> inner)
    : inner_(std::move(inner)) {}

void ScriptedSnapshotStore::script(StoreOp op, StoreStep step) {
  std::lock_guard lock(mu_);
  steps_[op].push_back(std::move(step));
}

std::vector<std::string> ScriptedSnapshotStore::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// The call is logged before any wait, so calls() already shows an operation that is still held at
// its gate. With no step queued the caller simply forwards.
asio::awaitable<std::optional<Error>> ScriptedSnapshotStore::enter(StoreOp op, std::string call) const {
  std::optional<StoreStep> step;
  {
    // The lock ends with this block, before the co_await: held across a suspension it would block
    // script() and calls(), and the coroutine might resume on a thread that does not own the
    // mutex.
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    std::deque<StoreStep>& queue = steps_[op];
    if (!queue.empty()) {
      step = std::move(queue.front());
      queue.pop_front();
    }
  }
  if (!step) co_return std::nullopt;
  if (step->gate) co_await step->gate->wait();
  // A step with a gate but no error only delays: the empty result lets the caller forward.
  co_return step->error;
}

asio::awaitable<Result<std::optional<payload::Bytes>>> ScriptedSnapshotStore::get(std::string key) const {
  co_return co_await inner_->get(std::move(key));
}

asio::awaitable<Result<bucket::RestoredHistory>> ScriptedSnapshotStore::restore(std::string key,
                                                                               payload::Bytes bytes) const {
  co_return co_await inner_->restore(std::move(key), std::move(bytes));
}

asio::awaitable<Result<std::vector<std::string>>> ScriptedSnapshotStore::list(std::string prefix) const {
  co_return co_await inner_->list(std::move(prefix));
}

asio::awaitable<Result<std::optional<bucket::StoredSnapshot>>> ScriptedSnapshotStore::latest(
    std::string prefix) const {
  co_return co_await inner_->latest(std::move(prefix));
}

asio::awaitable<Status> ScriptedSnapshotStore::put(std::string key, payload::Bytes bytes) const {
  co_return co_await inner_->put(std::move(key), std::move(bytes));
}

asio::awaitable<Status> ScriptedSnapshotStore::start(storage::StateStream stream) const {
  if (std::optional<Error> error = co_await enter(StoreOp::start, "start " + stream.session)) {
    co_return fail(std::move(*error));
  }
  co_return co_await inner_->start(std::move(stream));
}

asio::awaitable<Result<std::optional<bucket::StoredSnapshot>>> ScriptedSnapshotStore::recover(
    storage::StateStream stream) const {
  if (std::optional<Error> error = co_await enter(StoreOp::recover, "recover " + stream.session + " " + stream.prefix)) {
    co_return fail(std::move(*error));
  }
  co_return co_await inner_->recover(std::move(stream));
}

asio::awaitable<Status> ScriptedSnapshotStore::finish(storage::StateStream stream,
                                                      std::chrono::steady_clock::time_point deadline) const {
  if (std::optional<Error> error = co_await enter(StoreOp::finish, "finish " + stream.session)) {
    co_return fail(std::move(*error));
  }
  // The deadline is a fixed point in time and is passed on unchanged, so time spent at a gate
  // counts against it.
  co_return co_await inner_->finish(std::move(stream), deadline);
}

}  // namespace ostrel::testing
