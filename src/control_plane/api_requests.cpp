/*
 * Turns JSON request bodies and matched route parameters into the typed records the handlers work
 * on. Each read_json overload owns one table that ties wire names to struct members, and that
 * table drives the decoder and fills the caller's struct. The order of the field calls is part of
 * the wire format, because the positional array form follows it. Route parameters take a separate
 * path, straight to the actor module's readers.
 */
#include "control_plane/api_requests.hpp"

#include "json/record.hpp"

namespace ostrel::control_plane::invocation {

namespace {

bool read_socket_effects(json::Decoder& d, std::vector<actor::ActorSocketEffect>& out) {
  return actor::deserialize_socket_effects(d, out);
}

}  // namespace

bool read_json(json::Decoder& d, InvokeRequest& out) {
  // A function-local static is built once, on the first call, even if several threads arrive
  // together. A positional body reads as requestId, ownerEpoch, method, args, homeRegion, so a
  // field inserted in the middle would shift the meaning of the later elements.
  static const auto record = json::Record<InvokeRequest>("InvokeRequest")
                                 .field("requestId", &InvokeRequest::request_id)
                                 .field("ownerEpoch", &InvokeRequest::owner_epoch)
                                 .field("method", &InvokeRequest::method)
                                 .field("args", &InvokeRequest::args, &actor::read_arguments_text)
                                 .field("homeRegion", &InvokeRequest::home_region);
  return record.read(d, out);
}

bool read_json(json::Decoder& d, PublishRequest& out) {
  static const auto record = json::Record<PublishRequest>("PublishRequest")
                                 .field("ownerEpoch", &PublishRequest::owner_epoch)
                                 .field("effects", &PublishRequest::effects, &read_socket_effects);
  return record.read(d, out);
}

}  // namespace ostrel::control_plane::invocation

namespace ostrel::control_plane::public_api {

bool read_json(json::Decoder& d, FindActorRequest& out) {
  static const auto record =
      json::Record<FindActorRequest>("FindActorRequest").field("homeRegion", &FindActorRequest::home_region);
  return record.read(d, out);
}

bool read_json(json::Decoder& d, FindWebSocketRequest& out) {
  static const auto record = json::Record<FindWebSocketRequest>("FindWebSocketRequest")
                                 .field("homeRegion", &FindWebSocketRequest::home_region)
                                 .field("metadata", &FindWebSocketRequest::metadata);
  return record.read(d, out);
}

bool read_json(json::Decoder& d, IssueSessionRequest& out) {
  static const auto record = json::Record<IssueSessionRequest>("IssueSessionRequest")
                                 .field("subject", &IssueSessionRequest::subject)
                                 .field("expiresAtMs", &IssueSessionRequest::expires_at_ms);
  return record.read(d, out);
}

bool read_json(json::Decoder& d, RegisterDeploymentRequest& out) {
  // A std::optional member registered with field() may be missing, which is why {} suffices for
  // FindActorRequest. secret_refs is a plain vector, so it needs optional() to be left out, and
  // then stays empty.
  static const auto record = json::Record<RegisterDeploymentRequest>("RegisterDeploymentRequest")
                                 .field("bundle", &RegisterDeploymentRequest::bundle)
                                 .field("contract", &RegisterDeploymentRequest::contract)
                                 .field("localSource", &RegisterDeploymentRequest::local_source)
                                 .optional("secretRefs", &RegisterDeploymentRequest::secret_refs);
  return record.read(d, out);
}

Result<ProjectPath> project_from_path(const http::PathParams& params) {
  return actor::read_project_path(params.all());
}

Result<ActorPath> actor_from_path(const http::PathParams& params) { return actor::read_actor_path(params.all()); }

}  // namespace ostrel::control_plane::public_api
