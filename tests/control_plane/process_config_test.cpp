#include "control_plane/process_config.hpp"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "host/env_changes.hpp"

#include "core/log.hpp"
#include "support/scoped_env.hpp"

namespace ostrel::control_plane::process {
namespace {

using config::EnvMap;
using config::EnvSource;

const std::string kDigest(64, 'a');

EnvMap base_env() {
  return {
      {"OSTREL_JWT_SIGNING_KEY", "signing-key-value"},
      {"OSTREL_BUCKET", "state-bucket"},
      {"OSTREL_GOOGLE_SERVICE_ACCOUNT", "cp@project.iam.gserviceaccount.com"},
      {"OSTREL_POSTGRES_URL", "postgres://ostrel:db-password@db.internal/ostrel"},
      {"OSTREL_GKE_ZONES", R"({"north-america-central":["us-central1-a","us-central1-b"],"europe-west":"europe-west1-b"})"},
      {"OSTREL_PUBLIC_URL", "https://gateway.example.com"},
      {"OSTREL_CONTROL_PLANE_URL", "HTTP://CP.Internal:80"},
      {"OSTREL_TYPESCRIPT_IMAGE", "registry/ts@sha256:" + kDigest},
      {"OSTREL_PYTHON_IMAGE", "registry/py@sha256:" + kDigest},
      {"OSTREL_GATEWAY_ROUTE", "http://10.1.2.3:7100"},
  };
}

using testing_env::Changes;

EnvMap with(const Changes& changes) { return testing_env::apply(base_env(), changes); }

Result<ControlPlaneProcessConfig> read(Changes changes) {
  EnvMap env = with(std::move(changes));
  return ControlPlaneProcessConfig::read(EnvSource::of(env));
}

TEST(ControlPlaneConfig, DefaultsOfAMinimalEnvironment) {
  auto c = read({});
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->bind.to_string(), "127.0.0.1:7100");
  EXPECT_EQ(c->jwt_signing_key.reveal(), "signing-key-value");
  EXPECT_EQ(c->jwt_key_id, "primary");
  EXPECT_EQ(c->jwt_issuer, "ostrel-control-plane");
  EXPECT_EQ(c->authority_jwt_audience, "ostrel-authority");
  EXPECT_EQ(c->invoke_jwt_audience, "ostrel-invoke");
  EXPECT_EQ(c->jwt_max_ttl, std::chrono::seconds(86400));
  EXPECT_FALSE(c->secret);
  EXPECT_EQ(c->bucket, "state-bucket");
  EXPECT_FALSE(c->persistence.is_rapid());
  EXPECT_EQ(c->artifact_bucket, "state-bucket");
  EXPECT_EQ(c->analytics_retention, std::chrono::seconds(30 * 86400));
  EXPECT_EQ(c->default_region, "europe-west");  // first region of the zone map
  EXPECT_FALSE(c->socket_event_url);
  EXPECT_EQ(c->gateway_route, "http://10.1.2.3:7100/");
  EXPECT_EQ(c->socket_max_connections, 32768u);
  EXPECT_TRUE(c->gateway_accept_connections);
  EXPECT_EQ(c->http, http::ConnectionLimits{});

  const SandboxSettings& s = c->sandbox;
  EXPECT_EQ(s.cluster.namespace_name, "pelto-sandboxes");
  EXPECT_EQ(s.cluster.public_url, "https://gateway.example.com/");
  EXPECT_EQ(s.cluster.zones.at("north-america-central"), (std::vector<std::string>{"us-central1-a", "us-central1-b"}));
  EXPECT_EQ(s.cluster.zones.at("europe-west"), (std::vector<std::string>{"europe-west1-b"}));
  EXPECT_EQ(s.pool.regions, (std::vector<std::string>{"europe-west", "north-america-central"}));
  EXPECT_EQ(s.pool.control_plane_url, "http://cp.internal/");
  EXPECT_EQ(s.pool.cpu_millis, 1000u);
  EXPECT_EQ(s.pool.memory_mib, 256u);
  EXPECT_EQ(s.pool.spare_idle, 64u);
  EXPECT_EQ(s.pool.spare_fleet_max, 256u);
  EXPECT_EQ(s.pool.spare_max_starting, 32u);
  EXPECT_EQ(s.pool.spare_ttl_seconds, 600u);
  EXPECT_EQ(s.provisioner.control_plane_url, "http://cp.internal/");
  EXPECT_EQ(s.provisioner.jwt_issuer, "ostrel-control-plane");
  EXPECT_EQ(s.provisioner.invoke_jwt_audience, "ostrel-invoke");
  EXPECT_EQ(s.provisioner.host_idle_timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(s.provisioner.typescript_image, "registry/ts@sha256:" + kDigest);
}

TEST(ControlPlaneConfig, AcceptedValues) {
  auto c = read({{"OSTREL_CONTROL_PLANE_BIND", "[::]:8080"},
                 {"OSTREL_JWT_KEY_ID", ""},
                 {"OSTREL_JWT_ISSUER", "issuer"},
                 {"OSTREL_JWT_MAX_TTL_SECONDS", "+60"},
                 {"OSTREL_SECRET", "api secret"},
                 {"OSTREL_BUCKET", std::string(222, 'b')},
                 {"OSTREL_ARTIFACT_BUCKET", "artifacts"},
                 {"OSTREL_REGION", "north-america-central"},
                 {"OSTREL_ANALYTICS_RETENTION_DAYS", "3650"},
                 {"OSTREL_GKE_NAMESPACE", ""},
                 {"OSTREL_SPARE_IDLE", "0"},
                 {"OSTREL_SPARE_TTL_SECONDS", "3600"},
                 {"OSTREL_HOST_IDLE_TIMEOUT_MS", "86400000"},
                 {"OSTREL_SOCKET_EVENT_URL", "https://Events.Example.com:443/hook?x=1"},
                 {"OSTREL_STS_ENDPOINT", "https://STS.example.com:443/"},
                 {"OSTREL_SOCKET_MAX_CONNECTIONS", "+0001"},
                 {"OSTREL_GATEWAY_ACCEPT_CONNECTIONS", "false"},
                 {"OSTREL_HTTP_HEAD_TIMEOUT_MS", "2000"},
                 {"OSTREL_HTTP_MAX_CONNECTIONS", "500"}});
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->bind.to_string(), "[::]:8080");
  EXPECT_EQ(c->jwt_key_id, "");
  EXPECT_EQ(c->jwt_max_ttl, std::chrono::seconds(60));
  EXPECT_EQ(c->secret->reveal(), "api secret");
  EXPECT_EQ(c->artifact_bucket, "artifacts");
  EXPECT_EQ(c->default_region, "north-america-central");
  EXPECT_EQ(c->analytics_retention, std::chrono::seconds(315360000));
  EXPECT_EQ(c->sandbox.cluster.namespace_name, "");
  EXPECT_EQ(c->sandbox.provisioner.jwt_issuer, "issuer");
  EXPECT_EQ(c->sandbox.provisioner.host_idle_timeout, std::chrono::milliseconds(86400000));
  EXPECT_EQ(c->socket_event_url, "https://events.example.com/hook?x=1");
  EXPECT_EQ(c->sts_endpoint, "https://sts.example.com/");
  EXPECT_EQ(c->socket_max_connections, 1u);
  EXPECT_FALSE(c->gateway_accept_connections);
  EXPECT_EQ(c->http.head_timeout, std::chrono::milliseconds(2000));
  EXPECT_EQ(c->http.max_connections, 500u);
}

TEST(ControlPlaneConfig, SingleZoneAndRapidPersistence) {
  auto c = read({{"OSTREL_GKE_ZONES", std::nullopt},
                 {"OSTREL_GKE_ZONE", "us-east1-b"},
                 {"OSTREL_PERSISTENCE", "rapid"},
                 {"OSTREL_ARCHIVE_BUCKET", "archive"},
                 {"OSTREL_ARTIFACT_BUCKET", "artifacts"},
                 {"OSTREL_RAPID_BUCKETS", R"([{"bucket":"r1","zone":"us-east1-b"},{"bucket":"r2","zone":"us-east1-c"}])"},
                 {"OSTREL_ARCHIVE_BATCH_BYTES", "1024"}});
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->sandbox.cluster.zones, (ZoneMap{{"north-america-east", {"us-east1-b"}}}));
  EXPECT_EQ(c->default_region, "north-america-east");
  const auto& rapid = std::get<bucket::RapidPersistence>(c->persistence.value);
  EXPECT_EQ(rapid.archive_bucket, "archive");
  EXPECT_EQ(rapid.buckets, (std::vector<bucket::RapidBucket>{{"r1", "us-east1-b"}, {"r2", "us-east1-c"}}));
  EXPECT_EQ(rapid.archive_batch.bytes, 1024u);
  EXPECT_EQ(rapid.archive_batch.interval_ms, 10000u);
}

struct ErrorCase {
  const char* what;
  Changes changes;
  std::string error;  // the whole chain
};

TEST(ControlPlaneConfig, FirstErrorOfEachRule) {
  const std::string rapid_buckets = R"([{"bucket":"r1","zone":"us-east1-b"},{"bucket":"r2","zone":"us-east1-c"}])";
  const ErrorCase cases[] = {
      {"bind host name", {{"OSTREL_CONTROL_PLANE_BIND", "localhost:7100"}},
       "OSTREL_CONTROL_PLANE_BIND must be a socket address: invalid socket address syntax"},
      {"bind without port", {{"OSTREL_CONTROL_PLANE_BIND", "127.0.0.1"}},
       "OSTREL_CONTROL_PLANE_BIND must be a socket address: invalid socket address syntax"},
      {"bind v6 without brackets", {{"OSTREL_CONTROL_PLANE_BIND", "::1:7100"}},
       "OSTREL_CONTROL_PLANE_BIND must be a socket address: invalid socket address syntax"},
      {"signing key unset", {{"OSTREL_JWT_SIGNING_KEY", std::nullopt}}, "OSTREL_JWT_SIGNING_KEY is required"},
      {"signing key empty", {{"OSTREL_JWT_SIGNING_KEY", ""}}, "OSTREL_JWT_SIGNING_KEY must not be empty"},
      {"ttl zero", {{"OSTREL_JWT_MAX_TTL_SECONDS", "0"}}, "OSTREL_JWT_MAX_TTL_SECONDS must be positive"},
      {"ttl blank", {{"OSTREL_JWT_MAX_TTL_SECONDS", " 60"}},
       "OSTREL_JWT_MAX_TTL_SECONDS must be an integer: invalid digit found in string"},
      {"ttl negative", {{"OSTREL_JWT_MAX_TTL_SECONDS", "-1"}},
       "OSTREL_JWT_MAX_TTL_SECONDS must be an integer: invalid digit found in string"},
      {"ttl too big", {{"OSTREL_JWT_MAX_TTL_SECONDS", "18446744073709551616"}},
       "OSTREL_JWT_MAX_TTL_SECONDS must be an integer: number too large to fit in target type"},
      {"ttl only plus", {{"OSTREL_JWT_MAX_TTL_SECONDS", "+"}},
       "OSTREL_JWT_MAX_TTL_SECONDS must be an integer: cannot parse integer from empty string"},
      {"secret empty", {{"OSTREL_SECRET", ""}}, "OSTREL_SECRET must not be empty"},
      {"secret newline", {{"OSTREL_SECRET", "secret\n"}}, "OSTREL_SECRET has surrounding whitespace"},
      {"secret nbsp", {{"OSTREL_SECRET", "\xc2\xa0secret"}}, "OSTREL_SECRET has surrounding whitespace"},
      {"bucket unset", {{"OSTREL_BUCKET", std::nullopt}}, "OSTREL_BUCKET is required"},
      {"bucket 223", {{"OSTREL_BUCKET", std::string(223, 'b')}}, "invalid storage bucket"},
      {"bucket slash", {{"OSTREL_BUCKET", "a/b"}}, "invalid storage bucket"},
      {"bucket padded", {{"OSTREL_BUCKET", " a"}}, "invalid storage bucket"},
      {"persistence case", {{"OSTREL_PERSISTENCE", "Rapid"}}, "OSTREL_PERSISTENCE must be standard or rapid"},
      {"standard with empty batch bytes", {{"OSTREL_ARCHIVE_BATCH_BYTES", ""}},
       "OSTREL_ARCHIVE_BATCH_BYTES cannot be used with standard persistence"},
      {"standard with two rapid vars", {{"OSTREL_ARCHIVE_BUCKET", "a"}, {"OSTREL_RAPID_BUCKETS", "[]"}},
       "OSTREL_RAPID_BUCKETS cannot be used with standard persistence"},
      {"rapid without archive", {{"OSTREL_PERSISTENCE", "rapid"}}, "OSTREL_ARCHIVE_BUCKET is required"},
      {"rapid one bucket",
       {{"OSTREL_PERSISTENCE", "rapid"}, {"OSTREL_ARCHIVE_BUCKET", "archive"},
        {"OSTREL_RAPID_BUCKETS", R"([{"bucket":"r1","zone":"us-east1-b"}])"}},
       "append logs require exactly two Rapid zones"},
      {"rapid batch bytes letters",
       {{"OSTREL_PERSISTENCE", "rapid"}, {"OSTREL_ARCHIVE_BUCKET", "archive"}, {"OSTREL_RAPID_BUCKETS", rapid_buckets},
        {"OSTREL_ARCHIVE_BATCH_BYTES", "x"}},
       "OSTREL_ARCHIVE_BATCH_BYTES must be an integer: invalid digit found in string"},
      {"rapid interval zero",
       {{"OSTREL_PERSISTENCE", "rapid"}, {"OSTREL_ARCHIVE_BUCKET", "archive"}, {"OSTREL_RAPID_BUCKETS", rapid_buckets},
        {"OSTREL_ARCHIVE_BATCH_INTERVAL_MS", "0"}},
       "archive batch interval must be positive and representable"},
      {"rapid without artifact bucket",
       {{"OSTREL_PERSISTENCE", "rapid"}, {"OSTREL_ARCHIVE_BUCKET", "archive"}, {"OSTREL_RAPID_BUCKETS", rapid_buckets}},
       "OSTREL_ARTIFACT_BUCKET is required"},
      {"artifact bucket empty", {{"OSTREL_ARTIFACT_BUCKET", ""}}, "invalid storage bucket"},
      {"region upper case", {{"OSTREL_REGION", "Europe-west"}}, "sandbox region is invalid"},
      {"service account", {{"OSTREL_GOOGLE_SERVICE_ACCOUNT", std::nullopt}}, "OSTREL_GOOGLE_SERVICE_ACCOUNT is required"},
      {"postgres", {{"OSTREL_POSTGRES_URL", ""}}, "OSTREL_POSTGRES_URL must not be empty"},
      {"retention zero", {{"OSTREL_ANALYTICS_RETENTION_DAYS", "0"}},
       "OSTREL_ANALYTICS_RETENTION_DAYS must be between 1 and 3650"},
      {"retention 3651", {{"OSTREL_ANALYTICS_RETENTION_DAYS", "3651"}},
       "OSTREL_ANALYTICS_RETENTION_DAYS must be between 1 and 3650"},
      {"retention letters", {{"OSTREL_ANALYTICS_RETENTION_DAYS", "ten"}},
       "OSTREL_ANALYTICS_RETENTION_DAYS must be an integer: invalid digit found in string"},
      {"zone and zones", {{"OSTREL_GKE_ZONE", "us-east1-b"}, {"OSTREL_GKE_ZONES", ""}, {"OSTREL_PUBLIC_URL", std::nullopt}},
       "configure GKE_ZONE or GKE_ZONES, not both"},
      {"zone unmapped", {{"OSTREL_GKE_ZONES", std::nullopt}, {"OSTREL_GKE_ZONE", "us-east1-e"}},
       "workflow region us-east1-e has no storage-region mapping"},
      {"zones unset", {{"OSTREL_GKE_ZONES", std::nullopt}}, "OSTREL_GKE_ZONES is required"},
      {"zones empty object", {{"OSTREL_GKE_ZONES", "{}"}}, "at least one GKE placement zone is required"},
      {"zones empty list", {{"OSTREL_GKE_ZONES", R"({"europe-west":[]})"}}, "compute region requires at least one zone"},
      {"zones duplicate", {{"OSTREL_GKE_ZONES", R"({"europe-west":["europe-west1-b","europe-west1-b"]})"}},
       "duplicate compute zones"},
      {"zone of another region", {{"OSTREL_GKE_ZONES", R"({"europe-west":["us-east1-b"]})"}},
       "GKE zone does not match canonical region europe-west"},
      {"zone unmapped in document", {{"OSTREL_GKE_ZONES", R"({"europe-west":["mars-1-a"]})"}},
       "workflow region mars-1-a has no storage-region mapping"},
      {"public url http", {{"OSTREL_PUBLIC_URL", "http://gateway.example.com"}}, "public gateway must be an HTTPS origin"},
      {"public url path", {{"OSTREL_PUBLIC_URL", "https://gateway.example.com/ws"}},
       "public gateway must be an HTTPS origin"},
      {"public url query", {{"OSTREL_PUBLIC_URL", "https://gateway.example.com/?a"}},
       "public gateway must be an HTTPS origin"},
      {"public url fragment", {{"OSTREL_PUBLIC_URL", "https://gateway.example.com/#a"}},
       "public gateway must be an HTTPS origin"},
      {"public url user", {{"OSTREL_PUBLIC_URL", "https://me@gateway.example.com/"}},
       "public gateway must be an HTTPS origin"},
      {"public url ftp", {{"OSTREL_PUBLIC_URL", "ftp://gateway.example.com/"}}, "OSTREL_PUBLIC_URL must be HTTP or HTTPS"},
      {"control plane url unset", {{"OSTREL_CONTROL_PLANE_URL", std::nullopt}}, "OSTREL_CONTROL_PLANE_URL is required"},
      {"control plane url relative", {{"OSTREL_CONTROL_PLANE_URL", "cp.internal"}},
       "OSTREL_CONTROL_PLANE_URL must be a URL: "},
      {"idle above fleet", {{"OSTREL_SPARE_IDLE", "300"}}, "OSTREL_SPARE_IDLE must not exceed OSTREL_SPARE_FLEET_MAX"},
      {"fleet letters", {{"OSTREL_SPARE_FLEET_MAX", "many"}}, "invalid OSTREL_SPARE_FLEET_MAX: invalid digit found in string"},
      {"typescript image tag", {{"OSTREL_TYPESCRIPT_IMAGE", "registry/ts:latest"}},
       "invalid OSTREL_TYPESCRIPT_IMAGE: container image must be pinned to a sha256 digest"},
      {"python image short", {{"OSTREL_PYTHON_IMAGE", "registry/py@sha256:" + std::string(63, 'a')}},
       "invalid OSTREL_PYTHON_IMAGE: invalid container image digest"},
      {"python image unset", {{"OSTREL_PYTHON_IMAGE", std::nullopt}}, "OSTREL_PYTHON_IMAGE is required"},
      {"max starting zero", {{"OSTREL_SPARE_MAX_STARTING", "0"}},
       "OSTREL_SPARE_MAX_STARTING must be between 1 and 4294967295"},
      {"ttl 29", {{"OSTREL_SPARE_TTL_SECONDS", "29"}}, "OSTREL_SPARE_TTL_SECONDS must be between 30 and 3600"},
      {"cpu letters", {{"OSTREL_HOST_CPU_MILLIS", "lots"}}, "invalid OSTREL_HOST_CPU_MILLIS: invalid digit found in string"},
      {"cpu too big for u32", {{"OSTREL_HOST_CPU_MILLIS", "4294967296"}},
       "invalid OSTREL_HOST_CPU_MILLIS: number too large to fit in target type"},
      {"memory 127", {{"OSTREL_HOST_MEMORY_MIB", "127"}}, "OSTREL_HOST_MEMORY_MIB must be between 128 and 262144"},
      {"idle timeout 0", {{"OSTREL_HOST_IDLE_TIMEOUT_MS", "0"}}, "OSTREL_HOST_IDLE_TIMEOUT_MS must be positive"},
      {"idle timeout big", {{"OSTREL_HOST_IDLE_TIMEOUT_MS", "86400001"}}, "OSTREL_HOST_IDLE_TIMEOUT_MS is too large"},
      {"default region without zone", {{"OSTREL_REGION", "canada"}}, "default region has no configured GKE zone"},
      {"event url", {{"OSTREL_SOCKET_EVENT_URL", "ws://events"}}, "OSTREL_SOCKET_EVENT_URL must be HTTP or HTTPS"},
      {"sts endpoint scheme", {{"OSTREL_STS_ENDPOINT", "ftp://sts"}}, "OSTREL_STS_ENDPOINT must be HTTP or HTTPS"},
      {"sts endpoint path", {{"OSTREL_STS_ENDPOINT", "https://sts/v1"}}, "OSTREL_STS_ENDPOINT must be an origin"},
      {"gateway route unset", {{"OSTREL_GATEWAY_ROUTE", std::nullopt}}, "OSTREL_GATEWAY_ROUTE is required"},
      {"gateway route scheme", {{"OSTREL_GATEWAY_ROUTE", "unix:/tmp/x"}}, "OSTREL_GATEWAY_ROUTE must be HTTP or HTTPS"},
      {"max connections 0", {{"OSTREL_SOCKET_MAX_CONNECTIONS", "0"}},
       "OSTREL_SOCKET_MAX_CONNECTIONS must be between 1 and 32768"},
      {"max connections 32769", {{"OSTREL_SOCKET_MAX_CONNECTIONS", "32769"}},
       "OSTREL_SOCKET_MAX_CONNECTIONS must be between 1 and 32768"},
      {"max connections letters", {{"OSTREL_SOCKET_MAX_CONNECTIONS", "x"}}, "invalid digit found in string"},
      {"accept upper case", {{"OSTREL_GATEWAY_ACCEPT_CONNECTIONS", "TRUE"}},
       "OSTREL_GATEWAY_ACCEPT_CONNECTIONS must be boolean"},
      {"accept digit", {{"OSTREL_GATEWAY_ACCEPT_CONNECTIONS", "1"}}, "OSTREL_GATEWAY_ACCEPT_CONNECTIONS must be boolean"},
      // The server's bounds are read last.
      {"http after the rest", {{"OSTREL_HTTP_MAX_CONNECTIONS", "0"}, {"OSTREL_GATEWAY_ACCEPT_CONNECTIONS", "1"}},
       "OSTREL_GATEWAY_ACCEPT_CONNECTIONS must be boolean"},
      {"http cap", {{"OSTREL_HTTP_MAX_CONNECTIONS", "0"}}, "OSTREL_HTTP_MAX_CONNECTIONS must be between 1 and 1048576"},
  };
  for (const ErrorCase& c : cases) {
    auto result = read(c.changes);
    ASSERT_FALSE(result) << c.what;
    std::string text = result.error().to_string();
    EXPECT_TRUE(testing_env::error_matches(text, c.error)) << c.what << ": " << text;
    for (const char* secret : {"signing-key-value", "db-password"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

TEST(ControlPlaneConfig, ZoneDocumentReaderErrorsAreTheJsonReaders) {
  auto number = read({{"OSTREL_GKE_ZONES", R"({"europe-west":5})"}});
  ASSERT_FALSE(number);
  EXPECT_TRUE(number.error().to_string().starts_with("data did not match any variant of untagged enum Placement"))
      << number.error().to_string();
  auto broken = read({{"OSTREL_GKE_ZONES", R"({"europe-west":)"}});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().to_string().starts_with("EOF while parsing a value")) << broken.error().to_string();
}

TEST(ControlPlaneConfig, NothingSetFailsOnTheSigningKey) {
  EnvMap empty;
  auto c = ControlPlaneProcessConfig::read(EnvSource::of(empty));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "OSTREL_JWT_SIGNING_KEY is required");
}

TEST(ControlPlaneConfig, UrlsAreKeptInTheirStandardForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://cp.internal", "http://cp.internal/"},
      {"HTTPS://CP.Example.COM:443/Path", "https://cp.example.com/Path"},
      {"http://cp:0080/", "http://cp/"},
      {"http://cp:8080", "http://cp:8080/"},
      {"https://cp:80", "https://cp:80/"},
      {"http://[::1]:7100", "http://[::1]:7100/"},
      {"http://cp:", "http://cp/"},
  };
  for (const auto& [in, out] : cases) {
    auto c = read({{"OSTREL_CONTROL_PLANE_URL", in}});
    ASSERT_TRUE(c) << in << ": " << c.error().to_string();
    EXPECT_EQ(c->sandbox.pool.control_plane_url, out) << in;
  }
}

TEST(ControlPlaneConfig, ProcessEnvironmentTreatsInvalidUtf8AsUnset) {
  testing::ScopedEnv::Vars vars;
  for (const auto& [name, value] : base_env()) vars.emplace_back(name, value);
  vars.emplace_back("OSTREL_JWT_KEY_ID", "\xff");
  const testing::ScopedEnv env(std::move(vars));
  auto c = ControlPlaneProcessConfig::from_env();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->jwt_key_id, "primary");
  const testing::ScopedEnv bucket("OSTREL_BUCKET", "\xc3");
  auto missing = ControlPlaneProcessConfig::from_env();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "OSTREL_BUCKET is required");
}

TEST(ControlPlaneConfig, PrintsWithSecretsRedacted) {
  auto c = read({{"OSTREL_SECRET", "api-secret-value"},
                 {"OSTREL_SOCKET_EVENT_URL", "https://hook-user:hook-password@events.example.com/hook?token=hook-token"}});
  ASSERT_TRUE(c) << c.error().to_string();
  std::string text = c->to_string();
  for (const char* hidden : {"hook-user", "hook-password", "hook-token"}) {
    EXPECT_EQ(text.find(hidden), std::string::npos) << text;
  }
  EXPECT_NE(text.find("socket_event_url: https://events.example.com/hook,"), std::string::npos) << text;
  EXPECT_EQ(text.find("signing-key-value"), std::string::npos) << text;
  EXPECT_EQ(text.find("api-secret-value"), std::string::npos) << text;
  EXPECT_EQ(text.find("db-password"), std::string::npos) << text;
  EXPECT_NE(text.find("[redacted]"), std::string::npos);
}

TEST(AuthenticationWarning, OnlyForAnOpenNonLoopbackBind) {
  const std::string warning =
      "Authentication is disabled. Anyone who can reach this server can access its API. Set OSTREL_SECRET to "
      "enable authentication.";
  struct Case {
    const char* bind;
    bool with_secret;
    bool warns;
  } cases[] = {
      {"0.0.0.0:7100", false, true},          {"127.0.0.2:7100", false, false},
      {"127.0.0.1:7100", false, false},       {"[::1]:7100", false, false},
      {"[::ffff:127.0.0.1]:7100", false, true}, {"[::]:7100", false, true},
      {"10.0.0.1:7100", false, true},         {"0.0.0.0:7100", true, false},
  };
  for (const Case& c : cases) {
    std::string out;
    log::capture_for_tests(&out, false, "info");
    auto bind = config::parse_socket_address(c.bind);
    ASSERT_TRUE(bind) << c.bind;
    std::optional<Secret> secret;
    if (c.with_secret) secret = Secret("s");
    warn_if_authentication_disabled(*bind, secret);
    log::capture_for_tests(nullptr, false, "info");
    if (!c.warns) {
      EXPECT_EQ(out, "") << c.bind;
      continue;
    }
    EXPECT_NE(out.find(warning), std::string::npos) << c.bind << ": " << out;
    EXPECT_NE(out.find("\"WARN\""), std::string::npos) << out;
    EXPECT_NE(out.find("\"ostrel::control_plane::process\""), std::string::npos) << out;
    EXPECT_NE(out.find(std::string("\"bind\":\"") + bind->to_string() + "\""), std::string::npos) << out;
  }
}

}  // namespace
}  // namespace ostrel::control_plane::process
