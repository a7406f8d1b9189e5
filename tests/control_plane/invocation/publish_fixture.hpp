// A control plane's public router with the socket-effects, find-websocket
// and sessions handlers, served on loopback, in front of a loopback fake
// host that records each socket-effects call and answers from a script.
// The gateway component is a stub over the issuer's own verifier.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <nlohmann/json.hpp>

#include "../service/provisioner_fixture.hpp"
#include "control_plane/admin_registry.hpp"
#include "control_plane/admin_service.hpp"
#include "control_plane/invocation/socket_effects.hpp"
#include "control_plane/invocation/stub_gateway.hpp"
#include "control_plane/public_api.hpp"
#include "control_plane/public_api/grants.hpp"
#include "control_plane/service/service.hpp"
#include "http/loopback_server.hpp"
#include "json/exact_value.hpp"
#include "json/text.hpp"
#include "support/raw_client.hpp"

namespace ostrel::control_plane::invocation::publish {

namespace asio = boost::asio;
using service::fixture::kNowMs;

// start() uses this as the admin secret by default. post() has no default credential, so a test
// must spell out the authorization it sends.
inline constexpr char kKey[] = "admin-api-key";
inline constexpr std::uint64_t kEpoch = 7;

// One socket-effects call the fake host received.
struct HostCall {
  std::string target;
  std::string authorization;
  // Empty when the call carried no content-type header, which keeps a missing header apart from an
  // empty one. A missing authorization header, by contrast, is recorded as "".
  std::optional<std::string> content_type;
  std::string body;
};

// As it stands this is a bare 204. content_type goes out only along with a non-empty body.
struct HostReply {
  int status = 204;
  std::string body;
  std::string content_type = "application/json";
  std::function<void()> before;  // run when the call arrives, before answering
};

class PublishTest : public http::LoopbackServerTest {
 protected:
  // Starts only the fake host. Its port is known once it is listening, so host_route_ comes last;
  // the control plane waits for start(), which lets a test change settings first.
  void SetUp() override {
    issuer_.emplace(service::fixture::make_issuer());
    host_ = std::make_unique<testing::LoopbackHost>(host_router());
    host_route_ = "http://127.0.0.1:" + std::to_string(host_->port());
  }

  // Builds the control plane; call after changing its settings.
  void start(std::optional<Secret> key = Secret(kKey)) {
    // The control-plane service below keeps this registry even when admin_registry_ is set, so an
    // override reaches the admin service alone.
    registry_ = std::make_shared<admin::LocalAdminRegistry>();
    admin_ = std::make_shared<const admin::AdminService>(
        admin::AdminService::create(std::move(key), admin_registry_ ? admin_registry_ : registry_, *issuer_,
                                    [this] {
                                      // The field is read at each call, so the admin clock follows
                                      // admin_now_ms_ when a test changes it after start().
                                      return std::chrono::system_clock::time_point(
                                          std::chrono::milliseconds(admin_now_ms_));
                                    })
            .value());
    auto verifier = std::make_shared<auth::ActorJwtVerifier>(issuer_->verifier().value());
    // Neither a placement store nor a provisioner is passed: a test names the host through the
    // route in the token from token_for(), and no owner is looked up or host started here.
    auto service = std::make_shared<service::ControlPlaneService>(
        service::ControlPlaneService::create(nullptr, verifier, registry_, *issuer_, nullptr));
    if (region_) service->set_region(*region_);
    // On by default, since gateway_route_ has an initial value; reset that field before start() to
    // build a control plane without a gateway.
    if (gateway_route_) {
      service->set_gateway_component(
          std::make_shared<StubGateway>(*gateway_route_, issuer_->verifier().value()));
    }
    public_api::ApiState state{service, admin_, {}, public_api::host_http_client().value()};
    public_api::PublicHandlers handlers;
    handlers.publish_socket_effects = publish_socket_effects_handler();
    handlers.find_websocket = public_api::find_websocket;
    handlers.issue_session = public_api::issue_session;
    serve(public_api::router(state, std::move(handlers)).value(), {}, 2);
  }

  // An invocation token of `actor` at `epoch` naming `route` as the host.
  std::string token_for(actor::ActorKey actor, std::uint64_t epoch = kEpoch, std::string route = "") const {
    auto issued = issuer_->issue_invocation_target(
        std::move(actor), "host.v3.cfg.test.h1", "0b7e6c2a-1f3d-4c5e-8a9b-2d4f6e8a0c1e", std::nullopt,
        "north-america-central", epoch, std::nullopt, route.empty() ? host_route_ + "/" : route + "/");
    EXPECT_TRUE(issued) << issued.error().to_string();
    // The result is a whole authorization value, ready for post(). After a failed issue it is
    // empty, and the expectation above has already failed the test.
    return issued ? "Bearer " + issued->token : "";
  }

  // Registers a deployment of `project_id`, with the public actor contract
  // `contract` (a document) when given.
  void deploy(std::string project_id, std::optional<std::string_view> contract = std::nullopt) {
    // Needs start() first, because admin_ is created there. Only the project id differs from the
    // shared hosted spec.
    admin::HostLaunchSpec spec = service::fixture::hosted_spec();
    spec.project_id = std::move(project_id);
    std::optional<contracts::PublicActorContract> published;
    if (contract) published = contracts::PublicActorContract::create(json::read_exact(*contract).value()).value();
    std::promise<void> done;
    // The completion handler refers to the local promise, so this function must not return before
    // the wait below has ended. A throw is reported as a test failure and still releases the wait.
    asio::co_spawn(io_, register_deployment(admin_, std::move(spec), std::move(published)), [&](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "registration threw";
      done.set_value();
    });
    done.get_future().wait();
  }

  // Replaces the one reply, which then answers every later call until it is replaced again;
  // replies are not queued.
  void script(HostReply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  // Returns a copy made under the lock, so the caller can inspect it while the host goes on
  // recording.
  std::vector<HostCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  testing::RawResponse post(const std::string& target, const std::string& body,
                            const std::string& authorization,
                            const std::string& content_type = "application/json") const {
    return testing::raw_exchange(port_, testing::post_request(target, body, authorization, content_type));
  }
  // Gives text, not a JSON value, for comparison with a raw body. nlohmann::json sorts object
  // members by key, so "code" comes before "message".
  static std::string error_of(std::string code, std::string message) {
    return json::dump_value(
        nlohmann::json{{"error", {{"code", std::move(code)}, {"message", std::move(message)}}}});
  }

  std::optional<issuer::ActorJwtIssuer> issuer_;
  std::int64_t admin_now_ms_ = static_cast<std::int64_t>(kNowMs);
  std::shared_ptr<admin::LocalAdminRegistry> registry_;
  std::shared_ptr<const admin::AdminService> admin_;
  // The admin service's registry in place of registry_, when set.
  std::shared_ptr<admin::AdminRegistry> admin_registry_;
  std::optional<std::string> region_;
  std::optional<std::string> gateway_route_ = "http://gateway.test";
  std::unique_ptr<testing::LoopbackHost> host_;
  std::string host_route_;

 private:
  // The parameters are taken by value so that they live in the coroutine frame across suspensions,
  // whatever happens to the caller's objects.
  static asio::awaitable<void> register_deployment(std::shared_ptr<const admin::AdminService> admin,
                                                   admin::HostLaunchSpec spec,
                                                   std::optional<contracts::PublicActorContract> contract) {
    auto update = co_await admin->lock_deployment(spec.project_id);
    EXPECT_TRUE(update) << update.error().to_string();
    // The ASSERT macros use a plain return, which a coroutine does not allow; hence an EXPECT
    // followed by an explicit co_return.
    if (!update) co_return;
    auto registered = co_await (*update)->register_(spec, std::move(contract));
    EXPECT_TRUE(registered) << registered.error().to_string();
  }

  http::Router host_router() {
    http::Router router;
    EXPECT_TRUE(router.add("POST", "/v1/projects/{project_id}/actors/{actor_name}/{actor_id}/socket-effects",
                           [this](http::Request request) { return answer(this, std::move(request)); }));
    return router;
  }
  // The fixture arrives as a parameter, which is kept in the coroutine frame, and not through the
  // capture of the lambda that calls this.
  static http::awaitable<http::Response> answer(PublishTest* self, http::Request request) {
    HostCall call{request.target, std::string(request.headers.get("authorization").value_or("")),
                  std::nullopt, request.body};
    if (auto type = request.headers.get("content-type")) call.content_type = std::string(*type);
    HostReply reply;
    {
      // Recording the call and copying the reply happen under one lock, which is released before
      // the hook runs. The hook may therefore use script() or calls() without deadlocking on this
      // non-recursive mutex, but a reply it scripts serves the next call, not this one.
      std::lock_guard lock(self->mu_);
      self->calls_.push_back(std::move(call));
      reply = self->reply_;
    }
    if (reply.before) reply.before();
    http::Response response = http::Response::empty(reply.status);
    // With an empty body no content-type is set here, whatever the scripted reply says.
    if (!reply.body.empty()) {
      response.body = reply.body;
      response.headers.set("content-type", reply.content_type);
    }
    co_return response;
  }

  // Guards reply_ and calls_, which the test thread and the host's handler share; mutable so that
  // calls() can be const.
  mutable std::mutex mu_;
  HostReply reply_;
  std::vector<HostCall> calls_;
};

}  // namespace ostrel::control_plane::invocation::publish
