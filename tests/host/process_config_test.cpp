/*
 * Checks how a host's settings are read from environment variables, and how the verifier for
 * invocation tokens is then built from them. A test typically takes a minimal valid environment,
 * applies a few changes to it and passes the resulting map to the reader, so a failure comes from
 * the changed variables alone. Reading and verifier setup are separate steps: some values pass the
 * first and are refused by the second. The tests that set real process variables or capture the
 * log touch state shared by the whole process, and undo it before they end.
 */
#include "host/process_config.hpp"

#include <openssl/evp.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "host/env_changes.hpp"

#include "core/log.hpp"
#include "json/base64.hpp"

namespace ostrel::host::process {
namespace {

using config::EnvMap;
using config::EnvSource;

const char* kRuntime =
    R"({"bucket":{"type":"gcs","bucket":"state","artifact_bucket":"artifacts"},"persistence":{"type":"local"},)"
    R"("region":"europe-west","token":{"accessToken":"ya29.storage-token-value","expiresAtMs":1700000000000}})";

// A sealed ownership record, as the control plane hands it to a host.
const char* kOwnerRecord =
    R"({"persistence":{"type":"local"},"sealed":true,"inventory":{"resident":null,"waiting":null},)"
    R"("lease":{"id":"host.v3.old","session_id":"s-old","route":"http://10.0.0.6:7101","expires_at_ms":0},)"
    R"("mutation":"5f0c1d2e-3b4a-4c5d-8e9f-0a1b2c3d4e5f","actor":{"project_id":"p","actor_name":"counter",)"
    R"("actor_id":"a-1"},"epoch":3,"region":"europe-west","base":null})";

// Enough for a successful read with no changes. The empty key set is accepted at this stage and is
// refused only when invocation_auth builds the verifier, so tests of the verifier must supply
// their own keys.
EnvMap base_env() {
  return {
      {"OSTREL_CONTROL_PLANE_URL", "http://cp.internal:7100"},
      {"OSTREL_HOST_TOKEN", "host-token-value"},
      {"OSTREL_JWT_PUBLIC_KEYS", R"({"keys":[]})"},
      {"OSTREL_HOST_ID", "host.v3.abc"},
      {"OSTREL_SESSION_ID", "67e55044-10b1-426f-9247-bb680e5fe0c8"},
      {"OSTREL_RUNTIME_CONFIG", kRuntime},
  };
}

using testing_env::Changes;

// Builds a reference the way the reader takes it apart: the prefix "gcs:", then a
// base64url-encoded JSON manifest with one file. The entrypoint name goes into both path and
// object without JSON escaping, so it must not hold quotes or backslashes. The default name is
// accepted as an entrypoint, while "lib.js" gives a manifest that decodes but is refused for
// having no compiled entrypoint.
std::string code_artifact(std::string entrypoint = "actors.mjs") {
  return "gcs:" + json::base64_encode(R"({"bucket":"artifacts","files":[{"path":")" + entrypoint + R"(","object":"p/)" +
                                          entrypoint + R"(","generation":3,"sha256":")" + std::string(43, 'A') + R"("}]})",
                                      json::kBase64Url);
}

// A std::nullopt change stands for an unset variable and an empty string for one that is set but
// empty. The reader tells them apart: for OSTREL_HOST_TOKEN the first gives "is required" and the
// second "must not be empty".
EnvMap with(const Changes& changes) { return testing_env::apply(base_env(), changes); }

Result<ActorHostConfig> read(Changes changes) { return ActorHostConfig::from_environment(with(std::move(changes))); }

TEST(HostConfig, DefaultsOfAMinimalEnvironment) {
  auto c = read({});
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->control_plane_url, "http://cp.internal:7100");
  EXPECT_EQ(c->host_token.reveal(), "host-token-value");
  EXPECT_EQ(c->host_id, "host.v3.abc");
  EXPECT_EQ(c->executor_socket, "/tmp/ostrel-executor.sock");
  EXPECT_FALSE(c->host_route);
  EXPECT_FALSE(c->metadata);
  // With neither a route nor a bind address the host listens on loopback only, and port 0 lets the
  // system pick a free port.
  EXPECT_EQ(c->bind.to_string(), "127.0.0.1:0");
  EXPECT_EQ(c->jwt_issuer, "ostrel-control-plane");
  EXPECT_EQ(c->invoke_jwt_audience, "ostrel-invoke");
  EXPECT_EQ(c->jwt_max_ttl, std::chrono::seconds(86400));
  EXPECT_EQ(c->lease, std::chrono::milliseconds(30000));
  EXPECT_EQ(c->renew, std::chrono::milliseconds(10000));
  EXPECT_EQ(c->queue_renewal_gap, std::chrono::milliseconds(1000));
  EXPECT_EQ(c->idle_timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(c->invocation_timeout, std::chrono::milliseconds(60000));
  EXPECT_FALSE(c->actor);
  EXPECT_FALSE(c->actor_is_new);
  EXPECT_FALSE(c->owner_hint);
  EXPECT_FALSE(c->ready_file);
  EXPECT_TRUE(c->customer_env.empty());
  EXPECT_FALSE(c->code_artifact);
  EXPECT_EQ(c->http, ostrel::http::ConnectionLimits{});
  EXPECT_EQ(c->storage.region, "europe-west");
  // std::get throws if the variant holds another bucket kind, so this line also checks that type
  // "gcs" chose the right alternative.
  EXPECT_EQ(std::get<bucket::GcsLocation>(c->storage.bucket).artifact_bucket, "artifacts");
  ASSERT_TRUE(c->storage.token);
  EXPECT_EQ(c->storage.token->access_token.reveal(), "ya29.storage-token-value");
  EXPECT_EQ(c->storage.token->expires_at_ms, 1700000000000u);
  // The load time differs from run to run, so only a lower bound can be checked.
  EXPECT_GE(c->configuration_loaded_at_ms, 0.0);
}

TEST(HostConfig, AcceptedValues) {
  // Many of these sit on the edge of a rule. The host ID may end right after its prefix, a UUID
  // may have braces and capitals, and a number may have a leading plus. Renewal at 44999 is one
  // below the lease of 45000, the queue gap may equal the lease, and 86400000 is the longest idle
  // timeout. The runtime JSON has blanks around it, its members in another order, unknown members
  // and a null token, which reads as no token.
  auto c = read({{"OSTREL_HOST_ID", "host.v3."},
                 {"OSTREL_SESSION_ID", "{67E55044-10B1-426F-9247-BB680E5FE0C8}"},
                 {"OSTREL_EXECUTOR_SOCKET", ""},
                 {"OSTREL_HOST_ROUTE", "http://10.0.0.7:7101"},
                 {"OSTREL_HOST_METADATA_FILE", "/run/host.json"},
                 {"OSTREL_REGION", "europe-west"},
                 {"OSTREL_JWT_ISSUER", ""},
                 {"OSTREL_JWT_MAX_TTL_SECONDS", "60"},
                 {"OSTREL_LEASE_MS", "+45000"},
                 {"OSTREL_RENEW_MS", "44999"},
                 {"OSTREL_LEASE_QUEUE_GAP_MS", "45000"},
                 {"OSTREL_HOST_IDLE_TIMEOUT_MS", "86400000"},
                 {"OSTREL_ACTOR", R"({"project_id":"p","actor_name":"counter","actor_id":"a-1"})"},
                 {"OSTREL_ACTOR_IS_NEW", "true"},
                 {"OSTREL_OWNER_HINT", std::string(R"({"generation":-7,"record":)") + kOwnerRecord + "}"},
                 {"OSTREL_HOST_READY_FILE", "/run/ready.json"},
                 {"OSTREL_INVOCATION_TIMEOUT_MS", "2500"},
                 {"OSTREL_CUSTOMER_ENV", R"({"API_KEY":"customer-secret","EMPTY":""})"},
                 {"OSTREL_CODE_ARTIFACT", code_artifact()},
                 {"OSTREL_HTTP_KEEP_ALIVE_TIMEOUT_MS", "5000"},
                 {"OSTREL_RUNTIME_CONFIG",
                  R"(  {"region":"r","token":null,"persistence":{"type":"local","x":1},"bucket":{"directory":"/d","type":"file"},"zone":5} )"}});
  ASSERT_TRUE(c) << c.error().to_string();
  // The session ID is checked as a UUID but kept exactly as written, with its braces and capitals,
  // so code that compares it must not expect a normalized form.
  EXPECT_EQ(c->session_id, "{67E55044-10B1-426F-9247-BB680E5FE0C8}");
  // The default path applies when the variable is unset. An empty value is a value of its own and
  // is kept, as it is for the issuer below.
  EXPECT_EQ(c->executor_socket, "");
  EXPECT_EQ(c->host_route, "http://10.0.0.7:7101");
  ASSERT_TRUE(c->metadata);
  EXPECT_EQ(c->metadata->path, "/run/host.json");
  EXPECT_EQ(c->metadata->region, "europe-west");
  EXPECT_EQ(c->bind.to_string(), "0.0.0.0:7101");  // a route changes the default bind
  EXPECT_EQ(c->jwt_issuer, "");
  EXPECT_EQ(c->lease, std::chrono::milliseconds(45000));
  EXPECT_EQ(c->queue_renewal_gap, std::chrono::milliseconds(45000));
  EXPECT_EQ(c->idle_timeout, std::chrono::milliseconds(86400000));
  EXPECT_EQ(c->invocation_timeout, std::chrono::milliseconds(2500));
  EXPECT_EQ(c->actor, (actor::ActorKey{"p", "counter", "a-1"}));
  EXPECT_TRUE(c->actor_is_new);
  ASSERT_TRUE(c->owner_hint);
  EXPECT_EQ(c->owner_hint->generation, -7) << "a negative generation reads";
  EXPECT_TRUE(c->owner_hint->record.sealed);
  EXPECT_EQ(c->owner_hint->record.epoch, 3u);
  // The record is read into typed fields, down to the nested actor key. It names the same actor as
  // OSTREL_ACTOR above.
  EXPECT_EQ(c->owner_hint->record.actor, (actor::ActorKey{"p", "counter", "a-1"}));
  EXPECT_EQ(c->owner_hint->record.lease.session_id, "s-old");
  EXPECT_EQ(c->ready_file, "/run/ready.json");
  EXPECT_EQ(c->customer_env.at("API_KEY").reveal(), "customer-secret");
  EXPECT_EQ(c->customer_env.at("EMPTY").reveal(), "");
  ASSERT_TRUE(c->code_artifact);
  EXPECT_EQ(c->code_artifact->entrypoint().value(), "actors.mjs");
  EXPECT_EQ(std::get<bucket::FileLocation>(c->storage.bucket).directory, "/d");
  EXPECT_FALSE(c->storage.token);
  EXPECT_EQ(c->http.keep_alive_timeout, std::chrono::milliseconds(5000));

  // 60000 is the longest lease accepted, as 60001 is refused in the error table. The explicit bind
  // address replaces the default and shows that IPv6 in brackets is understood.
  auto lease = read({{"OSTREL_LEASE_MS", "60000"}, {"OSTREL_RENEW_MS", "1"}, {"OSTREL_HOST_BIND", "[::1]:0"}});
  ASSERT_TRUE(lease) << lease.error().to_string();
  EXPECT_EQ(lease->bind.to_string(), "[::1]:0");
  auto region_ignored = read({{"OSTREL_REGION", "Not Valid"}});
  EXPECT_TRUE(region_ignored) << "a region without a metadata file is not read";
}

// One row of the error table: the changes applied to the minimal environment and the message they
// must produce. The label is printed on failure, since several rows expect the same message.
struct ErrorCase {
  const char* what;
  Changes changes;
  std::string error;  // whole chain; a trailing ": " compares the prefix only
};

// Rows that break two rules pin the order of the checks. With a lease of 60001 and an idle timeout
// of 0 the idle error must win, so the lease's upper bound is tested after the idle timeout is
// read. Moving a check in the reader can fail such a row even though each rule still holds.
TEST(HostConfig, FirstErrorOfEachRule) {
  // Columns count characters up to where the parser stopped. In the generation row, {"generation":
  // takes 14 characters and the number 19, so the error is at column 33. That number is 2^63, one
  // more than an i64 can hold, just as the oversized lease is 2^64, one more than 64 unsigned bits
  // can hold. The row with trailing text leaves out the column, which would change with the length
  // of kRuntime.
  const ErrorCase cases[] = {
      {"url unset", {{"OSTREL_CONTROL_PLANE_URL", std::nullopt}}, "OSTREL_CONTROL_PLANE_URL is required"},
      {"token unset", {{"OSTREL_HOST_TOKEN", std::nullopt}}, "OSTREL_HOST_TOKEN is required"},
      {"token empty", {{"OSTREL_HOST_TOKEN", ""}}, "OSTREL_HOST_TOKEN must not be empty"},
      {"keys unset", {{"OSTREL_JWT_PUBLIC_KEYS", std::nullopt}}, "OSTREL_JWT_PUBLIC_KEYS is required"},
      {"host id version", {{"OSTREL_HOST_ID", "host.v2.abc"}}, "OSTREL_HOST_ID is invalid"},
      {"host id case", {{"OSTREL_HOST_ID", "HOST.V3.abc"}}, "OSTREL_HOST_ID is invalid"},
      {"host id before session", {{"OSTREL_HOST_ID", "host.v3"}, {"OSTREL_SESSION_ID", std::nullopt}},
       "OSTREL_HOST_ID is invalid"},
      {"session not uuid", {{"OSTREL_SESSION_ID", "session-1"}}, "OSTREL_SESSION_ID must be a UUID"},
      {"session empty", {{"OSTREL_SESSION_ID", ""}}, "OSTREL_SESSION_ID must not be empty"},
      {"route empty", {{"OSTREL_HOST_ROUTE", ""}}, "OSTREL_HOST_ROUTE must be a valid HTTP or HTTPS URI: empty string"},
      {"route with space", {{"OSTREL_HOST_ROUTE", "http://a b"}}, "OSTREL_HOST_ROUTE must be a valid HTTP or HTTPS URI: "},
      {"metadata empty", {{"OSTREL_HOST_METADATA_FILE", ""}}, "OSTREL_HOST_METADATA_FILE must not be empty"},
      {"metadata without region", {{"OSTREL_HOST_METADATA_FILE", "/run/h.json"}}, "OSTREL_REGION is required"},
      {"metadata region upper", {{"OSTREL_HOST_METADATA_FILE", "/run/h.json"}, {"OSTREL_REGION", "Europe"}},
       "sandbox region is invalid"},
      {"bind host name", {{"OSTREL_HOST_BIND", "localhost:7101"}},
       "OSTREL_HOST_BIND must be a socket address: invalid socket address syntax"},
      {"bind without port", {{"OSTREL_HOST_BIND", "127.0.0.1"}},
       "OSTREL_HOST_BIND must be a socket address: invalid socket address syntax"},
      {"ttl letters", {{"OSTREL_JWT_MAX_TTL_SECONDS", "day"}},
       "OSTREL_JWT_MAX_TTL_SECONDS must be an integer number of seconds: invalid digit found in string"},
      {"ttl zero", {{"OSTREL_JWT_MAX_TTL_SECONDS", "0"}}, "OSTREL_JWT_MAX_TTL_SECONDS must be positive"},
      {"lease inner blank", {{"OSTREL_LEASE_MS", "30 000"}},
       "OSTREL_LEASE_MS must be an integer number of milliseconds: invalid digit found in string"},
      {"lease minus", {{"OSTREL_LEASE_MS", "-5"}},
       "OSTREL_LEASE_MS must be an integer number of milliseconds: invalid digit found in string"},
      {"lease exponent", {{"OSTREL_LEASE_MS", "3e4"}},
       "OSTREL_LEASE_MS must be an integer number of milliseconds: invalid digit found in string"},
      {"lease beyond 64 bits", {{"OSTREL_LEASE_MS", "18446744073709551616"}},
       "OSTREL_LEASE_MS must be an integer number of milliseconds: number too large to fit in target type"},
      {"lease zero", {{"OSTREL_LEASE_MS", "0"}}, "OSTREL_LEASE_MS must be positive"},
      {"lease 60001", {{"OSTREL_LEASE_MS", "60001"}}, "OSTREL_LEASE_MS is too large"},
      {"renew equal", {{"OSTREL_LEASE_MS", "20000"}, {"OSTREL_RENEW_MS", "20000"}},
       "OSTREL_RENEW_MS must be shorter than OSTREL_LEASE_MS"},
      {"queue gap past the lease", {{"OSTREL_LEASE_MS", "20000"}, {"OSTREL_LEASE_QUEUE_GAP_MS", "20001"}},
       "OSTREL_LEASE_QUEUE_GAP_MS must not exceed OSTREL_LEASE_MS"},
      {"queue gap zero", {{"OSTREL_LEASE_QUEUE_GAP_MS", "0"}}, "OSTREL_LEASE_QUEUE_GAP_MS must be positive"},
      {"idle before lease check", {{"OSTREL_LEASE_MS", "60001"}, {"OSTREL_HOST_IDLE_TIMEOUT_MS", "0"}},
       "OSTREL_HOST_IDLE_TIMEOUT_MS must be positive"},
      {"idle too large", {{"OSTREL_HOST_IDLE_TIMEOUT_MS", "86400001"}}, "OSTREL_HOST_IDLE_TIMEOUT_MS is too large"},
      {"invocation limit zero", {{"OSTREL_INVOCATION_TIMEOUT_MS", "0"}}, "OSTREL_INVOCATION_TIMEOUT_MS must be positive"},
      {"invocation limit too large", {{"OSTREL_INVOCATION_TIMEOUT_MS", "86400001"}},
       "OSTREL_INVOCATION_TIMEOUT_MS is too large"},
      {"invocation limit not a number", {{"OSTREL_INVOCATION_TIMEOUT_MS", "5s"}},
       "OSTREL_INVOCATION_TIMEOUT_MS must be an integer number of milliseconds: invalid digit found in string"},
      {"runtime unset", {{"OSTREL_RUNTIME_CONFIG", std::nullopt}}, "host storage configuration missing"},
      {"runtime empty", {{"OSTREL_RUNTIME_CONFIG", ""}},
       "parse host runtime configuration: OSTREL_RUNTIME_CONFIG: EOF while parsing a value at line 1 column 0"},
      {"runtime trailing", {{"OSTREL_RUNTIME_CONFIG", std::string(kRuntime) + " x"}},
       "parse host runtime configuration: OSTREL_RUNTIME_CONFIG: trailing characters at line 1 column "},
      {"runtime missing persistence", {{"OSTREL_RUNTIME_CONFIG", R"({"bucket":{"type":"file","directory":"/d"}})"}},
       "parse host runtime configuration: OSTREL_RUNTIME_CONFIG: missing field `persistence` at line 1 column 43"},
      {"actor not json", {{"OSTREL_ACTOR", "p/a/b"}}, "expected value at line 1 column 1"},
      {"actor empty id", {{"OSTREL_ACTOR", R"({"project_id":"p","actor_name":"a","actor_id":""})"}},
       "actor ID must not be empty"},
      {"actor unknown member", {{"OSTREL_ACTOR", R"({"project_id":"p","actor_name":"a","actor_id":"i","x":1})"}},
       "unknown field `x`, expected one of "},
      {"is new capital", {{"OSTREL_ACTOR_IS_NEW", "True"}}, "provided string was not `true` or `false`"},
      {"is new digit", {{"OSTREL_ACTOR_IS_NEW", "1"}}, "provided string was not `true` or `false`"},
      {"owner hint", {{"OSTREL_OWNER_HINT", R"({"generation":"7","record":{}})"}}, "invalid type: string "},
      {"owner hint generation beyond i64",
       {{"OSTREL_OWNER_HINT", std::string(R"({"generation":9223372036854775808,"record":)") + kOwnerRecord + "}"}},
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 33"},
      {"owner hint record not an ownership record", {{"OSTREL_OWNER_HINT", R"({"generation":7,"record":{"any":["thing"]}})"}},
       "missing field `persistence` at line 1 column 42"},
      {"customer env not object", {{"OSTREL_CUSTOMER_ENV", "[]"}}, "OSTREL_CUSTOMER_ENV: invalid type: sequence, expected a map at line 1 column 0"},
      {"artifact prefix", {{"OSTREL_CODE_ARTIFACT", R"({"bucket":"b"})"}}, "GCS artifact reference required"},
      {"artifact base64", {{"OSTREL_CODE_ARTIFACT", "gcs:{"}}, "invalid symbol "},
      {"artifact invalid", {{"OSTREL_CODE_ARTIFACT", code_artifact("lib.js")}},
       "actor artifact requires exactly one compiled entrypoint"},
      // The server's bounds are read last.
      {"http after the artifact", {{"OSTREL_HTTP_HEAD_TIMEOUT_MS", "0"}, {"OSTREL_CODE_ARTIFACT", code_artifact("lib.js")}},
       "actor artifact requires exactly one compiled entrypoint"},
      {"http head timeout", {{"OSTREL_HTTP_HEAD_TIMEOUT_MS", "0"}}, "OSTREL_HTTP_HEAD_TIMEOUT_MS must be positive"},
  };
  for (const ErrorCase& c : cases) {
    auto result = read(c.changes);
    ASSERT_FALSE(result) << c.what;
    std::string text = result.error().to_string();
    EXPECT_TRUE(testing_env::error_matches(text, c.error)) << c.what << ": " << text;
    // Both tokens are present in the environment of nearly every row, so a message that quoted its
    // surroundings would show one of them. The second marker is only a part of the access token,
    // which also catches a message that cut off its start.
    for (const char* secret : {"host-token-value", "storage-token-value"}) EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// An error in a variable that may hold secrets must name the variable, and where possible the
// member, but not quote the value. The bad values are therefore the secret itself, or sit next to
// it, in places where a parser would normally echo what it found. The checks after the loop use
// entries 0 and 4 by index, so new entries belong at the end.
TEST(HostConfig, SecretInputsNeverEchoTheirValues) {
  const std::string secret = "ya29.SECRET-VALUE";
  const std::pair<std::string, std::string> inputs[] = {
      {"OSTREL_RUNTIME_CONFIG",
       R"({"bucket":{"type":"gcs","bucket":"s","artifact_bucket":"a"},"persistence":{"type":"local"},"region":"r","token":{"accessToken":"ya29.SECRET-VALUE","expiresAtMs":"ya29.SECRET-VALUE"}})"},
      {"OSTREL_RUNTIME_CONFIG",
       R"({"bucket":{"type":"gcs","bucket":"s","artifact_bucket":"a"},"persistence":{"type":"local"},"region":"r","token":"ya29.SECRET-VALUE"})"},
      {"OSTREL_RUNTIME_CONFIG", R"({"bucket":{"type":"ya29.SECRET-VALUE"}})"},
      {"OSTREL_RUNTIME_CONFIG", R"({"bucket":{"type":"gcs","bucket":"s","artifact_bucket":"a"},"persistence":{"type":"rapid","buckets":[],"archive_bucket":"b","archive_batch":{"bytes":-1,"interval_ms":1}},"region":"r"})"},
      {"OSTREL_CUSTOMER_ENV", R"({"API_KEY":"ya29.SECRET-VALUE","N":5})"},
      {"OSTREL_CUSTOMER_ENV", R"({"API_KEY":"ya29.SECRET-VALUE","OTHER":true})"},
      {"OSTREL_CUSTOMER_ENV", R"("ya29.SECRET-VALUE")"},
  };
  std::string log_out;
  // The log is captured at the trace level, so that the error lines written in the loop are not
  // filtered out.
  log::capture_for_tests(&log_out, false, "trace");
  for (const auto& [name, value] : inputs) {
    auto result = read({{name, value}});
    ASSERT_FALSE(result) << value;
    std::string text = result.error().to_string();
    EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
    EXPECT_NE(text.find(name + ": "), std::string::npos) << text;
    // The error object is logged, not the text made from it above, so the logger's own way of
    // printing an error is covered as well.
    log::error("ostrel_native", "ostrel process failed", {{"error", result.error()}});
  }
  // The capture was given the address of log_out, so it is ended here while the string still
  // exists.
  log::capture_for_tests(nullptr, false, "info");
  EXPECT_EQ(log_out.find("SECRET"), std::string::npos) << log_out;

  // The member path and the kind of the bad value are named.
  auto token = read({{"OSTREL_RUNTIME_CONFIG", inputs[0].second}});
  // Column 180 is the closing quote of the bad expiry value. The message says "string" and goes
  // straight on to the comma, where the value itself would otherwise stand.
  EXPECT_EQ(token.error().to_string(),
            "parse host runtime configuration: OSTREL_RUNTIME_CONFIG: token.expiresAtMs: invalid type: string, "
            "expected u64 at line 1 column 180");
  // API_KEY is a proper string, so the reader passes over it and stops at N, whose value is the
  // number 5. Only the start of the message is compared, which leaves the position open.
  auto customer = read({{"OSTREL_CUSTOMER_ENV", inputs[4].second}});
  EXPECT_TRUE(customer.error().to_string().starts_with("OSTREL_CUSTOMER_ENV: N: invalid type: integer, expected a string"))
      << customer.error().to_string();
}

// The printed form may go to a log, so the host token, the storage token and the customer's values
// must be missing from it. The names of customer variables stay readable, with a marker in place
// of the value.
TEST(HostConfig, PrintsWithSecretsRedacted) {
  auto c = read({{"OSTREL_CUSTOMER_ENV", R"({"API_KEY":"customer-secret"})"}});
  ASSERT_TRUE(c);
  std::string text = c->to_string();
  for (const char* secret : {"host-token-value", "ya29.storage-token-value", "customer-secret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
  EXPECT_NE(text.find("API_KEY: [redacted]"), std::string::npos) << text;
}

TEST(HostConfig, MapReaderNeverLooksAtTheProcessEnvironment) {
  ::setenv("OSTREL_HOST_TOKEN", "from-process", 1);
  // The process now has a token and the map has none. Success here would mean that the reader had
  // fallen back to the process environment.
  auto c = read({{"OSTREL_HOST_TOKEN", std::nullopt}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().to_string(), "OSTREL_HOST_TOKEN is required");

  // The bind default follows the map's route, not the process's.
  ::setenv("OSTREL_HOST_ROUTE", "http://process-route", 1);
  auto no_route = read({});
  ASSERT_TRUE(no_route);
  EXPECT_EQ(no_route->bind.to_string(), "127.0.0.1:0");
  ::unsetenv("OSTREL_HOST_ROUTE");
  ::unsetenv("OSTREL_HOST_TOKEN");
}

// Goes through from_env, which reads the real environment, so the variables have to be set in the
// process first. The bytes 0xff and 0xfe can't occur in UTF-8. An optional variable holding one
// falls back to its default or stays absent, and a required one is reported as missing, not as
// invalid.
TEST(HostConfig, ProcessEnvironmentTreatsInvalidUtf8AsUnset) {
  EnvMap env = base_env();
  for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  ::setenv("OSTREL_EXECUTOR_SOCKET", "/tmp/\xff.sock", 1);
  ::setenv("OSTREL_HOST_METADATA_FILE", "/run/\xfe", 1);
  // The metadata path is dropped before its rules apply. Had it counted as set, the read would
  // have asked for OSTREL_REGION, which this test doesn't set.
  auto c = ActorHostConfig::from_env();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->executor_socket, "/tmp/ostrel-executor.sock");
  EXPECT_FALSE(c->metadata);
  ::setenv("OSTREL_HOST_ID", "host.v3.\xff", 1);
  auto required = ActorHostConfig::from_env();
  ASSERT_FALSE(required);
  EXPECT_EQ(required.error().to_string(), "OSTREL_HOST_ID is required");
  // This also removes the broken OSTREL_HOST_ID, as its name is in the map. The socket and
  // metadata variables are not in the map and need their own calls.
  for (const auto& [name, value] : env) ::unsetenv(name.c_str());
  ::unsetenv("OSTREL_EXECUTOR_SOCKET");
  ::unsetenv("OSTREL_HOST_METADATA_FILE");
}


// Makes a new Ed25519 pair and returns the public half in the form a JWK's "x" member takes: the
// 32 raw bytes in base64url. The private half is dropped, as no token is signed here. len goes in
// as the size of the buffer and comes back as the number of bytes written.
std::string public_key_x() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  unsigned char raw[32];
  std::size_t len = sizeof raw;
  EVP_PKEY_get_raw_public_key(pkey, raw, &len);
  EVP_PKEY_free(pkey);
  return json::base64_encode(std::string_view(reinterpret_cast<const char*>(raw), len), json::kBase64Url);
}

// The parts are pasted in without escaping, so a caller that wants a quote in the key ID must pass
// it already escaped for JSON.
std::string jwk(std::string kid, std::string x, std::string alg = "EdDSA") {
  return R"({"kty":"OKP","crv":"Ed25519","use":"sig","kid":")" + kid + R"(","alg":")" + alg + R"(","x":")" + x + R"("})";
}

TEST(InvocationAuth, DecodesTheKeySetAndChecksTheVerifierSettings) {
  std::string a = public_key_x();
  std::string b = public_key_x();
  // k1 appears twice, first with key a and last with key b. The three entries must end up as two,
  // with k1 holding b, and k2 shows that two IDs may share one key.
  auto config = read({{"OSTREL_JWT_PUBLIC_KEYS", "{\"keys\":[" + jwk("k1", a) + "," + jwk("k2", a) + "," + jwk("k1", b) + "]}"},
                      {"OSTREL_JWT_MAX_TTL_SECONDS", "600"}});
  ASSERT_TRUE(config) << config.error().to_string();
  auto verifier = invocation_auth(*config);
  ASSERT_TRUE(verifier) << verifier.error().to_string();
  // This points into the verifier, which must stay alive while the settings are being read.
  const auth::ActorJwtVerifierSettings* settings = &verifier->settings();
  ASSERT_EQ(settings->keys->size(), 2u);
  EXPECT_EQ(json::base64_encode(std::string_view(reinterpret_cast<const char*>(settings->keys->at("k1").data()), 32),
                                json::kBase64Url),
            b);  // the later key of one ID replaces the earlier
  EXPECT_EQ(settings->issuer, "ostrel-control-plane");
  EXPECT_EQ(settings->audience, "ostrel-invoke");
  EXPECT_TRUE(settings->invocation_mode);
  EXPECT_EQ(settings->max_lifetime, std::chrono::seconds(600));

  // Each case reads without error and fails only in invocation_auth. "not json" stops at column 2,
  // because n could begin null but o can't follow it. The ID written as k\"1 in the JSON is parsed
  // to k"1 and is escaped again in the message. The key of 31 bytes is one short of an Ed25519
  // public key.
  struct Case {
    Changes changes;
    std::string error;
  } cases[] = {
      {{{"OSTREL_JWT_PUBLIC_KEYS", "not json"}}, "parse ostrel JWT public keys as a JWK set: expected ident at line 1 column 2"},
      {{{"OSTREL_JWT_PUBLIC_KEYS", R"({"keys":[]})"}}, "ostrel JWT public keys must contain at least one key"},
      {{{"OSTREL_JWT_PUBLIC_KEYS", "{\"keys\":[" + jwk("", a) + "]}"}}, "actor JWT key ID must not be empty"},
      {{{"OSTREL_JWT_PUBLIC_KEYS", "{\"keys\":[" + jwk("k\\\"1", a, "RS256") + "]}"}},
       R"(actor JWT public key "k\"1" must use EdDSA)"},
      {{{"OSTREL_JWT_PUBLIC_KEYS", "{\"keys\":[" + jwk("k1", json::base64_encode(std::string(31, '\x01'), json::kBase64Url)) + "]}"}},
       R"(decode actor JWT public key "k1": invalid Ed25519 public key)"},
      {{{"OSTREL_JWT_PUBLIC_KEYS", "{\"keys\":[" + jwk("k1", a) + "]}"}, {"OSTREL_JWT_ISSUER", ""}},
       "actor JWT issuer must not be empty"},
      {{{"OSTREL_JWT_PUBLIC_KEYS", "{\"keys\":[" + jwk("k1", a) + "]}"}, {"OSTREL_INVOKE_JWT_AUDIENCE", ""}},
       "actor JWT audience must not be empty"},
  };
  for (const Case& c : cases) {
    auto host = read(c.changes);
    // The read must succeed first. If a check moved from the verifier into the reader, this line
    // would fail and show that a bad key set now stops the configuration itself.
    ASSERT_TRUE(host) << host.error().to_string();
    auto result = invocation_auth(*host);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().to_string(), c.error);
  }
}

}  // namespace
}  // namespace ostrel::host::process
