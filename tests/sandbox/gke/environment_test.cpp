/*
 * Checks how a host request, a spare and the customer's secrets are turned into the environment of
 * an assigned host. One test compares the complete result with a written-out map, then changes the
 * request to see how optional and zero values appear. The other breaks one or two parts of a valid
 * request at a time and checks which error is reported. Both start from the shared request and
 * spare records and alter their own copy.
 */
#include "sandbox/gke/environment.hpp"

#include <gtest/gtest.h>

#include "gke_test_records.hpp"

namespace ostrel::sandbox::gke {
namespace environment_test {

TEST(AssignmentEnvironmentTest, GoldenWithAndWithoutOwnerHint) {
  ActorHostRequest request = gke_test::request();
  request.owner_hint = "host-3";
  // The quote in the first secret checks the escaping: the value k"1 must appear as k\"1 inside
  // the JSON object of the customer environment.
  auto env = assignment_environment(request, gke_test::spare(), {{"API_KEY", "k\"1"}, {"B", "2"}});
  ASSERT_TRUE(env) << env.error().to_string();
  const Environment expected = {
      {"OSTREL_PROCESS_ROLE", "host"},
      {"OSTREL_HOST_TOKEN", "host-token-7"},
      {"OSTREL_JWT_PUBLIC_KEYS", "{\"keys\":[]}"},
      {"OSTREL_CONTROL_PLANE_URL", "https://cp.example"},
      {"OSTREL_JWT_ISSUER", "issuer"},
      {"OSTREL_INVOKE_JWT_AUDIENCE", "invoke"},
      {"OSTREL_HOST_ID", "host-7"},
      {"OSTREL_SESSION_ID", "session-7"},
      {"OSTREL_REGION", "europe-west1"},
      {"OSTREL_HOST_ROUTE", "http://10.4.0.17:7101"},
      {"OSTREL_HOST_BIND", "0.0.0.0:7101"},
      {"OSTREL_HOST_IDLE_TIMEOUT_MS", "30000"},
      {"OSTREL_EXECUTOR_SOCKET", "/tmp/ostrel-executor.sock"},
      {"OSTREL_ENTRYPOINT", "/customer/actors.mjs"},
      {"OSTREL_CODE_ARTIFACT", gke_test::code_artifact()},
      {"OSTREL_CUSTOMER_ENV", "{\"API_KEY\":\"k\\\"1\",\"B\":\"2\"}"},
      {"OSTREL_ACTOR", "{\"project_id\":\"proj\",\"actor_name\":\"counter\",\"actor_id\":\"a-1\"}"},
      {"OSTREL_ACTOR_IS_NEW", "true"},
      {"OSTREL_RUNTIME_CONFIG", "{\"persistence\":\"standard\"}"},
      {"OSTREL_OWNER_HINT", "host-3"},
  };
  // Comparing whole maps makes an unexpected extra variable fail the test just as a missing one
  // does.
  EXPECT_EQ(*env, expected);

  // No hint leaves the variable out; false and 0 are written as such; no
  // secrets give an empty object.
  request.owner_hint.reset();
  request.actor_is_new = false;
  request.idle_timeout_ms = 0;
  env = assignment_environment(request, gke_test::spare(), {});
  ASSERT_TRUE(env) << env.error().to_string();
  // The full map above has 20 entries, and leaving out the hint gives 19.
  EXPECT_EQ(env->size(), 19u);
  EXPECT_FALSE(env->contains("OSTREL_OWNER_HINT"));
  EXPECT_EQ(env->at("OSTREL_ACTOR_IS_NEW"), "false");
  EXPECT_EQ(env->at("OSTREL_HOST_IDLE_TIMEOUT_MS"), "0");
  EXPECT_EQ(env->at("OSTREL_CUSTOMER_ENV"), "{}");
}

TEST(AssignmentEnvironmentTest, MissingPartsFailInOrder) {
  struct Case {
    const char* what;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    void (*change)(ActorHostRequest&);
    std::string error;
  };
  // Two rows remove a second part as well, which fixes the order of the checks: the artifact is
  // reported before the actor, and the actor before the runtime configuration.
  const Case cases[] = {
      {"no artifact", [](ActorHostRequest& r) { r.code_snapshot.reset(); r.actor.reset(); },
       "compiled GCS code artifact required"},
      {"not gcs", [](ActorHostRequest& r) { r.code_snapshot = "file:/x"; }, "GCS artifact reference required"},
      {"no actor", [](ActorHostRequest& r) { r.actor.reset(); r.runtime_config.reset(); }, "actor identity required"},
      {"bad actor", [](ActorHostRequest& r) { r.actor->project_id = ""; }, ""},
      {"no entrypoint", [](ActorHostRequest& r) { r.code_snapshot = gke_test::code_artifact("main.mjs"); },
       "actor artifact requires exactly one compiled entrypoint"},
      {"no runtime config", [](ActorHostRequest& r) { r.runtime_config.reset(); },
       "host storage configuration required"},
  };
  for (const Case& c : cases) {
    // A fresh request for each row keeps one row's damage out of the next.
    ActorHostRequest request = gke_test::request();
    c.change(request);
    auto env = assignment_environment(request, gke_test::spare(), {});
    ASSERT_FALSE(env) << c.what;
    if (!c.error.empty()) {
      EXPECT_EQ(env.error().to_string(), c.error) << c.what;
    } else {
      // An empty expected text means that the actor's own validation supplies the message. The
      // same change is applied to a second request and its validation error must be passed on word
      // for word.
      ActorHostRequest bad = gke_test::request();
      c.change(bad);
      EXPECT_EQ(env.error().to_string(), bad.actor->validate().error().to_string()) << c.what;
    }
  }
}

}  // namespace environment_test
}  // namespace ostrel::sandbox::gke
