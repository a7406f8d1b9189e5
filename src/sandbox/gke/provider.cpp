/*
 * Turns a spare pod into the host of one actor by joining two collaborators: the cluster, which
 * makes and retires pods and reads secrets, and the assignment, which hands a pod its environment.
 * ensure_host obtains the pod, lets assign_spare do the steps that may fail, and retires the pod
 * when one of them does. The provider itself holds only shared pointers, and the injected clock
 * supplies the times it checks and reports.
 */
#include "sandbox/gke/provider.hpp"

#include <utility>

#include "core/log.hpp"
#include "sandbox/gke/environment.hpp"
#include "sandbox/validate_image.hpp"

namespace ostrel::sandbox::gke {

namespace asio = boost::asio;

namespace gke_provider_detail {

// Compares the answer with both the request and the spare, so that a host serving another session
// or another route is refused. The lease must end strictly after now_ms: with expires_at_ms 5000
// it passes at 4999 and fails at 5000. An owner epoch of 0 counts as no ownership.
Status check_assigned_handle(const ActorHostRequest& request, const SpareHandle& spare,
                             const ActorHostHandle& handle, std::uint64_t now_ms) {
  if (!handle.lease) return fail("assigned host did not acquire ownership", ErrorKind::invalid_data);
  const host_leases::HostLease& lease = *handle.lease;
  const bool matches = handle.host_id == request.host_id && lease.id == request.host_id &&
                       lease.session_id == request.session_id && lease.expires_at_ms > now_ms &&
                       handle.owner_epoch != 0 && handle.route == spare.route && lease.route == spare.route &&
                       handle.canonical_region == request.region;
  if (!matches) return fail("assigned host identity mismatch", ErrorKind::invalid_data);
  return {};
}

}  // namespace gke_provider_detail

GkeSandboxProvider::GkeSandboxProvider(std::shared_ptr<SandboxCluster> cluster,
                                       std::shared_ptr<HostAssignment> assignment,
                                       std::shared_ptr<const clock::Clock> clock)
    : cluster_(std::move(cluster)), assignment_(std::move(assignment)), clock_(std::move(clock)) {}

asio::awaitable<Result<SpareHandle>> GkeSandboxProvider::create_spare(SpareRequest request) {
  // Checked before the cluster is asked, so a refused image leaves no pod behind. ensure_host
  // makes its own pods through this method too and gets the same check.
  CO_TRY_VOID(validate_image(request.image));
  co_return co_await cluster_->create_spare(std::move(request));
}

asio::awaitable<Status> GkeSandboxProvider::retire_spare(SpareHandle spare) {
  co_return co_await cluster_->retire_spare(std::move(spare));
}

asio::awaitable<Result<std::vector<std::string>>> GkeSandboxProvider::stopped_spares(std::vector<SpareHandle> spares) {
  co_return co_await cluster_->stopped_spares(std::move(spares));
}

asio::awaitable<Result<ActorHostHandle>> GkeSandboxProvider::ensure_host(ActorHostRequest request) {
  // Read before a pod is obtained, so the reported start includes the time to create one, and a
  // failing clock ends the call with nothing to retire.
  CO_TRY(const std::uint64_t started_at, clock_->now_ms());
  const bool reused = request.claimed_spare.has_value();

  SpareHandle spare;
  if (request.claimed_spare) {
    spare = *request.claimed_spare;
  } else {
    // Named after the session: session "s1" gives "qo-actor-s1". The fields are copied because
    // assign_spare still needs the request.
    SpareRequest own{std::string(kDirectHostPrefix) + request.session_id, request.image, request.region,
                     request.control_plane_url, request.resources};
    CO_TRY(spare, co_await create_spare(std::move(own)));
  }

  auto assigned = co_await assign_spare(request, spare);
  if (!assigned) {
    // A failed retirement is only logged; the caller gets the error of the assignment, which is
    // the cause.
    auto retired = co_await retire_spare(spare);
    if (!retired) {
      log::warn(kLogTarget, "failed to retire assigned pod",
                {{"cleanup", retired.error()}, {"resource", spare.resource_id}});
    }
    co_return fail(std::move(assigned.error()));
  }

  CO_TRY(const std::uint64_t now, clock_->now_ms());
  ActorHostProvisioning provisioning;
  provisioning.provider = "gke";
  provisioning.resource_id = spare.resource_id;
  provisioning.reused = reused;
  provisioning.started_at_ms = started_at;
  provisioning.host_ready_observed_at_ms = now;
  provisioning.completed_at_ms = now;
  assigned->provisioning = std::move(provisioning);
  co_return std::move(*assigned);
}

// Steps after the spare was obtained; any failure here retires it.
asio::awaitable<Result<ActorHostHandle>> GkeSandboxProvider::assign_spare(const ActorHostRequest& request,
                                                                          const SpareHandle& spare) {
  // Compared first, so that no secrets are read for a pod in the wrong region.
  if (spare.canonical_region != request.region) {
    co_return fail("spare region mismatch", ErrorKind::invalid_input);
  }
  CO_TRY(auto secrets, co_await cluster_->secrets(request.secret_refs));
  CO_TRY(auto environment, assignment_environment(request, spare, std::move(secrets)));
  CO_TRY(auto handle, co_await assignment_->assign(spare, std::move(environment)));
  // Read after the assignment returned, so the lease is judged at the moment the host is accepted
  // and not when the work began.
  CO_TRY(const std::uint64_t now, clock_->now_ms());
  CO_TRY_VOID(gke_provider_detail::check_assigned_handle(request, spare, handle, now));
  co_return handle;
}

asio::awaitable<Result<HostTermination>> GkeSandboxProvider::terminate_hosts(HostTerminationRequest) {
  co_return fail("GKE hosts must be retired through the durable spare registry", ErrorKind::invalid_input);
}

asio::awaitable<void> GkeSandboxProvider::stop() { co_await cluster_->stop(); }

}  // namespace ostrel::sandbox::gke
