// The deployment administration of the control plane: the naming rule for
// identifiers that end up in paths, keys and tables (core/component.hpp),
// and the host launch spec a project's hosts are started from.
//
// A launch spec's host configuration key names one configuration of hosts:
// hosts and spares started for a key serve only launch configurations with
// the same key, so a deployment whose key changes is served by newly started
// hosts. The key hashes
// the identity text and the sandbox map text; a change to either's
// formatting restarts every host, so tests pin both.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "control_plane/contracts.hpp"
#include "core/component.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "postgres/types.hpp"

namespace ostrel::control_plane::admin {

using ostrel::validate_component;

// A project registered from a local directory: the absolute project
// directory on the development machine, and the actors' TypeScript or Python
// source (absent: the development runtime's default).
// JSON {"workingDirectory":…,"actorEntrypoint":… or null}; read with
// "actorEntrypoint" optional, or as a two-element array.
struct LocalSource {
  std::string working_directory;
  std::optional<std::string> actor_entrypoint;

  friend bool operator==(const LocalSource&, const LocalSource&) = default;
};

// Where a deployment was registered from; its one variant is `local`.
// JSON {"local":{…}}; a bare "local" is refused, as the variant has content.
struct DeploymentSource {
  LocalSource local;

  friend bool operator==(const DeploymentSource&, const DeploymentSource&) = default;
};

bool read_json(json::Decoder& d, LocalSource& out);
void write_json(json::Writer& w, const LocalSource& source);
bool read_json(json::Decoder& d, DeploymentSource& out);
void write_json(json::Writer& w, const DeploymentSource& source);

// How a project's actor hosts are started. Plain value.
struct HostLaunchSpec {
  contracts::SandboxMap sandboxes;         // per-actor sandbox options, by actor name
  std::string project_id;
  std::optional<DeploymentSource> source;  // registered from a local directory
  std::string image_ref;                   // sandbox image reference
  std::optional<std::string> code_snapshot;  // "gcs:…" of a hosted deployment
  std::string working_directory;           // absolute, on the host
  std::optional<std::string> actor_entrypoint;  // absent: "actors.mjs" against a snapshot
  std::vector<std::string> secret_refs;    // in the order given

  // The first violated rule, in this order: each sandbox's actor name and
  // options; the project ID; with a code snapshot its manifest, "snapshot
  // deployments must use /customer", its entrypoint, and "compiled
  // entrypoint must be actors.mjs or actors.pyz"; the image reference (1 to
  // 255 bytes); the working directory (absolute, at most 1024 bytes); the
  // entrypoint (1 to 1024 bytes); at most 16 secret references; each
  // secret reference's name.
  Status validate() const;

  // "cfg." and the unpadded base64url SHA-256 of the identity array
  // [project_id, secret_refs, image_ref, code_snapshot, working_directory,
  // actor_entrypoint] as compact JSON, followed by the sandbox map's text
  // when it has entries. `source` does not take part. 47 characters.
  std::string host_config_key() const;

  // One row of "SELECT image_ref, working_directory, actor_entrypoint,
  // secret_refs, code_snapshot, source_json, project_id, sandbox_json FROM
  // ostrel_deployment …", not validated. Fails on the two JSON columns
  // (the JSON reader's error) or on a column of another form.
  static Result<HostLaunchSpec> from_row(const postgres::Row& row);

  friend bool operator==(const HostLaunchSpec&, const HostLaunchSpec&) = default;
};

}  // namespace ostrel::control_plane::admin
