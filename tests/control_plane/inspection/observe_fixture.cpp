/*
 * Stands in for the server and the stored state around the observe routes. observe_get builds a
 * request the way a server would split it, and answer or answer_head runs it through a router on
 * the test's runner until the reply is complete. The routers under test are given an admin service
 * over a registry held in memory and an inspector whose inventory is empty. FakeRegistry answers
 * from plain fields, so a test sets those before the read that should see them.
 */
#include "control_plane/inspection/observe_fixture.hpp"

#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "async/time.hpp"
#include "auth/jws.hpp"
#include "control_plane/admin_registry.hpp"
#include "control_plane/issuer.hpp"
#include "json/base64.hpp"
#include "json/exact_value.hpp"
#include "json/text.hpp"

namespace ostrel::control_plane::inspection::observe_testing {

namespace {

class EmptyInventory final : public placement::ActorInventoryReader {
 public:
  boost::asio::awaitable<Result<placement::ActorInventory>> actor_inventory(std::string) override {
    co_return placement::ActorInventory{};
  }
};

// Takes the router by pointer, so the router must outlive the run. The request is taken by value
// and lives in the coroutine's own frame.
boost::asio::awaitable<http::Response> head_of(const http::Router* routes, http::Request request) {
  http::Response response = co_await routes->handle(std::move(request));
  response.stream.reset();
  co_return response;
}

}  // namespace

// The fingerprint is the same for every document, so a second publish changes the contract but not
// its fingerprint.
void FakeRegistry::publish(std::string_view document) {
  contract = contracts::PublishedContract{"fingerprint", json::read_exact(document).value()};
}

boost::asio::awaitable<Result<std::unique_ptr<admin::DeploymentUpdate>>> FakeRegistry::lock_deployment(
    std::string) {
  co_return fail(std::string("no deployments here"));
}

boost::asio::awaitable<Result<std::optional<contracts::PublishedContract>>> FakeRegistry::deployment_contract(
    std::string) {
  // The contract is read after the wait, so a publish made during it is what the caller gets.
  if (hang) co_await async::sleep_for(std::chrono::hours(24 * 365));
  co_return contract;
}

boost::asio::awaitable<Result<std::optional<admin::HostLaunchSpec>>> FakeRegistry::launch_spec(std::string) {
  co_return std::optional<admin::HostLaunchSpec>();
}

boost::asio::awaitable<Result<std::vector<admin::HostLaunchSpec>>> FakeRegistry::launch_specs() {
  co_return std::vector<admin::HostLaunchSpec>();
}

std::shared_ptr<const admin::AdminService> make_admin(std::optional<Secret> api_key) {
  return make_admin(std::move(api_key), std::make_shared<admin::LocalAdminRegistry>());
}

std::shared_ptr<const admin::AdminService> make_admin(std::optional<Secret> api_key,
                                                      std::shared_ptr<admin::AdminRegistry> registry) {
  // A new key pair per call: two services made here do not share a signing key.
  const auth::Ed25519Signer signer = auth::Ed25519Signer::generate();
  auto issuer = issuer::ActorJwtIssuer::create(
                    Secret(json::base64_encode(signer.pkcs8(), json::kBase64Standard)), "k1",
                    "ostrel-control-plane", "ostrel-authority", "ostrel-invoke", std::chrono::seconds(3600))
                    .value();
  return std::make_shared<const admin::AdminService>(
      admin::AdminService::create(std::move(api_key), std::move(registry), std::move(issuer))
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
  // Splits at the first '?': "/a?b=1" gives path "/a" and query "b=1". Without one, find returns
  // npos, substr takes the whole target as the path, and the query stays as constructed.
  const std::size_t query = target.find('?');
  request.path = target.substr(0, query);
  if (query != std::string::npos) request.query = target.substr(query + 1);
  if (authorization) request.headers.add("authorization", std::move(*authorization));
  return request;
}

http::Response answer(testing::TaskRunner& runner, const http::Router& routes, http::Request request) {
  return runner.run(routes.handle(std::move(request)));
}

http::Response answer_head(testing::TaskRunner& runner, const http::Router& routes, http::Request request) {
  return runner.run(head_of(&routes, std::move(request)));
}

std::string error_body(const std::string& code, const std::string& message) {
  return json::dump_value(nlohmann::json{{"error", {{"code", code}, {"message", message}}}});
}

}  // namespace ostrel::control_plane::inspection::observe_testing
