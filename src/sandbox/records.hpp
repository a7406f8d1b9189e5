// The records that cross the sandbox provider interface: spares, running
// actor hosts and their provisioning timings, resource limits, the requests
// of the provider's operations and the termination report.
//
// JSON is written compactly, members in the order declared below. Readers
// skip members they do not know, refuse a repeated member and a missing
// required one, and also take the array form: every member's value in
// declared order (null for an absent optional value); a shorter array fails.
//
// Credentials (a spare's control token, a host's token) are held as Secret.
// The text forms made by describe() for logs and errors leave them out; the
// JSON form of a SpareHandle does carry its control token, so that text must
// never reach a log field or an error message.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "actor/protocol.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "host_leases/records.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"

namespace ostrel::sandbox {

// A spare sandbox that runs and waits to be assigned an actor.
struct SpareHandle {
  std::string control_route;  // base URL of the control endpoint (POST "/assign"); JSON: omitted when empty
  Secret control_token;       // bearer token of the control endpoint; JSON: omitted when empty
  std::string name;           // as the spare pool named it in its request
  std::string resource_id;    // the provider's identity of the sandbox
  std::string route;          // where the actor host will serve once assigned
  std::string canonical_region;

  friend bool operator==(const SpareHandle&, const SpareHandle&) = default;
};

// The timing record of one host provisioning; wall-clock milliseconds since
// the Unix epoch. Absent optional members are left out of the written form.
struct ActorHostProvisioning {
  std::string provider;  // "gke" for Kubernetes pods
  std::string resource_id;
  bool reused = false;   // made from a spare started ahead of demand
  std::uint64_t started_at_ms = 0;
  std::optional<std::uint64_t> input_parsed_at_ms;
  std::optional<std::uint64_t> sdk_loaded_at_ms;
  std::optional<std::uint64_t> resources_resolved_at_ms;
  std::optional<std::uint64_t> sandbox_scheduled_at_ms;
  std::optional<std::uint64_t> host_ready_observed_at_ms;
  std::optional<std::uint64_t> route_read_at_ms;
  std::uint64_t completed_at_ms = 0;
  std::optional<std::uint64_t> command_spawned_at_ms;
  std::optional<std::uint64_t> request_written_at_ms;
  std::optional<std::uint64_t> process_completed_at_ms;
  std::optional<std::uint64_t> response_decoded_at_ms;

  friend bool operator==(const ActorHostProvisioning&, const ActorHostProvisioning&) = default;
};

// A running actor host that serves one actor. Its JSON form has the members
// lease, ownerEpoch, hostId, route, canonicalRegion, provisioning (in that
// order); it is read from a spare's assignment reply, which is the assigned
// host's metadata (its sessionId is skipped, and a lease is read when the
// reply carries one). An absent lease or provisioning record is left out of
// the written form.
struct ActorHostHandle {
  std::string host_id;
  std::string route;
  std::string canonical_region;
  std::optional<host_leases::HostLease> lease;
  std::uint64_t owner_epoch = 0;  // 0: not reported
  std::optional<ActorHostProvisioning> provisioning;

  friend bool operator==(const ActorHostHandle&, const ActorHostHandle&) = default;
};

// CPU in thousandths of a core and memory in MiB; both always written, as
// {"cpuMillis":1000,"memoryMib":256}. The written form is part of a spare
// pool's key.
struct ResourceLimits {
  std::uint32_t cpu_millis = 0;
  std::uint32_t memory_mib = 0;

  friend bool operator==(const ResourceLimits&, const ResourceLimits&) = default;
};

// What ensure_host is asked for: built by the host provisioner, read and
// never changed by the providers. Members only the Kubernetes provider reads
// belong to it.
struct ActorHostRequest {
  std::string host_config_key;  // the deployment's host configuration key
  std::string region;           // the canonical region the host must run in
  std::string host_id;
  std::string session_id;
  Secret host_token;            // the host's credential towards the control plane
  std::string jwt_public_keys;  // the key set the host verifies its callers' tokens with
  std::string control_plane_url;
  std::string jwt_issuer;
  std::string invocation_jwt_audience;
  std::string image;            // the deployment's container image reference
  std::string project_dir;      // the deployment's working directory: its sources' directory
  std::vector<std::string> secret_refs;
  std::optional<std::string> code_snapshot;  // the deployment's code artifact ("gcs:…")
  std::optional<std::string> owner_hint;
  std::optional<actor::ActorKey> actor;
  std::optional<SpareHandle> claimed_spare;
  std::optional<std::string> runtime_config;
  std::optional<std::string> actor_entrypoint;
  ResourceLimits resources;
  std::uint64_t idle_timeout_ms = 0;
  bool actor_is_new = false;

  friend bool operator==(const ActorHostRequest&, const ActorHostRequest&) = default;
};

// What create_spare is asked for; the spare must report `zone` as its
// canonical region.
struct SpareRequest {
  std::string name;
  std::string image;
  std::string zone;
  std::optional<std::string> control_plane_url;
  ResourceLimits resources;

  friend bool operator==(const SpareRequest&, const SpareRequest&) = default;
};

// What terminate_hosts is asked for: the configuration whose hosts must stop
// and the regions in which such hosts may run.
struct HostTerminationRequest {
  std::string host_config_key;
  std::vector<std::string> regions;

  friend bool operator==(const HostTerminationRequest&, const HostTerminationRequest&) = default;
};

// The report of terminate_hosts: the provider's name ("local", "gke") and
// the identifiers of the sandboxes that were terminated.
struct HostTermination {
  std::string provider;
  std::vector<std::string> terminated;

  friend bool operator==(const HostTermination&, const HostTermination&) = default;
};

// A host that is not (or no longer) ready to serve: kind host_not_ready,
// which callers test instead of the text.
inline constexpr std::string_view kHostNotReadyMessage = "actor host is not ready";
Error host_not_ready();

// ---- JSON ------------------------------------------------------------------
bool read_json(json::Decoder& d, SpareHandle& out);
void write_json(json::Writer& w, const SpareHandle& spare);
bool read_json(json::Decoder& d, ActorHostProvisioning& out);
void write_json(json::Writer& w, const ActorHostProvisioning& provisioning);
bool read_json(json::Decoder& d, ActorHostHandle& out);
void write_json(json::Writer& w, const ActorHostHandle& handle);
bool read_json(json::Decoder& d, ResourceLimits& out);
void write_json(json::Writer& w, const ResourceLimits& limits);

std::string to_json(const SpareHandle& spare);
std::string to_json(const ActorHostProvisioning& provisioning);
std::string to_json(const ActorHostHandle& handle);
std::string to_json(const ResourceLimits& limits);
Result<SpareHandle> spare_handle_from_json(std::string_view text);
Result<ActorHostProvisioning> actor_host_provisioning_from_json(std::string_view text);
Result<ActorHostHandle> actor_host_handle_from_json(std::string_view text);
Result<ResourceLimits> resource_limits_from_json(std::string_view text);

// ---- Text forms for logs and errors (credentials left out) -----------------
std::string describe(const SpareHandle& spare);
std::string describe(const ActorHostRequest& request);

}  // namespace ostrel::sandbox
