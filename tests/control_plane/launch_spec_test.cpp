// Host launch specs: validation order, the host configuration key (golden
// values computed with Python's hashlib), the source JSON forms, and rows
// written by a real PostgreSQL.
#include "control_plane/admin.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "artifacts/manifest.hpp"
#include "async/runtime.hpp"
#include "json/record.hpp"
#include "postgres/database.hpp"
#include "storage/digest.hpp"
#include "support/postgres_cluster.hpp"

namespace ostrel::control_plane::admin {
namespace {
namespace launch_spec_test {

// Pins down how a host launch configuration is validated, hashed into a key, and read from JSON
// and database rows. Validation and JSON cases run from tables, judged by the exact message or by
// a fragment of it. The key tests compare whole strings, so a change to the hashed text shows up
// as a different key. The row test sends its data through a database and compares the result with
// a configuration built in memory.
std::string snapshot(const std::string& entrypoint) {
  artifacts::ArtifactManifest manifest{
      "code", {{entrypoint, "bundles/1/" + entrypoint, 7, storage::sha256_base64url("bundle")}}};
  return manifest.encode().value();
}

HostLaunchSpec valid_spec() {
  HostLaunchSpec spec;
  spec.project_id = "proj";
  spec.image_ref = "ghcr.io/acme/host:1";
  spec.working_directory = "/srv/app";
  spec.secret_refs = {"db-password"};
  return spec;
}

// The text must parse, because value() is taken directly. It may still hold options out of range,
// such as memoryMiB 1, which validate() reports later.
contracts::SandboxMap sandbox_map(std::string_view text) { return contracts::read_sandbox_map(text).value(); }

// The names are distinct and well formed, secret-0 up to secret-(n-1), so a list of 17 breaks
// nothing but the limit on the count.
std::vector<std::string> secrets(std::size_t n) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back("secret-" + std::to_string(i));
  return out;
}

// Where a case breaks two rules, the expected message shows which check comes first: actor names
// before the project ID, the project ID before the image, snapshot decoding before the directory,
// the number of secrets before their spelling. Length limits are tried on both sides: a slash and
// 1023 letters make a directory of 1024 bytes, which passes, and one more letter fails.
TEST(HostLaunchSpec, ValidationReportsTheFirstViolatedRule) {
  struct Case {
    const char* what;
    std::function<void(HostLaunchSpec&)> change;
    std::string error;  // empty: valid
  } cases[] = {
      {"the base launch configuration", [](HostLaunchSpec&) {}, ""},
      {"actor name before project ID",
       [](HostLaunchSpec& s) {
         s.sandboxes = sandbox_map(R"({"bad name":{}})");
         s.project_id = "";
       },
       "actor name contains unsupported characters"},
      {"sandbox options", [](HostLaunchSpec& s) { s.sandboxes = sandbox_map(R"({"counter":{"memoryMiB":1}})"); },
       "sandbox memory must be 128–262144 MiB"},
      {"project ID before image",
       [](HostLaunchSpec& s) {
         s.project_id = "";
         s.image_ref = "";
       },
       "project ID must not be empty"},
      {"empty image", [](HostLaunchSpec& s) { s.image_ref = ""; },
       "sandbox image reference must contain between 1 and 255 bytes"},
      {"255-byte image", [](HostLaunchSpec& s) { s.image_ref = std::string(255, 'i'); }, ""},
      {"256-byte image", [](HostLaunchSpec& s) { s.image_ref = std::string(256, 'i'); },
       "sandbox image reference must contain between 1 and 255 bytes"},
      {"snapshot in /customer",
       [](HostLaunchSpec& s) {
         // A snapshot brings the exact directory rule with it: the next case fails on nothing but
         // the trailing slash, while /srv/app passes in the base configuration, which has no
         // snapshot.
         s.code_snapshot = snapshot("actors.mjs");
         s.working_directory = "/customer";
       },
       ""},
      {"snapshot in /customer/",
       [](HostLaunchSpec& s) {
         s.code_snapshot = snapshot("actors.mjs");
         s.working_directory = "/customer/";
       },
       "snapshot deployments must use /customer"},
      {"snapshot decoded first",
       [](HostLaunchSpec& s) {
         // Replaces the four-character prefix and keeps the rest of the encoded manifest. The
         // directory is wrong as well, so this message can only appear if decoding is tried before
         // the directory check.
         s.code_snapshot = "GCS:" + snapshot("actors.mjs").substr(4);
         s.working_directory = "/elsewhere";
       },
       "GCS artifact reference required"},
      {"actors.pyz without entrypoint",
       [](HostLaunchSpec& s) {
         // With no actor_entrypoint set, a manifest holding just actors.pyz is refused, whereas
         // the actors.mjs manifest passed above. The next case differs only in naming actors.pyz.
         s.code_snapshot = snapshot("actors.pyz");
         s.working_directory = "/customer";
       },
       "compiled entrypoint must be actors.mjs or actors.pyz"},
      {"actors.pyz named as entrypoint",
       [](HostLaunchSpec& s) {
         s.code_snapshot = snapshot("actors.pyz");
         s.working_directory = "/customer";
         s.actor_entrypoint = "actors.pyz";
       },
       ""},
      {"1024-byte directory", [](HostLaunchSpec& s) { s.working_directory = "/" + std::string(1023, 'd'); }, ""},
      {"1025-byte directory", [](HostLaunchSpec& s) { s.working_directory = "/" + std::string(1024, 'd'); },
       "host working directory must be an absolute path of at most 1024 bytes"},
      {"relative directory", [](HostLaunchSpec& s) { s.working_directory = "customer"; },
       "host working directory must be an absolute path of at most 1024 bytes"},
      {"empty entrypoint", [](HostLaunchSpec& s) { s.actor_entrypoint = ""; },
       "actor entrypoint must contain between 1 and 1024 bytes"},
      {"1024-byte entrypoint", [](HostLaunchSpec& s) { s.actor_entrypoint = std::string(1024, 'e'); }, ""},
      {"1025-byte entrypoint", [](HostLaunchSpec& s) { s.actor_entrypoint = std::string(1025, 'e'); },
       "actor entrypoint must contain between 1 and 1024 bytes"},
      {"16 secrets", [](HostLaunchSpec& s) { s.secret_refs = secrets(16); }, ""},
      {"17 secrets, one malformed",
       [](HostLaunchSpec& s) {
         s.secret_refs = secrets(17);
         s.secret_refs[3] = "not valid";
       },
       "at most 16 secret references are allowed"},
      {"malformed secret", [](HostLaunchSpec& s) { s.secret_refs = {"ok", "not/valid"}; },
       "secret reference contains unsupported characters"},
  };
  for (const Case& c : cases) {
    HostLaunchSpec spec = valid_spec();
    c.change(spec);
    // Copied after the change and before validate(), so the comparison below proves that
    // validation does not normalise or otherwise alter the configuration.
    const HostLaunchSpec before = spec;
    const Status status = spec.validate();
    EXPECT_EQ(spec, before) << c.what;
    if (c.error.empty()) {
      EXPECT_TRUE(status) << c.what << ": " << status.error().to_string();
    } else {
      ASSERT_FALSE(status) << c.what;
      EXPECT_EQ(status.error().to_string(), c.error) << c.what;
    }
  }
}

// The hashed text is a JSON array of project ID, secret references, image, snapshot, directory and
// entrypoint, in that order, with null for an unset snapshot or entrypoint. A sandbox map with
// entries follows directly, without a separator; an empty one adds nothing, as the first expected
// key shows.
TEST(HostLaunchSpec, HostConfigKeyHashesTheIdentityAndSandboxMap) {
  HostLaunchSpec a;
  a.project_id = "proj";
  a.secret_refs = {"db-password", "api.key"};
  a.image_ref = "ghcr.io/acme/host:1";
  a.code_snapshot = "gcs:abc";
  a.working_directory = "/customer";
  // hashlib over ["proj",["db-password","api.key"],"ghcr.io/acme/host:1","gcs:abc","/customer",null]
  EXPECT_EQ(a.host_config_key(), "cfg.CDM2WSzqCxaiV6ABDmq6UB2fokw1D5_2RR00wMN41wQ");

  HostLaunchSpec from_source = a;
  // The source is not part of the hashed array, so the same launch configuration keeps its key
  // whichever project directory it came from.
  from_source.source = DeploymentSource{LocalSource{"/home/dev/project", "src/actors.ts"}};
  EXPECT_EQ(from_source.host_config_key(), a.host_config_key());

  HostLaunchSpec reordered = a;
  // Order counts: the references are hashed as given, not sorted, so swapping two of them gives
  // another key.
  reordered.secret_refs = {"api.key", "db-password"};
  EXPECT_EQ(reordered.host_config_key(), "cfg.0lSLsNzqPdWt0i7n_AY06hfEcJsP5_XEKgUgAbQPgFA");

  // String escapes, non-ASCII bytes as they are, and the sandbox map's text
  // appended behind the array:
  // ["p",[],"img\"\\\t\u0001/é",null,"/srv/app","actors.pyz"]{"alpha":{},"counter":{"cpu":0.5,"memoryMiB":512}}
  HostLaunchSpec b;
  b.project_id = "p";
  b.image_ref = "img\"\\\t\x01/\xC3\xA9";
  b.working_directory = "/srv/app";
  b.actor_entrypoint = "actors.pyz";
  // Given with counter first and memoryMiB before cpu, but hashed with alpha first and cpu before
  // memoryMiB: the map's text is put in a fixed order, so the way a caller wrote it does not
  // affect the key.
  b.sandboxes = sandbox_map(R"({"counter":{"memoryMiB":512,"cpu":0.5},"alpha":{}})");
  EXPECT_EQ(b.host_config_key(), "cfg.V26MJ6CD7MAaL2y5d8Gs0hUM2RWVraA2Ho-0PCWlhpE");

  for (const HostLaunchSpec& spec : {a, reordered, b, HostLaunchSpec{}}) {
    const std::string key = spec.host_config_key();
    // Four characters of prefix and 43 of unpadded base64url, which is what a 32-byte digest
    // takes: 256 bits at 6 per character is 42.67, rounded up.
    EXPECT_EQ(key.size(), 47u) << key;
    EXPECT_TRUE(key.starts_with("cfg.")) << key;
  }
}

// Each text is read into its type and written again. Accepted forms come back in one shape: both
// fields present, workingDirectory first, an absent entrypoint as null. The array form is
// positional and needs both elements, although the object form may leave the entrypoint out.
// Repeated and unknown keys are errors; they are neither ignored nor overwritten.
TEST(DeploymentSource, JsonForms) {
  struct Case {
    const char* text;
    bool deployment;     // read as DeploymentSource, else LocalSource
    std::string result;  // the text written back, or a part of the error
    bool ok;
  } cases[] = {
      {R"({"workingDirectory":"/p"})", false, R"({"workingDirectory":"/p","actorEntrypoint":null})", true},
      {R"({"actorEntrypoint":null,"workingDirectory":"/p"})", false,
       R"({"workingDirectory":"/p","actorEntrypoint":null})", true},
      {R"({"workingDirectory":"/p","actorEntrypoint":"src/actors.py"})", false,
       R"({"workingDirectory":"/p","actorEntrypoint":"src/actors.py"})", true},
      {R"(["/p","a.ts"])", false, R"({"workingDirectory":"/p","actorEntrypoint":"a.ts"})", true},
      {R"(["/p"])", false, "struct LocalSource with 2 elements", false},
      {R"({"workingDirectory":"/p","size":1})", false, "unknown field `size`", false},
      {R"({"workingDirectory":"/p","workingDirectory":"/q"})", false, "duplicate field `workingDirectory`", false},
      {R"({"actorEntrypoint":"a.ts"})", false, "missing field `workingDirectory`", false},
      {R"({"local":{"workingDirectory":"/p"}})", true,
       R"({"local":{"workingDirectory":"/p","actorEntrypoint":null}})", true},
      {R"("local")", true, "newtype variant", false},
      {R"({"remote":{"workingDirectory":"/p"}})", true, "unknown variant `remote`, expected `local`", false},
      {R"({"local":{"workingDirectory":"/p"},"local":{"workingDirectory":"/q"}})", true, "", false},
      {R"({})", true, "", false},
  };
  for (const Case& c : cases) {
    // The lambda gives TRY a function returning Result to leave from, so a read error ends up in
    // written; the test body itself returns void.
    Result<std::string> written = [&]() -> Result<std::string> {
      if (c.deployment) {
        DeploymentSource source = TRY(json::read<DeploymentSource>(c.text));
        return json::write(source, [](json::Writer& w, const DeploymentSource& s) { write_json(w, s); });
      }
      LocalSource source = TRY(json::read<LocalSource>(c.text));
      return json::write(source, [](json::Writer& w, const LocalSource& s) { write_json(w, s); });
    }();
    if (c.ok) {
      ASSERT_TRUE(written) << c.text << ": " << written.error().to_string();
      EXPECT_EQ(*written, c.result) << c.text;
    } else {
      ASSERT_FALSE(written) << c.text << " read as " << *written;
      EXPECT_NE(written.error().to_string().find(c.result), std::string::npos)
          << c.text << ": " << written.error().to_string();
    }
  }
}

// Rows go in as plain column values and come back through from_row. The four projects share one
// database and are told apart by project_id.
TEST(HostLaunchSpec, FromRowsWrittenByPostgres) {
  auto& pg = test::PostgresCluster::shared();
  const std::string url = pg.create_database();
  async::Runtime rt({.io_threads = 1});
  postgres::PostgresDatabase db = postgres::PostgresDatabase::lazy(url).value();
  // The ASSERT inside returns from the lambda alone, so after a failed insert the test goes on and
  // the following load reports a missing row.
  auto insert = [&](std::vector<postgres::Param> params) {
    auto done = rt.block_on(db.execute(
        "INSERT INTO ostrel_deployment (project_id, image_ref, working_directory, actor_entrypoint, secret_refs, "
        "code_snapshot, source_json, sandbox_json) VALUES ($1, $2, $3, $4, $5, $6, $7, $8)",
        std::move(params)));
    ASSERT_TRUE(done) << done.error().to_string();
  };
  auto load = [&](const std::string& project) -> Result<HostLaunchSpec> {
    auto row = rt.block_on(db.query_opt(
        "SELECT image_ref, working_directory, actor_entrypoint, secret_refs, code_snapshot, source_json, "
        "project_id, sandbox_json FROM ostrel_deployment WHERE project_id = $1",
        {postgres::Param::text(project)}));
    // Two layers to open before the double dereference is valid: the Result tells whether the
    // query worked, the optional inside it whether a row was found.
    if (!row) return fail(std::move(row).error());
    if (!*row) return fail("no row for " + project);
    return HostLaunchSpec::from_row(**row);
  };
  using postgres::Param;

  HostLaunchSpec full;
  full.project_id = "full";
  full.image_ref = "ghcr.io/acme/host:1";
  full.working_directory = "/customer";
  full.actor_entrypoint = "actors.pyz";
  full.code_snapshot = snapshot("actors.pyz");
  full.source = DeploymentSource{LocalSource{"/home/dev/p", std::nullopt}};
  // Elements the array's text form has to quote or escape.
  full.secret_refs = {"db", "a b", "x\"y", "NULL", "c,d", "back\\slash", "{brace}", ""};
  full.sandboxes = sandbox_map(R"({"counter":{"cpu":2.5,"regions":["europe-west"]},"timer":{}})");
  // The source text omits actorEntrypoint and ends in spaces, and the sandbox text ends in a
  // newline. The row must still equal full, so white space after the document is accepted and a
  // missing entrypoint reads as unset.
  insert({Param::text("full"), Param::text(full.image_ref), Param::text(full.working_directory),
          Param::text("actors.pyz"), Param::text_array(full.secret_refs), Param::text(*full.code_snapshot),
          Param::text(R"({"local":{"workingDirectory":"/home/dev/p"}}  )"),
          Param::text(contracts::write_sandbox_map(full.sandboxes) + "\n")});
  Result<HostLaunchSpec> read_full = load("full");
  ASSERT_TRUE(read_full) << read_full.error().to_string();
  EXPECT_EQ(*read_full, full);

  HostLaunchSpec bare;
  bare.project_id = "bare";
  bare.image_ref = "img";
  bare.working_directory = "/srv";
  // SQL nulls in the entrypoint, snapshot and source columns have to read as unset members, and
  // the empty array and {} as the defaults, because bare sets nothing but its three strings.
  insert({Param::text("bare"), Param::text("img"), Param::text("/srv"), Param::null(postgres::kTextOid),
          Param::text_array({}), Param::null(postgres::kTextOid), Param::null(postgres::kTextOid),
          Param::text("{}")});
  Result<HostLaunchSpec> read_bare = load("bare");
  ASSERT_TRUE(read_bare) << read_bare.error().to_string();
  EXPECT_EQ(*read_bare, bare);

  // Only the two JSON columns fail a row; the launch configuration itself is
  // not validated.
  insert({Param::text("bad-source"), Param::text(""), Param::text("relative"), Param::null(postgres::kTextOid),
          Param::text_array({}), Param::null(postgres::kTextOid), Param::text(R"("local")"), Param::text("{}")});
  // The object is complete by itself; the x behind it is what makes the column unreadable, in
  // contrast to the white space accepted above.
  insert({Param::text("bad-sandboxes"), Param::text(""), Param::text("relative"), Param::null(postgres::kTextOid),
          Param::text_array({}), Param::null(postgres::kTextOid), Param::null(postgres::kTextOid),
          Param::text(R"({"counter":{}} x)")});
  EXPECT_FALSE(load("bad-source"));
  EXPECT_FALSE(load("bad-sandboxes"));
}

}  // namespace launch_spec_test
}  // namespace
}  // namespace ostrel::control_plane::admin
