// Records shaped like the system's request bodies and commands, declared with
// the record framework, for the reader tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "json/value.hpp"

namespace ostrel::json::testing {

// The defaulted comparison covers all three strings, so two keys are equal only when project_id,
// actor_name and actor_id all match. A member added here joins the comparison by itself, but still
// needs a field in actor_key_json.
struct ActorKey {
  std::string project_id, actor_name, actor_id;
  bool operator==(const ActorKey&) const = default;
};

// The static is built on the first call and kept for the rest of the run, so the returned
// reference stays valid. C++ guards that first construction against concurrent callers. Reading
// and writing share this one description, so a name changed here changes in both directions.
inline const Record<ActorKey>& actor_key_json() {
  static const auto record = Record<ActorKey>("ActorKey")
                                 .field("project_id", &ActorKey::project_id)
                                 .field("actor_name", &ActorKey::actor_name)
                                 .field("actor_id", &ActorKey::actor_id);
  return record;
}
inline bool read_json(Decoder& d, ActorKey& out) { return actor_key_json().read(d, out); }
inline void write_json(Writer& w, const ActorKey& k) { actor_key_json().write(w, k); }

enum class HostState { cold, warm };
inline const Variants<HostState>& host_state_json() {
  // One list serves both directions: the text cold stands for HostState::cold when read and when
  // written. A new enumerator needs its own value call here, as nothing ties the list to the enum.
  static const auto v = Variants<HostState>("HostState").value("cold", HostState::cold).value("warm", HostState::warm);
  return v;
}
inline bool read_json(Decoder& d, HostState& out) { return host_state_json().read(d, out); }
inline void write_json(Writer& w, HostState s) { host_state_json().write(w, s); }

// JSON names differ from the members: request_id is requestId on the wire. The strings in
// public_invoke_json, not the member names, are what a body must match.
struct PublicInvokeRequest {
  std::string request_id;
  // An optional keeps an absent epoch apart from an epoch of 0, which the plain integer in
  // HostInvokeRequest cannot do.
  std::optional<std::uint64_t> owner_epoch;
  std::string method;
  std::vector<Value> args;
  std::optional<std::string> home_region;
};
inline const Record<PublicInvokeRequest>& public_invoke_json() {
  static const auto record = Record<PublicInvokeRequest>("InvokeRequest")
                                 .field("requestId", &PublicInvokeRequest::request_id)
                                 .field("ownerEpoch", &PublicInvokeRequest::owner_epoch)
                                 .field("method", &PublicInvokeRequest::method)
                                 .field("args", &PublicInvokeRequest::args)
                                 .field("homeRegion", &PublicInvokeRequest::home_region);
  return record;
}

// The form of the host's InvokeRequest (src/host/http.cpp), member for member
// and type for type, so that the path tracking is shown on a real record;
// tests/host/http/endpoints_test.cpp reads the host's own.
struct HostInvokeRequest {
  std::optional<HostState> host_state;
  // A double, so 2.5 keeps its fraction. SocketEventRequest holds its routing_ms in an optional
  // unsigned integer, which cannot, so the two are not interchangeable although their names agree.
  double routing_ms = 0;
  std::string request_id;
  std::uint64_t owner_epoch = 0;
  std::string method;
  std::vector<Value> args;
};
inline const Record<HostInvokeRequest>& host_invoke_json() {
  static const auto record = Record<HostInvokeRequest>("InvokeRequest")
                                 .field("hostState", &HostInvokeRequest::host_state)
                                 .field("routingMs", &HostInvokeRequest::routing_ms)
                                 .field("requestId", &HostInvokeRequest::request_id)
                                 .field("ownerEpoch", &HostInvokeRequest::owner_epoch)
                                 .field("method", &HostInvokeRequest::method)
                                 .field("args", &HostInvokeRequest::args);
  return record;
}

// Carries no data: the tag alone says everything. As the first alternative it is also what a
// default-constructed SocketOperation holds, so a request that has not been read yet already looks
// like a count.
struct Count {};
struct Send {
  std::string data;
  std::optional<std::string> tag;
};
using SocketOperation = std::variant<Count, Send>;
// The tag text picks the alternative: count gives an empty Count, while send goes on to the record
// with data and tag. The Send member called tag is ordinary data and has no part in that choice.
inline const Tagged<SocketOperation>& socket_operation_json() {
  static const auto tagged = Tagged<SocketOperation>("SocketOperation")
                                 .unit<Count>("count", "Count")
                                 .variant<Send>("send", Record<Send>("Send")
                                                            .field("data", &Send::data)
                                                            .field("tag", &Send::tag)
                                                            .ignore_unknown());
  return tagged;
}

struct GatewayOperationRequest {
  ActorKey actor;
  std::string gateway_id;
  SocketOperation operation;
};
inline const Record<GatewayOperationRequest>& gateway_operation_json() {
  // SocketOperation is a variant with no read_json of its own in this header, so its field is
  // handed socket_operation_json explicitly, whereas actor and gateway_id need no more than a
  // member pointer.
  static const auto record = Record<GatewayOperationRequest>("GatewayOperationRequest")
                                 .field("actor", &GatewayOperationRequest::actor)
                                 .field("gateway_id", &GatewayOperationRequest::gateway_id)
                                 .field("operation", &GatewayOperationRequest::operation, socket_operation_json())
                                 .written_by([](Writer& w, const GatewayOperationRequest& r) {
                                   // The function gets the whole request but passes on just the
                                   // operation. The actor and gateway_id do not reach the output,
                                   // so a round trip through this description does not keep them.
                                   socket_operation_json().write(w, r.operation);
                                 })
                                 .ignore_unknown();
  return record;
}

struct SocketEventRequest {
  std::optional<HostState> host_state;
  std::optional<std::uint64_t> routing_ms;
  std::uint64_t owner_epoch = 0;
  // Held as a plain JSON value, so this record says nothing about what an invocation contains;
  // whoever uses it must read it further.
  Value invocation;
};
inline const Record<SocketEventRequest>& socket_event_json() {
  static const auto record = Record<SocketEventRequest>("SocketEventRequest")
                                 .field("host_state", &SocketEventRequest::host_state)
                                 .field("routing_ms", &SocketEventRequest::routing_ms)
                                 .field("owner_epoch", &SocketEventRequest::owner_epoch)
                                 .field("invocation", &SocketEventRequest::invocation)
                                 .ignore_unknown();
  return record;
}

struct ArtifactFile {
  std::string path, object;
  std::int64_t generation = 0;
  std::string sha256;
};
// The description lives inside the reader because nothing in this header writes an ArtifactFile.
// It is still built once, on the first read, and shared by later ones.
inline bool read_json(Decoder& d, ArtifactFile& out) {
  static const auto record = Record<ArtifactFile>("ArtifactFile")
                                 .field("path", &ArtifactFile::path)
                                 .field("object", &ArtifactFile::object)
                                 .field("generation", &ArtifactFile::generation)
                                 .field("sha256", &ArtifactFile::sha256);
  return record.read(d, out);
}
struct ArtifactManifest {
  std::string bucket;
  std::vector<ArtifactFile> files;
};
inline bool read_json(Decoder& d, ArtifactManifest& out) {
  static const auto record = Record<ArtifactManifest>("ArtifactManifest")
                                 .field("bucket", &ArtifactManifest::bucket)
                                 .field("files", &ArtifactManifest::files);
  return record.read(d, out);
}
struct RegisterDeploymentRequest {
  ArtifactManifest bundle;
  Value contract;
  std::optional<Value> local_source;
  // A plain vector has no state for absence, so its entry below is registered with optional
  // instead of field. local_source shows the other way, where the member's own type records
  // absence.
  std::vector<std::string> secret_refs;
};
inline const Record<RegisterDeploymentRequest>& register_deployment_json() {
  static const auto record = Record<RegisterDeploymentRequest>("RegisterDeploymentRequest")
                                 .field("bundle", &RegisterDeploymentRequest::bundle)
                                 .field("contract", &RegisterDeploymentRequest::contract)
                                 .field("localSource", &RegisterDeploymentRequest::local_source)
                                 .optional("secretRefs", &RegisterDeploymentRequest::secret_refs);
  return record;
}

struct FindActorRequest {
  std::optional<std::string> home_region;
};
inline const Record<FindActorRequest>& find_actor_json() {
  static const auto record =
      Record<FindActorRequest>("FindActorRequest").field("homeRegion", &FindActorRequest::home_region);
  return record;
}

// Commands tagged by "type", read in two stages.
struct SocketOperationCommand {
  ActorKey actor;
  SocketOperation operation;
};
struct RefreshStorageAccess {};
struct InventoryChanged {};
struct RequestTraces {
  std::vector<Value> traces;
  std::uint64_t dropped = 0;
};
using Command = std::variant<SocketOperationCommand, RefreshStorageAccess, InventoryChanged, RequestTraces>;
// Two tags are followed in turn. A type of socket_operation picks SocketOperationCommand here; its
// operation member then goes to socket_operation_json, where count or send picks the inner
// alternative. The two units carry nothing beyond their tag.
inline const Tagged<Command>& command_json() {
  static const auto tagged =
      Tagged<Command>("ControlPlaneCommand")
          .variant<SocketOperationCommand>(
              "socket_operation", Record<SocketOperationCommand>("SocketOperation")
                                      .field("actor", &SocketOperationCommand::actor)
                                      .field("operation", &SocketOperationCommand::operation, socket_operation_json())
                                      .written_by([](Writer& w, const SocketOperationCommand& c) {
                                        // As with the gateway request, just the operation is
                                        // handed on, so the actor stays out of the written
                                        // command.
                                        socket_operation_json().write(w, c.operation);
                                      })
                                      .ignore_unknown())
          .unit<RefreshStorageAccess>("refresh_storage_access", "RefreshStorageAccess")
          .unit<InventoryChanged>("inventory_changed", "InventoryChanged")
          .variant<RequestTraces>("request_traces", Record<RequestTraces>("RequestTraces")
                                                        .field("traces", &RequestTraces::traces)
                                                        .field("dropped", &RequestTraces::dropped)
                                                        .ignore_unknown());
  return tagged;
}

struct StorageToken {
  std::string access_token;
  std::uint64_t expires_at_ms = 0;
};
inline bool read_json(Decoder& d, StorageToken& out) {
  static const auto record = Record<StorageToken>("StorageToken")
                                 .field("accessToken", &StorageToken::access_token)
                                 .field("expiresAtMs", &StorageToken::expires_at_ms);
  return record.read(d, out);
}
// Written by hand rather than from the record in read_json, so the two member names stand twice
// and must be kept equal. Each key must come directly before its value, and the order here is the
// order of the output.
inline void write_json(Writer& w, const StorageToken& t) {
  w.begin_object();
  w.key("accessToken");
  w.string(t.access_token);
  w.key("expiresAtMs");
  w.u64(t.expires_at_ms);
  w.end_object();
}
struct StorageAccess {
  std::optional<StorageToken> token;
  std::string replacement_token;
};
struct UnitReply {};
struct SocketOperationReply {
  Value reply;
};
using Reply = std::variant<SocketOperationReply, StorageAccess, UnitReply>;
// The tag decides which of three shapes follows. SocketOperationReply is the variant's first
// alternative, so a default-constructed Reply holds it; finding it there does not prove that a
// reply was read.
inline const Tagged<Reply>& reply_json() {
  static const auto tagged = Tagged<Reply>("ControlPlaneCommandReply")
                                 .variant<SocketOperationReply>("socket_operation",
                                                                Record<SocketOperationReply>("SocketOperation")
                                                                    .field("reply", &SocketOperationReply::reply)
                                                                    .ignore_unknown())
                                 .variant<StorageAccess>("storage_access",
                                                         Record<StorageAccess>("StorageAccess")
                                                             .field("token", &StorageAccess::token)
                                                             .field("replacement_token", &StorageAccess::replacement_token)
                                                             .ignore_unknown())
                                 .unit<UnitReply>("unit", "Unit");
  return tagged;
}

}  // namespace ostrel::json::testing
