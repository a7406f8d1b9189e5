// Requests and spares shared by the GKE sandbox tests.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "artifacts/manifest.hpp"
#include "json/base64.hpp"
#include "json/text.hpp"
#include "sandbox/records.hpp"

namespace ostrel::sandbox::gke::gke_test {

// "gcs:" + the manifest of a bundle whose compiled entrypoint is `entry`
// (encoded here, so that a manifest without one can be made too).
inline std::string code_artifact(const std::string& entry = "actors.mjs") {
  // An unpadded Base64 SHA-256 digest has 43 characters: 42 carry 252 bits and the last carries
  // four, plus two bits that are zero in canonical form. 'B' has the value 1 and would set one of
  // them, so the second digest ends in 'A'.
  nlohmann::json files = nlohmann::json::array(
      {{{"path", entry}, {"object", "bundles/7/actors.mjs"}, {"generation", 3}, {"sha256", std::string(43, 'A')}},
       {{"path", "lib/util.js"}, {"object", "bundles/7/util.js"}, {"generation", 4}, {"sha256", std::string(42, 'B') + "A"}}});
  nlohmann::json manifest = {{"bucket", "code-bucket"}, {"files", files}};
  return "gcs:" + ostrel::json::base64_encode(json::dump_value(manifest), ostrel::json::kBase64Url);
}

// The two routes share an address and differ in port. The environment test expects the port of
// `route`, 7101, in the bind address.
inline SpareHandle spare(const std::string& route = "http://10.4.0.17:7101",
                         const std::string& control = "http://10.4.0.17:7102") {
  SpareHandle s;
  s.control_route = control;
  s.control_token = Secret("control-token-1");
  s.name = "qo-spare-1";
  // Namespace, name and uid joined by slashes, the form that the pod identity tests accept.
  s.resource_id = "pelto-sandboxes/qo-spare-1/uid-1";
  s.route = route;
  s.canonical_region = "europe-west1";
  return s;
}

// The owner hint stays unset, so a test that needs one must add it to its copy.
inline ActorHostRequest request() {
  ActorHostRequest r;
  r.host_config_key = "config-1";
  r.region = "europe-west1";
  r.host_id = "host-7";
  r.session_id = "session-7";
  r.host_token = Secret("host-token-7");
  r.jwt_public_keys = "{\"keys\":[]}";
  r.control_plane_url = "https://cp.example";
  r.jwt_issuer = "issuer";
  r.invocation_jwt_audience = "invoke";
  r.image = "runtime@sha256:" + std::string(64, 'a');
  r.secret_refs = {"api-keys"};
  r.code_snapshot = code_artifact();
  r.actor = actor::ActorKey{"proj", "counter", "a-1"};
  r.runtime_config = "{\"persistence\":\"standard\"}";
  r.resources = {1000, 256};
  r.idle_timeout_ms = 30000;
  r.actor_is_new = true;
  return r;
}

}  // namespace ostrel::sandbox::gke::gke_test
