// The records the public API decodes from its request bodies and route
// paths. Every body record follows one set of rules: names match exactly,
// a name appears once, unknown names are refused with the record's names in
// declaration order, the first missing required field is reported, and the
// positional form (a JSON array of every field in declaration order) is
// accepted. Nothing is checked beyond the JSON types here; the handlers
// check lengths, patterns and ranges.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actor/protocol.hpp"
#include "actor/socket.hpp"
#include "artifacts/manifest.hpp"
#include "control_plane/admin.hpp"
#include "core/error.hpp"
#include "http/message.hpp"
#include "json/exact_value.hpp"
#include "json/reader.hpp"
#include "json/value.hpp"

namespace ostrel::control_plane::invocation {

// POST ".../invoke". Without an owner epoch the call discovers its target.
struct InvokeRequest {
  std::string request_id;                  // "requestId"
  std::optional<std::uint64_t> owner_epoch;  // "ownerEpoch"
  std::string method;
  // Where the arguments lie in the body read, an array the strict reader
  // checked without building it (actor::read_arguments_text): the control
  // plane only passes them on, as bytes of the body.
  actor::ArgumentsRange args;
  std::optional<std::string> home_region;  // "homeRegion"
};

// POST ".../socket-effects".
struct PublishRequest {
  std::uint64_t owner_epoch = 0;  // "ownerEpoch"
  std::vector<actor::ActorSocketEffect> effects;
};

bool read_json(json::Decoder& d, InvokeRequest& out);
bool read_json(json::Decoder& d, PublishRequest& out);

}  // namespace ostrel::control_plane::invocation

namespace ostrel::control_plane::public_api {

// POST ".../find-actor"; {} is a complete request.
struct FindActorRequest {
  std::optional<std::string> home_region;  // "homeRegion"
};

// POST ".../find-websocket". "metadata" is required, null being a value.
struct FindWebSocketRequest {
  std::optional<std::string> home_region;  // "homeRegion"
  nlohmann::json metadata;
};

// POST "/v1/projects/{project_id}/sessions". A negative deadline decodes;
// the handler judges it.
struct IssueSessionRequest {
  std::string subject;
  std::int64_t expires_at_ms = 0;  // "expiresAtMs"
};

// PUT "/v1/projects/{project_id}/deployment": a compiled bundle or a local
// source, the public actor contract, and the customer secrets' names.
struct RegisterDeploymentRequest {
  std::optional<artifacts::ArtifactManifest> bundle;
  std::optional<json::ExactValue> contract;        // null: none
  std::optional<admin::LocalSource> local_source;        // "localSource"
  std::vector<std::string> secret_refs;            // "secretRefs", absent: none
};

bool read_json(json::Decoder& d, FindActorRequest& out);
bool read_json(json::Decoder& d, FindWebSocketRequest& out);
bool read_json(json::Decoder& d, IssueSessionRequest& out);
bool read_json(json::Decoder& d, RegisterDeploymentRequest& out);

// The path records: "/v1/projects/{project_id}/..." for sessions, the
// deployment, its contract and the observe API; ".../actors/{actor_name}/
// {actor_id}/..." for invoke, socket-effects, find-actor and find-websocket.
// Values are taken as they stand; the handlers check them.
using ProjectPath = actor::ProjectPath;
using ActorPath = actor::ActorPath;

// From the matched route's parameters; parameters the record does not
// declare are ignored, a missing or repeated one fails.
Result<ProjectPath> project_from_path(const http::PathParams& params);
Result<ActorPath> actor_from_path(const http::PathParams& params);

}  // namespace ostrel::control_plane::public_api
