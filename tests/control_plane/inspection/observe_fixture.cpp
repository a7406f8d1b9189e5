#include "control_plane/inspection/observe_fixture.hpp"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "auth/jws.hpp"
#include "control_plane/admin_registry.hpp"
#include "control_plane/issuer.hpp"
#include "json/base64.hpp"

namespace ostrel::control_plane::inspection::observe_testing {

namespace {

class EmptyInventory final : public placement::ActorInventoryReader {
 public:
  boost::asio::awaitable<Result<placement::ActorInventory>> actor_inventory(std::string) override {
    co_return placement::ActorInventory{};
  }
};

}  // namespace

std::shared_ptr<const admin::AdminService> make_admin(std::optional<Secret> api_key) {
  const auth::Ed25519Signer signer = auth::Ed25519Signer::generate();
  auto issuer = issuer::ActorJwtIssuer::create(
                    Secret(json::base64_encode(signer.pkcs8(), json::kBase64Standard)), "k1",
                    "ostrel-control-plane", "ostrel-authority", "ostrel-invoke", std::chrono::seconds(3600))
                    .value();
  return std::make_shared<const admin::AdminService>(
      admin::AdminService::create(std::move(api_key), std::make_shared<admin::LocalAdminRegistry>(),
                                  std::move(issuer))
          .value());
}

ActorInspector make_inspector(request_traces::TraceStore store) {
  return ActorInspector::create(std::make_shared<EmptyInventory>(), nullptr, postgres::ChangeFeed::local())
      .with_traces(std::move(store));
}

http::Request observe_get(const std::string& target, std::optional<std::string> authorization) {
  http::Request request;
  request.method = "GET";
  request.target = target;
  const std::size_t query = target.find('?');
  request.path = target.substr(0, query);
  if (query != std::string::npos) request.query = target.substr(query + 1);
  if (authorization) request.headers.add("authorization", std::move(*authorization));
  return request;
}

http::Response answer(testing::TaskRunner& runner, const http::Router& routes, http::Request request) {
  return runner.run(routes.handle(std::move(request)));
}

std::string error_body(const std::string& code, const std::string& message) {
  return nlohmann::json{{"error", {{"code", code}, {"message", message}}}}.dump();
}

}  // namespace ostrel::control_plane::inspection::observe_testing
