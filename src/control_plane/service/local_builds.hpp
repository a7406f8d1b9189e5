// Local builds as the command service carries them: a service that holds
// them has every deployment built on this machine (LocalBuilds::prepare)
// instead of prepared by the host provisioner. The deployment sequence
// prepares a build with the project's deployment lock held and commits it
// once the deployment is registered; a build dropped uncommitted is
// discarded. Development mode implements them (control_plane/local/build.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "control_plane/admin.hpp"
#include "control_plane/contracts.hpp"
#include "core/error.hpp"

namespace ostrel::control_plane::local_build {

// Where a launch configuration's entry point comes from. A request's entry
// point must name a regular file inside the project directory: the dev server
// would otherwise build and run any file of the machine for whoever reaches it.
enum class EntrypointOrigin {
  developer,  // the developer's own option or environment: used as given
  request,    // a deployment request: confined to the project directory
};

// The output of one build on disk, removed when destroyed uncommitted.
class BuildOutput {
 public:
  virtual ~BuildOutput() = default;
  // The folder the bundle was written into.
  virtual const std::filesystem::path& path() const = 0;
  // Keeps the output and removes the builds it replaces. Never fails.
  virtual boost::asio::awaitable<void> commit() && = 0;
};

// One build, ready to be registered.
struct PreparedLocalBuild {
  admin::HostLaunchSpec spec;            // rewritten to load the new bundle
  contracts::PublicActorContract contract;
  std::unique_ptr<BuildOutput> output;   // never null

  boost::asio::awaitable<void> commit() && { return std::move(*output).commit(); }
};

// The build settings of a development runtime, fixed for its life.
class LocalBuilds {
 public:
  virtual ~LocalBuilds() = default;
  // Checks a validated launch configuration, builds it and rewrites it so that
  // hosts load the new bundle. Called with the project's deployment lock held.
  virtual boost::asio::awaitable<Result<PreparedLocalBuild>> prepare(admin::HostLaunchSpec spec,
                                                                     EntrypointOrigin origin) const = 0;
};

}  // namespace ostrel::control_plane::local_build
