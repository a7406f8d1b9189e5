// What the observe API's tests share: an admin service with or without an
// API key, requests made as the server makes them, and the inventory reader
// the inspector is built with.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane/admin_service.hpp"
#include "control_plane/inspection/inspector.hpp"
#include "core/secret.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "support/run_task.hpp"

namespace ostrel::control_plane::inspection::observe_testing {

// A registry whose published contract the test sets; it has no
// deployments. With `hang` the contract read waits until the runtime's time
// is moved a year on.
class FakeRegistry final : public admin::AdminRegistry {
 public:
  // Publishes the contract document `document` (JSON text).
  void publish(std::string_view document);

  boost::asio::awaitable<Result<std::unique_ptr<admin::DeploymentUpdate>>> lock_deployment(std::string) override;
  boost::asio::awaitable<Result<std::optional<contracts::PublishedContract>>> deployment_contract(
      std::string project_id) override;
  boost::asio::awaitable<Result<std::optional<admin::HostLaunchSpec>>> launch_spec(std::string) override;
  boost::asio::awaitable<Result<std::vector<admin::HostLaunchSpec>>> launch_specs() override;

  Result<std::optional<contracts::PublishedContract>> contract = std::optional<contracts::PublishedContract>();
  bool hang = false;
};

std::shared_ptr<const admin::AdminService> make_admin(std::optional<Secret> api_key);
// The same over `registry`.
std::shared_ptr<const admin::AdminService> make_admin(std::optional<Secret> api_key,
                                                      std::shared_ptr<admin::AdminRegistry> registry);

// An inspector over `store` with an inventory reader that lists nothing.
ActorInspector make_inspector(request_traces::TraceStore store);

// A GET of `target` ("/path?query"), with the Authorization header when given.
http::Request observe_get(const std::string& target, std::optional<std::string> authorization = std::nullopt);

// Answers the request through `routes` on `runner`'s context.
http::Response answer(testing::TaskRunner& runner, const http::Router& routes, http::Request request);

// As answer, for a route that may stream: the streamed body is dropped
// before the answer is returned, which ends its producer.
http::Response answer_head(testing::TaskRunner& runner, const http::Router& routes, http::Request request);

// {"error":{"code":…,"message":…}}
std::string error_body(const std::string& code, const std::string& message);

}  // namespace ostrel::control_plane::inspection::observe_testing
