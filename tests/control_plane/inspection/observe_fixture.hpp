// What the observe API's tests share: an admin service with or without an
// API key, requests made as the server makes them, and the inventory reader
// the inspector is built with.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "control_plane/admin_service.hpp"
#include "control_plane/inspection/inspector.hpp"
#include "core/secret.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "support/run_task.hpp"

namespace ostrel::control_plane::inspection::observe_testing {

std::shared_ptr<const admin::AdminService> make_admin(std::optional<Secret> api_key);

// An inspector over `store` with an inventory reader that lists nothing.
ActorInspector make_inspector(request_traces::TraceStore store);

// A GET of `target` ("/path?query"), with the Authorization header when given.
http::Request observe_get(const std::string& target, std::optional<std::string> authorization = std::nullopt);

// Answers the request through `routes` on `runner`'s context.
http::Response answer(testing::TaskRunner& runner, const http::Router& routes, http::Request request);

// {"error":{"code":…,"message":…}}
std::string error_body(const std::string& code, const std::string& message);

}  // namespace ostrel::control_plane::inspection::observe_testing
