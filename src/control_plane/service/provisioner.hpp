// How the control plane gets, awaits and retires actor hosts.
//
// HostProvisioner is the interface that target resolution, the live host
// check and deployment host termination use; SandboxHostProvisioner is its
// one implementation. It builds the description of a new host
// (ActorHostRequest), takes a spare from the spare pool when one fits or
// records a direct launch, lets the sandbox provider start or assign the
// host, checks the provider's readiness report (ready_lease) and marks the
// host's spare row active.
//
// With a spare pool (production) the rows of ostrel_spares are the shared
// record of which sandbox serves which host, so every control-plane replica
// sees the same state; without one (development mode) every operation goes
// to the provider.
//
// A SandboxHostProvisioner is immutable once built and shared by reference
// (std::shared_ptr<const HostProvisioner>); its operations run concurrently
// from any tasks, and the caller keeps it alive until they end. A launch
// (ensure_actor_host) runs as a task of its own over a copy of the
// provisioner, so that a cancelled caller never abandons it half-way: the
// launch ends, or cleans up after its failure, on its own. The host token of
// a request never reaches a log event or an error text.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor/protocol.hpp"
#include "bucket/access/runtime_access.hpp"
#include "bucket/runtime/ownership.hpp"
#include "clock.hpp"
#include "control_plane/admin.hpp"
#include "control_plane/issuer.hpp"
#include "core/error.hpp"
#include "host_leases/records.hpp"
#include "sandbox/pool/pool.hpp"
#include "sandbox/provider.hpp"
#include "sandbox/records.hpp"

namespace ostrel::control_plane::service {

// The log target of the provisioning events.
inline constexpr std::string_view kServiceLogTarget = "ostrel::control_plane::service";
inline constexpr std::string_view kProvisioningEvent = "actor_host_provisioning";
// The name of the spare row of a host launched without a pooled spare is
// this prefix and the host's session ID.
inline constexpr std::string_view kDirectLaunchPrefix = "qo-actor-";
// The entrypoint of a code snapshot whose launch configuration names none.
inline constexpr std::string_view kDefaultSnapshotEntrypoint = "actors.mjs";
// Resource limits of a host whose sandbox options give none, without a pool.
inline constexpr sandbox::ResourceLimits kDefaultHostLimits{1000, 256};

// A host that serves the actor: its validated lease and its owner epoch.
struct EnsuredActorHost {
  host_leases::HostLease lease;
  std::uint64_t owner_epoch = 0;

  friend bool operator==(const EnsuredActorHost&, const EnsuredActorHost&) = default;
};

class HostProvisioner {
 public:
  virtual ~HostProvisioner() = default;

  // The idle timeout of hosts whose sandbox options give none.
  virtual std::uint64_t default_idle_timeout_ms() const = 0;
  // A hosted deployment's launch configuration with the runtime image of its
  // bundle filled in, validated.
  virtual boost::asio::awaitable<Result<admin::HostLaunchSpec>> prepare_deployment(admin::HostLaunchSpec spec) const = 0;
  // Success once the host is ready; host_not_ready when it is not (or no
  // longer), or did not become ready in time.
  virtual boost::asio::awaitable<Status> wait_ready(std::string host_id) const = 0;
  // A new host for `actor` in `region`, started for `spec`.
  virtual boost::asio::awaitable<Result<EnsuredActorHost>> ensure_actor_host(
      admin::HostLaunchSpec spec, std::string region, actor::ActorKey actor, bool actor_is_new,
      std::shared_ptr<const bucket::runtime::OwnershipHint> owner_hint) const = 0;
  // Retires every host of the launch configuration; the report names the
  // provider and the sandbox resources retired.
  virtual boost::asio::awaitable<Result<sandbox::HostTermination>> terminate_hosts(
      admin::HostLaunchSpec spec, std::vector<std::string> regions) const = 0;
};

// The container images of hosted bundles, by the bundle's runtime.
struct RuntimeImages {
  std::string typescript;
  std::string python;
};

// What the control plane hands every host it starts, and its defaults.
struct SandboxHostSettings {
  std::string control_plane_url;
  std::string jwt_issuer;
  std::string invoke_audience;
  std::uint64_t default_idle_timeout_ms = 10000;  // OSTREL_HOST_IDLE_TIMEOUT_MS
  std::optional<RuntimeImages> runtime_images;
};

class SandboxHostProvisioner final : public HostProvisioner {
 public:
  // `clock` is the wall clock that readiness reports are checked against.
  SandboxHostProvisioner(SandboxHostSettings settings, issuer::ActorJwtIssuer issuer,
                         std::shared_ptr<sandbox::SandboxProvider> provider,
                         std::shared_ptr<const clock::Clock> clock = std::make_shared<clock::SystemClock>());

  // Builders: the provisioner with this runtime access, or this pool
  // (nullptr: none), in place of the one it had.
  SandboxHostProvisioner with_runtime_access(std::shared_ptr<const bucket::access::RuntimeAccess> access) &&;
  SandboxHostProvisioner with_pool(std::shared_ptr<const sandbox::pool::SparePool> pool) &&;

  // The description of a new host for `actor` in `region`: fresh host and
  // session IDs (the host ID "host.v3.<config key>.<uuid>"), a host token, the
  // public keys, the launch configuration's image, directory, secrets and code,
  // the limits and idle timeout of the actor's sandbox options (the pool's
  // limits, else kDefaultHostLimits, and the default idle timeout where they
  // give none). Fails with the sandbox options' violation or the issuer's
  // error.
  Result<sandbox::ActorHostRequest> request(const admin::HostLaunchSpec& spec, std::string_view region,
                                            const actor::ActorKey& actor) const;

  std::uint64_t default_idle_timeout_ms() const override;
  boost::asio::awaitable<Result<admin::HostLaunchSpec>> prepare_deployment(admin::HostLaunchSpec spec) const override;
  boost::asio::awaitable<Status> wait_ready(std::string host_id) const override;
  boost::asio::awaitable<Result<EnsuredActorHost>> ensure_actor_host(
      admin::HostLaunchSpec spec, std::string region, actor::ActorKey actor, bool actor_is_new,
      std::shared_ptr<const bucket::runtime::OwnershipHint> owner_hint) const override;
  boost::asio::awaitable<Result<sandbox::HostTermination>> terminate_hosts(
      admin::HostLaunchSpec spec, std::vector<std::string> regions) const override;

  // What ensure_actor_host runs as its own task: the launch itself, from the
  // request to the activated row, with the clean-up of every failure.
  boost::asio::awaitable<Result<EnsuredActorHost>> launch(
      admin::HostLaunchSpec spec, std::string region, actor::ActorKey actor, bool actor_is_new,
      std::shared_ptr<const bucket::runtime::OwnershipHint> owner_hint) const;

 private:
  // A failure after the host's row was claimed or inserted: the row becomes
  // retiring so that the pool retires whatever sandbox is left behind.
  boost::asio::awaitable<void> retire_after_failure(std::string host_id) const;
  // The checks of the provider's report and, with a pool, the activation of
  // the host's row `row_name`.
  boost::asio::awaitable<Result<host_leases::HostLease>> accept_host(const sandbox::ActorHostHandle& handle,
                                                                     const sandbox::ActorHostRequest& request,
                                                                     std::string row_name) const;

  SandboxHostSettings settings_;
  issuer::ActorJwtIssuer issuer_;
  std::shared_ptr<sandbox::SandboxProvider> provider_;
  std::shared_ptr<const clock::Clock> clock_;
  std::shared_ptr<const sandbox::pool::SparePool> pool_;
  std::shared_ptr<const bucket::access::RuntimeAccess> runtime_access_;
};

// The provider's readiness report checked against the request it answers,
// first failure deciding: "sandbox readiness scope mismatch" (host ID or
// region); the route (the URL parser's error, "host route must be an HTTP
// origin", "host route must not contain credentials", "host route must not
// contain a path, query, or fragment"); "sandbox readiness omitted
// activation lease"; "sandbox readiness lease mismatch" (ID, session, or the
// route's exact text); the clock's error, then "sandbox readiness lease
// expired or invalid" unless now < expiry <= now + 65000 ms. Gives the lease.
Result<host_leases::HostLease> ready_lease(const sandbox::ActorHostHandle& handle,
                                           const sandbox::ActorHostRequest& request, const clock::Clock& clock);

// How far ahead of now a fresh host's lease may expire.
inline constexpr std::uint64_t kReadyLeaseHorizonMs = 65000;

}  // namespace ostrel::control_plane::service
