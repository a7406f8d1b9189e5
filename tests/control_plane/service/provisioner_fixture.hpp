// What the provisioner's tests share: an issuer with a fixed clock, launch
// launch configurations with and without a code bundle, a scripted storage
// token source and the claims of a token.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "artifacts/manifest.hpp"
#include "auth/jws.hpp"
#include "bucket/access/runtime_access.hpp"
#include "control_plane/admin.hpp"
#include "control_plane/issuer.hpp"
#include "core/secret.hpp"
#include "json/base64.hpp"
#include "json/text.hpp"
#include "placement/placement.hpp"

namespace ostrel::control_plane::service::fixture {

inline constexpr std::uint64_t kNowMs = 1'700'000'000'000;
inline constexpr std::string_view kArtifactBucket = "artifact-bucket";

inline issuer::ActorJwtIssuer make_issuer() {
  const auth::Ed25519Signer signer = auth::Ed25519Signer::generate();
  return issuer::ActorJwtIssuer::create(
             Secret(json::base64_encode(signer.pkcs8(), json::kBase64Standard)), "k1", "ostrel-control-plane",
             "ostrel-authority", "ostrel-invoke", std::chrono::hours(24),
             [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(kNowMs)); })
      .value();
}

// The claims segment of a compact token, parsed.
inline nlohmann::json token_claims(const std::string& token) {
  const auto first = token.find('.');
  const auto second = token.find('.', first + 1);
  return json::parse_value(
      json::base64_decode(token.substr(first + 1, second - first - 1), json::kBase64Url).value());
}

// The code snapshot of a bundle in the artifact bucket whose one compiled
// entrypoint is `entrypoint`.
inline std::string code_snapshot(std::string entrypoint = "actors.mjs") {
  artifacts::ArtifactManifest manifest;
  manifest.bucket = std::string(kArtifactBucket);
  std::string object = "ostrel/v3/artifacts/6f1c2b8e-5d4a-4f3e-9a7b-0c1d2e3f4a5b/" + entrypoint;
  manifest.files.push_back({std::move(entrypoint), std::move(object), 7,
                            json::base64_encode(std::string(32, 'x'), json::kBase64Url)});
  return manifest.encode().value();
}

// A hosted deployment's launch configuration: a code snapshot, /customer.
inline admin::HostLaunchSpec hosted_spec(std::string image = "registry.example/app@sha256:0123") {
  admin::HostLaunchSpec spec;
  spec.project_id = "proj";
  spec.image_ref = std::move(image);
  spec.code_snapshot = code_snapshot();
  spec.working_directory = "/customer";
  return spec;
}

// The actor's ownership record as the new host would have written it: the
// owner set by the test.
class SettableOwner final : public placement::ObjectPlacementStore {
 public:
  void set(placement::ObjectPlacement owner) {
    std::lock_guard lock(mu_);
    owner_ = std::move(owner);
  }
  boost::asio::awaitable<Result<std::optional<placement::ObjectPlacement>>> get_owner(actor::ActorKey) override {
    std::lock_guard lock(mu_);
    co_return owner_;
  }
  boost::asio::awaitable<Result<std::optional<placement::PlacementWithHint>>> get_owner_with_hint(actor::ActorKey) override {
    co_return fail("not used by the local provider");
  }

 private:
  std::mutex mu_;
  std::optional<placement::ObjectPlacement> owner_;  // GUARDED_BY(mu_)
};

// Storage tokens as the test scripts them: a token, or a failure.
class ScriptedTokenSource final : public bucket::access::StorageTokenSource {
 public:
  boost::asio::awaitable<Result<bucket::access::StorageToken>> exchange(nlohmann::json) const override {
    if (error) co_return fail(*error);
    co_return bucket::access::StorageToken{Secret("scoped-access-token"), kNowMs + 600000};
  }
  std::optional<Error> error;
};

// Cloud Storage access with the bundle's artifact bucket, its tokens from
// `source`.
inline std::shared_ptr<const bucket::access::RuntimeAccess> gcs_access(
    std::shared_ptr<const bucket::access::StorageTokenSource> source) {
  return std::make_shared<const bucket::access::RuntimeAccess>(
      bucket::access::RuntimeAccess::create(
          bucket::GcsLocation{"state-bucket", std::string(kArtifactBucket)}, bucket::PersistenceConfig{},
          std::move(source))
          .value());
}

}  // namespace ostrel::control_plane::service::fixture
