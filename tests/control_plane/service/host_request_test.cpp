// The provisioning request, the readiness check of a new host and the live
// host check: plain functions over a scripted provider, no database.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "control_plane/service/live_host.hpp"
#include "control_plane/service/provisioner.hpp"
#include "control_plane/service/provisioner_fixture.hpp"
#include "http/client.hpp"
#include "json/text.hpp"
#include "support/fake_sandbox_provider.hpp"
#include "sys/uuid.hpp"

namespace ostrel::control_plane::service {
namespace {
namespace host_request_test {

using namespace fixture;

// The actor name "counter" is also the key under which the limits test files its options, and the
// three parts return in the token's actor claim, so a change here must reach those expectations
// too.
const actor::ActorKey kActor{"proj", "counter", "a1"};

// The 12345 ms idle timeout is the fallback that the expectations below look for whenever an
// actor's options give none. It is an odd figure so that it can't pass for another default.
SandboxHostSettings settings() {
  return SandboxHostSettings{"https://control.example", "ostrel-control-plane", "ostrel-invoke", 12345, std::nullopt};
}

// Without a pool, requests fall back to the built-in limits (1000 millicores, 256 MiB in the cases
// below); with one, they fall back to the pool's own limits.
SandboxHostProvisioner make_provisioner(std::shared_ptr<const sandbox::pool::SparePool> pool = nullptr) {
  return SandboxHostProvisioner(settings(), make_issuer(), std::make_shared<testing::FakeSandboxProvider>())
      .with_pool(std::move(pool));
}

TEST(ProvisioningRequest, DescribesANewHostOfTheSpec) {
  // Kept in a variable because the request's public keys are compared with this same issuer's keys
  // further down.
  const issuer::ActorJwtIssuer issuer = make_issuer();
  const SandboxHostProvisioner provisioner(settings(), issuer, std::make_shared<testing::FakeSandboxProvider>());
  admin::HostLaunchSpec spec = hosted_spec();
  spec.secret_refs = {"db-password"};
  // Taken after the secret reference is set, so the key belongs to exactly the spec handed to
  // request().
  const std::string key = spec.host_config_key();

  Result<sandbox::ActorHostRequest> made = provisioner.request(spec, "europe-west", kActor);
  ASSERT_TRUE(made) << made.error().to_string();
  const sandbox::ActorHostRequest& r = *made;
  EXPECT_EQ(r.host_config_key, key);
  EXPECT_EQ(r.region, "europe-west");
  // A host ID is "host.v3.", the configuration key, a dot and a UUID. The closing dot is part of
  // the prefix, and host_matches_config relies on the same shape.
  const std::string prefix = "host.v3." + key + ".";
  ASSERT_TRUE(r.host_id.starts_with(prefix)) << r.host_id;
  const std::string unique = r.host_id.substr(prefix.size());
  EXPECT_TRUE(sys::parse_uuid(unique)) << unique;
  // Parsing alone could accept another spelling of the UUID; printing the parsed value and
  // comparing the text pins the canonical form.
  EXPECT_EQ(sys::to_string(*sys::parse_uuid(unique)), unique);  // lower-case hyphenated
  EXPECT_EQ(sys::to_string(sys::parse_uuid(r.session_id).value()), r.session_id);

  // The token must name the same host, session, configuration and region as the request that
  // carries it, so the claims are compared with the request's own fields, not with separate
  // constants.
  const nlohmann::json claims = token_claims(r.host_token.reveal());
  EXPECT_EQ(claims["processId"], r.host_id);
  EXPECT_EQ(claims["sessionId"], r.session_id);
  EXPECT_EQ(claims["hostConfigKey"], key);
  EXPECT_EQ(claims["storageRegion"], "europe-west");
  // Compared as parsed JSON, so the order of the members inside the claim doesn't matter.
  EXPECT_EQ(claims["actor"],
            json::parse_value(R"({"project_id":"proj","actor_name":"counter","actor_id":"a1"})"));

  EXPECT_EQ(r.jwt_public_keys, issuer.verifier_keys_json());
  EXPECT_EQ(r.control_plane_url, "https://control.example");
  EXPECT_EQ(r.jwt_issuer, "ostrel-control-plane");
  EXPECT_EQ(r.invocation_jwt_audience, "ostrel-invoke");
  EXPECT_EQ(r.image, spec.image_ref);
  EXPECT_EQ(r.project_dir, "/customer");
  EXPECT_EQ(r.secret_refs, spec.secret_refs);
  EXPECT_EQ(r.code_snapshot, spec.code_snapshot);
  EXPECT_EQ(r.actor_entrypoint, "actors.mjs");
  EXPECT_EQ(r.resources, kDefaultHostLimits);
  EXPECT_EQ(r.idle_timeout_ms, 12345u);
  EXPECT_EQ(r.actor, kActor);
  EXPECT_FALSE(r.actor_is_new);
  EXPECT_FALSE(r.owner_hint || r.claimed_spare || r.runtime_config);

  // Every request is a new host and session of the same configuration.
  Result<sandbox::ActorHostRequest> again = provisioner.request(spec, "europe-west", kActor);
  ASSERT_TRUE(again);
  EXPECT_NE(again->host_id, r.host_id);
  EXPECT_NE(again->session_id, r.session_id);
  // The spec is unchanged, so the configuration key and with it the prefix stay the same; only the
  // UUID after it differs.
  EXPECT_TRUE(again->host_id.starts_with(prefix));

  // The record's text form leaves the credential out.
  EXPECT_EQ(sandbox::describe(r).find(r.host_token.reveal()), std::string::npos);
  // Streaming the token by itself is a second way for it to reach a log, apart from describe(), so
  // it is checked separately.
  std::ostringstream printed;
  printed << r.host_token;
  EXPECT_EQ(printed.str().find(r.host_token.reveal()), std::string::npos);
}

// An entrypoint given in the spec is used as it stands. The default "actors.mjs" applies only when
// there is a code snapshot and no entrypoint; with neither, the request carries no entrypoint at
// all.
TEST(ProvisioningRequest, EntrypointFollowsTheSpec) {
  const SandboxHostProvisioner provisioner = make_provisioner();
  struct Case {
    std::string name;
    bool snapshot;
    std::optional<std::string> entrypoint;
    // Empty means the request must leave the entrypoint unset, which the optional comparison keeps
    // apart from an empty string.
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"snapshot without entrypoint", true, std::nullopt, "actors.mjs"},
      {"snapshot with entrypoint", true, "actors.pyz", "actors.pyz"},
      {"local source", false, "src/actors.ts", "src/actors.ts"},
      {"neither", false, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    admin::HostLaunchSpec spec = hosted_spec();
    // The fixture's spec is relied on to carry a snapshot, so only the cases without one have to
    // change it.
    if (!c.snapshot) spec.code_snapshot.reset();
    spec.actor_entrypoint = c.entrypoint;
    Result<sandbox::ActorHostRequest> r = provisioner.request(spec, "canada", kActor);
    ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
    EXPECT_EQ(r->actor_entrypoint, c.expected) << c.name;
  }
}

// The text goes through the exact number parser, so "0.1" arrives as written and not as the
// nearest double. Text that is no number throws here; the permitted range is not checked until
// request(), which is how "0.05" gets as far as its error.
contracts::SandboxOptions cpu_option(std::string cores) {
  contracts::SandboxOptions options;
  options.cpu = json::ExactNumber::parse(cores).value();
  return options;
}

// CPU, memory and idle timeout are each resolved on their own: the actor's option if given,
// otherwise the pool's or built-in limit, or the settings' timeout. For "tenth of a core" with the
// pool, 0.1 core gives 100 millicores from the option, 512 MiB comes from the pool and 12345 ms
// from the settings.
TEST(ProvisioningRequest, LimitsAndIdleTimeoutComeFromTheActorsOptions) {
  // A pool's limits are the defaults; the pool opens nothing until used.
  auto database = postgres::PostgresDatabase::lazy("postgresql://user@127.0.0.1:1/none");
  ASSERT_TRUE(database) << database.error().to_string();
  // The limits 500/512 differ from the built-in 1000/256 in both parts, so a result shows which
  // source each number came from.
  auto pool = sandbox::pool::SparePool::create(std::move(*database), std::make_shared<testing::FakeSandboxProvider>(),
                                               sandbox::pool::SparePoolSettings{.limits = {500, 512}});
  ASSERT_TRUE(pool) << pool.error().to_string();
  const SandboxHostProvisioner pooled = make_provisioner(*pool);
  const SandboxHostProvisioner direct = make_provisioner();

  struct Case {
    std::string name;
    std::optional<contracts::SandboxOptions> options;  // for the actor "counter"
    // Points at one of the two provisioners above, which must outlive the table.
    const SandboxHostProvisioner* provisioner;
    std::string expected;  // "cpu/memory/idle" or the error
  };
  // Sets all three options to values that differ from the pool's limits and the default timeout,
  // so any fallback that wrongly wins would show.
  contracts::SandboxOptions sized = cpu_option("2");
  sized.memory_mib = 1024;
  sized.idle_timeout_ms = 5000;
  const std::vector<Case> cases = {
      {"no options", std::nullopt, &direct, "1000/256/12345"},
      {"no options, pooled", std::nullopt, &pooled, "500/512/12345"},
      {"quarter core", cpu_option("0.25"), &direct, "250/256/12345"},
      {"tenth of a core", cpu_option("0.1"), &pooled, "100/512/12345"},
      {"integer cores", cpu_option("2"), &direct, "2000/256/12345"},
      {"most cores", cpu_option("64"), &direct, "64000/256/12345"},
      {"exponent", cpu_option("1.5e0"), &direct, "1500/256/12345"},
      {"everything given", sized, &pooled, "2000/1024/5000"},
      {"invalid cpu", cpu_option("0.05"), &direct, "sandbox CPU must be 0.1–64 cores in increments of 0.001"},
  };
  for (const Case& c : cases) {
    admin::HostLaunchSpec spec = hosted_spec();
    if (c.options) spec.sandboxes["counter"] = *c.options;
    // Were the lookup to take the wrong entry, the CPU would read 8000.
    spec.sandboxes["other"] = cpu_option("8");  // another actor's options do not apply
    Result<sandbox::ActorHostRequest> r = c.provisioner->request(spec, "canada", kActor);
    // Success and failure are folded into one string so that a single expected column covers both,
    // and an unexpected error shows its text in the mismatch.
    const std::string got = r ? std::to_string(r->resources.cpu_millis) + "/" +
                                    std::to_string(r->resources.memory_mib) + "/" +
                                    std::to_string(r->idle_timeout_ms)
                              : r.error().to_string();
    EXPECT_EQ(got, c.expected) << c.name;
  }

  // The issuer's refusal of the actor key ends the request.
  Result<sandbox::ActorHostRequest> invalid = direct.request(hosted_spec(), "canada", {"proj", "counter", ""});
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().to_string(), "actor ID must not be empty");
}

// ---- ready_lease ---------------------------------------------------------------

class FailingClock final : public clock::Clock {
 public:
  // Besides testing that a clock failure is passed on, this shows the order of checks: if an
  // earlier check fails, its error must appear instead of this one.
  Result<std::uint64_t> now_ms() const override { return fail("system clock is before the Unix epoch"); }
};

// Holds just the fields that readiness is compared against. They must agree with report(), or
// every case would end in a scope or lease mismatch.
sandbox::ActorHostRequest readiness_request() {
  sandbox::ActorHostRequest r;
  r.host_id = "host.v3.cfg.1";
  r.session_id = "session-1";
  r.region = "europe-west";
  return r;
}

// A handle that passes every check as it stands, so that a case needs to spoil just one thing. The
// default expiry lies 30 seconds ahead, well inside the accepted 65 seconds.
sandbox::ActorHostHandle report(std::string route, std::uint64_t expires_at_ms = kNowMs + 30000) {
  sandbox::ActorHostHandle h;
  h.host_id = "host.v3.cfg.1";
  h.canonical_region = "europe-west";
  h.route = route;
  // The route is stored twice because handle and lease must agree on it. The argument is moved
  // here, so the copy into the handle has to come first.
  h.lease = host_leases::HostLease{"host.v3.cfg.1", "session-1", std::move(route), expires_at_ms};
  h.owner_epoch = 3;
  return h;
}

// Gives the error text, "ok" when the handle's lease comes back unchanged, or "another lease" when
// it was accepted but altered. The handle's lease is dereferenced only after success, so a handle
// without one must already have been refused.
std::string readiness(const sandbox::ActorHostHandle& handle, const clock::Clock& clock) {
  Result<host_leases::HostLease> lease = ready_lease(handle, readiness_request(), clock);
  if (!lease) return lease.error().to_string();
  return *lease == *handle.lease ? "ok" : "another lease";
}

// A case with two faults must report the one checked first. That is why the bad region combined
// with a bad route expects the scope error, and why credentials followed by a path expect the
// credentials error.
TEST(ReadyLease, ChecksScopeRouteLeaseAndFreshnessInThatOrder) {
  const clock::ManualClock clock(kNowMs);
  using Change = std::function<void(sandbox::ActorHostHandle&)>;
  // Changes the route in the handle and in the lease together; changing one alone would add a
  // lease mismatch to the fault under test. The inner lambda captures the text by value because it
  // outlives this call.
  auto route = [](std::string text) {
    return [text](sandbox::ActorHostHandle& h) {
      h.route = text;
      h.lease->route = text;
    };
  };
  struct Case {
    std::string name;
    Change change;
    std::string expected;
  };
  const std::string kPath = "host route must not contain a path, query, or fragment";
  // The expiry cases fix both ends of the window: a lease must expire after now and at most 65000
  // ms later. So kNowMs is refused, kNowMs + 1 and kNowMs + 65000 pass, and kNowMs + 65001 is
  // refused.
  const std::vector<Case> cases = {
      {"bare origin with a port", route("http://10.0.0.7:7101"), "ok"},
      {"origin with its slash", route("http://10.0.0.7:7101/"), "ok"},
      // Accepted, the lease given back with the scheme in lower case (below).
      {"https, upper case", route("HTTPS://Host.Example"), "another lease"},
      {"path", route("http://10.0.0.7:7101/v1"), kPath},
      {"query", route("http://10.0.0.7:7101/?q"), kPath},
      {"empty query", route("http://10.0.0.7:7101?"), kPath},
      {"fragment", route("http://10.0.0.7:7101#top"), kPath},
      {"user name", route("http://user@10.0.0.7:7101"), "host route must not contain credentials"},
      {"password", route("http://:secret@10.0.0.7:7101"), "host route must not contain credentials"},
      {"other scheme", route("ftp://10.0.0.7"), "host route must be an HTTP origin"},
      {"no host", route("http:///"), "host route must be an HTTP origin"},
      {"credentials before the path", route("http://user@10.0.0.7/v1"), "host route must not contain credentials"},
      {"other host", [](auto& h) { h.host_id = "host.v3.cfg.2"; }, "sandbox readiness scope mismatch"},
      // The region is checked before the route is looked at.
      {"other region, bad route",
       [](auto& h) {
         h.canonical_region = "canada";
         h.route = "ftp://x";
       },
       "sandbox readiness scope mismatch"},
      {"no lease", [](auto& h) { h.lease.reset(); }, "sandbox readiness omitted activation lease"},
      {"lease of another host", [](auto& h) { h.lease->id = "host.v3.cfg.2"; }, "sandbox readiness lease mismatch"},
      {"lease of another session", [](auto& h) { h.lease->session_id = "session-2"; },
       "sandbox readiness lease mismatch"},
      {"lease route differs by a slash", [](auto& h) { h.lease->route += "/"; }, "sandbox readiness lease mismatch"},
      {"expires now", [](auto& h) { h.lease->expires_at_ms = kNowMs; }, "sandbox readiness lease expired or invalid"},
      {"expires next", [](auto& h) { h.lease->expires_at_ms = kNowMs + 1; }, "ok"},
      {"expires at the horizon", [](auto& h) { h.lease->expires_at_ms = kNowMs + 65000; }, "ok"},
      {"expires past the horizon", [](auto& h) { h.lease->expires_at_ms = kNowMs + 65001; },
       "sandbox readiness lease expired or invalid"},
  };
  for (const Case& c : cases) {
    // Built anew for each case, so one case's change can't carry over into the next.
    sandbox::ActorHostHandle h = report("http://10.0.0.7:7101");
    c.change(h);
    EXPECT_EQ(readiness(h, clock), c.expected) << c.name;
  }

  // Text that is no URL fails with the parser's own error.
  const std::string not_url = readiness(report("10.0.0.7 7101"), clock);
  EXPECT_NE(not_url, "ok");
  // The parser's wording is not pinned; it only has to differ from the "host route" messages that
  // ready_lease gives for URLs it could parse.
  EXPECT_EQ(not_url.find("host route"), std::string::npos) << not_url;

  // The clock is read last, and its failure passes on unchanged.
  EXPECT_EQ(readiness(report("http://10.0.0.7:7101"), FailingClock()), "system clock is before the Unix epoch");
  // With a bad route and a failing clock together, the route's error has to win.
  EXPECT_EQ(readiness(report("http://10.0.0.7:7101/v1"), FailingClock()), kPath);

  // Near the end of time the horizon saturates.
  const clock::ManualClock late(UINT64_MAX - 10);
  // Plain addition would wrap: UINT64_MAX - 10 + 65000 comes to 64989, and this lease would look
  // far past the horizon. Saturated, the horizon is UINT64_MAX itself, and a lease expiring
  // exactly there still passes.
  EXPECT_EQ(readiness(report("http://10.0.0.7:7101", UINT64_MAX), late), "ok");
}

TEST(ReadyLease, GivesTheRouteWithItsSchemeInLowerCase) {
  // Every reader of a route (the proxy's client among them) then takes it,
  // whatever case the host reported it in.
  const clock::ManualClock clock(kNowMs);
  // Only the scheme changes: the capitals in "Host.Example" and a trailing slash stay as reported,
  // and a route already in lower case comes back identical.
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP://10.0.0.7:7101", "http://10.0.0.7:7101"},
      {"Http://10.0.0.7:7101/", "http://10.0.0.7:7101/"},
      {"HTTPS://Host.Example", "https://Host.Example"},
      {"http://10.0.0.7:7101", "http://10.0.0.7:7101"},
  };
  for (const auto& [reported, expected] : cases) {
    Result<host_leases::HostLease> lease = ready_lease(report(reported), readiness_request(), clock);
    ASSERT_TRUE(lease) << reported << ": " << lease.error().to_string();
    EXPECT_EQ(lease->route, expected);
    EXPECT_TRUE(http::Origin::parse(lease->route)) << reported;
  }
}

// ---- live_actor_host -----------------------------------------------------------

// A provisioner whose readiness answer the test sets; it counts its calls.
class ScriptedReadiness final : public HostProvisioner {
 public:
  std::uint64_t default_idle_timeout_ms() const override { return 10000; }
  boost::asio::awaitable<Result<admin::HostLaunchSpec>> prepare_deployment(admin::HostLaunchSpec spec) const override {
    co_return spec;
  }
  // The host is recorded before the answer is chosen, so failed waits are counted as well. The
  // error is copied out, so it keeps being returned until the test resets it.
  boost::asio::awaitable<Status> wait_ready(std::string host_id) const override {
    waited.push_back(host_id);
    if (ready_error) co_return fail(*ready_error);
    co_return Status{};
  }
  // Counts the call and then fails, so code that tried to obtain a host this way would get an
  // error and leave a trace in `ensured`.
  boost::asio::awaitable<Result<EnsuredActorHost>> ensure_actor_host(
      admin::HostLaunchSpec, std::string, actor::ActorKey, bool,
      std::shared_ptr<const bucket::runtime::OwnershipHint>) const override {
    ++ensured;
    co_return fail("not used");
  }
  boost::asio::awaitable<Result<sandbox::HostTermination>> terminate_hosts(admin::HostLaunchSpec,
                                                                           std::vector<std::string>) const override {
    co_return fail("not used");
  }

  std::optional<Error> ready_error;
  // Mutable because the interface's methods are const, yet the test needs a record of the calls.
  mutable std::vector<std::string> waited;
  mutable int ensured = 0;
};

// The prefix compared is "host.v3.", the key and a closing dot. Without that dot, a host of
// "cfg.abcd" would match the key "cfg.abc". What follows the dot is not examined, so even nothing
// at all is accepted.
TEST(HostMatchesConfig, ComparesThePrefixBytewise) {
  EXPECT_TRUE(host_matches_config("host.v3.cfg.abc.7f0c", "cfg.abc"));
  EXPECT_TRUE(host_matches_config("host.v3.cfg.abc.", "cfg.abc"));  // the bare prefix
  EXPECT_FALSE(host_matches_config("host.v3.cfg.abc", "cfg.abc"));
  EXPECT_FALSE(host_matches_config("host.v3.cfg.abcd.1", "cfg.abc"));
  EXPECT_FALSE(host_matches_config("Host.v3.cfg.abc.1", "cfg.abc"));
  EXPECT_FALSE(host_matches_config("host.v2.cfg.abc.1", "cfg.abc"));
}

class LiveActorHostTest : public ::testing::Test {
 protected:
  // Lease and placement name the same host here; a test that needs them to disagree changes one
  // afterwards.
  placement::ObjectPlacement owner_of(const std::string& host_id, std::uint64_t expires_at_ms) {
    placement::ObjectPlacement owner;
    owner.lease = host_leases::HostLease{host_id, "session-1", "http://10.0.0.7:7101", expires_at_ms};
    owner.owner_host_id = host_id;
    owner.region = "europe-west";
    owner.owner_epoch = 4;
    owner.storage_key = "object.v4.proj:counter:a1";
    return owner;
  }
  // Runs the coroutine to its end before returning, so the references to the provisioner and the
  // clock stay valid throughout.
  Result<std::optional<LiveActorHost>> check(std::optional<placement::ObjectPlacement> owner,
                                             const clock::Clock& clock) {
    return rt_.block_on(live_actor_host(provisioner_, clock, std::move(owner), spec_));
  }
  // Keeps "none", a successful answer without a host, apart from an error, which comes back as its
  // text.
  std::string outcome(std::optional<placement::ObjectPlacement> owner) {
    Result<std::optional<LiveActorHost>> r = check(std::move(owner), clock_);
    if (!r) return r.error().to_string();
    return *r ? "live" : "none";
  }

  async::Runtime rt_{{.io_threads = 1}};
  admin::HostLaunchSpec spec_ = hosted_spec();
  // Built from spec_, so it must be declared after it: members are initialised in order of
  // declaration.
  const std::string host_ = "host.v3." + spec_.host_config_key() + ".7f0c";
  clock::ManualClock clock_{kNowMs};
  ScriptedReadiness provisioner_;
};

TEST_F(LiveActorHostTest, OnlyALiveHostOfTheCurrentConfigurationIsReused) {
  // Another image gives another configuration key, so a host named with that key no longer belongs
  // to the current spec even though its lease is still fresh.
  admin::HostLaunchSpec previous = spec_;
  previous.image_ref = "registry.example/app@sha256:old";
  const std::string old_host = "host.v3." + previous.host_config_key() + ".7f0c";
  // Both host IDs carry the current configuration's prefix and the lease is fresh, so the
  // disagreement between the lease and the recorded owner is the sole reason to reject it.
  placement::ObjectPlacement taken = owner_of(host_, kNowMs + 30000);
  taken.lease.id = "host.v3." + spec_.host_config_key() + ".other";

  EXPECT_EQ(outcome(std::nullopt), "none");
  EXPECT_EQ(outcome(owner_of(old_host, kNowMs + 30000)), "none");
  EXPECT_EQ(outcome(taken), "none");
  EXPECT_EQ(outcome(owner_of(host_, kNowMs)), "none");  // expiring exactly now
  // Owner, configuration and expiry must be checked before wait_ready, so that no time is spent
  // waiting for a host that can't be reused.
  EXPECT_TRUE(provisioner_.waited.empty());             // none of them was waited for

  EXPECT_EQ(outcome(owner_of("host.v3." + spec_.host_config_key() + ".", kNowMs + 1)), "live");
  Result<std::optional<LiveActorHost>> live = check(owner_of(host_, kNowMs + 1), clock_);
  ASSERT_TRUE(live && *live);
  // The expected placement is built again because the first one was moved into the check.
  EXPECT_EQ((*live)->owner, owner_of(host_, kNowMs + 1));
  EXPECT_EQ((*live)->lease, owner_of(host_, kNowMs + 1).lease);
  EXPECT_EQ((*live)->spec, spec_);
  EXPECT_TRUE((*live)->warm);
  // The bare-prefix host above was waited for too, so the latest entry is the one that belongs to
  // this check.
  EXPECT_EQ(provisioner_.waited.back(), host_);
  EXPECT_EQ(provisioner_.ensured, 0);
}

// A failure here must be an error and not an empty result, since an empty result tells the caller
// that there is no host to reuse.
TEST_F(LiveActorHostTest, ReadinessAndClockFailuresAreErrorsNotANewHost) {
  provisioner_.ready_error = sandbox::host_not_ready();
  Result<std::optional<LiveActorHost>> r = check(owner_of(host_, kNowMs + 30000), clock_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::host_not_ready));
  EXPECT_EQ(r.error().to_string(), "actor host is not ready");
  EXPECT_EQ(provisioner_.ensured, 0);

  // Cleared so that the clock is the one thing left that can fail.
  provisioner_.ready_error.reset();
  Result<std::optional<LiveActorHost>> no_clock = check(owner_of(host_, kNowMs + 30000), FailingClock());
  ASSERT_FALSE(no_clock);
  EXPECT_EQ(no_clock.error().to_string(), "system clock is before the Unix epoch");
}

}  // namespace host_request_test
}  // namespace
}  // namespace ostrel::control_plane::service
