/*
 * Replaces a project's deployment while holding its lock: validate, lock, read the current
 * configuration, prepare the new one, choose its contract, replace, then commit a local build.
 * Each CO_TRY step leaves the coroutine on failure, so later steps can rely on the earlier ones
 * having succeeded. Contract choice is kept in a helper that compares the new code snapshot with
 * the one read under the lock.
 */
#include "control_plane/deployment/sequence.hpp"

#include <string>
#include <utility>

#include "control_plane/service/provisioner.hpp"

namespace ostrel::control_plane::deployment {

namespace asio = boost::asio;

namespace {

// The contract that goes with a prepared launch configuration: the compiled one
// (a supplied one must have its hash); else the supplied one; else, for a
// bundle, the stored contract, but only when the same bundle is deployed again.
asio::awaitable<Result<std::optional<contracts::PublicActorContract>>> choose_contract(
    std::shared_ptr<const admin::AdminService> admin, std::optional<contracts::PublicActorContract> compiled,
    std::optional<std::string> code_snapshot, std::optional<std::string> current_snapshot, bool has_current,
    std::optional<contracts::PublicActorContract> supplied, std::string project_id) {
  if (compiled) {
    // Contracts are compared by hash only. With a match, or with none supplied, the compiled one
    // is used.
    if (supplied && supplied->contract_hash() != compiled->contract_hash()) {
      co_return fail(std::string(kContractDiffers), ErrorKind::invalid_input);
    }
    co_return compiled;
  }
  // A local source without a contract passes here with an empty result and is registered without
  // one. A supplied contract for a bundle is used without consulting the stored one.
  if (!code_snapshot || supplied) co_return supplied;
  // The new snapshot is set at this point, so a current deployment that has none, such as one from
  // a local source, compares unequal and counts as a different bundle.
  if (!has_current || current_snapshot != code_snapshot) {
    co_return fail(std::string(kBundleNeedsContract), ErrorKind::invalid_input);
  }
  CO_TRY(std::optional<contracts::PublishedContract> stored, co_await admin->deployment_contract(project_id));
  if (!stored) co_return fail(std::string(kStoredContractMissing), ErrorKind::invalid_input);
  CO_TRY(contracts::PublicActorContract kept, contracts::PublicActorContract::create(std::move(stored->contract)));
  co_return kept;
}

}  // namespace

asio::awaitable<Result<bool>> register_launch_spec(std::shared_ptr<const service::ControlPlaneService> service,
                                                   std::shared_ptr<const admin::AdminService> admin,
                                                   admin::HostLaunchSpec spec,
                                                   std::optional<contracts::PublicActorContract> supplied,
                                                   local_build::EntrypointOrigin origin) {
  CO_TRY_VOID(spec.validate());
  // Copied because spec is moved into the preparation below, while the ID is needed afterwards.
  const std::string project_id = spec.project_id;
  // Held until this coroutine ends, however it ends.
  CO_TRY(std::unique_ptr<admin::DeploymentUpdate> update, co_await admin->lock_deployment(project_id));
  CO_TRY(std::optional<admin::HostLaunchSpec> current, co_await admin->launch_spec(project_id));

  PreparedDeployment prepared;
  // Dropped (its directory removed) on every path that does not commit it.
  std::optional<local_build::PreparedLocalBuild> build;
  if (const auto& builds = service->local_builds()) {
    CO_TRY(local_build::PreparedLocalBuild built, co_await builds->prepare(std::move(spec), origin));
    // The spec and contract are taken out before the rest of the build is moved into the outer
    // optional, which keeps it alive for the commit.
    prepared = PreparedDeployment{std::move(built.spec), std::move(built.contract)};
    build.emplace(std::move(built));
  } else {
    CO_TRY(admin::HostLaunchSpec hosted, co_await service->provisioner()->prepare_deployment(std::move(spec)));
    prepared = PreparedDeployment{std::move(hosted), std::nullopt};
  }

  std::optional<std::string> current_snapshot;
  if (current) current_snapshot = current->code_snapshot;
  CO_TRY(std::optional<contracts::PublicActorContract> chosen,
         co_await choose_contract(admin, std::move(prepared.compiled), prepared.spec.code_snapshot,
                                  std::move(current_snapshot), current.has_value(), std::move(supplied), project_id));
  // With no contract the map stays empty, and it still overwrites the sandboxes of the prepared
  // configuration.
  contracts::SandboxMap sandboxes;
  if (chosen) {
    CO_TRY(contracts::SandboxMap options, chosen->sandboxes());
    sandboxes = std::move(options);
  }
  prepared.spec.sandboxes = std::move(sandboxes);

  CO_TRY(bool changed,
         co_await service->replace_deployment(admin, *update, std::move(prepared.spec), std::move(chosen)));
  // Reached only when the replacement succeeded. The lock is released after the commit, so another
  // registration for the project cannot overlap it.
  if (build) co_await std::move(*build).commit();
  update.reset();
  co_return changed;
}

}  // namespace ostrel::control_plane::deployment
