/*
 * Starts, accepts and stops actor hosts through a sandbox provider, with an optional pool of
 * spares whose rows track each host. A launch builds its request, gets the storage configuration
 * and a spare side by side, makes sure a row exists, calls the provider, then checks the reported
 * lease and activates the row. Once a row is held, an error returned by a later step retires it
 * before the launch returns. Without a pool the row steps are skipped and the provider alone
 * handles readiness and termination.
 */
#include "control_plane/service/provisioner.hpp"

#include <chrono>
#include <exception>
#include <tuple>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "artifacts/manifest.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "core/log.hpp"

namespace ostrel::control_plane::service {

namespace asio = boost::asio;

namespace {

// Milliseconds since `start` on the runtime's monotonic time, fractions kept.
double provisioning_elapsed_ms(const asio::any_io_executor& executor, async::SteadyClock::time_point start) {
  return std::chrono::duration<double, std::milli>(async::now(executor) - start).count();
}

// The host storage configuration of the new host, none without runtime access.
asio::awaitable<Result<std::optional<std::string>>> host_storage_step(
    std::shared_ptr<const bucket::access::RuntimeAccess> access, std::string region, actor::ActorKey actor,
    std::optional<std::string> code_snapshot) {
  // An empty value here is a success: the launch goes on without a runtime configuration.
  if (!access) co_return std::optional<std::string>();
  CO_TRY(std::string config,
         co_await access->host_storage_config(std::move(region), std::move(actor), std::move(code_snapshot)));
  co_return std::optional<std::string>(std::move(config));
}

// A claimed spare, none without a pool (or without a fitting ready spare).
asio::awaitable<Result<std::optional<sandbox::SpareHandle>>> spare_claim_step(
    std::shared_ptr<const sandbox::pool::SparePool> pool, sandbox::pool::SpareLaunchSpec spec, std::string region,
    sandbox::ResourceLimits limits, std::string host_id) {
  // An empty value makes launch() start a host directly, whereas an error from the claim ends the
  // launch.
  if (!pool) co_return std::optional<sandbox::SpareHandle>();
  co_return co_await pool->claim(std::move(spec), std::move(region), limits, std::move(host_id));
}

// Written only when the provider's ensure_host fails; the other failures of a launch just return
// their error.
void log_provisioning_failed(const admin::HostLaunchSpec& spec, const sandbox::ActorHostRequest& request,
                             double completed_at_ms, const Error& error) {
  log::warn(kServiceLogTarget, "actor host provisioning failed",
            {{"event", kProvisioningEvent},
             {"project_id", spec.project_id},
             {"region", request.region},
             {"host_id", request.host_id},
             {"started_at_ms", 0.0},
             {"completed_at_ms", completed_at_ms},
             {"outcome", "provider_failed"},
             {"error", error}});
}

void log_provisioning_completed(const admin::HostLaunchSpec& spec, const sandbox::ActorHostRequest& request,
                                const host_leases::HostLease& lease,
                                const std::optional<sandbox::ActorHostProvisioning>& provisioning,
                                double lease_validated_at_ms, double completed_at_ms) {
  // Leaves before the field list is built, which would be wasted work when the level is off.
  if (!log::enabled(log::Level::info, kServiceLogTarget)) return;
  std::vector<log::Field> fields = {
      {"event", kProvisioningEvent},
      {"project_id", spec.project_id},
      {"region", request.region},
      {"host_id", lease.id},
  };
  if (provisioning) {
    const sandbox::ActorHostProvisioning& p = *provisioning;
    fields.emplace_back("provider", p.provider);
    fields.emplace_back("provider_resource_id", p.resource_id);
    fields.emplace_back("provider_reused", p.reused);
    fields.emplace_back("started_at_ms", 0.0);
    const std::pair<const char*, std::optional<std::uint64_t>> timings[] = {
        {"provider_process_spawned_at_ms", p.command_spawned_at_ms},
        {"provider_request_written_at_ms", p.request_written_at_ms},
        {"provider_process_completed_at_ms", p.process_completed_at_ms},
        {"provider_response_decoded_at_ms", p.response_decoded_at_ms},
        {"provider_provider_started_at_ms", p.started_at_ms},
        {"provider_input_parsed_at_ms", p.input_parsed_at_ms},
        {"provider_sdk_loaded_at_ms", p.sdk_loaded_at_ms},
        {"provider_resources_resolved_at_ms", p.resources_resolved_at_ms},
        {"provider_sandbox_scheduled_at_ms", p.sandbox_scheduled_at_ms},
        {"provider_host_ready_observed_at_ms", p.host_ready_observed_at_ms},
        {"provider_route_read_at_ms", p.route_read_at_ms},
        {"provider_provider_completed_at_ms", p.completed_at_ms},
    };
    // A step the provider did not report is left out, so a missing field is not mistaken for a
    // time of zero.
    for (const auto& [name, value] : timings)
      if (value) fields.emplace_back(name, *value);
  } else {
    // The same keys are written with placeholder values, so readers of the event find them whether
    // or not the provider described its work.
    fields.emplace_back("provider", "unknown");
    fields.emplace_back("provider_resource_id", "");
    fields.emplace_back("provider_reused", false);
    fields.emplace_back("started_at_ms", 0.0);
  }
  fields.emplace_back("lease_validated_at_ms", lease_validated_at_ms);
  fields.emplace_back("completed_at_ms", completed_at_ms);
  fields.emplace_back("outcome", "ready");
  log::write(log::Level::info, kServiceLogTarget, "actor host provisioning completed", fields);
}

}  // namespace

// A null clock is replaced by the system clock, so ready_lease can dereference it without a test.
// Runtime access and the pool are optional and are added by the two functions below.
SandboxHostProvisioner::SandboxHostProvisioner(SandboxHostSettings settings, issuer::ActorJwtIssuer issuer,
                                               std::shared_ptr<sandbox::SandboxProvider> provider,
                                               std::shared_ptr<const clock::Clock> clock)
    : settings_(std::move(settings)),
      issuer_(std::move(issuer)),
      provider_(std::move(provider)),
      clock_(clock ? std::move(clock) : std::make_shared<clock::SystemClock>()) {}

// Callable only on an rvalue: the object is moved into the result, so calls can be chained on a
// temporary and the old object must not be used afterwards.
SandboxHostProvisioner SandboxHostProvisioner::with_runtime_access(
    std::shared_ptr<const bucket::access::RuntimeAccess> access) && {
  runtime_access_ = std::move(access);
  return std::move(*this);
}

SandboxHostProvisioner SandboxHostProvisioner::with_pool(std::shared_ptr<const sandbox::pool::SparePool> pool) && {
  pool_ = std::move(pool);
  return std::move(*this);
}

std::uint64_t SandboxHostProvisioner::default_idle_timeout_ms() const { return settings_.default_idle_timeout_ms; }

// Turns a validated request into a specification that hosts can be launched from. The bundle's
// manifest is decoded and its bucket checked first; the manifest's entry point then decides the
// runtime image, replacing any image the caller named.
asio::awaitable<Result<admin::HostLaunchSpec>> SandboxHostProvisioner::prepare_deployment(
    admin::HostLaunchSpec spec) const {
  if (!spec.code_snapshot) co_return fail("hosted deployments require a compiled bundle", ErrorKind::invalid_input);
  CO_TRY(artifacts::ArtifactManifest manifest, artifacts::ArtifactManifest::decode(*spec.code_snapshot));
  if (!runtime_access_)
    co_return fail("hosted deployments require artifact storage access", ErrorKind::invalid_input);
  CO_TRY_VOID(runtime_access_->check_artifact_bucket(manifest));
  // The move waits until here because the manifest is decoded from the snapshot inside `spec`.
  admin::HostLaunchSpec prepared = std::move(spec);
  if (!settings_.runtime_images) co_return fail("hosted deployments require runtime images", ErrorKind::invalid_input);
  CO_TRY(std::string entrypoint, manifest.entrypoint());
  CO_TRY(artifacts::ActorRuntime runtime, artifacts::ActorRuntime::from_entrypoint(entrypoint));
  // Every runtime other than Python takes the TypeScript image, so a further runtime would need
  // its own case here.
  prepared.image_ref = runtime == artifacts::ActorRuntime::Python ? settings_.runtime_images->python
                                                                  : settings_.runtime_images->typescript;
  // Validated after the image is set, so the check covers the specification as it will be stored.
  CO_TRY_VOID(prepared.validate());
  co_return prepared;
}

// With a pool the host's row answers, and the provider is not asked.
asio::awaitable<Status> SandboxHostProvisioner::wait_ready(std::string host_id) const {
  // The pool's wait polls the host's row every 20 ms for at most 60 s.
  if (pool_) co_return co_await pool_->host_status(std::move(host_id));
  co_return co_await provider_->wait_ready(std::move(host_id));
}

namespace {

// A launch on a copy of the provisioner that the launch's own task keeps.
asio::awaitable<Result<EnsuredActorHost>> launch_with(std::shared_ptr<const SandboxHostProvisioner> provisioner,
                                                      admin::HostLaunchSpec spec, std::string region,
                                                      actor::ActorKey actor, bool actor_is_new,
                                                      std::shared_ptr<const bucket::runtime::OwnershipHint> hint) {
  co_return co_await provisioner->launch(std::move(spec), std::move(region), std::move(actor), actor_is_new,
                                         std::move(hint));
}

}  // namespace

// Wraps launch() in a separate task and hands back its result. The task owns a copy of this
// provisioner and its arguments by value, so it depends on neither the caller's frame nor this
// object staying alive.
asio::awaitable<Result<EnsuredActorHost>> SandboxHostProvisioner::ensure_actor_host(
    admin::HostLaunchSpec spec, std::string region, actor::ActorKey actor, bool actor_is_new,
    std::shared_ptr<const bucket::runtime::OwnershipHint> owner_hint) const {
  // The launch is a task of its own: once started it runs to its end, or to
  // its clean-up, whatever the caller does. A caller that is cancelled (its
  // own caller hung up) stops only its wait for the result.
  async::TaskHandle<Result<EnsuredActorHost>> task = async::spawn(
      co_await asio::this_coro::executor,
      launch_with(std::make_shared<const SandboxHostProvisioner>(*this), std::move(spec), std::move(region),
                  std::move(actor), actor_is_new, std::move(owner_hint)));
  // There are two layers of result: the outer one says whether the task itself could be joined,
  // the inner one is what launch() returned.
  Result<Result<EnsuredActorHost>> launched = co_await task.join();
  if (!launched) co_return fail(std::move(launched).error());
  co_return std::move(*launched);
}

// Runs one launch from request to accepted lease. The order matters: the host's row must exist
// before the provider is called, and the lease is checked before the row is activated. The caller
// gets the lease together with the ownership epoch.
asio::awaitable<Result<EnsuredActorHost>> SandboxHostProvisioner::launch(
    admin::HostLaunchSpec spec, std::string region, actor::ActorKey actor, bool actor_is_new,
    std::shared_ptr<const bucket::runtime::OwnershipHint> owner_hint) const {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const async::SteadyClock::time_point start = async::now(executor);

  // A failure here returns before any row is claimed or reserved, so there is nothing to clean up.
  CO_TRY(sandbox::ActorHostRequest request, this->request(spec, region, actor));
  request.actor_is_new = actor_is_new;
  if (owner_hint) request.owner_hint = bucket::runtime::to_json(*owner_hint);

  // Both steps run to their end whatever the other's outcome, so a failing
  // one never abandons the other half-way (a claim whose row is then left
  // behind unretired).
  sandbox::pool::SpareLaunchSpec pool_spec{spec.image_ref, spec.code_snapshot.has_value(), request.host_config_key};
  // The group yields the completion order, then an exception and a value for each step. Both steps
  // receive their own copies of the region, and the claim already carries the new host ID, by
  // which retire_after_failure later finds the row.
  auto [order, storage_exception, storage, claim_exception, claimed] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(executor, host_storage_step(runtime_access_, region, actor, spec.code_snapshot),
                         asio::deferred),
          asio::co_spawn(executor,
                         spare_claim_step(pool_, std::move(pool_spec), region, request.resources, request.host_id),
                         asio::deferred))
          .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
  (void)order;
  // The group delivers exceptions as values, so they are rethrown here to reach the caller as they
  // would from a plain co_await.
  if (storage_exception) std::rethrow_exception(storage_exception);
  if (claim_exception) std::rethrow_exception(claim_exception);

  // If both steps failed, the claim's error is the one reported.
  if (!claimed) co_return fail(std::move(claimed).error());
  request.claimed_spare = std::move(*claimed);
  // A direct launch is named after its session ID, which is new for each request, so two direct
  // launches do not share a row name.
  const std::string row_name =
      request.claimed_spare ? request.claimed_spare->name : std::string(kDirectLaunchPrefix) + request.session_id;
  // No spare fitted, so a row is reserved for the direct launch. Activation and retirement then
  // work the same way as for a claimed spare.
  if (pool_ && !request.claimed_spare) {
    CO_TRY_VOID(co_await pool_->reserve_host(row_name, request.host_id, request.host_config_key));
  }

  // The storage error is looked at only now, when a row exists in either case. With a pool, a
  // spare claimed while storage failed is therefore retired and not left assigned to a host that
  // will never start.
  if (!storage) {
    if (pool_) co_await retire_after_failure(request.host_id);
    co_return fail(std::move(storage).error());
  }
  request.runtime_config = std::move(*storage);

  // The request must be complete at this point: the provider reads the spare, the hint and the
  // runtime configuration from it.
  Result<sandbox::ActorHostHandle> handle = co_await provider_->ensure_host(request);
  if (!handle) {
    // Retirement comes before the log call, so the logged completion time includes it.
    if (pool_) co_await retire_after_failure(request.host_id);
    log_provisioning_failed(spec, request, provisioning_elapsed_ms(executor, start), handle.error());
    co_return fail(std::move(handle).error());
  }

  // A host that started but fails these checks counts as a failed launch: its row is retired and
  // its lease is not handed out.
  Result<host_leases::HostLease> lease = co_await accept_host(*handle, request, row_name);
  if (!lease) {
    if (pool_) co_await retire_after_failure(request.host_id);
    co_return fail(std::move(lease).error());
  }
  // Taken after accept_host, so with a pool this time also includes the activation of the row.
  const double lease_validated_at_ms = provisioning_elapsed_ms(executor, start);
  log_provisioning_completed(spec, request, *lease, handle->provisioning, lease_validated_at_ms,
                             provisioning_elapsed_ms(executor, start));
  // The epoch is never 0 here, since accept_host refuses that value.
  co_return EnsuredActorHost{std::move(*lease), handle->owner_epoch};
}

// Checks the provider's report and, with a pool, records the host as active. It does not clean up
// after itself: launch() retires the row on any error returned from here.
asio::awaitable<Result<host_leases::HostLease>> SandboxHostProvisioner::accept_host(
    const sandbox::ActorHostHandle& handle, const sandbox::ActorHostRequest& request,
    std::string row_name) const {
  // Zero means that no ownership was reported, so it cannot be passed on as an epoch.
  if (handle.owner_epoch == 0)
    co_return fail("host readiness returned no ownership epoch", ErrorKind::invalid_data);
  // ready_lease would refuse this mismatch too; testing it first gives pooled hosts the more
  // specific message.
  if (pool_ && handle.host_id != request.host_id)
    co_return fail("provider returned a different host identity", ErrorKind::invalid_data);
  CO_TRY(host_leases::HostLease lease, ready_lease(handle, request, *clock_));
  if (pool_) {
    // The row needs the provider's resource ID, which only this optional part of the handle
    // carries.
    if (!handle.provisioning)
      co_return fail("provider did not identify the assigned sandbox", ErrorKind::invalid_data);
    sandbox::SpareHandle active;
    active.name = row_name;
    active.resource_id = handle.provisioning->resource_id;
    // The route comes from the accepted lease, not the handle, so the row holds it with a
    // lower-case scheme.
    active.route = lease.route;
    active.canonical_region = request.region;
    // Activation is the last step, so a row does not become active for a host whose epoch, route
    // or lease was refused.
    CO_TRY_VOID(
        co_await pool_->activate_host(std::move(row_name), std::move(active), lease.id, request.host_config_key));
  }
  co_return lease;
}

// Requires a pool: the pointer is used without a test, and each call in launch() is guarded by
// one.
asio::awaitable<void> SandboxHostProvisioner::retire_after_failure(std::string host_id) const {
  // The call reports the failure that made the retirement necessary; the
  // pool's maintenance retires expired claims should this statement fail.
  (void)co_await pool_->retire_host_spares(std::move(host_id));
}

// Finds hosts by the configuration key that is also part of their IDs, so hosts of the project
// under another configuration are not selected.
asio::awaitable<Result<sandbox::HostTermination>> SandboxHostProvisioner::terminate_hosts(
    admin::HostLaunchSpec spec, std::vector<std::string> regions) const {
  if (!pool_) {
    // Named, not braced inside the co_await: g++ 12 destroys such a temporary twice.
    sandbox::HostTerminationRequest request{spec.host_config_key(), std::move(regions)};
    co_return co_await provider_->terminate_hosts(std::move(request));
  }
  // Pooled hosts are retired through their rows, in whatever region they run.
  CO_TRY(std::vector<std::string> retired, co_await pool_->retire_host_config(spec.host_config_key()));
  // The result lists what the pool retired, which may be empty; that is still a success.
  co_return sandbox::HostTermination{"gke", std::move(retired)};
}

}  // namespace ostrel::control_plane::service
