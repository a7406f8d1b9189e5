/*
 * Answers sandbox provider calls from memory, as the test has scripted them. The spare calls and
 * ensure_host take one path: an InFlight guard counts the call, the request is recorded under mu_,
 * one step is taken from the queue or the defaults, the step's waits run without the lock, and its
 * error, given answer or default comes back. The counts change together with a bump of changes_,
 * which is what wait_in_flight listens to. Steps are matched to calls when the calls start, so a
 * slow call never takes the step of a later one.
 */
#include "support/fake_sandbox_provider.hpp"

#include "async/time.hpp"

namespace ostrel::testing {

namespace asio = boost::asio;
using sandbox::SpareHandle;

// Counts one call in flight for as long as it lives, so an abandoned call
// (its coroutine destroyed) leaves the count too.
class FakeSandboxProvider::InFlight {
 public:
  InFlight(FakeSandboxProvider& fake, Op op) : fake_(fake), op_(op) {
    {
      std::lock_guard lock(fake_.mu_);
      Counts& c = fake_.counts_[op_];
      ++c.calls;
      ++c.in_flight;
      if (c.in_flight > c.max_in_flight) c.max_in_flight = c.in_flight;
    }
    // Bumped after the lock is released, so mu_ is not held while receivers are woken and they can
    // read the counts at once.
    fake_.changes_.first.send_modify([](std::size_t& v) { ++v; });
  }
  // Called once the step's waits are over. A coroutine destroyed while waiting never gets here, so
  // its call is not counted as finished.
  void answered() { answered_ = true; }
  ~InFlight() {
    {
      std::lock_guard lock(fake_.mu_);
      Counts& c = fake_.counts_[op_];
      --c.in_flight;
      // Two calls, one answered and one abandoned, end as calls 2, in_flight 0, finished 1.
      if (answered_) ++c.finished;
    }
    fake_.changes_.first.send_modify([](std::size_t& v) { ++v; });
  }
  InFlight(const InFlight&) = delete;
  InFlight& operator=(const InFlight&) = delete;

 private:
  FakeSandboxProvider& fake_;
  Op op_;
  bool answered_ = false;
};

// The watched number carries no meaning of its own; only the fact that it changed matters.
FakeSandboxProvider::FakeSandboxProvider() : changes_(async::watch<std::size_t>(0)) {}

void FakeSandboxProvider::script(Op op, Step step) {
  std::lock_guard lock(mu_);
  scripts_[op].push_back(std::move(step));
}

void FakeSandboxProvider::set_default(Op op, Step step) {
  std::lock_guard lock(mu_);
  defaults_[op] = std::move(step);
}

void FakeSandboxProvider::set_stopped(std::set<std::string> resource_ids) {
  std::lock_guard lock(mu_);
  stopped_ = std::move(resource_ids);
}

FakeSandboxProvider::Counts FakeSandboxProvider::counts(Op op) const {
  std::lock_guard lock(mu_);
  auto it = counts_.find(op);
  // An operation not yet called has no entry and reads as all zeros.
  return it == counts_.end() ? Counts{} : it->second;
}

std::vector<sandbox::SpareRequest> FakeSandboxProvider::create_requests() const {
  std::lock_guard lock(mu_);
  return create_requests_;
}

std::vector<SpareHandle> FakeSandboxProvider::retired() const {
  std::lock_guard lock(mu_);
  return retired_;
}

std::vector<std::vector<SpareHandle>> FakeSandboxProvider::inspected() const {
  std::lock_guard lock(mu_);
  return inspected_;
}

std::vector<sandbox::ActorHostRequest> FakeSandboxProvider::host_requests() const {
  std::lock_guard lock(mu_);
  return host_requests_;
}

asio::awaitable<void> FakeSandboxProvider::wait_in_flight(Op op, std::size_t n) const {
  async::WatchReceiver<std::size_t> rx = changes_.second;
  for (;;) {
    (void)rx.borrow_and_update();
    // The watch value is marked seen before the counts are read, so a change that lands between
    // the two still ends the wait below.
    if (counts(op).in_flight >= n) co_return;
    // When changed() yields false the wait ends too, whether or not n was reached.
    if (!co_await rx.changed()) co_return;
  }
}

SpareHandle FakeSandboxProvider::handle_for(const sandbox::SpareRequest& request) {
  SpareHandle h;
  h.control_route = "http://" + request.name + ":7102";
  h.control_token = Secret("control-token-" + request.name);
  h.name = request.name;
  h.resource_id = "res-" + request.name;
  h.route = "http://" + request.name + ":7101";
  h.canonical_region = request.zone;
  return h;
}

sandbox::ActorHostHandle FakeSandboxProvider::host_for(const sandbox::ActorHostRequest& request,
                                                       std::uint64_t expires_at_ms) {
  sandbox::ActorHostHandle h;
  h.host_id = request.host_id;
  h.canonical_region = request.region;
  h.route = request.claimed_spare ? request.claimed_spare->route : "http://" + request.session_id + ":7101";
  h.lease = host_leases::HostLease{request.host_id, request.session_id, h.route, expires_at_ms};
  h.owner_epoch = 1;
  sandbox::ActorHostProvisioning p;
  p.provider = "fake";
  p.resource_id = request.claimed_spare ? request.claimed_spare->resource_id : "res-" + request.session_id;
  p.reused = request.claimed_spare.has_value();
  p.started_at_ms = 1;
  p.completed_at_ms = 2;
  h.provisioning = p;
  return h;
}

FakeSandboxProvider::Step FakeSandboxProvider::next_step(Op op) {
  std::lock_guard lock(mu_);
  auto& queue = scripts_[op];
  // The default is handed out as a copy and stays for later calls, while a scripted step is used
  // up.
  if (queue.empty()) return defaults_[op];
  Step step = std::move(queue.front());
  queue.pop_front();
  return step;
}

asio::awaitable<void> FakeSandboxProvider::wait_out(const Step& step) {
  // The waits add up in this order: delay, then gate, then hang. A step with none of them goes
  // straight to its answer.
  if (step.delay > std::chrono::steady_clock::duration::zero()) co_await async::sleep_for(step.delay);
  if (step.gate) co_await step.gate->wait();
  if (step.hang) {
    for (;;) co_await never_->wait();  // the gate never opens; only abandoning the call ends this
  }
}

asio::awaitable<Result<SpareHandle>> FakeSandboxProvider::create_spare(sandbox::SpareRequest request) {
  // The guard lives in the coroutine frame, so destroying the coroutine at any suspension below
  // still lowers the in-flight count.
  InFlight flight(*this, Op::create);
  {
    std::lock_guard lock(mu_);
    create_requests_.push_back(request);
  }
  Step step = next_step(Op::create);
  co_await wait_out(step);
  flight.answered();
  // An error wins over a handle set in the same step.
  if (step.error) co_return fail(*step.error);
  if (step.handle) co_return *step.handle;
  co_return handle_for(request);
}

asio::awaitable<Status> FakeSandboxProvider::retire_spare(SpareHandle spare) {
  InFlight flight(*this, Op::retire);
  {
    std::lock_guard lock(mu_);
    retired_.push_back(spare);
  }
  Step step = next_step(Op::retire);
  co_await wait_out(step);
  flight.answered();
  if (step.error) co_return fail(*step.error);
  co_return Status{};
}

asio::awaitable<Result<std::vector<std::string>>> FakeSandboxProvider::stopped_spares(std::vector<SpareHandle> spares) {
  InFlight flight(*this, Op::stopped);
  {
    std::lock_guard lock(mu_);
    inspected_.push_back(spares);
  }
  Step step = next_step(Op::stopped);
  co_await wait_out(step);
  flight.answered();
  if (step.error) co_return fail(*step.error);
  if (step.stopped) co_return *step.stopped;
  std::vector<std::string> out;
  // Taken after the last co_await, so the lock is not held across a suspension, and a set_stopped
  // made during the step's wait still counts. The answer keeps the order of the spares asked
  // about.
  std::lock_guard lock(mu_);
  for (const auto& s : spares) {
    if (stopped_.contains(s.resource_id)) out.push_back(s.resource_id);
  }
  co_return out;
}

asio::awaitable<Result<sandbox::ActorHostHandle>> FakeSandboxProvider::ensure_host(sandbox::ActorHostRequest request) {
  InFlight flight(*this, Op::ensure);
  {
    std::lock_guard lock(mu_);
    host_requests_.push_back(request);
  }
  Step step = next_step(Op::ensure);
  co_await wait_out(step);
  flight.answered();
  if (step.error) co_return fail(*step.error);
  // There is no built-in host answer; a test that wants one can build it with host_for inside this
  // function.
  if (step.host) co_return step.host(request);
  co_return fail("fake sandbox provider provides no hosts");
}

asio::awaitable<Result<sandbox::HostTermination>> FakeSandboxProvider::terminate_hosts(
    sandbox::HostTerminationRequest) {
  co_return fail("fake sandbox provider provides no hosts");
}

}  // namespace ostrel::testing
