// The deployment sequence: the one way a project's deployment is replaced,
// used by PUT deployment, by development mode's first deployment and by its
// every redeploy after a source change.
//
// Under the project's deployment lock it prepares the launch configuration (the
// local build in development mode, the host provisioner's preparation
// otherwise), chooses the contract that goes with it, stops the previous
// deployment's hosts in every region, registers launch configuration and
// contract and signals the change (ControlPlaneService::replace_deployment); a
// local build is committed last. Saved actor state is never touched: actors
// keep their state on the new code.
//
// The lock is held from the read of the current launch configuration to the
// commit and released on every path, cancellation included (the update is
// dropped with the coroutine); a local build prepared on a path that does not
// reach the commit is dropped, which removes its directory. Nothing else is
// undone: a registration that fails after the old hosts were stopped leaves the
// registry as it was, and repeating the request completes the update.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "control_plane/admin.hpp"
#include "control_plane/admin_service.hpp"
#include "control_plane/contracts.hpp"
#include "control_plane/service/local_builds.hpp"
#include "control_plane/service/service.hpp"
#include "core/error.hpp"

namespace ostrel::control_plane::deployment {

inline constexpr std::string_view kContractDiffers = "supplied actor contract differs from compiled actor code";
inline constexpr std::string_view kBundleNeedsContract = "a new bundle requires its actor contract";
inline constexpr std::string_view kStoredContractMissing = "compiled deployment contract is missing";

// What a launch configuration is prepared into: the launch configuration to
// register and, from a local build, the contract its build tool produced.
struct PreparedDeployment {
  admin::HostLaunchSpec spec;
  std::optional<contracts::PublicActorContract> compiled;
};

// Registers `spec` for its project and returns whether the deployment changed:
// false only for a first deployment the registry reports as no change; a
// registration over an existing deployment stops its hosts and is always true.
// `supplied` is the contract given with the request, if any. `origin` says
// where the launch configuration's entry point comes from: a launch
// configuration built from a deployment request is `request`, which confines a
// local build's entry point to the project directory; the development runtime's
// own launch configuration is `developer`.
//
// Failures: the launch configuration's validation (before the lock), the
// registry's and the preparation's errors, kContractDiffers,
// kBundleNeedsContract, kStoredContractMissing, the stored contract's
// validation, the sandbox options of the chosen contract, and host
// termination's "previous actor hosts could not be terminated; retry the
// deployment update".
boost::asio::awaitable<Result<bool>> register_launch_spec(
    std::shared_ptr<const service::ControlPlaneService> service, std::shared_ptr<const admin::AdminService> admin,
    admin::HostLaunchSpec spec, std::optional<contracts::PublicActorContract> supplied,
    local_build::EntrypointOrigin origin = local_build::EntrypointOrigin::developer);

}  // namespace ostrel::control_plane::deployment
