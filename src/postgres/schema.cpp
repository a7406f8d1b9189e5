// The schema of the control plane's shared database, as ordered migrations.
// An applied migration's text never changes: the runner refuses a history
// whose recorded checksum differs. Add new versions at the end.
#include "postgres/migrations.hpp"

namespace ostrel::postgres {
namespace {

// The base table that later versions alter, with one row per project_id. The updated_at default
// applies on insert and nothing here refreshes it, so an UPDATE that should move the time has to
// set it.
constexpr std::string_view kV1Initial = R"sql(
CREATE TABLE ostrel_deployment (
    project_id TEXT PRIMARY KEY,
    code_revision TEXT NOT NULL,
    image_ref TEXT NOT NULL,
    working_directory TEXT NOT NULL,
    actor_entrypoint TEXT,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);
)sql";

// The '{}' default gives rows that already exist an empty array; without it, adding a NOT NULL
// column would fail on a table that holds rows.
constexpr std::string_view kV2ActorHostConfiguration = R"sql(
ALTER TABLE ostrel_deployment ADD COLUMN secret_refs TEXT[] NOT NULL DEFAULT '{}'::TEXT[];
)sql";

// The foreign key makes the deployment row come first, and deleting that row deletes its contract
// with it.
constexpr std::string_view kV3PublicActorContracts = R"sql(
CREATE TABLE ostrel_contracts (
    project_id TEXT PRIMARY KEY REFERENCES ostrel_deployment (project_id) ON DELETE CASCADE,
    code_revision TEXT NOT NULL,
    contract_hash TEXT NOT NULL,
    contract_json TEXT NOT NULL
);
)sql";

// expires_at has no default, so whoever inserts a spare must choose its end. The first index suits
// a lookup by pool and status followed by a range on expiry. The partial unique index lets a
// host_id belong to at most one spare, while spares without a host stay out of it.
constexpr std::string_view kV4GenericSpares = R"sql(
ALTER TABLE ostrel_deployment ADD COLUMN code_snapshot TEXT;

CREATE TABLE ostrel_spares (
    name TEXT PRIMARY KEY,
    pool_key TEXT NOT NULL,
    status TEXT NOT NULL CHECK (status IN ('starting', 'ready', 'claimed', 'active', 'retiring')),
    handle TEXT,
    host_id TEXT,
    code_revision TEXT,
    created_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
    expires_at TIMESTAMPTZ NOT NULL
);

CREATE INDEX ostrel_spares_available ON ostrel_spares (pool_key, status, expires_at);
CREATE UNIQUE INDEX ostrel_spares_host ON ostrel_spares (host_id) WHERE host_id IS NOT NULL;
)sql";

// This table lasts until version 12 drops it. Both texts must stay, since a new database runs
// through them in order.
constexpr std::string_view kV5ActorReplicas = R"sql(
CREATE TABLE ostrel_replica_groups (
    id TEXT PRIMARY KEY,
    config TEXT NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
    checked_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);
)sql";

// The default marks existing spares as 'actor'. PostgreSQL names the inline CHECK
// ostrel_spares_kind_check by itself, and version 12 drops it by that name.
constexpr std::string_view kV6ReplicaSpares = R"sql(
ALTER TABLE ostrel_spares
    ADD COLUMN kind TEXT NOT NULL DEFAULT 'actor' CHECK (kind IN ('actor', 'replica'));
)sql";

// The column is nullable without a default, so deployments stored earlier hold NULL until they are
// written again.
constexpr std::string_view kV7DeploymentSource = R"sql(
ALTER TABLE ostrel_deployment ADD COLUMN source_json TEXT;
)sql";

// The rename keeps the stored values, so an older spare carries its former code_revision as
// host_config_key. Queries that use the old column names fail once this is applied.
constexpr std::string_view kV8LatestDeployment = R"sql(
ALTER TABLE ostrel_deployment DROP COLUMN code_revision;
ALTER TABLE ostrel_contracts DROP COLUMN code_revision;
ALTER TABLE ostrel_spares RENAME COLUMN code_revision TO host_config_key;
)sql";

// The CHECK rejects a seventh failure, so a writer that counts up must stop at 6. The planner can
// use the partial index only for queries whose WHERE implies its predicate; of the retiring spares
// it holds those with a handle but no host.
constexpr std::string_view kV9SpareReplenishment = R"sql(
CREATE TABLE ostrel_pool_backoffs (
    pool_key TEXT PRIMARY KEY,
    kind TEXT NOT NULL CHECK (kind IN ('actor', 'replica')),
    failures INTEGER NOT NULL DEFAULT 0 CHECK (failures BETWEEN 0 AND 6),
    retry_after TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);

CREATE INDEX ostrel_spares_unassigned ON ostrel_spares (pool_key, status, expires_at)
    WHERE status IN ('ready', 'starting')
       OR (status = 'retiring' AND host_id IS NULL AND handle IS NOT NULL);
)sql";

// COLLATE "C" compares bytes, so ordering does not depend on the database locale. A trace needs
// its project row first, and with no cascade a project cannot be deleted while traces refer to it.
// event_id is unique across projects, so inserting the same event twice conflicts. Ending on
// position gives traces of one millisecond a fixed order. In the sockets index, true sorts first
// under DESC: an onConnect started at 105 comes before another operation of the same connection
// and actor started at 100.
constexpr std::string_view kV10ActorAnalytics = R"sql(
CREATE TABLE ostrel_trace_projects (
    project_id TEXT COLLATE "C" PRIMARY KEY,
    head BIGINT NOT NULL DEFAULT 0,
    evicted BIGINT NOT NULL DEFAULT 0,
    pruned BIGINT NOT NULL DEFAULT 0
);

CREATE TABLE ostrel_traces (
    project_id TEXT COLLATE "C" NOT NULL REFERENCES ostrel_trace_projects (project_id),
    position BIGINT NOT NULL,
    event_id TEXT COLLATE "C" NOT NULL UNIQUE,
    request_id BYTEA NOT NULL,
    event TEXT NOT NULL,
    received_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp(),
    started_at_ms BIGINT NOT NULL,
    actor_name TEXT COLLATE "C" NOT NULL,
    actor_id TEXT COLLATE "C" NOT NULL,
    outcome TEXT COLLATE "C" NOT NULL,
    duration_ms DOUBLE PRECISION NOT NULL,
    queue_wait_ms DOUBLE PRECISION,
    kind TEXT COLLATE "C" NOT NULL,
    operation TEXT COLLATE "C" NOT NULL,
    connection_id TEXT COLLATE "C",
    host_id TEXT COLLATE "C" NOT NULL,
    PRIMARY KEY (project_id, position)
);

CREATE INDEX ostrel_traces_time
    ON ostrel_traces (project_id, started_at_ms DESC, position DESC);
CREATE INDEX ostrel_traces_actor
    ON ostrel_traces (project_id, actor_name, actor_id, started_at_ms DESC, position DESC);
CREATE INDEX ostrel_traces_request
    ON ostrel_traces (project_id, request_id, started_at_ms DESC, position DESC);
CREATE INDEX ostrel_traces_outcome
    ON ostrel_traces (project_id, outcome, started_at_ms DESC, position DESC);
CREATE INDEX ostrel_traces_retention ON ostrel_traces (received_at);
CREATE INDEX ostrel_traces_sockets
    ON ostrel_traces (project_id, connection_id, actor_name, actor_id,
                      (operation = 'onConnect') DESC, started_at_ms, position)
    WHERE kind = 'websocket';
)sql";

// The column is TEXT, so the database does not check that a value is valid JSON.
constexpr std::string_view kV11ActorSandboxOptions = R"sql(
ALTER TABLE ostrel_deployment ADD COLUMN sandbox_json TEXT NOT NULL DEFAULT '{}';
)sql";

// The order matters: ADD CONSTRAINT checks the rows already stored, so a remaining 'replica' row
// would make the narrower CHECK fail. The dropped names are the ones PostgreSQL generated for the
// inline checks of versions 6 and 9.
constexpr std::string_view kV12RapidPersistence = R"sql(
DROP TABLE ostrel_replica_groups;

DELETE FROM ostrel_spares WHERE kind = 'replica';
DELETE FROM ostrel_pool_backoffs WHERE kind = 'replica';

ALTER TABLE ostrel_spares DROP CONSTRAINT ostrel_spares_kind_check;
ALTER TABLE ostrel_spares ADD CONSTRAINT ostrel_spares_kind_check CHECK (kind = 'actor');

ALTER TABLE ostrel_pool_backoffs DROP CONSTRAINT ostrel_pool_backoffs_kind_check;
ALTER TABLE ostrel_pool_backoffs ADD CONSTRAINT ostrel_pool_backoffs_kind_check CHECK (kind = 'actor');
)sql";

// The 'epoch' default makes a new group look last checked in 1970, so it sorts as the most
// overdue. UNIQUE treats NULLs as distinct, so any number of pods may have no group, while two
// pods cannot share a slot in one group. A group cannot be deleted while a pod refers to it.
constexpr std::string_view kV13DedicatedReplicas = R"sql(
CREATE TABLE ostrel_replication_groups (
    prefix TEXT PRIMARY KEY,
    state TEXT NOT NULL CHECK (state IN ('creating', 'ready', 'switching', 'closing', 'archived')),
    ever_ready BOOLEAN NOT NULL DEFAULT FALSE,
    checkpoint TEXT,
    checked_at TIMESTAMPTZ NOT NULL DEFAULT 'epoch',
    updated_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);

CREATE TABLE ostrel_replication_pods (
    name TEXT PRIMARY KEY,
    zone TEXT NOT NULL,
    state TEXT NOT NULL CHECK (state IN ('starting', 'ready', 'bound', 'retiring')),
    config TEXT NOT NULL,
    group_prefix TEXT REFERENCES ostrel_replication_groups (prefix),
    slot INTEGER,
    UNIQUE (group_prefix, slot)
);

CREATE INDEX ostrel_replication_spares ON ostrel_replication_pods (zone, state) WHERE group_prefix IS NULL;
)sql";

// to_timestamp(0) is 1970, so a row inserted without times already counts as expired, with
// refresh_until in the past, and time comparisons need no NULL case. JSONB equality ignores key
// order and spacing in boundary.
constexpr std::string_view kV14StorageTokens = R"sql(
CREATE TABLE ostrel_storage_tokens (
    scope_key TEXT PRIMARY KEY,
    issuer TEXT NOT NULL,
    boundary JSONB NOT NULL,
    token TEXT,
    expires_at TIMESTAMPTZ NOT NULL DEFAULT to_timestamp(0),
    refresh_owner TEXT,
    refresh_until TIMESTAMPTZ NOT NULL DEFAULT to_timestamp(0),
    last_used_at TIMESTAMPTZ NOT NULL DEFAULT clock_timestamp()
);

CREATE INDEX ostrel_storage_tokens_expiry ON ostrel_storage_tokens (expires_at);
)sql";

// Projects already stored start at 0 and FALSE, whatever happened before this version.
constexpr std::string_view kV15TraceStatus = R"sql(
ALTER TABLE ostrel_trace_projects
    ADD COLUMN dropped BIGINT NOT NULL DEFAULT 0,
    ADD COLUMN persistence_failed BOOLEAN NOT NULL DEFAULT FALSE;
)sql";

// A CHECK cannot be edited in place, so it is dropped and added again with 'bucket' allowed. Rows
// valid under the old list pass the wider one.
constexpr std::string_view kV16ReplicaFallback = R"sql(
ALTER TABLE ostrel_replication_groups DROP CONSTRAINT ostrel_replication_groups_state_check;
ALTER TABLE ostrel_replication_groups
    ADD CHECK (state IN ('creating', 'ready', 'switching', 'bucket', 'closing', 'archived'));
)sql";

// Deleting a gateway also deletes its rooms. PostgreSQL does not index the referencing side of a
// foreign key, so socket_rooms_gateway spares that cascade a full scan. Nothing in the schema
// removes a gateway when expires_at passes.
constexpr std::string_view kV17SocketGateways = R"sql(
CREATE TABLE socket_gateways (
    id TEXT PRIMARY KEY,
    route TEXT NOT NULL,
    accepts_rooms BOOLEAN NOT NULL,
    expires_at TIMESTAMPTZ NOT NULL
);

CREATE TABLE socket_rooms (
    actor_key TEXT PRIMARY KEY,
    gateway_id TEXT NOT NULL REFERENCES socket_gateways (id) ON DELETE CASCADE
);

CREATE INDEX socket_rooms_gateway ON socket_rooms (gateway_id);
)sql";

}  // namespace

// The list is built on the first call, which C++ makes safe between threads, and the returned
// reference stays valid until the program exits.
const std::vector<Migration>& embedded_migrations() {
  // A new version needs both a constant above and an entry here. Keep the numbers ascending,
  // because later texts rely on tables and constraint names made by earlier ones.
  static const std::vector<Migration> migrations = {
      {1, "initial", kV1Initial},
      {2, "actor_host_configuration", kV2ActorHostConfiguration},
      {3, "public_actor_contracts", kV3PublicActorContracts},
      {4, "generic_spares", kV4GenericSpares},
      {5, "actor_replicas", kV5ActorReplicas},
      {6, "replica_spares", kV6ReplicaSpares},
      {7, "deployment_source", kV7DeploymentSource},
      {8, "latest_deployment", kV8LatestDeployment},
      {9, "spare_replenishment", kV9SpareReplenishment},
      {10, "actor_analytics", kV10ActorAnalytics},
      {11, "actor_sandbox_options", kV11ActorSandboxOptions},
      {12, "rapid_persistence", kV12RapidPersistence},
      {13, "dedicated_replicas", kV13DedicatedReplicas},
      {14, "storage_tokens", kV14StorageTokens},
      {15, "trace_status", kV15TraceStatus},
      {16, "replica_fallback", kV16ReplicaFallback},
      {17, "socket_gateways", kV17SocketGateways},
  };
  return migrations;
}

}  // namespace ostrel::postgres
