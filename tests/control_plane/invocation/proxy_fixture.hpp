// A control plane's public router (find-actor and invoke) served on
// loopback with simulated monotonic time, in front of a loopback fake host:
// a router that checks each call's token with the real invocation-mode
// verifier and answers from a script. Hosts are "started" by the sandbox
// provider fake through the real provisioner; owners live in a scripted
// placement store.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include "../contract_documents.hpp"
#include "../scripted_registry.hpp"
#include "../service/provisioner_fixture.hpp"
#include "async/time.hpp"
#include "clock.hpp"
#include "control_plane/admin_registry.hpp"
#include "control_plane/admin_service.hpp"
#include "control_plane/invocation/invoke.hpp"
#include "control_plane/invocation/stub_gateway.hpp"
#include "control_plane/public_api.hpp"
#include "control_plane/public_api/resolution.hpp"
#include "control_plane/service/provisioner.hpp"
#include "control_plane/service/service.hpp"
#include "http/loopback_server.hpp"
#include "json/text.hpp"
#include "placement/placement.hpp"
#include "support/fake_sandbox_provider.hpp"
#include "support/gate.hpp"
#include "support/raw_client.hpp"

namespace ostrel::control_plane::invocation::proxy {

namespace asio = boost::asio;
using service::fixture::kNowMs;

inline constexpr char kKey[] = "admin-api-key";
inline constexpr char kActorName[] = "Room";

// Owners as the test sets them.
class FakePlacements final : public placement::ObjectPlacementStore {
 public:
  void set(std::optional<placement::ObjectPlacement> owner) {
    std::lock_guard lock(mu_);
    owner_ = std::move(owner);
  }
  std::size_t reads() const { return reads_.load(); }
  asio::awaitable<Result<std::optional<placement::PlacementWithHint>>> get_owner_with_hint(
      actor::ActorKey) override {
    ++reads_;
    std::lock_guard lock(mu_);
    if (!owner_) co_return std::optional<placement::PlacementWithHint>();
    co_return std::optional<placement::PlacementWithHint>(placement::PlacementWithHint{*owner_, nullptr});
  }

 private:
  mutable std::mutex mu_;
  std::optional<placement::ObjectPlacement> owner_;
  std::atomic<std::size_t> reads_{0};
};

// One call the fake host received.
struct HostCall {
  std::string target;
  std::string authorization;
  std::string body;
  std::optional<auth::ActorInvocationCapability> capability;  // none: token refused
};

struct HostReply {
  int status = 200;
  std::string body = R"({"result":"ok","type":"completed"})";
  std::function<void()> before;  // run when the call arrives
  std::shared_ptr<testing::Gate> gate;  // then waited for (a host that stops answering)
};

class ProxyTest : public http::LoopbackServerTest {
 protected:
  void SetUp() override {
    time_ = &async::ManualTime::attach(io_);
    issuer_.emplace(service::fixture::make_issuer());
    host_verifier_ = std::make_shared<auth::ActorJwtVerifier>(issuer_->verifier().value());
    host_ = std::make_unique<testing::LoopbackHost>(host_router());
    host_route_ = "http://127.0.0.1:" + std::to_string(host_->port());
    provider_->set_default(testing::FakeSandboxProvider::Op::ensure,
                           {.host = [this](const sandbox::ActorHostRequest& request) { return started(request); }});
  }

  // Builds the control plane; call after changing its settings.
  void start(std::optional<Secret> key = Secret(kKey), InvokeOptions options = {}) {
    registry_ = std::make_shared<admin::ScriptedRegistry>(std::make_shared<admin::LocalAdminRegistry>());
    admin_ = std::make_shared<const admin::AdminService>(
        admin::AdminService::create(std::move(key), registry_, *issuer_,
                                    [this] {
                                      return std::chrono::system_clock::time_point(
                                          std::chrono::milliseconds(admin_now_ms_.load()));
                                    })
            .value());
    service::SandboxHostSettings settings{"http://control-plane.test", "ostrel-control-plane", "ostrel-invoke",
                                          idle_timeout_ms_, std::nullopt};
    provisioner_ = std::make_shared<service::SandboxHostProvisioner>(settings, *issuer_, provider_, wall_);
    auto service = std::make_shared<service::ControlPlaneService>(
        service::ControlPlaneService::create(placements_, host_verifier_, registry_, *issuer_, provisioner_)
            .with_clock(wall_));
    if (region_) service->set_region(*region_);
    if (gateway_route_) {
      gateway_ = std::make_shared<StubGateway>(*gateway_route_, issuer_->verifier().value());
      service->set_gateway_component(gateway_);
    }
    public_api::ApiState state{service, admin_, {}, public_api::host_http_client().value(), settings_};
    public_api::PublicHandlers handlers;
    handlers.find_actor = public_api::find_actor;
    handlers.invoke = invoke_handler(*issuer_, options).value();
    // A time driver moves simulated time on while anything waits on it: the
    // server's own deadlines stay out of its reach.
    http::ServerOptions server;
    server.limits.head_timeout = server.limits.body_idle_timeout = server.limits.keep_alive_timeout =
        std::chrono::hours(24);
    serve(public_api::router(state, std::move(handlers)).value(), std::move(server), 2);
  }

  // Registers `spec` with the contract document `contract` (the base
  // document, whose one actor is Room; none: without a contract).
  void deploy(admin::HostLaunchSpec spec,
              std::optional<json::ExactValue> contract_document =
                  contracts::contract_documents::parse(contracts::contract_documents::kBase)) {
    std::optional<contracts::PublicActorContract> contract;
    if (contract_document) contract = contracts::PublicActorContract::create(std::move(*contract_document)).value();
    run(register_deployment(admin_, std::move(spec), std::move(contract)));
  }

  static admin::HostLaunchSpec spec() { return service::fixture::hosted_spec(); }

  static asio::awaitable<void> register_deployment(std::shared_ptr<const admin::AdminService> admin,
                                                  admin::HostLaunchSpec spec,
                                                  std::optional<contracts::PublicActorContract> contract) {
    auto update = co_await admin->lock_deployment(spec.project_id);
    EXPECT_TRUE(update) << update.error().to_string();
    if (!update) co_return;
    auto registered = co_await (*update)->register_(spec, std::move(contract));
    EXPECT_TRUE(registered) << registered.error().to_string();
  }

  // Runs a coroutine on the control plane's context and waits for it.
  void run(asio::awaitable<void> work) {
    std::promise<void> done;
    asio::co_spawn(io_, std::move(work), [&](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "coroutine threw";
      done.set_value();
    });
    done.get_future().wait();
  }
  // The same, for at most `bound` of real time (a wait that a broken
  // control plane would never end): false when it did not end.
  bool run_within(asio::awaitable<void> work, std::chrono::seconds bound) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> ended = done->get_future();
    asio::co_spawn(io_, std::move(work), [done](std::exception_ptr e) {
      if (e) ADD_FAILURE() << "coroutine threw";
      done->set_value();
    });
    return ended.wait_for(bound) == std::future_status::ready;
  }

  // Keeps simulated time moving while a request waits on it: whenever a
  // wait falls due `step` from now (a retry's pause, when `step` is the
  // pause), time advances by `step`. Other waits (the bound on a host's
  // answer) do not move it.
  class TimeDriver {
   public:
    // The coroutine and the cancellation run on one strand: the server's
    // io_context has several threads, and a cancellation slot must not be
    // emitted while the coroutine resumes elsewhere and clears it.
    TimeDriver(asio::io_context& io, async::ManualTime& time, std::chrono::milliseconds step)
        : strand_(asio::make_strand(io)) {
      asio::co_spawn(strand_, drive(&time, step), asio::bind_cancellation_slot(signal_.slot(), [this](std::exception_ptr) {
                       std::lock_guard lock(mu_);
                       ended_ = true;
                       cv_.notify_all();
                     }));
    }
    ~TimeDriver() {
      asio::post(strand_, [this] { signal_.emit(asio::cancellation_type::terminal); });
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return ended_; });
    }

   private:
    static asio::awaitable<void> drive(async::ManualTime* time, std::chrono::milliseconds step) {
      for (;;) {
        co_await time->wait_armed_at(time->now() + step);
        co_await time->advance(step);
      }
    }
    asio::strand<asio::io_context::executor_type> strand_;
    asio::cancellation_signal signal_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
  };

  void script(HostReply reply) {
    std::lock_guard lock(mu_);
    replies_.push_back(std::move(reply));
  }
  void set_default_reply(HostReply reply) {
    std::lock_guard lock(mu_);
    default_reply_ = std::move(reply);
  }
  std::vector<HostCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // A live owner on the fake host, of the deployed configuration.
  placement::ObjectPlacement owner(std::string region = "north-america-central", std::uint64_t epoch = 7,
                                   std::uint64_t lease_expires_at_ms = kNowMs + 30000,
                                   std::string config_key = spec().host_config_key()) const {
    placement::ObjectPlacement o;
    o.owner_host_id = "host.v3." + config_key + ".existing";
    o.lease = host_leases::HostLease{o.owner_host_id, "0b7e6c2a-1f3d-4c5e-8a9b-2d4f6e8a0c1e", host_route_, lease_expires_at_ms};
    o.storage_key = "object.v4.proj:Room:a1";
    o.region = std::move(region);
    o.owner_epoch = epoch;
    return o;
  }

  static std::string actor_path(std::string_view id = "a1") {
    return "/v1/projects/proj/actors/" + std::string(kActorName) + "/" + std::string(id) + "/";
  }
  testing::RawResponse post(const std::string& target, const std::string& body,
                            const std::string& authorization = std::string("Bearer ") + kKey,
                            const std::string& content_type = "application/json") {
    return testing::raw_exchange(port_, testing::post_request(target, body, authorization, content_type));
  }
  static nlohmann::json parsed(const testing::RawResponse& r) {
    auto value = json::parse_value_or_discarded(r.body);
    EXPECT_FALSE(value.is_discarded()) << r.status << " " << r.body;
    return value;
  }
  static nlohmann::json error_of(std::string code, std::string message) {
    return {{"error", {{"code", std::move(code)}, {"message", std::move(message)}}}};
  }

  async::ManualTime* time_ = nullptr;
  std::optional<issuer::ActorJwtIssuer> issuer_;
  std::shared_ptr<auth::ActorJwtVerifier> host_verifier_;
  std::shared_ptr<clock::ManualClock> wall_ = std::make_shared<clock::ManualClock>(kNowMs);
  std::atomic<std::int64_t> admin_now_ms_{static_cast<std::int64_t>(kNowMs)};
  std::shared_ptr<testing::FakeSandboxProvider> provider_ = std::make_shared<testing::FakeSandboxProvider>();
  std::shared_ptr<FakePlacements> placements_ = std::make_shared<FakePlacements>();
  std::shared_ptr<admin::ScriptedRegistry> registry_;
  std::shared_ptr<const admin::AdminService> admin_;
  std::shared_ptr<service::SandboxHostProvisioner> provisioner_;
  std::optional<std::string> region_;
  std::optional<std::string> gateway_route_;
  public_api::ApiSettings settings_;
  std::shared_ptr<StubGateway> gateway_;  // with gateway_route_
  std::uint64_t idle_timeout_ms_ = 10000;
  std::uint64_t started_lease_ms_ = 30000;  // lease of a started host, from now
  std::unique_ptr<testing::LoopbackHost> host_;
  std::string host_route_;
  // The route a started host reports (default: host_route_).
  std::optional<std::string> started_route_;

 private:
  Result<sandbox::ActorHostHandle> started(const sandbox::ActorHostRequest& request) {
    sandbox::ActorHostHandle handle = testing::FakeSandboxProvider::host_for(request, kNowMs + started_lease_ms_);
    handle.route = started_route_.value_or(host_route_);
    handle.lease->route = handle.route;
    return handle;
  }

  http::Router host_router() {
    http::Router router;
    auto handler = [this](http::Request request) { return answer(this, std::move(request)); };
    EXPECT_TRUE(router.add("POST", "/v1/projects/{project_id}/actors/{actor_name}/{actor_id}/invoke", handler));
    return router;
  }

  static http::awaitable<http::Response> answer(ProxyTest* self, http::Request request) {
    return self->answer_call(std::move(request));
  }
  http::awaitable<http::Response> answer_call(http::Request request) {
      const std::string authorization(request.headers.get("authorization").value_or(""));
      HostCall call{request.target, authorization, request.body, std::nullopt};
      auto token = host_verifier_->authenticate_authorization(authorization);
      if (token) call.capability = token->invocation;
      HostReply reply;
      {
        std::lock_guard lock(mu_);
        calls_.push_back(call);
        if (!replies_.empty()) {
          reply = std::move(replies_.front());
          replies_.pop_front();
        } else {
          reply = default_reply_;
        }
      }
      if (reply.before) reply.before();
      if (reply.gate) co_await reply.gate->wait();
      if (!token) co_return http::Response::text(401, "token refused");
      co_return http::Response::json(reply.status, reply.body);
  }

  mutable std::mutex mu_;
  std::deque<HostReply> replies_;
  HostReply default_reply_;
  std::vector<HostCall> calls_;
};

}  // namespace ostrel::control_plane::invocation::proxy
