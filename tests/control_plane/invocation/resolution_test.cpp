// Target resolution through POST ".../find-actor".
#include <gtest/gtest.h>

#include "control_plane/public_api/resolution.hpp"
#include "support/log_capture.hpp"
#include "proxy_fixture.hpp"

namespace ostrel::control_plane::invocation::proxy {
namespace {

using testing::FakeSandboxProvider;

// Works on the actor Room/a1 of project "proj" unless a test posts to a path of its own.
class ResolutionTest : public ProxyTest {
 protected:
  testing::RawResponse find(const std::string& body = "{}", const std::string& authorization = std::string("Bearer ") + kKey) {
    return post(actor_path() + "find-actor", body, authorization);
  }
  // The invocation capability of a target's token.
  auth::ActorInvocationCapability capability(const nlohmann::json& target) {
    // Checks the token with the verifier the fake host itself uses, so a target that passes here
    // carries a token that host would accept.
    auto token = host_verifier_->authenticate_authorization("Bearer " + target["token"].get<std::string>());
    EXPECT_TRUE(token) << token.error().to_string();
    // A token that is refused or has no invocation part gives an empty capability, so the caller's
    // own expectations fail instead of an empty optional being dereferenced.
    return token && token->invocation ? *token->invocation : auth::ActorInvocationCapability{};
  }
};

// Pins the order of the checks: the credential first, then the body, and no host is started for a
// request that fails either.
TEST_F(ResolutionTest, CredentialBeforeBodyAndTheRequestChecks) {
  start();
  deploy(spec());
  struct Case {
    std::string authorization;
    std::string body;
    int status;
    nlohmann::json reply;
  };
  const std::string admin = std::string("Bearer ") + kKey;
  // The first body, "{", is not even JSON, yet the answer is 401 and not 400: the credential was
  // judged before the body was parsed. The last two send a good credential, so that the body alone
  // is at fault.
  const Case cases[] = {
      {"", "{", 401, error_of("unauthenticated", "actor discovery credential was rejected")},
      {"Bearer wrong", R"({"homeRegion":"x"})", 401, error_of("unauthenticated", "actor discovery credential was rejected")},
      {admin, R"({"homeRegion":"Bad Region"})", 400, error_of("invalid_request", "sandbox region is invalid")},
      {admin, R"({"unknown":1})", 400, {}},
  };
  for (const Case& c : cases) {
    const testing::RawResponse r = find(c.body, c.authorization);
    EXPECT_EQ(r.status, c.status) << c.body << ": " << r.body;
    // A case whose reply is left as {} holds a null value and checks the status only.
    if (!c.reply.is_null()) {
      EXPECT_EQ(parsed(r), c.reply) << c.body;
    }
  }
  // "%20" decodes to a space in the actor id. The credential and the body are both good, so the
  // 400 can only come from the path.
  const testing::RawResponse bad_key =
      post("/v1/projects/proj/actors/Room/bad%20id/find-actor", "{}", std::string("Bearer ") + kKey);
  EXPECT_EQ(bad_key.status, 400) << bad_key.body;
  EXPECT_EQ(provider_->counts(FakeSandboxProvider::Op::ensure).calls, 0u);
}

// With no admin secret configured, a request with an empty authorization is served. No owner is
// set either, so this follows the path on which a host is started and claimed.
TEST_F(ResolutionTest, WithoutASecretTheCallerIsAnAdministratorWithoutAGrant) {
  start(std::nullopt);
  deploy(spec());
  testing::LogCapture log;
  const testing::RawResponse r = find("{}", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("cache-control"), "no-store");
  const nlohmann::json target = parsed(r);
  // Members in declared order.
  EXPECT_EQ(r.body.find("{\"homeRegion\":"), 0u) << r.body;
  // Order is checked on the raw text because parsed() returns nlohmann::json, which sorts members
  // by key and would hide it.
  EXPECT_LT(r.body.find("\"ownerEpoch\""), r.body.find("\"expiresAtMs\""));
  EXPECT_EQ(target["homeRegion"], "north-america-central");
  EXPECT_EQ(target["route"], host_route_);
  // The placement store is empty, so this is the epoch of a first owner; the epoch of 7 that
  // owner() uses would mean reuse.
  EXPECT_EQ(target["ownerEpoch"], 1);
  const auto cap = capability(target);
  EXPECT_FALSE(cap.grant.has_value());
  // The token's route ends in a slash while the target's own route does not, so the two cannot be
  // compared directly.
  EXPECT_EQ(cap.route, host_route_ + "/");

  const auto events = log.events("actor_target_resolution");
  ASSERT_EQ(events.size(), 1u);
  const auto& event = events[0];
  EXPECT_EQ(event["message"], "actor target resolution completed");
  EXPECT_EQ(event["request_id"], "");
  EXPECT_EQ(event["actor_name"], "Room");
  EXPECT_EQ(event["outcome"], "resolved");
  EXPECT_FALSE(event.contains("lease_checked_at_ms"));  // no owner
  EXPECT_FALSE(event.contains("project_id"));
  // These are the steps of a resolution that starts a host. One that reuses a live owner has no
  // host_ensured_at_ms and has lease_checked_at_ms instead.
  for (const char* step : {"request_validated_at_ms", "client_authenticated_at_ms", "deployment_loaded_at_ms",
                           "placement_loaded_at_ms", "host_ensured_at_ms", "placement_claimed_at_ms",
                           "invocation_token_issued_at_ms", "route_selected_at_ms", "completed_at_ms"})
    EXPECT_TRUE(event.contains(step)) << step;
}

// A session is narrower than the admin key: its token carries a grant with the session's subject
// and the methods the contract publishes for the actor, here just "rename".
TEST_F(ResolutionTest, ASessionYieldsAGrantOfThePublishedMethods) {
  start();
  deploy(spec());
  // The session lasts 120 s from the fixture's fixed time, and the admin clock stays at that time,
  // so it cannot expire during the test.
  const auto session = admin_->issue_session("proj", "user-1", static_cast<std::int64_t>(kNowMs) + 120000).value();
  const testing::RawResponse r = find("{}", "Bearer " + session.token);
  ASSERT_EQ(r.status, 200) << r.body;
  const auto cap = capability(parsed(r));
  ASSERT_TRUE(cap.grant.has_value());
  EXPECT_EQ(cap.grant->subject, "user-1");
  EXPECT_EQ(cap.grant->methods, std::vector<std::string>{"rename"});

  // An actor the contract does not name.
  const testing::RawResponse other = post("/v1/projects/proj/actors/Other/a1/find-actor", "{}", "Bearer " + session.token);
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(parsed(other), error_of("not_found", "actor not found"));
}

// The previous owner still counts for two things, the region and the fact that the actor is not
// new, even though its host is passed over.
TEST_F(ResolutionTest, AnOwnerOfAnOldConfigurationIsNotReused) {
  start();
  deploy(spec());
  placement::ObjectPlacement old = owner("europe-west");
  // owner() builds its host id around the deployed configuration key; this id carries another. The
  // lease stays valid for 30 s, so the configuration alone rules the host out. The lease id is
  // changed too, to keep the record consistent.
  old.owner_host_id = "host.v3.cfg.old-configuration.x";
  old.lease.id = old.owner_host_id;
  placements_->set(old);
  testing::LogCapture log;
  const testing::RawResponse r = find();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["homeRegion"], "europe-west");
  const auto requests = provider_->host_requests();
  ASSERT_EQ(requests.size(), 1u);
  // The new host is asked for in the old owner's region, not in the default north-america-central.
  EXPECT_EQ(requests[0].region, "europe-west");
  // An owner record existed, so the provider is told that the actor is not new.
  EXPECT_FALSE(requests[0].actor_is_new);
  const auto events = log.events("actor_target_resolution");
  ASSERT_EQ(events.size(), 1u);
  // The lease of a host with another configuration is never looked at; resolution goes straight to
  // ensuring a host.
  EXPECT_FALSE(events[0].contains("lease_checked_at_ms"));
  EXPECT_TRUE(events[0].contains("host_ensured_at_ms"));
}

TEST_F(ResolutionTest, ALiveOwnerIsReusedUnlessTheHomeRegionDiffers) {
  start();
  deploy(spec());
  // Host, configuration and lease are all current, so the first request can reuse this owner and
  // must return its epoch, 7.
  placements_->set(owner("north-america-central", 7));
  testing::LogCapture log;
  const testing::RawResponse reused = find();
  ASSERT_EQ(reused.status, 200) << reused.body;
  EXPECT_EQ(parsed(reused)["ownerEpoch"], 7);
  EXPECT_TRUE(log.events("actor_target_resolution").at(0).contains("lease_checked_at_ms"));

  // The owner lives in north-america-central. Asking for another region is refused; the actor is
  // not moved.
  const testing::RawResponse conflict = find(R"({"homeRegion":"europe-west"})");
  EXPECT_EQ(conflict.status, 409);
  EXPECT_EQ(parsed(conflict),
            error_of("conflict", "homeRegion conflicts with the control-plane region, allowed sandbox regions, or "
                                 "existing actor ownership"));
  // The capture holds the events of both requests, and the last one belongs to the conflict.
  const auto failed = log.events("actor_target_resolution").back();
  EXPECT_EQ(failed["outcome"], "failed");
  EXPECT_EQ(failed["error_code"], "conflict");
  EXPECT_EQ(provider_->counts(FakeSandboxProvider::Op::ensure).calls, 0u);
}

TEST_F(ResolutionTest, HomeRegionAgainstTheControlPlaneRegionAndAllowedRegions) {
  // Must be set before start(), which copies the region into the service.
  region_ = "canada";
  start();
  admin::HostLaunchSpec restricted = spec();
  deploy(restricted);
  // Without allowed regions the home region must be the control plane's.
  EXPECT_EQ(find(R"({"homeRegion":"europe-west"})").status, 409);
  // No owner is set, so the two answers differ only by how the requested region compares with
  // "canada".
  EXPECT_EQ(find(R"({"homeRegion":"canada"})").status, 200);

  // Once a list of allowed regions is deployed, it decides in place of the control plane's own
  // region.
  restricted.sandboxes[kActorName].regions = std::vector<std::string>{"europe-west", "asia-southeast"};
  deploy(restricted);
  placements_->set(std::nullopt);
  const testing::RawResponse allowed = find(R"({"homeRegion":"asia-southeast"})");
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(parsed(allowed)["homeRegion"], "asia-southeast");
  // The same request succeeded before the redeployment. The control plane's region gets no
  // exception when the list leaves it out.
  EXPECT_EQ(find(R"({"homeRegion":"canada"})").status, 409);
}

// Regions are tried one after another, and a failure moves on to the next. The caller sees an
// error only when none is left.
TEST_F(ResolutionTest, EveryCandidateFailingReportsTheLastFailure) {
  start();
  admin::HostLaunchSpec restricted = spec();
  restricted.sandboxes[kActorName].regions = std::vector<std::string>{"europe-west", "asia-southeast"};
  deploy(restricted);
  // One failure for each of the two allowed regions. The texts differ so that the reply shows
  // which one was kept.
  provider_->script(FakeSandboxProvider::Op::ensure, {.error = Error("first region failed")});
  provider_->script(FakeSandboxProvider::Op::ensure, {.error = Error("second region failed")});
  const testing::RawResponse r = find();
  EXPECT_EQ(r.status, 503);
  const std::string message = parsed(r)["error"]["message"];
  EXPECT_TRUE(message.starts_with("actor host is unavailable: ")) << message;
  EXPECT_NE(message.find("second region failed"), std::string::npos) << message;
  // Two requests for two regions: each candidate was tried once and none was retried.
  EXPECT_EQ(provider_->host_requests().size(), 2u);

  // No deployment at all.
  const testing::RawResponse none = post("/v1/projects/other/actors/Room/a1/find-actor", "{}");
  // A project without a deployment fails before any region is considered, but shares the same
  // message prefix.
  EXPECT_EQ(parsed(none), error_of("unavailable", "actor host is unavailable: project has no registered actor code"));
}

// A caller may cache a target until expiresAtMs, so that time must not outlast any of the three
// things the target depends on.
TEST_F(ResolutionTest, TheCacheDeadlineIsTheEarliestOfIdleTimeoutLeaseAndToken) {
  struct Case {
    std::uint64_t idle_ms;
    std::uint64_t lease_ms;
    std::int64_t expected_ms;
  };
  // With the 60000 ms token limit the expected values are min(10000, 30000, 60000) = 10000,
  // min(10000, 5000, 60000) = 5000 and min(100000, 90000, 60000) = 60000, so each limit is the
  // smallest once.
  const Case cases[] = {
      {10000, 30000, 10000},   // the idle timeout
      {10000, 5000, 5000},     // the lease
      {100000, 90000, 60000},  // the token (60 s at most)
  };
  start();
  for (const Case& c : cases) {
    admin::HostLaunchSpec idle = spec();
    // The idle timeout belongs to the launch spec, so each case deploys again.
    idle.sandboxes[kActorName].idle_timeout_ms = c.idle_ms;
    deploy(idle);
    // The owner takes its configuration key from this case's spec and not from the default
    // argument, so it matches what is deployed and is reused with the lease given here.
    placements_->set(owner("north-america-central", 7, kNowMs + c.lease_ms, idle.host_config_key()));
    const testing::RawResponse r = find();
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(parsed(r)["expiresAtMs"], static_cast<std::int64_t>(kNowMs) + c.expected_ms) << c.idle_ms;
  }
  // Confirms that all three deadlines came from the owner set above and not from a newly started
  // host, whose lease would be a different one.
  EXPECT_EQ(provider_->counts(FakeSandboxProvider::Op::ensure).calls, 0u);
}

TEST_F(ResolutionTest, WithAGatewayTheRouteIsTheGatewaysAndTheTokenNamesTheHost) {
  // Must come before start(), which creates the gateway component only when a route is set.
  gateway_route_ = "https://gateway.example";
  start();
  deploy(spec());
  placements_->set(owner());
  const testing::RawResponse r = find();
  ASSERT_EQ(r.status, 200) << r.body;
  const nlohmann::json target = parsed(r);
  EXPECT_EQ(target["route"], "https://gateway.example");
  // The caller connects to the gateway, while the host's own address travels inside the signed
  // token.
  EXPECT_EQ(capability(target).route, host_route_ + "/");
}

TEST_F(ResolutionTest, AnActorTheContractDoesNotDeclareIsNotFoundForEveryPrincipal) {
  // Nothing is done for such a name: no host, no owner read.
  start();
  deploy(spec());
  const auto session = admin_->issue_session("proj", "user-1", static_cast<std::int64_t>(kNowMs) + 120000).value();
  // Names match byte for byte: "room" is not "Room".
  for (const std::string name : {"Nope", "room", "Room2"}) {
    // Every name is tried with the admin key and with a session, six requests in all. The replies
    // must be identical, so neither principal learns more than the other.
    for (const std::string& authorization : {std::string("Bearer ") + kKey, "Bearer " + session.token}) {
      const testing::RawResponse r = post("/v1/projects/proj/actors/" + name + "/a1/find-actor", "{}", authorization);
      EXPECT_EQ(r.status, 404) << name;
      EXPECT_EQ(parsed(r), error_of("not_found", "actor not found")) << name;
    }
  }
  // The store counts its lookups, so zero shows that the contract was checked before placement was
  // consulted.
  EXPECT_EQ(placements_->reads(), 0u);
  EXPECT_EQ(provider_->counts(FakeSandboxProvider::Op::ensure).calls, 0u);

  // Without a published contract an administrator is not checked.
  deploy(spec(), std::nullopt);
  // The same name and credential gave 404 above; only the contract has been removed.
  EXPECT_EQ(post("/v1/projects/proj/actors/Nope/a1/find-actor", "{}").status, 200);
}

// Running without a secret waives the credential, not the contract: the name is still checked
// before a host is started.
TEST_F(ResolutionTest, WithoutASecretAnUndeclaredActorIsNotFoundToo) {
  start(std::nullopt);
  deploy(spec());
  const testing::RawResponse r = post("/v1/projects/proj/actors/Nope/a1/find-actor", "{}", "");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(parsed(r), error_of("not_found", "actor not found"));
  EXPECT_EQ(provider_->counts(FakeSandboxProvider::Op::ensure).calls, 0u);
}

// A session's grant is built from the published methods. Without a contract there is nothing to
// build it from (404), and with an empty list there would be nothing to grant (403).
TEST_F(ResolutionTest, ASessionNeedsAPublishedContractAndMethods) {
  start();
  const auto session = admin_->issue_session("proj", "user-1", static_cast<std::int64_t>(kNowMs) + 120000).value();
  // The session was issued before any deployment existed; the contract is consulted when the
  // target is resolved.
  deploy(spec(), std::nullopt);
  const testing::RawResponse no_contract = find("{}", "Bearer " + session.token);
  EXPECT_EQ(no_contract.status, 404);
  EXPECT_EQ(parsed(no_contract), error_of("not_found", "actor contract not found"));

  // A contract whose actor publishes no method.
  deploy(spec(), contracts::contract_documents::edit(contracts::contract_documents::parse(contracts::contract_documents::kBase),
                                                     "actors/0/rpc/methods", json::read_exact("[]").value()));
  const testing::RawResponse no_methods = find("{}", "Bearer " + session.token);
  EXPECT_EQ(no_methods.status, 403);
  EXPECT_EQ(parsed(no_methods), error_of("forbidden", "actor has no published RPC methods"));
  // The administrator needs no method.
  EXPECT_EQ(find().status, 200);
  // Exactly one host was started, for the administrator's request, so the two refused session
  // requests started none.
  EXPECT_EQ(provider_->counts(FakeSandboxProvider::Op::ensure).calls, 1u);
}

// A contract that fails to load must not be taken for one that is absent, since an administrator
// would then pass unchecked.
TEST_F(ResolutionTest, AContractThatCannotBeReadIsAnInternalError) {
  start();
  deploy(spec());
  // Set after deploy(), so that the registration has succeeded and only the later reads fail.
  registry_->fail_contracts(Error("contract table unreachable").context("load contract"));
  const auto session = admin_->issue_session("proj", "user-1", static_cast<std::int64_t>(kNowMs) + 120000).value();
  for (const std::string& authorization : {std::string("Bearer ") + kKey, "Bearer " + session.token}) {
    const testing::RawResponse r = find("{}", authorization);
    EXPECT_EQ(r.status, 500);
    // The reply carries the outer context only. The underlying cause, "contract table
    // unreachable", is not shown to the caller.
    EXPECT_EQ(parsed(r), error_of("internal", "load contract"));
  }
  EXPECT_EQ(provider_->counts(FakeSandboxProvider::Op::ensure).calls, 0u);
}

TEST_F(ResolutionTest, AnActorWithoutEligibleRegionsIsUnavailable) {
  // Registration refuses an empty list of regions; a configuration read
  // back with one (as a row of another version could be) has no candidate.
  start();
  deploy(spec());
  // An empty list is not the same as no list: without one the control plane's region applies,
  // while an empty one leaves no region to try. The edit works on the stored configuration and so
  // bypasses the check at registration.
  registry_->edit_launch_specs([](admin::HostLaunchSpec& s) { s.sandboxes[kActorName].regions = std::vector<std::string>{}; });
  const testing::RawResponse r = find();
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(parsed(r), error_of("unavailable", "actor host is unavailable: actor has no eligible sandbox region"));
  EXPECT_EQ(provider_->counts(FakeSandboxProvider::Op::ensure).calls, 0u);
}

// Produces one event that succeeds and one that fails, then compares the complete field lists, so
// an added, missing or moved field fails the test.
TEST_F(ResolutionTest, TheEventsFieldsComeInTheirOrder) {
  start();
  deploy(spec());
  placements_->set(owner());
  testing::LogCapture log;
  ASSERT_EQ(post(actor_path() + "find-actor", "{}", std::string("Bearer ") + kKey).status, 200);
  // Comes after the first request, so that the first resolves through the live owner and only the
  // second fails.
  registry_->fail_launch_specs(Error("registry down"));
  ASSERT_EQ(find().status, 503);
  const auto events = log.events("actor_target_resolution");
  ASSERT_EQ(events.size(), 2u);
  // The events are ordered_json, which keeps members as they were written; plain nlohmann::json
  // would sort the names and make this check useless.
  const auto names = [](const nlohmann::ordered_json& event) {
    std::vector<std::string> out;
    for (const auto& [name, value] : event.items()) out.push_back(name);
    return out;
  };
  // The live owner is reused, so lease_checked_at_ms appears, and the host_ensured and
  // placement_claimed steps are absent.
  EXPECT_EQ(names(events[0]),
            (std::vector<std::string>{"timestamp", "level", "message", "event", "request_id", "actor_name", "actor_id",
                                      "started_at_ms", "request_validated_at_ms", "client_authenticated_at_ms",
                                      "deployment_loaded_at_ms", "placement_loaded_at_ms", "lease_checked_at_ms",
                                      "invocation_token_issued_at_ms", "route_selected_at_ms", "completed_at_ms",
                                      "outcome", "target"}));
  EXPECT_EQ(events[0]["level"], "INFO");
  // The launch spec could not be read, so the steps end at client_authenticated_at_ms.
  // completed_at_ms is still written, and the error fields stand between outcome and target.
  EXPECT_EQ(names(events[1]),
            (std::vector<std::string>{"timestamp", "level", "message", "event", "request_id", "actor_name", "actor_id",
                                      "started_at_ms", "request_validated_at_ms", "client_authenticated_at_ms",
                                      "completed_at_ms", "outcome", "error_code", "error", "target"}));
  EXPECT_EQ(events[1]["level"], "WARN");
  EXPECT_EQ(events[1]["error_code"], "unavailable");
  // Same prefix as the other unavailable replies, followed by the registry's own error text.
  EXPECT_EQ(events[1]["error"], "actor host is unavailable: registry down");
}

}  // namespace
}  // namespace ostrel::control_plane::invocation::proxy
