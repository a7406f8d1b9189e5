// The migrated schema, read back from the catalog.
#include "postgres/migrations.hpp"

#include <gtest/gtest.h>

#include <map>

#include "postgres/async_test.hpp"
#include "postgres/database.hpp"
#include "postgres/test_db.hpp"

namespace ostrel::postgres {
namespace {

using test::database_of;
using test::PostgresCluster;
using test::run;
using test::scalar;

// Fixture for tests that look at the schema from outside: `migrated` brings a database up through
// the product's own handle, then the catalog queries and inserts go straight to the test cluster
// by database name. The tests insert and delete rows freely because they work on a database
// created for that call.
class SchemaTest : public ::testing::Test {
 protected:
  // A database brought to the given number of embedded migrations.
  std::string migrated(std::size_t count = 17) {
    auto url = PostgresCluster::shared().create_database();
    DatabaseOptions options;
    // Cuts the list from the end, so count 11 leaves versions 1 to 11. A count above the list's
    // length would append default-made entries instead of failing, so keep the default of 17 in
    // step with the embedded migrations.
    options.migrations.resize(count);
    auto db = PostgresDatabase::lazy(url, options).value();
    // The selected value does not matter. Running a statement through the handle is what gets the
    // migrations applied before the catalog is read.
    auto r = run(db.execute("SELECT 1"));
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must return
    // a string. After a failure here the caller goes on, and its own checks fail too.
    EXPECT_TRUE(r) << r.error().to_string();
    return database_of(url);
  }

  // "name type null default" per column, in table order.
  std::vector<std::string> columns(const std::string& database, const std::string& table) {
    // The left joins keep columns that have no default or collation; joining text to a NULL
    // default gives NULL, which COALESCE turns into an empty string. System columns have `attnum`
    // below 1, and dropped columns stay in the catalog, so both are filtered out. A collation is
    // added at the end only when it is not the default one, as in "project_id text not null
    // collate C". The cast to regclass raises an error for an unknown table.
    auto rows = PostgresCluster::shared()
                    .query(database,
                           "SELECT a.attname || ' ' || format_type(a.atttypid, a.atttypmod) || "
                           "CASE WHEN a.attnotnull THEN ' not null' ELSE '' END || "
                           "COALESCE(' default ' || pg_get_expr(d.adbin, d.adrelid), '') || "
                           "CASE WHEN a.attcollation <> 0 AND c.collname <> 'default' "
                           "THEN ' collate ' || c.collname ELSE '' END "
                           "FROM pg_attribute a LEFT JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum "
                           "LEFT JOIN pg_collation c ON c.oid = a.attcollation "
                           "WHERE a.attrelid = $1::regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum",
                           {table})
                    .value();
    std::vector<std::string> out;
    for (auto& r : rows) out.push_back(r[0]);
    return out;
  }

  // Returns the error message, or an empty string when the statement succeeded. Comparing with ""
  // therefore proves a rejection but not its cause, so callers vary one value of an otherwise
  // acceptable row. A statement that succeeds keeps its effect.
  std::string fails(const std::string& database, const std::string& sql) {
    auto r = PostgresCluster::shared().query(database, sql);
    return r ? "" : r.error().message();
  }
};

TEST_F(SchemaTest, TablesAndColumnsAfterAllMigrations) {
  auto db = migrated();
  // The names are joined in sorted order and compared as one string, so an extra table fails the
  // test just as a missing one does.
  auto tables = PostgresCluster::shared()
                    .query(db, "SELECT string_agg(tablename, ' ' ORDER BY tablename) FROM pg_tables "
                               "WHERE schemaname = 'public'")
                    .value();
  EXPECT_EQ(tables[0][0],
            "ostrel_contracts ostrel_deployment ostrel_pool_backoffs ostrel_replication_groups "
            "ostrel_replication_pods ostrel_schema_history ostrel_spares ostrel_storage_tokens ostrel_trace_projects "
            "ostrel_traces socket_gateways socket_rooms");

  // Defaults are written as PostgreSQL prints them back, with casts such as '{}'::text[], which
  // can differ from the spelling in a migration. Column order counts, since whole vectors are
  // compared.
  const std::map<std::string, std::vector<std::string>> expected = {
      {"ostrel_deployment",
       {"project_id text not null", "image_ref text not null", "working_directory text not null",
        "actor_entrypoint text", "updated_at timestamp with time zone not null default clock_timestamp()",
        "secret_refs text[] not null default '{}'::text[]", "code_snapshot text", "source_json text",
        "sandbox_json text not null default '{}'::text"}},
      {"ostrel_contracts", {"project_id text not null", "contract_hash text not null", "contract_json text not null"}},
      {"ostrel_spares",
       {"name text not null", "pool_key text not null", "status text not null", "handle text", "host_id text",
        "host_config_key text", "created_at timestamp with time zone not null default clock_timestamp()",
        "expires_at timestamp with time zone not null", "kind text not null default 'actor'::text"}},
      {"ostrel_pool_backoffs",
       {"pool_key text not null", "kind text not null", "failures integer not null default 0",
        "retry_after timestamp with time zone not null default clock_timestamp()"}},
      {"ostrel_trace_projects",
       {"project_id text not null collate C", "head bigint not null default 0", "evicted bigint not null default 0",
        "pruned bigint not null default 0", "dropped bigint not null default 0",
        "persistence_failed boolean not null default false"}},
      {"ostrel_storage_tokens",
       {"scope_key text not null", "issuer text not null", "boundary jsonb not null", "token text",
        "expires_at timestamp with time zone not null default to_timestamp((0)::double precision)",
        "refresh_owner text",
        "refresh_until timestamp with time zone not null default to_timestamp((0)::double precision)",
        "last_used_at timestamp with time zone not null default clock_timestamp()"}},
      {"ostrel_replication_groups",
       {"prefix text not null", "state text not null", "ever_ready boolean not null default false",
        "checkpoint text",
        "checked_at timestamp with time zone not null default '1970-01-01 00:00:00+00'::timestamp with time zone",
        "updated_at timestamp with time zone not null default clock_timestamp()"}},
      {"socket_gateways",
       {"id text not null", "route text not null", "accepts_rooms boolean not null",
        "expires_at timestamp with time zone not null"}},
      {"socket_rooms", {"actor_key text not null", "gateway_id text not null"}},
  };
  for (const auto& [table, cols] : expected) {
    SCOPED_TRACE(table);
    EXPECT_EQ(columns(db, table), cols);
  }
  auto traces = columns(db, "ostrel_traces");
  // Must stop the test on a mismatch: the lines below index up to 15, the last of 16 columns.
  ASSERT_EQ(traces.size(), 16u);
  EXPECT_EQ(traces[3], "request_id bytea not null");
  EXPECT_EQ(traces[15], "host_id text not null collate C");
}

TEST_F(SchemaTest, ConstraintAndIndexNames) {
  auto db = migrated();
  // PostgreSQL prints an IN list as = ANY (ARRAY[...]), hence the form of the expected text.
  // Adding or removing an allowed state or kind changes this string.
  EXPECT_EQ(scalar(db, "SELECT string_agg(conname || '=' || pg_get_constraintdef(oid), '; ' ORDER BY conname) "
                       "FROM pg_constraint WHERE conname LIKE '%kind_check' OR conname LIKE '%state_check'"),
            "ostrel_pool_backoffs_kind_check=CHECK ((kind = 'actor'::text)); "
            "ostrel_replication_groups_state_check=CHECK ((state = ANY (ARRAY['creating'::text, 'ready'::text, "
            "'switching'::text, 'bucket'::text, 'closing'::text, 'archived'::text]))); "
            "ostrel_replication_pods_state_check=CHECK ((state = ANY (ARRAY['starting'::text, 'ready'::text, "
            "'bound'::text, 'retiring'::text]))); "
            "ostrel_spares_kind_check=CHECK ((kind = 'actor'::text))");
  // Indexes behind primary key and unique constraints get names ending in "pkey" and "key" by
  // default, so the filter leaves those created under other names.
  EXPECT_EQ(scalar(db, "SELECT string_agg(indexname, ' ' ORDER BY indexname) FROM pg_indexes "
                       "WHERE schemaname = 'public' AND indexname NOT LIKE '%pkey' AND indexname NOT LIKE '%key'"),
            "ostrel_replication_spares ostrel_spares_available ostrel_spares_host ostrel_spares_unassigned "
            "ostrel_storage_tokens_expiry ostrel_traces_actor ostrel_traces_outcome ostrel_traces_request "
            "ostrel_traces_retention ostrel_traces_sockets ostrel_traces_time socket_rooms_gateway");
  // Unique but partial: rows without a host are not in the index, so many of them can coexist
  // while a given host appears once.
  EXPECT_EQ(scalar(db, "SELECT indexdef FROM pg_indexes WHERE indexname = 'ostrel_spares_host'"),
            "CREATE UNIQUE INDEX ostrel_spares_host ON public.ostrel_spares USING btree (host_id) WHERE (host_id IS "
            "NOT NULL)");
}

TEST_F(SchemaTest, RowRules) {
  auto db = migrated();
  auto& pg = PostgresCluster::shared();
  ASSERT_TRUE(pg.query(db, "INSERT INTO ostrel_deployment (project_id, image_ref, working_directory) "
                           "VALUES ('p', 'img', '/w')"));
  // Both columns were left out of the insert. A NULL in either would make the whole concatenation
  // NULL, so "0 {}" also shows that the defaults are an empty array and an empty object.
  EXPECT_EQ(scalar(db, "SELECT cardinality(secret_refs) || ' ' || sandbox_json FROM ostrel_deployment"), "0 {}");
  ASSERT_TRUE(pg.query(db, "INSERT INTO ostrel_contracts VALUES ('p', 'h', '{}')"));
  ASSERT_TRUE(pg.query(db, "DELETE FROM ostrel_deployment"));
  // The contract went away with its deployment, without a delete of its own.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM ostrel_contracts"), "0");

  // Two rows with a NULL host are accepted together, and 'h1' is now taken for the next check.
  ASSERT_TRUE(pg.query(db, "INSERT INTO ostrel_spares (name, pool_key, status, host_id, expires_at) VALUES "
                           "('a', 'k', 'ready', NULL, now()), ('b', 'k', 'ready', NULL, now()), "
                           "('c', 'k', 'active', 'h1', now())"));
  EXPECT_EQ(scalar(db, "SELECT kind FROM ostrel_spares WHERE name = 'a'"), "actor");
  // The name 'd' is new, so the repeated host 'h1' is what gets this row refused.
  EXPECT_NE(fails(db, "INSERT INTO ostrel_spares (name, pool_key, status, host_id, expires_at) "
                      "VALUES ('d', 'k', 'active', 'h1', now())"),
            "");
  EXPECT_NE(fails(db, "INSERT INTO ostrel_spares (name, pool_key, status, expires_at, kind) "
                      "VALUES ('e', 'k', 'ready', now(), 'replica')"),
            "");
  // One step outside each end of the range: 7 is refused where 6 is accepted below, and -1 lies
  // just under the default of 0.
  for (const char* failures : {"7", "-1"}) {
    SCOPED_TRACE(failures);
    EXPECT_NE(fails(db, std::string("INSERT INTO ostrel_pool_backoffs (pool_key, kind, failures) VALUES ('k', "
                                    "'actor', ") + failures + ")"),
              "");
  }
  ASSERT_TRUE(pg.query(db, "INSERT INTO ostrel_pool_backoffs (pool_key, kind, failures) VALUES ('k', 'actor', 6)"));

  ASSERT_TRUE(pg.query(db, "INSERT INTO ostrel_trace_projects (project_id) VALUES ('p')"));
  // The doubled backslash reaches SQL as \x610062, the bytes 61 00 62. The zero byte in the middle
  // could not be stored in a text column, so reading back the same hex shows that request IDs are
  // kept as raw bytes.
  ASSERT_TRUE(pg.query(db, "INSERT INTO ostrel_traces (project_id, position, event_id, request_id, event, "
                           "started_at_ms, actor_name, actor_id, outcome, duration_ms, kind, operation, host_id) "
                           "VALUES ('p', 1, 'e1', '\\x610062'::bytea, '{}', 0, 'a', 'i', 'ok', 1.5, 'http', 'get', 'h')"));
  EXPECT_EQ(scalar(db, "SELECT encode(request_id, 'hex') FROM ostrel_traces"), "610062");
  // Unlike a deployment with contracts, a project that still has traces cannot be deleted.
  EXPECT_NE(fails(db, "DELETE FROM ostrel_trace_projects"), "");

  ASSERT_TRUE(pg.query(db, "INSERT INTO socket_gateways VALUES ('g', '/r', true, now())"));
  ASSERT_TRUE(pg.query(db, "INSERT INTO socket_rooms VALUES ('a1', 'g'), ('a2', 'g')"));
  ASSERT_TRUE(pg.query(db, "DELETE FROM socket_gateways"));
  // Deleting the gateway removed both of its rooms.
  EXPECT_EQ(scalar(db, "SELECT count(*) FROM socket_rooms"), "0");
}

// Migrates in two stages so that version 12 meets existing rows. It does not use `migrated`, which
// returns only the database name, while the second stage needs the same URL again.
TEST_F(SchemaTest, RapidPersistenceDropsReplicaRowsAndNarrowsTheChecks) {
  auto url = PostgresCluster::shared().create_database();
  auto db = database_of(url);
  DatabaseOptions up_to_11;
  up_to_11.migrations.resize(11);
  ASSERT_TRUE(run(PostgresDatabase::lazy(url, up_to_11).value().execute("SELECT 1")));
  auto& pg = PostgresCluster::shared();
  // At version 11 the kind 'replica' is still accepted. Each table gets one row to keep and one to
  // lose.
  ASSERT_TRUE(pg.query(db, "INSERT INTO ostrel_spares (name, pool_key, status, expires_at, kind) VALUES "
                           "('a', 'k', 'ready', now(), 'actor'), ('r', 'k', 'ready', now(), 'replica')"));
  ASSERT_TRUE(pg.query(db, "INSERT INTO ostrel_pool_backoffs (pool_key, kind) VALUES ('a', 'actor'), "
                           "('r', 'replica')"));
  // `to_regclass` gives NULL for a missing table where a regclass cast would raise an error, so
  // the same query form works before and after the drop.
  EXPECT_EQ(scalar(db, "SELECT to_regclass('ostrel_replica_groups') IS NOT NULL"), "t");

  // Default options carry the full migration list, so this run takes the database on from version
  // 11 with the rows in place.
  ASSERT_TRUE(run(PostgresDatabase::lazy(url).value().execute("SELECT 1")));
  EXPECT_EQ(scalar(db, "SELECT string_agg(name, ',') FROM ostrel_spares"), "a");
  EXPECT_EQ(scalar(db, "SELECT string_agg(pool_key, ',') FROM ostrel_pool_backoffs"), "a");
  EXPECT_EQ(scalar(db, "SELECT to_regclass('ostrel_replica_groups') IS NULL"), "t");
  // The key 'x' is unused, so the refusal comes from the kind and not from a duplicate.
  EXPECT_NE(fails(db, "INSERT INTO ostrel_pool_backoffs (pool_key, kind) VALUES ('x', 'replica')"), "");
}

TEST(Migrations, NamesAndChecksums) {
  const auto& all = embedded_migrations();
  ASSERT_EQ(all.size(), 17u);
  // Versions run from 1 without gaps, in list order. The tests that shorten the list rely on this:
  // keeping the first 11 entries means stopping at version 11.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].version, static_cast<int>(i) + 1);
  EXPECT_EQ(all[11].stored_name(), "V12__rapid_persistence");
  // Only the SQL text of the copy changes, so the differing checksum shows that the text is part
  // of it. The last check shows that an unchanged copy gives the same checksum.
  Migration changed = all[0];
  changed.sql = "CREATE TABLE x ();";
  EXPECT_NE(changed.checksum(), all[0].checksum());
  EXPECT_EQ(Migration(all[0]).checksum(), all[0].checksum());
}

}  // namespace
}  // namespace ostrel::postgres
