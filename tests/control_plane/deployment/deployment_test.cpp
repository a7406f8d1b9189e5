// The deployment resource and the contract API through a real server, over
// the local registry and a provisioner that records terminations: the
// handlers' order of checks, the contract choice, when hosts are stopped
// and what "changed" says, reads, removal and the contract route.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "../scripted_registry.hpp"
#include "control_plane/deployment/deployment_fixture.hpp"
#include "control_plane/deployment/sequence.hpp"
#include "json/text.hpp"
#include "support/log_capture.hpp"
#include "support/run_task.hpp"

namespace ostrel::control_plane::deployment {
namespace {
namespace deployment_test {

namespace asio = boost::asio;
using namespace fixture;
using testing::RawResponse;

// Recorded regions are compared with this list by vector equality, so order counts as much as
// membership. Adding, dropping or moving a region in the provisioning code means changing this
// list too.
const std::vector<std::string> kAllRegions = {"canada",
                                              "north-america-east",
                                              "north-america-central",
                                              "north-america-south",
                                              "north-america-west",
                                              "europe-west",
                                              "asia-southeast"};

// Sets up one server over one in-memory registry. The admin service and the control plane service
// are made from the same registry_, so what a request writes can be read back through admin_, and
// what a test registers directly is visible to requests. Declaration order matters: registry_ and
// provisioner_ must exist before the initialisers that use them.
class DeploymentApiTest : public ::testing::Test {
 protected:
  std::shared_ptr<admin::LocalAdminRegistry> registry_ = std::make_shared<admin::LocalAdminRegistry>();
  std::shared_ptr<RecordingProvisioner> provisioner_ = std::make_shared<RecordingProvisioner>();
  std::shared_ptr<const admin::AdminService> admin_ = make_admin(registry_);
  std::shared_ptr<service::ControlPlaneService> service_ = make_service(registry_, provisioner_);
  // Built from the service_ and admin_ that exist at construction. A test that replaces those
  // members needs its own Served, as ContractChoice does.
  Served served_{public_api::ApiState{service_, admin_, {}}};
  testing::TaskRunner runner_;

  // Two layers come back from the read: value() takes off the outcome of the call, and the
  // optional left over tells whether the project has a deployment. An empty result therefore means
  // "not registered", not "could not be read".
  std::optional<admin::HostLaunchSpec> stored(const std::string& project) {
    return runner_.run(admin_->launch_spec(project)).value();
  }
  std::optional<contracts::PublishedContract> stored_contract(const std::string& project) {
    return runner_.run(admin_->deployment_contract(project)).value();
  }
  // Registers through the registry itself, as another writer would.
  void register_directly(admin::HostLaunchSpec spec, std::optional<contracts::PublicActorContract> contract) {
    // The lock lasts as long as this local handle, so it is free when the helper returns and a
    // request sent afterwards does not wait for it.
    auto update = runner_.run(admin_->lock_deployment(spec.project_id)).value();
    // A failing ASSERT leaves only this helper, not the calling test, so the caller's own
    // expectations still run afterwards.
    ASSERT_TRUE(runner_.run(update->register_(std::move(spec), std::move(contract))).value());
  }
  // Builds the launch configuration that a hosted PUT of manifest(generation) is expected to
  // register, so that host_config_key() can be compared with recorded terminations. The default
  // generation 7 counts as the same bundle as a plain manifest(); ContractChoice uses generation 3
  // for a different one. Secret references stay at their default, so a test that needs them sets
  // them itself.
  static admin::HostLaunchSpec bundle_spec(const std::string& project, std::int64_t generation = 7) {
    admin::HostLaunchSpec spec;
    spec.project_id = project;
    spec.image_ref = kHostedImage;
    spec.working_directory = "/customer";
    spec.actor_entrypoint = "actors.mjs";
    spec.code_snapshot = manifest(generation).encode().value();
    return spec;
  }
};

// Every refusal that the handler makes itself answers while another writer
// holds the deployment lock (the local registry has one for all projects):
// none of them waits for it.
TEST_F(DeploymentApiTest, HandlerChecksComeFirstInTheirOrderWithoutTheLock) {
  const std::string kData = "Failed to deserialize the JSON body into the target type: ";
  const std::string valid = bundle_body(manifest(), contract_text());
  // One byte over the limit of 64, the smallest length that must be refused.
  const std::string long_id(65, 'p');
  std::vector<std::string> seventeen;
  // Seventeen distinct names, one more than the 16 allowed, so the refusal can only be about the
  // count and not about a repeated name.
  for (int i = 0; i < 17; ++i) seventeen.push_back("secret-" + std::to_string(i));
  // The manifest is well formed but its file is lib/util.js, so the bundle has no compiled
  // entrypoint to start.
  artifacts::ArtifactManifest no_entrypoint = manifest(7, "lib/util.js");

  // One request and its exact answer. The reply is compared as a whole body, which also fixes the
  // wording and the parse position in error messages.
  struct Case {
    std::string method;
    std::string project;
    std::string body;
    std::string authorization;
    int status;
    std::string reply;
  };
  const std::string rejected = error_body("unauthenticated", "admin credential was rejected");
  const std::string too_long = error_body("invalid_request", "project ID must be at most 64 bytes");
  // A row with two faults shows which check runs first, because the reply names only that one: an
  // overlong ID with a broken body and a wrong credential yields 401. The rows with an empty reply
  // are answered by routing and not by the handler, which would have sent an error body.
  const std::vector<Case> cases = {
      // The credential before anything about the body or the project ID.
      {"PUT", "proj", "{not json", "", 401, rejected},
      {"PUT", long_id, "{not json", "Bearer wrong", 401, rejected},
      {"GET", long_id, "", "", 401, rejected},
      {"DELETE", long_id, "", "Bearer wrong", 401, rejected},
      // Then the body, its shape, the bundle, the contract and the project.
      {"PUT", "proj", "{not json", kBearer, 400,
       error_body("invalid_request", "Failed to parse the request body as JSON: key must be a string at line 1 column 2")},
      {"PUT", "proj", R"({"image":"x"})", kBearer, 400,
       error_body("invalid_request", kData + "image: unknown field `image`, expected one of `bundle`, `contract`, "
                                             "`localSource`, `secretRefs` at line 1 column 8")},
      {"PUT", "proj", "{}", kBearer, 400, error_body("invalid_request", "provide exactly one bundle or localSource")},
      {"PUT", "proj", R"({"bundle":null,"localSource":null})", kBearer, 400,
       error_body("invalid_request", "provide exactly one bundle or localSource")},
      {"PUT", "proj",
       R"({"bundle":)" + manifest_json(manifest()) + R"(,"localSource":{"workingDirectory":"/w"}})", kBearer, 400,
       error_body("invalid_request", "provide exactly one bundle or localSource")},
      {"PUT", "proj", bundle_body(no_entrypoint, contract_text()), kBearer, 400,
       error_body("invalid_request", "actor artifact requires exactly one compiled entrypoint")},
      {"PUT", "proj", bundle_body(manifest(), R"({"version":2,"actors":[]})"), kBearer, 400,
       error_body("invalid_request", "unsupported public actor contract version 2")},
      {"PUT", long_id, valid, kBearer, 400, too_long},
      {"PUT", "pro/j", valid, kBearer, 404, ""},
      {"PUT", "pr%20j", valid, kBearer, 400,
       error_body("invalid_request", "project ID contains unsupported characters")},
      // The launch configuration's own rules, still before the lock.
      {"PUT", "proj", bundle_body(manifest(), contract_text(), seventeen), kBearer, 400,
       error_body("invalid_request", "at most 16 secret references are allowed")},
      {"GET", long_id, "", kBearer, 400, too_long},
      {"DELETE", long_id, "", kBearer, 400, too_long},
      {"GET", "", "", kBearer, 404, ""},
  };

  // Must stay alive until the loop is over. The lock is taken for "other" while the requests name
  // different projects; with the single local lock that still blocks them, so a handler that
  // locked too early would hang here instead of answering.
  auto held = runner_.run(admin_->lock_deployment("other"));
  ASSERT_TRUE(held);
  for (const Case& c : cases) {
    // The project goes into the path unescaped. "pro/j" thus adds a path segment and matches no
    // route, while "pr%20j" stays one segment and reaches the handler's check on characters.
    const RawResponse r = served_.send(c.method, "/v1/projects/" + c.project + "/deployment", c.body, c.authorization);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.project << " " << c.body;
    EXPECT_EQ(r.body, c.reply) << c.method << " " << c.project << " " << c.body;
  }
  EXPECT_TRUE(provisioner_->terminations().empty());
}

// A null bundle beside a local source is a local deployment, which the
// hosted preparation refuses under the lock.
TEST_F(DeploymentApiTest, ANullBundleWithALocalSourceIsALocalDeployment) {
  // A null member counts as absent, so this body has exactly one source and passes the check that
  // refuses two nulls. The different message in the reply shows that the request got as far as the
  // preparation step.
  const RawResponse r =
      served_.put("proj", R"({"bundle":null,"localSource":{"workingDirectory":"/work/app","actorEntrypoint":null}})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, error_body("invalid_request", "hosted deployments require a compiled bundle"));
  EXPECT_FALSE(stored("proj"));
}

TEST_F(DeploymentApiTest, ContractChoice) {
  const contracts::PublicActorContract greet = contract_of("greet");
  const contracts::PublicActorContract wave = contract_of("wave");
  // One starting state, one PUT, and what must be stored afterwards. The stored hash is checked
  // for refusals too, so a refused request that still altered the contract would be noticed.
  struct Case {
    std::string name;
    std::optional<admin::HostLaunchSpec> before;  // registered first, with `before_contract`
    std::optional<contracts::PublicActorContract> before_contract;
    std::string body;
    int status;
    std::string reply;
    std::optional<std::string> stored_hash;  // the contract stored afterwards
  };
  const std::string needs = error_body("invalid_request", "a new bundle requires its actor contract");
  // The request's bundle is generation 7 throughout. With generation 3 stored and no contract
  // supplied, the request is refused and the greet contract stays. With generation 7 stored and no
  // contract supplied, the stored wave contract is kept. The last row has the same bundle but
  // nothing to keep, hence its own message.
  const std::vector<Case> cases = {
      {"supplied with a new bundle", std::nullopt, std::nullopt, bundle_body(manifest(), contract_text("greet")), 200,
       kChangedTrue, greet.contract_hash()},
      {"supplied replaces the stored one", bundle_spec("p"), greet, bundle_body(manifest(), contract_text("wave")), 200,
       kChangedTrue, wave.contract_hash()},
      {"first bundle without one", std::nullopt, std::nullopt, bundle_body(manifest()), 400, needs, std::nullopt},
      {"another bundle without one", bundle_spec("p", 3), greet, bundle_body(manifest()), 400, needs,
       greet.contract_hash()},
      {"the same bundle keeps its contract", bundle_spec("p"), wave, bundle_body(manifest()), 200, kChangedTrue,
       wave.contract_hash()},
      {"the same bundle without a stored one", bundle_spec("p"), std::nullopt, bundle_body(manifest()), 400,
       error_body("invalid_request", "compiled deployment contract is missing"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the project name "p", so they need a fresh registry to keep one case's
    // deployment out of the next. The admin service and the control plane service are rebuilt with
    // it, so that the helpers and the server look at the same data.
    registry_ = std::make_shared<admin::LocalAdminRegistry>();
    admin_ = make_admin(registry_);
    service_ = make_service(registry_, provisioner_);
    // A server for this case's registry; the fixture's served_ was set up with the earlier one.
    Served served{public_api::ApiState{service_, admin_, {}}};
    if (c.before) register_directly(*c.before, c.before_contract);
    const RawResponse r = served.put("p", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    std::optional<contracts::PublishedContract> contract = stored_contract("p");
    // Comparing optionals covers both outcomes in one check: equal hashes, or no contract on
    // either side.
    EXPECT_EQ(contract ? std::optional(contract->contract_hash) : std::nullopt, c.stored_hash);
  }
}

TEST_F(DeploymentApiTest, FirstDeploymentStopsNothingAndARedeploymentAlwaysStopsTheCurrentHosts) {
  testing::LogCapture logs;
  // Subscribed before the first PUT, so that the registration counts as a change for this
  // receiver.
  postgres::ChangeReceiver changes = service_->change_feed().subscribe();
  const std::string body = bundle_body(manifest(), contract_text(), {"db-password"});

  RawResponse first = served_.put("proj", body);
  EXPECT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, kChangedTrue);
  EXPECT_TRUE(provisioner_->terminations().empty());
  EXPECT_TRUE(logs.events("actor_hosts_terminated").empty());
  EXPECT_TRUE(changes.has_changed());
  // Taken before the second PUT, because the hosts to be stopped are identified by the
  // configuration that was current when that request came in.
  const admin::HostLaunchSpec registered = stored("proj").value();
  EXPECT_EQ(registered.image_ref, kHostedImage);
  EXPECT_EQ(registered.secret_refs, std::vector<std::string>{"db-password"});

  // The same request again: the hosts of the current launch configuration stop
  // in every region, and the answer is true although nothing in the registry
  // changed.
  (void)runner_.run(changes.changed());
  // The first notification is awaited before this request, so the later has_changed() speaks about
  // the redeployment and not about the first PUT.
  RawResponse again = served_.put("proj", body);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.body, kChangedTrue);
  std::vector<Termination> stopped = provisioner_->terminations();
  // One termination carries the whole region list, rather than one call per region. The ASSERT
  // also protects the access to stopped[0].
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].project_id, "proj");
  EXPECT_EQ(stopped[0].host_config_key, registered.host_config_key());
  EXPECT_EQ(stopped[0].regions, kAllRegions);
  EXPECT_TRUE(changes.has_changed());
  std::vector<nlohmann::ordered_json> events = logs.events("actor_hosts_terminated");
  ASSERT_EQ(events.size(), 1u);
  const nlohmann::ordered_json& e = events[0];
  std::vector<std::string> keys;
  for (const auto& member : e.items()) keys.push_back(member.key());
  // The JSON type keeps members in insertion order, so this comparison fixes the order of the log
  // fields as well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "message", "event", "project_id", "provider",
                                            "resource_count", "total_ms", "outcome", "target"}));
  EXPECT_EQ(e["message"], "replaced deployment hosts terminated");
  EXPECT_EQ(e["target"], "ostrel::control_plane::service");
  EXPECT_EQ(e["level"], "INFO");
  EXPECT_EQ(e["project_id"], "proj");
  EXPECT_EQ(e["provider"], "fake");
  // The recording provisioner has been given no resources to report, so the count is zero. The
  // event is written even so.
  EXPECT_EQ(e["resource_count"], 0);
  // The duration differs from run to run, so only its type can be checked.
  EXPECT_TRUE(e["total_ms"].is_number());
  EXPECT_EQ(e["outcome"], "terminated");

  // An invalid launch configuration stops nothing.
  std::vector<std::string> seventeen(17, "s");
  RawResponse invalid = served_.put("proj", bundle_body(manifest(), contract_text(), seventeen));
  EXPECT_EQ(invalid.status, 400);
  // Still the single termination from the redeployment: a refused configuration must not cost the
  // running deployment its hosts.
  EXPECT_EQ(provisioner_->terminations().size(), 1u);
}

TEST_F(DeploymentApiTest, AFailedTerminationStopsTheSequenceAndLeavesTheRegistry) {
  ASSERT_EQ(served_.put("proj", bundle_body(manifest(), contract_text("greet"))).status, 200);
  const admin::HostLaunchSpec before = stored("proj").value();
  // Subscribed after the successful PUT, so the check further down covers just the failed update
  // and the failed removal.
  postgres::ChangeReceiver changes = service_->change_feed().subscribe();
  // Stays in force for the rest of the test: the PUT, the removal and the direct call all meet
  // this failure.
  provisioner_->fail_with(Error("sandbox API unreachable"));
  const std::string kRetry = "previous actor hosts could not be terminated; retry the deployment update";

  // Both the bundle generation and the contract differ from what is stored, so a partial write of
  // either would show up in the two comparisons below.
  RawResponse put = served_.put("proj", bundle_body(manifest(9), contract_text("wave")));
  EXPECT_EQ(put.status, 400);
  EXPECT_EQ(put.body, error_body("invalid_request", kRetry));
  EXPECT_EQ(stored("proj"), before);
  EXPECT_EQ(stored_contract("proj")->contract_hash, contract_of("greet").contract_hash());

  RawResponse removed = served_.remove("proj");
  // The same failure has a different status by route: 400 for a registration, 500 for a removal.
  // The message is the same for both.
  EXPECT_EQ(removed.status, 500);
  EXPECT_EQ(removed.body, error_body("internal", kRetry));
  EXPECT_EQ(served_.get("proj").status, 200);
  // Nothing was written, so subscribers must not be woken. Hosts are stopped before the registry
  // is changed, which is why a failure leaves the old deployment readable.
  EXPECT_FALSE(changes.has_changed());

  // The cause stays in the chain for whoever logs the whole error.
  auto direct = runner_.run(service_->terminate_deployment_hosts(before));
  ASSERT_FALSE(direct);
  // to_string() joins the outer message and its cause with ": ", whereas the HTTP replies above
  // carry only the outer message.
  EXPECT_EQ(direct.error().to_string(), kRetry + ": sandbox API unreachable");
}

TEST_F(DeploymentApiTest, RemovalStopsTheHostsOnceAndReadsThenFindNothing) {
  postgres::ChangeReceiver changes = service_->change_feed().subscribe();
  // Removing something that does not exist is a success with "changed" false, not a 404, so a
  // removal can be repeated.
  RawResponse absent = served_.remove("proj");
  EXPECT_EQ(absent.status, 200);
  EXPECT_EQ(absent.body, kChangedFalse);
  EXPECT_FALSE(changes.has_changed());
  EXPECT_TRUE(provisioner_->terminations().empty());

  ASSERT_EQ(served_.put("proj", bundle_body(manifest(), contract_text())).status, 200);
  // Read before the removal, since the launch configuration can no longer be looked up afterwards.
  const std::string key = stored("proj")->host_config_key();
  (void)runner_.run(changes.changed());
  // Two reported resources must appear as a resource_count of 2 in the log event.
  provisioner_->report({"pod-1", "pod-2"});
  testing::LogCapture logs;
  RawResponse removed = served_.remove("proj");
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(removed.body, kChangedTrue);
  EXPECT_TRUE(changes.has_changed());
  std::vector<Termination> stopped = provisioner_->terminations();
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].host_config_key, key);
  EXPECT_EQ(stopped[0].regions, kAllRegions);
  ASSERT_EQ(logs.events("actor_hosts_terminated").size(), 1u);
  EXPECT_EQ(logs.events("actor_hosts_terminated")[0]["resource_count"], 2);

  EXPECT_EQ(served_.get("proj").body, error_body("not_found", "deployment not found"));
  EXPECT_EQ(served_.get("proj").status, 404);
  EXPECT_EQ(served_.contract("proj").status, 404);
  RawResponse twice = served_.remove("proj");
  EXPECT_EQ(twice.body, kChangedFalse);
  // The second removal found no deployment, so it had no hosts to stop and the count stays at one.
  EXPECT_EQ(provisioner_->terminations().size(), 1u);

  // A caller of the removed project's actors finds no code to run.
  RawResponse invoked = served_.invoke("proj");
  // An invocation gets 503 here, unlike the 404 that the deployment's own read gives.
  EXPECT_EQ(invoked.status, 503);
  EXPECT_EQ(invoked.body,
            error_body("unavailable", "actor host is unavailable: project has no registered actor code"));
}

TEST_F(DeploymentApiTest, ReadsReturnTheSourceAndSecretsButNeverTheContract) {
  // A bundle deployment, registered with a contract.
  admin::HostLaunchSpec bundle = bundle_spec("hosted");
  // Deliberately out of alphabetical order: the reply must list the references as they were
  // stored.
  bundle.secret_refs = {"b", "a"};
  // A contract is stored with the deployment, so the comparison of the full reply body proves that
  // the read leaves it out.
  register_directly(bundle, contract_of());
  RawResponse hosted = served_.get("hosted");
  EXPECT_EQ(hosted.status, 200);
  EXPECT_EQ(hosted.body, R"({"bundle":)" + manifest_json(manifest()) + R"(,"secretRefs":["b","a"]})");

  // A local one without secrets, as development mode registers it.
  admin::HostLaunchSpec local;
  local.project_id = "local";
  local.image_ref = "local";
  local.working_directory = "/work/app";
  // The built file and the source file differ. The reply must show src/actors.ts from the source
  // record, not this path.
  local.actor_entrypoint = "/data/code/local/build-abc123/actors.mjs";
  local.source = admin::DeploymentSource{admin::LocalSource{"/work/app", "src/actors.ts"}};
  register_directly(local, contract_of());
  RawResponse dev = served_.get("local");
  EXPECT_EQ(dev.status, 200);
  EXPECT_EQ(dev.body, R"({"localSource":{"workingDirectory":"/work/app","actorEntrypoint":"src/actors.ts"},)"
                      R"("secretRefs":[]})");

  EXPECT_EQ(served_.get("never").body, error_body("not_found", "deployment not found"));
}

TEST_F(DeploymentApiTest, ReadFailuresAreInternalErrorsWithTheOutermostMessage) {
  // Wraps the fixture's registry, so a deployment registered through admin_ is visible to the
  // server below, while reads through the wrapper can be made to fail or be altered.
  auto scripted = std::make_shared<admin::ScriptedRegistry>(registry_);
  Served served{public_api::ApiState{make_service(scripted, provisioner_), make_admin(scripted), {}}};
  register_directly(bundle_spec("proj"), contract_of());

  // "connection refused" is the cause and the context is the outer message. Only the context may
  // reach the client.
  scripted->fail_launch_specs(Error("connection refused").context("load PostgreSQL host launch spec"));
  RawResponse unreadable = served.get("proj");
  EXPECT_EQ(unreadable.status, 500);
  EXPECT_EQ(unreadable.body, error_body("internal", "load PostgreSQL host launch spec"));
  // Clears the failure, so that the next request tests the undecodable snapshot alone.
  scripted->fail_launch_specs(std::nullopt);

  // A stored code snapshot that is no manifest.
  scripted->edit_launch_specs([](admin::HostLaunchSpec& spec) { spec.code_snapshot = R"({"bucket":1})"; });
  RawResponse undecodable = served.get("proj");
  EXPECT_EQ(undecodable.status, 500);
  // The expected text comes from the same decoder instead of being written out, so rewording a
  // decode error does not break this test. The first context is used if there is one, otherwise
  // the plain message.
  const Result<artifacts::ArtifactManifest> decoded = artifacts::ArtifactManifest::decode(R"({"bucket":1})");
  ASSERT_FALSE(decoded);
  EXPECT_EQ(undecodable.body, error_body("internal", decoded.error().contexts().empty()
                                                         ? decoded.error().message()
                                                         : decoded.error().contexts().front()));
  scripted->edit_launch_specs({});
  // With the edit removed the read succeeds again, which shows that the edit changed only what was
  // read and not the stored record.
  EXPECT_EQ(served.get("proj").status, 200);

  scripted->fail_contracts(Error("connection refused").context("load PostgreSQL contract"));
  RawResponse no_contract = served.contract("proj");
  EXPECT_EQ(no_contract.status, 500);
  EXPECT_EQ(no_contract.body, error_body("internal", "load PostgreSQL contract"));
  EXPECT_EQ(no_contract.header("cache-control"), "");
}

TEST_F(DeploymentApiTest, ContractRoute) {
  const std::string none = error_body("not_found", "no public actor contract is published for this deployment");
  struct Case {
    std::string project;
    std::string authorization;
    int status;
    std::string reply;
  };
  // The first two rows use the same overlong ID and differ only in the credential, so they show
  // that the credential is checked before the ID.
  const std::vector<Case> refusals = {
      {std::string(65, 'p'), "", 401, error_body("unauthenticated", "admin credential was rejected")},
      {std::string(65, 'p'), kBearer, 400, error_body("invalid_request", "project ID must be at most 64 bytes")},
      {"proj", kBearer, 404, none},
  };
  for (const Case& c : refusals) {
    const RawResponse r = served_.contract(c.project, c.authorization);
    EXPECT_EQ(r.status, c.status) << c.project;
    EXPECT_EQ(r.body, c.reply) << c.project;
    EXPECT_EQ(r.header("cache-control"), "") << c.project;
  }
  // A deployment without a stored contract has none to publish.
  register_directly(bundle_spec("bare"), std::nullopt);
  // Gets the same reply as a project with no deployment, so a client cannot tell the two apart on
  // this route.
  EXPECT_EQ(served_.contract("bare").body, none);

  // Members come back in ascending byte order, whatever the request's order.
  const contracts::PublicActorContract greet = contract_of();
  nlohmann::ordered_json reordered = json::parse_ordered(contract_text());
  // Rebuilt by hand with actors placed before version, to send a body whose member order is set by
  // this test.
  nlohmann::ordered_json shuffled;
  shuffled["actors"] = reordered["actors"];
  shuffled["version"] = reordered["version"];
  ASSERT_EQ(served_.put("proj", bundle_body(manifest(), json::dump_value(shuffled))).status, 200);
  const RawResponse r = served_.contract("proj");
  EXPECT_EQ(r.status, 200);
  // The caching header belongs to the successful reply only; the refusals above are expected to
  // come without it.
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.body, R"({"contractHash":")" + greet.contract_hash() + R"(","contract":)" +
                        json::to_text(greet.contract()) + "}");
  // The hash is that of greet although the members were sent in an order chosen here, so it does
  // not depend on how the client arranged them.
  EXPECT_EQ(stored_contract("proj")->contract_hash, greet.contract_hash());
  // The path exists but does not serve POST, hence 405 and not 404.
  EXPECT_EQ(served_.send("POST", "/v1/projects/proj/deployment/contract").status, 405);
}

// Two registrations of one project run one after the other: the second
// finds the first as the current deployment and stops its hosts.
TEST_F(DeploymentApiTest, ConcurrentRegistrationsTakeTurns) {
  // Gives the first of the two overlapping requests a version 1 deployment to replace, so both of
  // them have hosts to stop.
  ASSERT_EQ(served_.put("proj", bundle_body(manifest(1), contract_text())).status, 200);
  auto [first, second] = overlapping(
      *provisioner_, [&] { return served_.put("proj", bundle_body(manifest(2), contract_text())); },
      [&] { return served_.put("proj", bundle_body(manifest(3), contract_text())); });
  EXPECT_EQ(first.body, kChangedTrue);
  EXPECT_EQ(second.body, kChangedTrue);

  std::vector<Termination> stopped = provisioner_->terminations();
  ASSERT_EQ(stopped.size(), 2u);
  admin::HostLaunchSpec v1 = bundle_spec("proj", 1);
  admin::HostLaunchSpec v2 = bundle_spec("proj", 2);
  // Without taking turns, both requests could read version 1 as current and stop it twice, leaving
  // the hosts of version 2 running. One stop of version 1 followed by one of version 2 rules that
  // out.
  EXPECT_EQ(stopped[0].host_config_key, v1.host_config_key());
  EXPECT_EQ(stopped[1].host_config_key, v2.host_config_key());
  EXPECT_EQ(stored("proj")->code_snapshot, manifest(3).encode().value());
}

// The update is dropped with a cancelled sequence: the lock is free again.
TEST_F(DeploymentApiTest, ACancelledSequenceReleasesTheLock) {
  register_directly(bundle_spec("proj"), contract_of());
  auto gate = std::make_shared<testing::Gate>();
  // Holds the sequence inside the termination of the old hosts, a point at which it already has
  // the lock but has not yet written the new configuration.
  provisioner_->hold_at(gate);
  asio::io_context& io = runner_.context();
  asio::cancellation_signal cancel;
  // Spawned on the runner's own context, so this test can drive it by hand, and bound to the slot
  // so that cancel reaches the coroutine. The future receives its result or exception.
  auto sequence = asio::co_spawn(
      io, register_launch_spec(service_, admin_, bundle_spec("proj", 2), contract_of()),
      asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  // The fixture has already used this context. One that has stopped or run out of work returns
  // from run_one() at once, so it has to be restarted before the loop steps it until the
  // termination is recorded.
  io.restart();
  while (provisioner_->terminations().empty()) io.run_one();
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  // Runs until no work is left, so the coroutine has unwound and dropped its locals, the update
  // among them, before the future is read.
  io.run();
  // The cancelled operation surfaces as an exception through the future, not as an error result of
  // the sequence.
  EXPECT_THROW((void)sequence.get(), boost::system::system_error);
  // Removes the gate so that later terminations would not be held by it.
  provisioner_->hold_at(nullptr);
  // Would wait without end if the cancelled sequence still owned the lock.
  auto update = runner_.run(admin_->lock_deployment("proj"));
  EXPECT_TRUE(update);
  // The stored generation is still 7 and not 2: the cancelled sequence wrote nothing.
  EXPECT_EQ(stored("proj"), bundle_spec("proj"));
}

}  // namespace deployment_test
}  // namespace
}  // namespace ostrel::control_plane::deployment
