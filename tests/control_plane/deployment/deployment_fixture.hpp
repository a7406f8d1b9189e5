// What the deployment tests share: a host provisioner that records the
// terminations it is asked for, a control plane (service, admin service and
// the public router with the deployment handlers, the contract API and
// invoke) served on the loopback interface, and request and document helpers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "artifacts/manifest.hpp"
#include "control_plane/admin_registry.hpp"
#include "control_plane/admin_service.hpp"
#include "control_plane/contract_api.hpp"
#include "control_plane/deployment/routes.hpp"
#include "control_plane/invocation/invoke.hpp"
#include "control_plane/public_api.hpp"
#include "control_plane/service/provisioner.hpp"
#include "control_plane/service/provisioner_fixture.hpp"
#include "control_plane/service/service.hpp"
#include "json/base64.hpp"
#include "json/text.hpp"
#include "json/writer.hpp"
#include "support/gate.hpp"
#include "support/raw_client.hpp"

namespace ostrel::control_plane::deployment::fixture {

inline const std::string kKey = "deployment-api-key";
inline const std::string kBearer = "Bearer " + kKey;
inline const std::string kHostedImage = "registry.example/typescript:1";

// A valid contract with one actor; `method` names its one RPC method, so two
// names give two contracts with different hashes.
inline std::string contract_text(const std::string& method = "greet") {
  return R"({"version":1,"actors":[{"actorName":"greeter",
 "socket":{"version":1,"actorName":"greeter","schema":{"definitions":{"Metadata":{},"Incoming":{},"Outgoing":{},
 "State":{"type":"object","properties":{}}}},"emittable":[]},
 "rpc":{"schema":{"definitions":{"Any":{},"Args":{"type":"array"}}},"methods":[{"name":")" +
         method + R"(",
 "parameters":[{"name":"args","optional":false,"rest":true,"type":{"$ref":"#/definitions/Args"}}],
 "result":{"kind":"value","type":{"$ref":"#/definitions/Any"}}}]}}]})";
}

inline contracts::PublicActorContract contract_of(const std::string& method = "greet") {
  return contracts::PublicActorContract::create(json::read_exact(contract_text(method)).value()).value();
}

// A bundle in the artifact bucket whose one file is `path` at `generation`.
inline artifacts::ArtifactManifest manifest(std::int64_t generation = 7, std::string path = "actors.mjs") {
  artifacts::ArtifactManifest m;
  m.bucket = std::string(service::fixture::kArtifactBucket);
  std::string object = "ostrel/v3/artifacts/6f1c2b8e-5d4a-4f3e-9a7b-0c1d2e3f4a5b/" + path;
  m.files.push_back({std::move(path), std::move(object), generation,
                     json::base64_encode(std::string(32, 'x'), json::kBase64Url)});
  return m;
}

inline std::string manifest_json(const artifacts::ArtifactManifest& m) { return json::to_json(m); }

// A PUT body with a bundle, an optional contract and secret references.
inline std::string bundle_body(const artifacts::ArtifactManifest& m, std::optional<std::string> contract = {},
                               std::vector<std::string> secrets = {}) {
  std::string body = R"({"bundle":)" + manifest_json(m);
  if (contract) body += R"(,"contract":)" + *contract;
  if (!secrets.empty()) body += R"(,"secretRefs":)" + json::dump_value(nlohmann::json(secrets));
  return body + "}";
}

// One termination the provisioner was asked for.
struct Termination {
  std::string project_id;
  std::string host_config_key;
  std::vector<std::string> regions;
};

// The hosted preparation as the sandbox provisioner does it (a code
// snapshot required, the runtime image put in), and terminations recorded,
// failed or held at a gate as the test says.
class RecordingProvisioner final : public service::HostProvisioner {
 public:
  std::uint64_t default_idle_timeout_ms() const override { return 10000; }
  boost::asio::awaitable<Result<admin::HostLaunchSpec>> prepare_deployment(admin::HostLaunchSpec spec) const override {
    if (!spec.code_snapshot) co_return fail("hosted deployments require a compiled bundle", ErrorKind::invalid_input);
    spec.image_ref = kHostedImage;
    CO_TRY_VOID(spec.validate());
    co_return spec;
  }
  boost::asio::awaitable<Status> wait_ready(std::string) const override { co_return fail("not used here"); }
  boost::asio::awaitable<Result<service::EnsuredActorHost>> ensure_actor_host(
      admin::HostLaunchSpec, std::string, actor::ActorKey, bool,
      std::shared_ptr<const bucket::runtime::OwnershipHint>) const override {
    co_return fail("not used here");
  }
  boost::asio::awaitable<Result<sandbox::HostTermination>> terminate_hosts(
      admin::HostLaunchSpec spec, std::vector<std::string> regions) const override {
    std::shared_ptr<testing::Gate> gate;
    std::optional<Error> error;
    std::vector<std::string> resources;
    {
      std::lock_guard lock(mu_);
      terminations_.push_back({spec.project_id, spec.host_config_key(), regions});
      gate = gate_;
      error = error_;
      resources = resources_;
    }
    arrived_.notify_all();
    if (gate) co_await gate->wait();
    if (error) co_return fail(*error);
    co_return sandbox::HostTermination{"fake", std::move(resources)};
  }

  // Every later termination fails with `error` (none: succeeds again).
  void fail_with(std::optional<Error> error) {
    std::lock_guard lock(mu_);
    error_ = std::move(error);
  }
  // Every later termination waits for `gate` (none: does not wait).
  void hold_at(std::shared_ptr<testing::Gate> gate) {
    std::lock_guard lock(mu_);
    gate_ = std::move(gate);
  }
  void report(std::vector<std::string> resources) {
    std::lock_guard lock(mu_);
    resources_ = std::move(resources);
  }
  std::vector<Termination> terminations() const {
    std::lock_guard lock(mu_);
    return terminations_;
  }
  // Blocks the test's thread until `n` terminations have been asked for (at
  // most a minute, as a bound on a broken test, never a wait for timing).
  bool wait_terminations(std::size_t n) const {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, std::chrono::minutes(1), [&] { return terminations_.size() >= n; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable arrived_;
  mutable std::vector<Termination> terminations_;  // GUARDED_BY(mu_)
  std::optional<Error> error_;                     // GUARDED_BY(mu_)
  std::shared_ptr<testing::Gate> gate_;            // GUARDED_BY(mu_)
  std::vector<std::string> resources_;             // GUARDED_BY(mu_)
};

inline std::shared_ptr<const admin::AdminService> make_admin(std::shared_ptr<admin::AdminRegistry> registry,
                                                             std::optional<Secret> key = Secret(kKey)) {
  return std::make_shared<const admin::AdminService>(
      admin::AdminService::create(std::move(key), std::move(registry), service::fixture::make_issuer()).value());
}

inline std::shared_ptr<service::ControlPlaneService> make_service(
    std::shared_ptr<admin::AdminRegistry> registry, std::shared_ptr<service::HostProvisioner> provisioner,
    std::shared_ptr<const local_build::LocalBuilds> builds = nullptr) {
  service::ControlPlaneService created = service::ControlPlaneService::create(
      nullptr, nullptr, std::move(registry), service::fixture::make_issuer(), std::move(provisioner));
  if (builds) created = std::move(created).with_local_builds(std::move(builds));
  return std::make_shared<service::ControlPlaneService>(std::move(created));
}

// The public router with the deployment handlers, the contract API and
// invoke (what a caller meets after a deployment changed).
inline http::Router deployment_router(public_api::ApiState state) {
  if (!state.client) state.client = public_api::host_http_client().value();
  public_api::PublicHandlers handlers;
  install(handlers);
  handlers.invoke = invocation::invoke_handler(service::fixture::make_issuer()).value();
  public_api::MergedRouters merged;
  merged.contract = contract_api::router(state).value();
  return public_api::router(state, std::move(handlers), std::move(merged)).value();
}

// A control plane's public API on 127.0.0.1.
class Served {
 public:
  explicit Served(public_api::ApiState state) : host_(deployment_router(std::move(state))) {}

  testing::RawResponse send(const std::string& method, const std::string& target, const std::string& body = "",
                            const std::string& authorization = kBearer) const {
    std::string request = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
    if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
    if (!body.empty()) request += "Content-Type: application/json\r\n";
    request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return testing::raw_exchange(host_.port(), request);
  }
  testing::RawResponse put(const std::string& project, const std::string& body,
                           const std::string& authorization = kBearer) const {
    return send("PUT", "/v1/projects/" + project + "/deployment", body, authorization);
  }
  testing::RawResponse get(const std::string& project, const std::string& authorization = kBearer) const {
    return send("GET", "/v1/projects/" + project + "/deployment", "", authorization);
  }
  testing::RawResponse remove(const std::string& project, const std::string& authorization = kBearer) const {
    return send("DELETE", "/v1/projects/" + project + "/deployment", "", authorization);
  }
  testing::RawResponse contract(const std::string& project, const std::string& authorization = kBearer) const {
    return send("GET", "/v1/projects/" + project + "/deployment/contract", "", authorization);
  }
  testing::RawResponse invoke(const std::string& project, const std::string& actor = "greeter/a1") const {
    return send("POST", "/v1/projects/" + project + "/actors/" + actor + "/invoke", R"({"requestId":"r1","method":"greet","args":[]})");
  }

 private:
  testing::LoopbackHost host_;
};

// Two registrations that overlap: `first` runs until it is stopping the
// previous hosts, held there by `held`; then `second` starts, `while_held`
// runs, and both are let finish. Their replies, in that order.
inline std::pair<testing::RawResponse, testing::RawResponse> overlapping(
    RecordingProvisioner& held, const std::function<testing::RawResponse()>& first,
    const std::function<testing::RawResponse()>& second, const std::function<void()>& while_held = {}) {
  auto gate = std::make_shared<testing::Gate>();
  const std::size_t before = held.terminations().size();
  held.hold_at(gate);
  auto first_reply = std::async(std::launch::async, first);
  EXPECT_TRUE(held.wait_terminations(before + 1));
  held.hold_at(nullptr);
  auto second_reply = std::async(std::launch::async, second);
  if (while_held) while_held();
  gate->open();
  testing::RawResponse a = first_reply.get();
  return {std::move(a), second_reply.get()};
}

inline std::string error_body(const std::string& code, const std::string& message) {
  return json::dump_value(nlohmann::json{{"error", {{"code", code}, {"message", message}}}});
}

inline const std::string kChangedTrue = R"({"changed":true})";
inline const std::string kChangedFalse = R"({"changed":false})";

}  // namespace ostrel::control_plane::deployment::fixture
