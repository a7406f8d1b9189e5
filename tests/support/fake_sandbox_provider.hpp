// An in-memory SandboxProvider for tests of the spare pool and its callers.
//
// Each spare operation (create, retire, stopped) answers from a queue of
// scripted steps, one per call, and with the default step once its queue is
// empty. A step may wait (simulated time, on the caller's io_context), wait
// for a gate the test opens, hang until the call is abandoned, fail, or (for
// create) return a given handle, well formed or not. The default create
// returns a well-formed handle for the request (see handle_for); the default
// stopped answer is the set given by set_stopped. The fake records every
// request and counts, per operation, calls, calls in flight and the most in
// flight at once. ensure_host answers from its own queue of steps (Op::ensure)
// whose `host` function makes the answer from the request; a step without
// one fails, as terminate_hosts always does.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/watch.hpp"
#include "core/error.hpp"
#include "sandbox/provider.hpp"
#include "support/gate.hpp"

namespace ostrel::testing {

class FakeSandboxProvider final : public sandbox::SandboxProvider {
 public:
  enum class Op { create, retire, stopped, ensure };
  using HostAnswer = std::function<Result<sandbox::ActorHostHandle>(const sandbox::ActorHostRequest&)>;

  struct Step {
    std::chrono::steady_clock::duration delay{};         // waited for first (simulated time)
    std::shared_ptr<Gate> gate;                          // then waited for until opened
    bool hang = false;                                   // never answers; ends only when abandoned
    std::optional<Error> error;                          // fails with it
    std::optional<sandbox::SpareHandle> handle;          // create: returned instead of the default
    std::optional<std::vector<std::string>> stopped;     // stopped: returned instead of the default
    HostAnswer host;                                     // ensure: the answer to the request
  };

  struct Counts {
    std::size_t calls = 0;
    std::size_t in_flight = 0;
    std::size_t max_in_flight = 0;
    std::size_t finished = 0;  // answered (not abandoned)
  };

  FakeSandboxProvider();

  // Queues a step for the next call of `op` that finds no earlier step.
  void script(Op op, Step step);
  // The step used once the queue of `op` is empty.
  void set_default(Op op, Step step);
  // The resource IDs the default stopped answer reports, of those asked about.
  void set_stopped(std::set<std::string> resource_ids);

  Counts counts(Op op) const;
  std::vector<sandbox::SpareRequest> create_requests() const;
  std::vector<sandbox::SpareHandle> retired() const;  // in call order
  std::vector<std::vector<sandbox::SpareHandle>> inspected() const;
  std::vector<sandbox::ActorHostRequest> host_requests() const;  // in call order
  // Waits until `op` has `n` calls in flight at once.
  boost::asio::awaitable<void> wait_in_flight(Op op, std::size_t n) const;

  // The well-formed handle the default create returns for `request`:
  // resource ID "res-<name>", route "http://<name>:7101", control route
  // "http://<name>:7102", control token "control-token-<name>", the
  // request's zone as canonical region.
  static sandbox::SpareHandle handle_for(const sandbox::SpareRequest& request);
  // A well-formed report of a host started for `request`: its host ID and
  // region, the claimed spare's route (else "http://<session ID>:7101"),
  // a lease of that route expiring at `expires_at_ms`, owner epoch 1, and a
  // provisioning record of provider "fake" naming the spare's resource
  // (else "res-<session ID>"), reused when a spare was claimed.
  static sandbox::ActorHostHandle host_for(const sandbox::ActorHostRequest& request, std::uint64_t expires_at_ms);

  boost::asio::awaitable<Result<sandbox::SpareHandle>> create_spare(sandbox::SpareRequest request) override;
  boost::asio::awaitable<Status> retire_spare(sandbox::SpareHandle spare) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> stopped_spares(
      std::vector<sandbox::SpareHandle> spares) override;
  boost::asio::awaitable<Result<sandbox::ActorHostHandle>> ensure_host(sandbox::ActorHostRequest request) override;
  boost::asio::awaitable<Result<sandbox::HostTermination>> terminate_hosts(
      sandbox::HostTerminationRequest request) override;

 private:
  class InFlight;
  Step next_step(Op op);
  // Waits as the step says; a hanging step never returns.
  boost::asio::awaitable<void> wait_out(const Step& step);

  mutable std::mutex mu_;
  std::map<Op, std::deque<Step>> scripts_;  // GUARDED_BY(mu_)
  std::map<Op, Step> defaults_;             // GUARDED_BY(mu_)
  std::map<Op, Counts> counts_;             // GUARDED_BY(mu_)
  std::set<std::string> stopped_;           // GUARDED_BY(mu_)
  std::vector<sandbox::SpareRequest> create_requests_;          // GUARDED_BY(mu_)
  std::vector<sandbox::SpareHandle> retired_;                   // GUARDED_BY(mu_)
  std::vector<std::vector<sandbox::SpareHandle>> inspected_;    // GUARDED_BY(mu_)
  std::vector<sandbox::ActorHostRequest> host_requests_;        // GUARDED_BY(mu_)
  std::shared_ptr<Gate> never_ = std::make_shared<Gate>();
  std::pair<async::WatchSender<std::size_t>, async::WatchReceiver<std::size_t>> changes_;
};

}  // namespace ostrel::testing
