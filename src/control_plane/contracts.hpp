// The public actor contract: the JSON document in which a deployment tells
// which actors it offers, their RPC methods and socket message types, the
// state they may emit to sockets, their sandbox overrides and the TypeScript
// declarations of generated clients.
//
// The document is held as a free-form value whose numbers keep their digits
// (json::ExactValue). Typed access decodes it strictly: every record refuses
// members it does not list, at any depth (only a void RPC result ignores
// what else it carries), unsigned members take only JSON integers in range,
// an optional member that is null counts as absent, and the array form of a
// record is not accepted.
//
// PublicActorContract::create validates a submitted document and
// fingerprints it: "sha256:" and the lowercase hexadecimal SHA-256 of its
// canonical text (members sorted bytewise at every level, compact, integers
// with their digits as given, other numbers in the shortest form that reads
// back as the same double; json/exact_value.hpp). Both that text and the
// sandbox map text (write_sandbox_map) feed keys that name host
// configurations, so a change to their formatting restarts every host; tests
// pin both.
//
// Everything here is a pure function of its inputs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "json/exact_value.hpp"

namespace ostrel::control_plane::contracts {

// Per-actor sandbox overrides; a member not given inherits the deployment
// default.
struct SandboxOptions {
  std::optional<json::ExactNumber> cpu;           // "cpu": cores, integer or fraction, kept as written
  std::optional<std::uint32_t> memory_mib;        // "memoryMiB"
  std::optional<std::vector<std::string>> regions;  // "regions": allowed compute regions, any order
  std::optional<std::uint64_t> idle_timeout_ms;   // "idleTimeoutMs"

  // The platform's limits, each given member in this order:
  //   cpu 0.1–64 in steps of 0.001   "sandbox CPU must be 0.1–64 cores in increments of 0.001"
  //   memoryMiB 128–262144           "sandbox memory must be 128–262144 MiB"
  //   idleTimeoutMs 1–86400000       "sandbox idle timeout must be 1–86400000 ms"
  //   regions non-empty, unique, supported
  //                                  "sandbox regions must be a nonempty list of unique supported regions"
  Status validate() const;

  friend bool operator==(const SandboxOptions&, const SandboxOptions&) = default;
};

// Actor name -> its options, in ascending byte order of names.
using SandboxMap = std::map<std::string, SandboxOptions>;

// The compute regions a sandbox may name.
inline constexpr std::string_view kComputeRegions[] = {
    "canada",      "north-america-east", "north-america-central", "north-america-south",
    "north-america-west", "europe-west", "asia-southeast"};

// The compact text of a sandbox map: actors ascending; each options object
// with "cpu", "memoryMiB", "regions", "idleTimeoutMs" in that order, members
// not given left out ({} when none is given).
std::string write_sandbox_map(const SandboxMap& map);
// Reads that text back with the SandboxOptions rules (unknown members
// refused, null members not given); the reader's error otherwise.
Result<SandboxMap> read_sandbox_map(std::string_view text);

// ---- The document's records ------------------------------------------------------

// "$ref": a type in the enclosing RPC schema.
struct TypeReference {
  std::string ref;
  friend bool operator==(const TypeReference&, const TypeReference&) = default;
};

struct RpcParameter {
  std::string name;
  bool optional = false;
  bool rest = false;
  TypeReference type;
};

// A method's result: "kind" "void" (other members ignored) or "value" with
// its "type".
struct RpcVoid {
  friend bool operator==(const RpcVoid&, const RpcVoid&) = default;
};
struct RpcValue {
  TypeReference type;
  friend bool operator==(const RpcValue&, const RpcValue&) = default;
};
using RpcResult = std::variant<RpcVoid, RpcValue>;

struct RpcMethod {
  std::string name;
  std::optional<std::string> description;
  std::vector<RpcParameter> parameters;
  RpcResult result;
};

struct RpcContract {
  json::ExactValue schema;  // "definitions" hold the types parameters and results refer to
  std::vector<RpcMethod> methods;
};

struct SocketContract {
  std::uint32_t version = 0;
  std::string actor_name;   // "actorName"
  json::ExactValue schema;  // "definitions": "Metadata", "Incoming", "Outgoing", "State"
  std::vector<std::string> emittable;
};

struct ActorApi {
  std::string actor_name;  // "actorName"
  std::optional<std::string> description;
  std::optional<SandboxOptions> sandbox;
  SocketContract socket;
  RpcContract rpc;
};

struct TypeScriptContract {
  std::string declarations;
  std::map<std::string, std::string> dependencies;  // package -> version
};

struct ContractDocument {
  std::uint32_t version = 0;
  std::vector<ActorApi> actors;
  std::optional<TypeScriptContract> typescript;
};

// Decodes a document; the JSON reader's error (kind invalid_data, the path
// of the value at fault first) otherwise.
Result<ContractDocument> decode_contract_document(const json::ExactValue& value);

// ---- Validated contracts ----------------------------------------------------------

// A contract that passed every check. Never changes once built.
class PublicActorContract {
 public:
  // Validates `submitted` and fingerprints it. The first violation is the
  // error (kind invalid_input): a decoding failure as the reader's error
  // under "invalid public actor contract", any other as one message of the
  // checks.
  static Result<PublicActorContract> create(json::ExactValue submitted);

  // "sha256:" and 64 lowercase hexadecimal digits.
  const std::string& contract_hash() const { return contract_hash_; }
  // The submitted document in canonical form: what is stored and served.
  const json::ExactValue& contract() const { return contract_; }

  // The actors whose "sandbox" is an object (an empty one too), with their
  // options, in ascending byte order of names.
  Result<SandboxMap> sandboxes() const;

 private:
  PublicActorContract(std::string hash, json::ExactValue contract)
      : contract_hash_(std::move(hash)), contract_(std::move(contract)) {}

  std::string contract_hash_;
  json::ExactValue contract_;
};

// A contract as the deployment registry keeps it. The hash is the one
// computed at validation and is never recomputed.
struct PublishedContract {
  std::string contract_hash;
  json::ExactValue contract;

  static PublishedContract of(const PublicActorContract& c) { return {c.contract_hash(), c.contract()}; }

  // The method names of the first actor named `actor_name` (byte for byte),
  // in contract order; "actor is not in the published contract" (kind
  // not_found) when there is none, or the reader's error for a damaged
  // document.
  Result<std::vector<std::string>> rpc_methods(std::string_view actor_name) const;
};

// The canonical text of a JSON value, and its fingerprint.
std::string canonical_text(const json::ExactValue& value);
std::string contract_hash(const json::ExactValue& value);

}  // namespace ostrel::control_plane::contracts
