// The admin registry: each project's deployment (its host launch spec and
// its published contract), in memory for the development mode or in
// PostgreSQL for the shared control plane.
//
// Readers ask for one project's launch configuration or contract, or for all
// of them, and
// never wait for writers. A writer first takes the project's deployment lock
// with `lock_deployment`, which hands it a `DeploymentUpdate`; the lock lasts
// as long as the update lives, so a caller can read the current state, stop
// old hosts and register the new state without another writer interleaving.
//
//   local       one asynchronous lock for all projects; a short mutex for
//               the entries, never held across a wait
//   PostgreSQL  a session-level advisory lock keyed by ("ostrel-deployment",
//               project) held on a connection taken out of the pool for
//               good; dropping the update closes that connection, which ends
//               the session and so releases the lock. Waiting for the lock
//               has no deadline; a caller that abandons the wait closes the
//               connection whose lock statement is in flight, which leaves
//               no lock behind.
//
// `register_` (the name `register` is taken by the language) fails with
// "deployment project differs from update" for a launch configuration of
// another project and with `HostLaunchSpec::validate`'s error for an invalid
// one, writing nothing; it returns whether the stored launch configuration or
// contract was created, altered or (the contract) deleted. A failed register leaves both as they were.
//
// Thread safety: the registries are shared by any number of tasks on any
// threads; an update is used by one task at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "control_plane/admin.hpp"
#include "control_plane/contracts.hpp"
#include "core/error.hpp"
#include "postgres/database.hpp"
#include "sandbox/pool/pool.hpp"

namespace ostrel::control_plane::admin {

inline constexpr std::string_view kProjectDiffers = "deployment project differs from update";
inline constexpr std::string_view kRegistryPoisoned = "admin registry lock poisoned";

// One project's deployment lock, held until the update is dropped.
class DeploymentUpdate {
 public:
  virtual ~DeploymentUpdate() = default;
  // Stores `spec` with `contract` (none: the stored contract is deleted).
  virtual boost::asio::awaitable<Result<bool>> register_(HostLaunchSpec spec,
                                                         std::optional<contracts::PublicActorContract> contract) = 0;
  // Deletes the project's deployment and its contract; success also when
  // there was none. Saved actor state is not touched.
  virtual boost::asio::awaitable<Status> remove() = 0;
};

class AdminRegistry {
 public:
  virtual ~AdminRegistry() = default;
  // Waits (without a deadline) for the project's deployment lock.
  virtual boost::asio::awaitable<Result<std::unique_ptr<DeploymentUpdate>>> lock_deployment(std::string project_id) = 0;
  // Absent when the project has no contract.
  virtual boost::asio::awaitable<Result<std::optional<contracts::PublishedContract>>> deployment_contract(
      std::string project_id) = 0;
  // Absent when the project has no deployment.
  virtual boost::asio::awaitable<Result<std::optional<HostLaunchSpec>>> launch_spec(std::string project_id) = 0;
  // Every registered launch configuration, in no particular order.
  virtual boost::asio::awaitable<Result<std::vector<HostLaunchSpec>>> launch_specs() = 0;
};

// The in-memory registry of the development mode. A new registry is empty.
class LocalAdminRegistry final : public AdminRegistry {
 public:
  struct State;
  LocalAdminRegistry();

  boost::asio::awaitable<Result<std::unique_ptr<DeploymentUpdate>>> lock_deployment(std::string project_id) override;
  boost::asio::awaitable<Result<std::optional<contracts::PublishedContract>>> deployment_contract(
      std::string project_id) override;
  boost::asio::awaitable<Result<std::optional<HostLaunchSpec>>> launch_spec(std::string project_id) override;
  boost::asio::awaitable<Result<std::vector<HostLaunchSpec>>> launch_specs() override;

 private:
  std::shared_ptr<State> state_;
};

// The registry over the tables ostrel_deployment and ostrel_contracts.
// Error contexts: "load PostgreSQL host launch spec", "load PostgreSQL host
// launch specs", "register PostgreSQL deployment"; other database errors
// pass through unchanged.
class PostgresAdminRegistry final : public AdminRegistry {
 public:
  explicit PostgresAdminRegistry(postgres::PostgresDatabase database) : database_(std::move(database)) {}

  boost::asio::awaitable<Result<std::unique_ptr<DeploymentUpdate>>> lock_deployment(std::string project_id) override;
  boost::asio::awaitable<Result<std::optional<contracts::PublishedContract>>> deployment_contract(
      std::string project_id) override;
  boost::asio::awaitable<Result<std::optional<HostLaunchSpec>>> launch_spec(std::string project_id) override;
  boost::asio::awaitable<Result<std::vector<HostLaunchSpec>>> launch_specs() override;

 private:
  postgres::PostgresDatabase database_;
};

// The spare pool's view of a registry: each launch configuration's image,
// whether it has a code snapshot and its host configuration key.
class RegistryLaunchSpecs final : public sandbox::pool::LaunchSpecSource {
 public:
  explicit RegistryLaunchSpecs(std::shared_ptr<AdminRegistry> registry) : registry_(std::move(registry)) {}
  boost::asio::awaitable<Result<std::vector<sandbox::pool::SpareLaunchSpec>>> launch_specs() const override;

 private:
  std::shared_ptr<AdminRegistry> registry_;
};

}  // namespace ostrel::control_plane::admin
