// What the host-target, delivery and socket-operation tests share: a
// control-plane service over counting fakes (placements, launch configurations,
// a scripted provisioner) with a manual wall clock and an issuer on that clock,
// and a gateway on a memory directory.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "auth/verifier.hpp"
#include "control_plane/admin_registry.hpp"
#include "control_plane/issuer.hpp"
#include "control_plane/service/live_host.hpp"
#include "control_plane/service/provisioner.hpp"
#include "control_plane/service/service.hpp"
#include "control_plane/socket_gateway/socket_directory.hpp"
#include "control_plane/socket_gateway/front_door.hpp"
#include "control_plane/socket_gateway/gateway_keeper.hpp"
#include "control_plane/socket_gateway/socket_operation.hpp"
#include "control_plane/socket_gateway/socket_gateway.hpp"
#include "json/base64.hpp"
#include "support/gate.hpp"
#include "support/test_admin.hpp"

// Assertions that end a coroutine test body.
#ifndef CO_ASSERT_TRUE
#define CO_ASSERT_TRUE(...)                             \
  if (!(__VA_ARGS__)) {                                 \
    ADD_FAILURE() << "assertion failed: " #__VA_ARGS__; \
    co_return;                                          \
  }
// Both operands are parenthesised and passed on as one expression, so a failure prints the
// expression's text and not the two values. The bare co_return means it fits coroutines that
// return no value. An operand with a top-level comma, such as a two-argument template, would be
// split here; CO_ASSERT_TRUE takes one as it stands.
#define CO_ASSERT_EQ(a, b) CO_ASSERT_TRUE((a) == (b))
#endif

namespace ostrel::control_plane::socket_gateway::testing {

namespace asio = boost::asio;

// Milliseconds since the Unix epoch, used to start the manual clock. Expiry times in tests are
// absolute on the same scale: kNow + 10'000 is ten seconds after the start.
inline constexpr std::uint64_t kNow = 1'700'000'000'000;
inline constexpr const char* kProject = "proj";
inline constexpr const char* kSession = "6f1d2c3b-4a5e-4f60-8a7b-9c0d1e2f3a4b";

// Different ids give distinct actors of one kind in the same project, the project that chat_spec
// also names.
inline actor::ActorKey chat_actor(std::string id = "a1") { return actor::ActorKey{kProject, "chat", std::move(id)}; }

inline sockets::SocketTicket ticket_for(actor::ActorKey actor, std::optional<std::string> home_region = {}) {
  sockets::SocketTicket ticket;
  ticket.actor = std::move(actor);
  ticket.home_region = std::move(home_region);
  return ticket;
}

// The project must stay kProject, because register_spec locks that project before it stores this
// spec.
inline admin::HostLaunchSpec chat_spec() {
  admin::HostLaunchSpec spec;
  spec.project_id = kProject;
  spec.image_ref = "ghcr.io/acme/host:1";
  spec.working_directory = "/srv/app";
  spec.actor_entrypoint = "actors.mjs";
  return spec;
}

// Placements: `current` answers both reads until `after_failure` is set,
// which answers get_owner (the read after a failed attempt). Reads counted.
class CountingPlacements final : public placement::ObjectPlacementStore {
 public:
  // Ignores `after_failure`, so a test can let this read see one owner, or none, and the later
  // get_owner see another. The hint is null in each placement returned.
  asio::awaitable<Result<std::optional<placement::PlacementWithHint>>> get_owner_with_hint(
      actor::ActorKey) override {
    ++hinted_reads;
    std::lock_guard lock(mutex);
    if (!current) co_return std::nullopt;
    co_return placement::PlacementWithHint{*current, nullptr};
  }
  // An empty `after_failure` falls back to `current`, so it can stand for a changed owner but not
  // for a placement that vanished. To show that, clear `current` with set(std::nullopt).
  asio::awaitable<Result<std::optional<placement::ObjectPlacement>>> get_owner(actor::ActorKey) override {
    ++reads;
    std::lock_guard lock(mutex);
    co_return after_failure ? after_failure : current;
  }
  // Leaves `after_failure` as it was, so once that is set get_owner keeps answering with it
  // whatever is stored here.
  void set(std::optional<placement::ObjectPlacement> placement) {
    std::lock_guard lock(mutex);
    current = std::move(placement);
  }
  // Sums two separate atomic loads, so the total is exact once no read is in flight.
  int calls() const { return hinted_reads.load() + reads.load(); }

  std::atomic<int> hinted_reads{0}, reads{0};
  std::mutex mutex;
  std::optional<placement::ObjectPlacement> current;
  std::optional<placement::ObjectPlacement> after_failure;
};

// The in-memory registry, its launch-configuration reads counted.
class CountingRegistry final : public admin::AdminRegistry {
 public:
  asio::awaitable<Result<std::unique_ptr<admin::DeploymentUpdate>>> lock_deployment(std::string project) override {
    return inner.lock_deployment(std::move(project));
  }
  asio::awaitable<Result<std::optional<contracts::PublishedContract>>> deployment_contract(
      std::string project) override {
    return inner.deployment_contract(std::move(project));
  }
  // This is the one counted read; launch_specs and the contract read pass straight through. A test
  // that reads `inner` directly also leaves the count alone.
  asio::awaitable<Result<std::optional<admin::HostLaunchSpec>>> launch_spec(std::string project) override {
    ++spec_reads;
    return inner.launch_spec(std::move(project));
  }
  asio::awaitable<Result<std::vector<admin::HostLaunchSpec>>> launch_specs() override { return inner.launch_specs(); }

  admin::LocalAdminRegistry inner;
  std::atomic<int> spec_reads{0};
};

// A provisioner whose ensured hosts and readiness the test scripts: each
// ensure takes the next scripted outcome (a failure when none is left),
// optionally after a gate; readiness is success unless `ready` is false.
class ScriptedProvisioner final : public service::HostProvisioner {
 public:
  struct Ensure {
    std::string region;
    bool actor_is_new = false;
  };

  // A plain field without a lock, so set `idle_timeout_ms` before the service runs on another
  // thread.
  std::uint64_t default_idle_timeout_ms() const override { return idle_timeout_ms; }
  asio::awaitable<Result<admin::HostLaunchSpec>> prepare_deployment(admin::HostLaunchSpec) const override {
    co_return fail("not used");
  }
  // Counts the check before looking at `ready`, so refused checks are included. A test can poll
  // the count, then flip `ready` to let a later check pass.
  asio::awaitable<Status> wait_ready(std::string) const override {
    ++ready_checks;
    if (!ready) co_return fail("actor host is not ready", ErrorKind::host_not_ready);
    co_return Status{};
  }
  asio::awaitable<Result<service::EnsuredActorHost>> ensure_actor_host(
      admin::HostLaunchSpec, std::string region, actor::ActorKey, bool actor_is_new,
      std::shared_ptr<const bucket::runtime::OwnershipHint>) const override {
    // The default outcome stands when the queue is empty, so an ensure the test did not expect
    // ends in an error instead of a made-up host.
    Result<service::EnsuredActorHost> outcome = fail("no host scripted", ErrorKind::unavailable);
    {
      // The inner scope releases the mutex before the gate is awaited. Held across the suspension,
      // it would block script() and ensured(), and the coroutine might resume on a thread that
      // does not own it.
      std::lock_guard lock(mutex);
      // Recorded before the gate, so a test can see through ensured() that a call has arrived
      // while it is still held.
      ensures.push_back({region, actor_is_new});
      if (!outcomes.empty()) {
        outcome = std::move(outcomes.front());
        outcomes.pop_front();
      }
    }
    // The outcome was already taken, so anything scripted during this wait goes to a later ensure.
    if (gate) co_await gate->wait();
    co_return outcome;
  }
  asio::awaitable<Result<sandbox::HostTermination>> terminate_hosts(admin::HostLaunchSpec,
                                                                    std::vector<std::string>) const override {
    co_return fail("not used");
  }

  // Outcomes are used in the order scripted: a failure and then a host makes the first ensure fail
  // and the second succeed.
  void script(Result<service::EnsuredActorHost> outcome) {
    std::lock_guard lock(mutex);
    outcomes.push_back(std::move(outcome));
  }
  std::vector<Ensure> ensured() const {
    std::lock_guard lock(mutex);
    return ensures;
  }

  std::uint64_t idle_timeout_ms = 10000;
  std::atomic<bool> ready{true};
  // Not owned. Null means ensures do not wait; otherwise the gate must outlive each ensure that
  // waits on it.
  ostrel::testing::Gate* gate = nullptr;
  mutable std::atomic<int> ready_checks{0};
  // Guards `outcomes` and `ensures`. These are mutable because the interface's methods are const,
  // yet the fake has to record calls and consume its script.
  mutable std::mutex mutex;
  mutable std::deque<Result<service::EnsuredActorHost>> outcomes;
  mutable std::vector<Ensure> ensures;
};

// The control plane's parts behind the service, on one manual wall clock.
struct ControlPlaneParts {
  // The default member initializers have run by now, so `clock` exists for the lambdas. The issuer
  // comes before the verifier, which is built from its public keys.
  ControlPlaneParts() {
    auto signer = auth::Ed25519Signer::generate();
    auto created = issuer::ActorJwtIssuer::create(
        Secret(json::base64_encode(signer.pkcs8())), "k1", "ostrel-control-plane", "ostrel-authority",
        "ostrel-invoke", std::chrono::hours(24), [clock = clock] {
          // The lambda holds its own shared pointer to the clock, so it does not depend on this
          // struct's address or lifetime.
          return std::chrono::system_clock::time_point(std::chrono::milliseconds(clock->now_ms().value()));
        });
    issuer.emplace(created.value());
    // Takes its keys from the issuer, and the two names repeat those given to the issuer; change
    // them on both sides or the tokens will not match.
    verifier = std::make_shared<auth::ActorJwtVerifier>(
        auth::ActorJwtVerifier::from_public_keys(issuer->verifier_keys_json(), "ostrel-control-plane",
                                                 "ostrel-authority", false, std::chrono::hours(24),
                                                 [clock = clock] {
                                                   // Reads the same clock as the issuer, so advancing
                                                   // it once moves both issue time and expiry checks,
                                                   // with no dependence on real time.
                                                   return std::chrono::system_clock::time_point(
                                                       std::chrono::milliseconds(clock->now_ms().value()));
                                                 })
            .value());
  }

  // Each call builds a new service over the same fakes. Two calls with different regions therefore
  // give two services that share placements, registry, provisioner and clock.
  std::shared_ptr<const service::ControlPlaneService> service(std::optional<std::string> region = {}) const {
    auto built = service::ControlPlaneService::create(placements, verifier, registry, *issuer, provisioner)
                     .with_clock(clock);
    if (region) built.set_region(*region);
    return std::make_shared<const service::ControlPlaneService>(std::move(built));
  }

  std::string config_key() const { return spec.host_config_key(); }
  // Follows the current `spec`: the default gives "host.v3.", the configuration key, then ".h1".
  // Ids made before a change to `spec` keep the old key.
  std::string host_id(std::string_view name = "h1") const { return "host.v3." + config_key() + "." + std::string(name); }

  // A placement of the actor on `host` in `region`, its lease ending at
  // `expires`.
  placement::ObjectPlacement placement_on(std::string host, std::string region, std::uint64_t expires,
                                          std::uint64_t epoch = 4, std::string route = "http://10.0.0.5:8080",
                                          actor::ActorKey actor = chat_actor()) const {
    placement::ObjectPlacement p;
    // Copies `host` into the lease, since the owner id below moves from it. Moving it here would
    // leave the owner id empty.
    p.lease = {host, kSession, std::move(route), expires};
    p.storage_key = actor.storage_key();
    p.owner_host_id = std::move(host);
    p.region = std::move(region);
    p.owner_epoch = epoch;
    return p;
  }

  // Takes a short name and expands it through host_id, whereas placement_on takes the full id. The
  // default route and epoch differ from placement_on's, so a test can tell a newly ensured host
  // from a placed one.
  service::EnsuredActorHost ensured(std::string name, std::uint64_t expires, std::uint64_t epoch = 1,
                                    std::string route = "http://10.0.0.9:8080") const {
    return service::EnsuredActorHost{{host_id(name), kSession, std::move(route), expires}, epoch};
  }

  // Registers `spec` (replacing the stored one).
  asio::awaitable<void> register_spec() {
    // The update stays alive until the coroutine ends. If the lock fails, nothing is registered
    // and the coroutine still completes normally.
    auto update = co_await registry->lock_deployment(kProject);
    if (update) (void)co_await (*update)->register_(spec, std::nullopt);
  }

  std::shared_ptr<clock::ManualClock> clock = std::make_shared<clock::ManualClock>(kNow);
  std::shared_ptr<CountingPlacements> placements = std::make_shared<CountingPlacements>();
  std::shared_ptr<CountingRegistry> registry = std::make_shared<CountingRegistry>();
  std::shared_ptr<ScriptedProvisioner> provisioner = std::make_shared<ScriptedProvisioner>();
  // Optional because it is built in the constructor body, from a key generated there.
  std::optional<issuer::ActorJwtIssuer> issuer;
  std::shared_ptr<auth::ActorJwtVerifier> verifier;
  // Tests may edit this, but the registry keeps its earlier copy until register_spec runs again,
  // while config_key changes at once.
  admin::HostLaunchSpec spec = chat_spec();
};

// A gateway on a memory directory of its own, on the caller's time.
inline asio::awaitable<std::shared_ptr<SocketGateway>> memory_gateway(async::CancellationToken run,
                                                                      GatewayTiming timing = {},
                                                                      std::string route = "http://127.0.0.1:7100") {
  // A new directory for each call, so gateways from separate calls do not share entries.
  auto directory = std::make_shared<socket_directory::MemorySocketDirectory>();
  auto gateway = co_await SocketGateway::start(std::move(route), directory, std::move(run), 64, true, std::move(timing));
  // A failed start becomes a null pointer and its error is dropped, so callers should assert the
  // result before using it.
  co_return gateway ? *gateway : nullptr;
}

// The same, kept by a GatewayKeeper.
inline asio::awaitable<std::shared_ptr<GatewayKeeper>> memory_keeper(async::CancellationToken run,
                                                                     GatewayTiming timing = {},
                                                                     std::string route = "http://127.0.0.1:7100") {
  auto directory = std::make_shared<socket_directory::MemorySocketDirectory>();
  auto keeper = co_await GatewayKeeper::start(std::move(route), directory, std::move(run), 64, true, std::move(timing));
  // Null on a failed start, as with memory_gateway.
  co_return keeper ? *keeper : nullptr;
}

// The gateway's router as the control plane serves it, with this endpoint
// mounted by gateway_router (its body rules included).
inline http::Router production_routes(std::shared_ptr<GatewayKeeper> keeper,
                               std::shared_ptr<const service::ControlPlaneService> service,
                               const issuer::ActorJwtIssuer& issuer) {
  auto gateway = gateway::Gateway::create(issuer, "http://127.0.0.1:7100", keeper);
  EXPECT_TRUE(gateway) << gateway.error().to_string();
  GatewayRoutes routes;
  // Uses the same keeper as the gateway above, so socket operations and connections go through one
  // gateway.
  routes.socket_operation = socket_operation::api_handler(keeper);
  public_api::ApiState state;
  // ApiState holds a pointer to non-const while service() returns one to const. The cast shares
  // ownership and copies nothing, so the router works on the caller's own service and its fakes.
  state.service = std::const_pointer_cast<service::ControlPlaneService>(service);
  auto router = gateway_router(std::move(*gateway), std::move(state),
                                               ostrel::testing::make_test_admin(std::nullopt), std::move(routes));
  EXPECT_TRUE(router) << router.error().to_string();
  return std::move(*router);
}

}  // namespace ostrel::control_plane::socket_gateway::testing
