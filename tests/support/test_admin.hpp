// An admin service for tests: the given API key (none disables
// authentication), a local registry and a freshly generated signing key.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "auth/jws.hpp"
#include "control_plane/admin_registry.hpp"
#include "control_plane/admin_service.hpp"
#include "control_plane/issuer.hpp"
#include "core/secret.hpp"
#include "json/base64.hpp"

namespace ostrel::testing {

inline std::shared_ptr<const control_plane::admin::AdminService> make_test_admin(std::optional<Secret> key) {
  namespace cp = control_plane;
  const auth::Ed25519Signer signer = auth::Ed25519Signer::generate();
  auto issuer = cp::issuer::ActorJwtIssuer::create(
                    Secret(json::base64_encode(signer.pkcs8(), json::kBase64Standard)), "k1",
                    "ostrel-control-plane", "ostrel-authority", "ostrel-invoke", std::chrono::seconds(3600))
                    .value();
  return std::make_shared<const cp::admin::AdminService>(
      cp::admin::AdminService::create(std::move(key), std::make_shared<cp::admin::LocalAdminRegistry>(),
                                      std::move(issuer))
          .value());
}

}  // namespace ostrel::testing
