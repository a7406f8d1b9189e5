// Deployment host termination: the hosts of an outgoing launch configuration
// are stopped in every sandbox region before the registry changes.
#include <chrono>
#include <string>
#include <vector>

#include "async/time.hpp"
#include "control_plane/contracts.hpp"
#include "control_plane/service/provisioner.hpp"
#include "control_plane/service/service.hpp"
#include "core/log.hpp"

namespace ostrel::control_plane::service {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTerminationFailed =
    "previous actor hosts could not be terminated; retry the deployment update";

// Every sandbox region, in their fixed order: a deployment's own region
// options never narrow where its old hosts are looked for.
std::vector<std::string> all_sandbox_regions() {
  std::vector<std::string> regions;
  for (std::string_view region : contracts::kComputeRegions) regions.emplace_back(region);
  return regions;
}

}  // namespace

asio::awaitable<Status> ControlPlaneService::terminate_deployment_hosts(admin::HostLaunchSpec spec) const {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  const async::SteadyClock::time_point start = async::now(executor);
  const std::string project_id = spec.project_id;
  auto terminated = co_await provisioner_->terminate_hosts(std::move(spec), all_sandbox_regions());
  if (!terminated) co_return fail(std::move(terminated).error().context(std::string(kTerminationFailed)));
  const double total_ms =
      std::chrono::duration<double, std::milli>(async::now(executor) - start).count();
  log::info(kServiceLogTarget, "replaced deployment hosts terminated",
            {{"event", "actor_hosts_terminated"},
             {"project_id", project_id},
             {"provider", terminated->provider},
             {"resource_count", terminated->terminated.size()},
             {"total_ms", total_ms},
             {"outcome", "terminated"}});
  co_return Status{};
}

asio::awaitable<Result<bool>> ControlPlaneService::replace_deployment(
    std::shared_ptr<const admin::AdminService> admin, admin::DeploymentUpdate& update, admin::HostLaunchSpec spec,
    std::optional<contracts::PublicActorContract> contract) const {
  CO_TRY(std::optional<admin::HostLaunchSpec> previous, co_await admin->launch_spec(spec.project_id));
  CO_TRY_VOID(spec.validate());
  // Also when the new launch configuration equals the previous one: a
  // redeployment always restarts the project's hosts.
  if (previous) CO_TRY_VOID(co_await terminate_deployment_hosts(*previous));
  CO_TRY(bool changed, co_await update.register_(std::move(spec), std::move(contract)));
  co_await changes_.notify();
  co_return changed || previous.has_value();
}

asio::awaitable<Result<bool>> ControlPlaneService::remove_deployment(std::shared_ptr<const admin::AdminService> admin,
                                                                     std::string project_id) const {
  CO_TRY(std::unique_ptr<admin::DeploymentUpdate> update, co_await admin->lock_deployment(project_id));
  CO_TRY(std::optional<admin::HostLaunchSpec> current, co_await admin->launch_spec(project_id));
  if (!current) co_return false;
  CO_TRY_VOID(co_await terminate_deployment_hosts(std::move(*current)));
  CO_TRY_VOID(co_await update->remove());
  co_await changes_.notify();
  co_return true;
}

}  // namespace ostrel::control_plane::service
