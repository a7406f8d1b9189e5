// A snapshot store whose session operations follow a script, for tests of
// activation, recovery and session finish.
//
// `ScriptedSnapshotStore` forwards every operation to an inner store (for
// example BucketSnapshots over a directory bucket). Before `start`,
// `recover` and `finish` it takes the next queued step of that operation, if
// any: wait for a gate (slow while the test holds it, a hang when the test
// never opens it; the wait ends early when the awaiting coroutine is
// cancelled), then fail with an error instead of forwarding. Every session
// call is recorded as "start <session>", "recover <session> <prefix>" or
// "finish <session>". Thread-safe.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bucket/snapshots/snapshot_store.hpp"
#include "support/gate.hpp"

namespace ostrel::testing {

enum class StoreOp { start, recover, finish };

struct StoreStep {
  std::shared_ptr<Gate> gate;  // wait for it first, when set
  std::optional<Error> error;  // then fail with it instead of forwarding
};

class ScriptedSnapshotStore final : public bucket::SnapshotStore {
 public:
  explicit ScriptedSnapshotStore(std::shared_ptr<const bucket::SnapshotStore> inner);

  // Queues a step for the next call of `op` (steps of one op run in order).
  void script(StoreOp op, StoreStep step);
  std::vector<std::string> calls() const;

  boost::asio::awaitable<Result<std::optional<payload::Bytes>>> get(std::string key) const override;
  boost::asio::awaitable<Result<bucket::RestoredHistory>> restore(std::string key,
                                                                  payload::Bytes bytes) const override;
  boost::asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const override;
  boost::asio::awaitable<Result<std::optional<bucket::StoredSnapshot>>> latest(std::string prefix) const override;
  boost::asio::awaitable<Status> put(std::string key, payload::Bytes bytes) const override;
  boost::asio::awaitable<Status> start(storage::StateStream stream) const override;
  boost::asio::awaitable<Result<std::optional<bucket::StoredSnapshot>>> recover(
      storage::StateStream stream) const override;
  boost::asio::awaitable<Status> finish(storage::StateStream stream,
                                        std::chrono::steady_clock::time_point deadline) const override;

 private:
  // Records `call` and runs the next step of `op`: its error, if it has one.
  boost::asio::awaitable<std::optional<Error>> enter(StoreOp op, std::string call) const;

  std::shared_ptr<const bucket::SnapshotStore> inner_;
  mutable std::mutex mu_;
  mutable std::map<StoreOp, std::deque<StoreStep>> steps_;  // GUARDED_BY(mu_)
  mutable std::vector<std::string> calls_;                  // GUARDED_BY(mu_)
};

}  // namespace ostrel::testing
