/*
 * Feeds JSON samples for the sandbox records through round_trip, which reads a record and writes
 * it again, and compares the outcome with either the canonical JSON or the text "error: " followed
 * by the reader's message. Each record has a table of cases, built from shared string fragments so
 * that one field can be left out, doubled or spoiled while the rest stays valid. Other tests
 * compare the parsed structs directly, check that an error keeps its kind, and make sure that
 * descriptions, errors and logs do not carry the credentials of a host request.
 */
#include "sandbox/records.hpp"

#include <gtest/gtest.h>

#include "actor/json_test_util.hpp"
#include "core/log.hpp"

namespace ostrel::sandbox {
namespace {
namespace records_test {

using testing::JsonCase;
using testing::round_trip;

TEST(SpareHandleJsonTest, Cases) {
  // The two control keys are missing here because the writer leaves them out when they hold
  // nothing. The four remaining keys are required: dropping `route` below is an error.
  const std::string bare = R"({"name":"n","resourceId":"r","route":"u","canonicalRegion":"c"})";
  const std::string full =
      R"({"controlRoute":"http://s:9","controlToken":"t0k","name":"n","resourceId":"r","route":"u","canonicalRegion":"c"})";
  // Besides objects in any key order, the reader takes an array of the fields in declaration
  // order. An array cannot omit anything, so even a handle without control data needs all six
  // elements; four elements fail with "invalid length 4". Unknown keys such as `pod` are skipped,
  // whatever they contain.
  const std::vector<JsonCase> cases = {
      {bare, bare},
      {full, full},
      {R"({"canonicalRegion":"c","route":"u","resourceId":"r","name":"n","controlRoute":"","controlToken":""})", bare},
      {R"({"controlToken":"t0k","name":"n","resourceId":"r","route":"u","canonicalRegion":"c"})",
       R"({"controlToken":"t0k","name":"n","resourceId":"r","route":"u","canonicalRegion":"c"})"},
      {R"({"name":"n","resourceId":"r","route":"u","canonicalRegion":"c","pod":{"phase":["Running"]}})", bare},
      {R"({"name":"n","resourceId":"r","canonicalRegion":"c"})", "error: missing field `route`"},
      {R"({"name":"n","name":"m","resourceId":"r","route":"u","canonicalRegion":"c"})", "error: duplicate field `name`"},
      {R"({"name":"n","resourceId":"r","route":"u","canonicalRegion":null})",
       "error: invalid type: null, expected a string"},
      {R"(["http://s:9","t0k","n","r","u","c"])", full},
      {R"(["","","n","r","u","c"])", bare},
      {R"(["http://s:9","t0k","n","r","u"])", "error: invalid length 5, expected struct SpareHandle with 6 elements"},
      {R"(["n","r","u","c"])", "error: invalid length 4, expected struct SpareHandle with 6 elements"},
      {R"("n")", "error: invalid type: string \"n\", expected struct SpareHandle"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<SpareHandle>(c.input), c.expected) << c.input;

  // The round trip has to hold on the struct as well as on the text: the keys that were not
  // written must come back as fields equal to the default ones.
  const SpareHandle empty_control{"", Secret(), "n", "r", "u", "c"};
  EXPECT_EQ(to_json(empty_control), bare);
  auto back = spare_handle_from_json(to_json(empty_control));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, empty_control);
  EXPECT_EQ(spare_handle_from_json(full)->control_token.reveal(), "t0k");
}

TEST(ActorHostProvisioningJsonTest, Cases) {
  // Kept without braces so that the cases can append to it. Adding `reused` again after it, for
  // example, yields the duplicate field error.
  const std::string required = R"("provider":"gke","resourceId":"pod-1","reused":true,"startedAtMs":10)";
  const std::string minimal = "{" + required + R"(,"completedAtMs":20})";
  // The optional times have distinct values, so two swapped fields would show up. `completedAtMs`
  // is required but sits among the optional ones: it is the eleventh field, after four required
  // and six optional ones, and four optional ones follow it.
  const std::string every =
      "{" + required +
      R"(,"inputParsedAtMs":1,"sdkLoadedAtMs":2,"resourcesResolvedAtMs":3,"sandboxScheduledAtMs":4,)"
      R"("hostReadyObservedAtMs":5,"routeReadAtMs":6,"completedAtMs":20,"commandSpawnedAtMs":7,)"
      R"("requestWrittenAtMs":8,"processCompletedAtMs":9,"responseDecodedAtMs":11})";
  // A null optional time is read as absent and is then not written, which is why the array padded
  // with nulls comes out as `minimal`. The array of eleven stops right after `completedAtMs`; it
  // is refused although just optional fields are missing, because the positional form needs all
  // fifteen.
  const std::vector<JsonCase> cases = {
      {minimal, minimal},
      {every, every},
      {"{" + required + R"(,"hostReadyObservedAtMs":20,"routeReadAtMs":null,"completedAtMs":20})",
       "{" + required + R"(,"hostReadyObservedAtMs":20,"completedAtMs":20})"},
      {"{" + required + "}", "error: missing field `completedAtMs`"},
      {R"({"provider":"gke","resourceId":"pod-1","startedAtMs":10,"completedAtMs":20})", "error: missing field `reused`"},
      {"{" + required + R"(,"completedAtMs":20,"reused":false})", "error: duplicate field `reused`"},
      {"{" + required + R"(,"completedAtMs":20,"queuedAtMs":3})", minimal},
      {"{" + required + R"(,"completedAtMs":-20})", "error: invalid value: integer `-20`, expected u64"},
      {R"(["gke","pod-1",true,10,1,2,3,4,5,6,20,7,8,9,11])", every},
      {R"(["gke","pod-1",true,10,null,null,null,null,null,null,20,null,null,null,null])", minimal},
      {R"(["gke","pod-1",true,10,null,null,null,null,null,null,20])",
       "error: invalid length 11, expected struct ActorHostProvisioning with 15 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ActorHostProvisioning>(c.input), c.expected) << c.input;
  auto read = actor_host_provisioning_from_json(minimal);
  ASSERT_TRUE(read);
  // The struct keeps "not recorded" apart from a time of 0.
  EXPECT_EQ(read->route_read_at_ms, std::nullopt);
}

TEST(ActorHostHandleJsonTest, Cases) {
  // The lease spells its keys in snake case while the handle around it uses camel case, so the two
  // cannot share key names.
  const std::string lease = R"({"id":"h1","session_id":"s1","route":"http://h:1","expires_at_ms":99})";
  const std::string identity = R"("hostId":"h1","route":"http://h:1","canonicalRegion":"eu")";
  const std::string provisioning =
      R"({"provider":"gke","resourceId":"pod-1","reused":false,"startedAtMs":10,"completedAtMs":20})";
  const std::string full = R"({"lease":)" + lease + R"(,"ownerEpoch":7,)" + identity + R"(,"provisioning":)" +
                           provisioning + "}";
  // `ownerEpoch` may be missing on input and then counts as 0, but it is written in any case;
  // `lease` and `provisioning` are left out when null. The largest epoch, 18446744073709551615
  // (2^64 - 1), must come back digit for digit, which a detour through a double would not manage.
  // Errors inside a nested record surface unchanged, without the name of the outer field.
  const std::vector<JsonCase> cases = {
      {full, full},
      {"{" + identity + "}", R"({"ownerEpoch":0,)" + identity + "}"},
      {R"({"lease":null,"ownerEpoch":3,"provisioning":null,)" + identity + "}", R"({"ownerEpoch":3,)" + identity + "}"},
      {R"({"ownerEpoch":-1,)" + identity + "}", "error: invalid value: integer `-1`, expected u64"},
      {R"({"ownerEpoch":1.5,)" + identity + "}", "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"ownerEpoch":18446744073709551615,)" + identity + "}", R"({"ownerEpoch":18446744073709551615,)" + identity + "}"},
      {R"({"hostId":"h1","route":"http://h:1"})", "error: missing field `canonicalRegion`"},
      {R"({"hostId":"h1","hostId":"h2","route":"http://h:1","canonicalRegion":"eu"})", "error: duplicate field `hostId`"},
      {R"({"lease":{"id":"h1"},)" + identity + "}", "error: missing field `session_id`"},
      {R"({"provisioning":{"provider":"gke"},)" + identity + "}", "error: missing field `resourceId`"},
      {"[" + lease + R"(,7,"h1","http://h:1","eu",)" + provisioning + "]", full},
      {R"([null,7,"h1","http://h:1","eu",null])", R"({"ownerEpoch":7,)" + identity + "}"},
      {R"([null,7,"h1","http://h:1","eu"])", "error: invalid length 5, expected struct ActorHostHandle with 6 elements"},
      {R"([null])", "error: invalid length 1, expected struct ActorHostHandle with 6 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ActorHostHandle>(c.input), c.expected) << c.input;
}

// What the control plane reads back from a spare it assigned: the host's
// metadata record as described for the handle (no lease), and the reply a
// spare really sends, which is the host's ready report with its lease (the
// bytes below are the report's compact JSON, as the host writes it).
TEST(ActorHostHandleJsonTest, ReadsAnAssignedHostsReply) {
  // The handle has no `sessionId` field, so that key is ignored here, and the missing lease is no
  // error.
  auto metadata = actor_host_handle_from_json(
      R"({"route":"http://h:1","hostId":"host.v3.one","sessionId":"s-1","canonicalRegion":"europe-west","ownerEpoch":7})");
  ASSERT_TRUE(metadata) << metadata.error().to_string();
  // The struct's member order differs from the array form: the lease comes fourth here but first
  // in the JSON array. Keep that in mind when adding a field to either.
  EXPECT_EQ(*metadata, (ActorHostHandle{"host.v3.one", "http://h:1", "europe-west", std::nullopt, 7, std::nullopt}));

  const std::string ready_report =
      R"({"hostId":"host.v3.one","sessionId":"s-1","route":"http://h:1","canonicalRegion":"europe-west",)"
      R"("ownerEpoch":7,"lease":{"id":"host.v3.one","session_id":"s-1","route":"http://h:1","expires_at_ms":99}})";
  auto reply = actor_host_handle_from_json(ready_report);
  ASSERT_TRUE(reply) << reply.error().to_string();
  // The session id is found in the lease alone; the report's own top-level `sessionId` is dropped
  // as an unknown key.
  EXPECT_EQ(*reply, (ActorHostHandle{"host.v3.one", "http://h:1", "europe-west",
                                     host_leases::HostLease{"host.v3.one", "s-1", "http://h:1", 99}, 7, std::nullopt}));
}

TEST(ResourceLimitsJsonTest, Cases) {
  EXPECT_EQ(to_json(ResourceLimits{1000, 256}), R"({"cpuMillis":1000,"memoryMib":256})");
  // Both limits are 32 bits wide. 4294967295 passes as the largest value, and one more is refused
  // instead of wrapping round to 0. Zero itself is accepted by the reader.
  const std::vector<JsonCase> cases = {
      {R"({"memoryMib":256,"cpuMillis":1000,"gpu":1})", R"({"cpuMillis":1000,"memoryMib":256})"},
      {R"({"cpuMillis":0,"memoryMib":4294967295})", R"({"cpuMillis":0,"memoryMib":4294967295})"},
      {R"({"cpuMillis":1000,"memoryMib":4294967296})", "error: invalid value: integer `4294967296`, expected u32"},
      {R"({"cpuMillis":1000})", "error: missing field `memoryMib`"},
      {R"({"cpuMillis":1,"cpuMillis":2,"memoryMib":3})", "error: duplicate field `cpuMillis`"},
      {"[1000,256]", R"({"cpuMillis":1000,"memoryMib":256})"},
      {"[1000]", "error: invalid length 1, expected struct ResourceLimits with 2 elements"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ResourceLimits>(c.input), c.expected) << c.input;
  EXPECT_EQ(resource_limits_from_json(R"({"cpuMillis":250,"memoryMib":512})").value(), (ResourceLimits{250, 512}));
}

TEST(HostNotReadyTest, IsItsOwnKind) {
  const Error error = host_not_ready();
  EXPECT_EQ(error.to_string(), "actor host is not ready");
  EXPECT_TRUE(error.is(ErrorKind::host_not_ready));
  Error wrapped = host_not_ready();
  // Callers add context on the way up, and that must not change the kind, or a check for an
  // unready host would stop matching.
  wrapped.context("wait for host h1");
  EXPECT_TRUE(wrapped.is(ErrorKind::host_not_ready));
}

// Puts two distinctive tokens into one request, one of its own and one inside the claimed spare,
// then searches for both in every text made from it.
TEST(RecordTextTest, LeavesTheCredentialsOut) {
  ActorHostRequest request;
  request.host_config_key = "cfg.abc";
  request.region = "europe-west";
  request.host_id = "host.v3.one";
  request.session_id = "s-1";
  request.host_token = Secret("host-token-3f9a");
  request.actor = actor::ActorKey{"p", "counter", "c1"};
  request.claimed_spare = SpareHandle{"http://s:9", Secret("control-token-77e1"), "spare-1", "pod-1", "http://h:1", "eu"};

  // The exact text is compared, so a new field in the description fails here until its effect on
  // the output has been considered. The spare's control route may appear; its token may not.
  EXPECT_EQ(describe(request),
            R"(host "host.v3.one" (session "s-1", configuration "cfg.abc", region "europe-west", )"
            R"(actor "object.v4.p:counter:c1", claimed spare "spare-1" (resource "pod-1", route "http://h:1", )"
            R"(region "eu", control route "http://s:9")))");

  std::string logs;
  // The capture writes into the local string, so it is switched off again below, before that
  // string goes out of scope.
  log::capture_for_tests(&logs, false, "ostrel=info");
  log::info("ostrel::sandbox", "provisioning host",
            {{"request", describe(request)}, {"spare", describe(*request.claimed_spare)}});
  Error error("host failed to start");
  // The description also travels inside the error's context, which gives the credentials a second
  // way into the log.
  error.context("ensure " + describe(request));
  log::warn("ostrel::sandbox", "provisioning failed", {{"error", error}});
  log::capture_for_tests(nullptr, false, "ostrel=info");

  // Guards the searches below: had nothing been captured, looking for the tokens in an empty log
  // would pass without proving anything.
  ASSERT_NE(logs.find("host.v3.one"), std::string::npos) << logs;
  for (const std::string& text : {logs, error.to_string()}) {
    EXPECT_EQ(text.find("host-token-3f9a"), std::string::npos) << text;
    EXPECT_EQ(text.find("control-token-77e1"), std::string::npos) << text;
  }
}

}  // namespace records_test
}  // namespace
}  // namespace ostrel::sandbox
