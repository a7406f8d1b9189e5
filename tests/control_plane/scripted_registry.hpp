// An admin registry over another one whose reads the test can break or
// change: a read that fails, or launch configurations edited on their way
// out (as a row written by another version would read).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control_plane/admin_registry.hpp"

namespace ostrel::control_plane::admin {

class ScriptedRegistry final : public AdminRegistry {
 public:
  explicit ScriptedRegistry(std::shared_ptr<AdminRegistry> inner) : inner_(std::move(inner)) {}

  // Every later read of a contract fails with `error` (none: reads again).
  void fail_contracts(std::optional<Error> error) {
    std::lock_guard lock(mu_);
    contract_error_ = std::move(error);
  }
  // Every later read of a launch configuration fails with `error`.
  void fail_launch_specs(std::optional<Error> error) {
    std::lock_guard lock(mu_);
    spec_error_ = std::move(error);
  }
  // Every later launch configuration read is changed by `edit`.
  void edit_launch_specs(std::function<void(HostLaunchSpec&)> edit) {
    std::lock_guard lock(mu_);
    edit_ = std::move(edit);
  }

  boost::asio::awaitable<Result<std::unique_ptr<DeploymentUpdate>>> lock_deployment(std::string project_id) override {
    return inner_->lock_deployment(std::move(project_id));
  }
  boost::asio::awaitable<Result<std::optional<contracts::PublishedContract>>> deployment_contract(
      std::string project_id) override {
    if (std::optional<Error> error = contract_error()) co_return fail(std::move(*error));
    co_return co_await inner_->deployment_contract(std::move(project_id));
  }
  boost::asio::awaitable<Result<std::optional<HostLaunchSpec>>> launch_spec(std::string project_id) override {
    std::optional<Error> error;
    std::function<void(HostLaunchSpec&)> edit;
    {
      std::lock_guard lock(mu_);
      error = spec_error_;
      edit = edit_;
    }
    if (error) co_return fail(std::move(*error));
    Result<std::optional<HostLaunchSpec>> spec = co_await inner_->launch_spec(std::move(project_id));
    if (spec && *spec && edit) edit(**spec);
    co_return spec;
  }
  boost::asio::awaitable<Result<std::vector<HostLaunchSpec>>> launch_specs() override {
    return inner_->launch_specs();
  }

 private:
  std::optional<Error> contract_error() const {
    std::lock_guard lock(mu_);
    return contract_error_;
  }

  std::shared_ptr<AdminRegistry> inner_;
  mutable std::mutex mu_;
  std::optional<Error> contract_error_;             // GUARDED_BY(mu_)
  std::optional<Error> spec_error_;                 // GUARDED_BY(mu_)
  std::function<void(HostLaunchSpec&)> edit_;       // GUARDED_BY(mu_)
};

}  // namespace ostrel::control_plane::admin
