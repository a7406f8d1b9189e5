// The sandbox host provisioner on the spare rows of a private PostgreSQL
// cluster, with a scripted sandbox provider and simulated time.
#include "control_plane/service/provisioner.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "async/task.hpp"
#include "control_plane/service/provisioner_fixture.hpp"
#include "json/text.hpp"
#include "sandbox/pool/spare_pool_fixture.hpp"
#include "support/log_capture.hpp"

namespace ostrel::control_plane::service {
namespace {
namespace provisioner_test {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using sandbox::pool::fixture::Op;
using sandbox::pool::fixture::Rows;
using sandbox::pool::fixture::Step;
using testing::FakeSandboxProvider;

const actor::ActorKey kActor{"proj", "counter", "a1"};
// Pool keys are computed from image and region, so a request for another region would not match
// the fixture's ready spares.
constexpr std::string_view kRegion = "z1";  // the zone of the fixture's pool

// A host answer: the well-formed report for the request, changed by `edit`.
Step host_answer(std::function<void(sandbox::ActorHostHandle&, const sandbox::ActorHostRequest&)> edit = {}) {
  // The edit is captured by value because the step is stored in the provider and runs long after
  // this function has returned. Without an edit the report is sent as it is, with a lease that
  // ends 30 seconds after kNowMs.
  Step step;
  step.host = [edit](const sandbox::ActorHostRequest& request) -> Result<sandbox::ActorHostHandle> {
    sandbox::ActorHostHandle h = FakeSandboxProvider::host_for(request, fixture::kNowMs + 30000);
    if (edit) edit(h, request);
    return h;
  };
  return step;
}

class ProvisionerTest : public sandbox::pool::fixture::SparePoolTest {
 protected:
  // The base set-up goes first, since the provider belongs to the fixture. Steps queued with
  // script() are used up before this default answer applies, so a test scripts just the calls that
  // should differ.
  void SetUp() override {
    SparePoolTest::SetUp();
    provider_->set_default(Op::ensure, host_answer());
  }

  // A null pool means the fixture's own pool unless pooled is false, which is the way to get a
  // provisioner with no pool at all. Each call builds a new provisioner with a newly generated
  // signing key, but they share the provider and the clock.
  std::shared_ptr<const SandboxHostProvisioner> provisioner(
      std::shared_ptr<const bucket::access::RuntimeAccess> access = nullptr,
      std::shared_ptr<const sandbox::pool::SparePool> pool = nullptr, bool pooled = true) {
    if (!pool && pooled) pool = pool_;
    SandboxHostSettings settings{"http://control:7100", "ostrel-control-plane", "ostrel-invoke", 10000,
                                 RuntimeImages{"registry.example/ts@sha256:1", "registry.example/py@sha256:2"}};
    return std::make_shared<const SandboxHostProvisioner>(
        SandboxHostProvisioner(std::move(settings), fixture::make_issuer(), provider_, clock_)
            .with_runtime_access(std::move(access))
            .with_pool(std::move(pool)));
  }

  // Blocks until the launch has ended. A temporary passed as in ensure(*provisioner()) lives to
  // the end of the full expression, so it outlasts the call. The actor is always announced as new
  // here.
  Result<EnsuredActorHost> ensure(const HostProvisioner& p, admin::HostLaunchSpec spec = spec_of_pool(),
                                  std::shared_ptr<const bucket::runtime::OwnershipHint> hint = nullptr) {
    return rt_.block_on(p.ensure_actor_host(std::move(spec), std::string(kRegion), kActor, true, std::move(hint)));
  }

  // A hosted launch configuration whose image is the fixture pool's.
  static admin::HostLaunchSpec spec_of_pool() { return fixture::hosted_spec(std::string(sandbox::pool::fixture::kImage)); }

  // The rows of one host: name, status, pool key.
  Rows rows_of(const std::string& host_id) {
    // Tests read the columns by position, with 0 as the name and 1 as the status, so new columns
    // belong at the end.
    return sql("SELECT name, status, pool_key, kind, host_config_key FROM ostrel_spares WHERE host_id = $1 ORDER BY name",
               {host_id});
  }
  sandbox::SpareHandle stored_handle(const std::string& name) {
    Rows rows = sql("SELECT name, handle FROM ostrel_spares WHERE name = $1", {name});
    EXPECT_EQ(rows.size(), 1u);
    // The EXPECT above does not stop the function, so this return keeps rows[0] from being read
    // when the query found nothing.
    if (rows.size() != 1) return {};
    return pool_->decode_handle(rows[0][0], rows[0][1]).value();
  }
  sandbox::ActorHostRequest last_request() {
    std::vector<sandbox::ActorHostRequest> requests = provider_->host_requests();
    EXPECT_FALSE(requests.empty());
    // An empty request is returned when the provider was never called, because back() on an empty
    // vector is undefined behaviour.
    return requests.empty() ? sandbox::ActorHostRequest{} : requests.back();
  }

  // Leases are judged against this clock, while the expiry of a claim in the table follows the
  // database's own clock.
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(fixture::kNowMs);
  testing::LogCapture logs_;
};

// One ready spare is on offer and each case misses it for another reason: no snapshot, a memory
// limit of its own, or an image that gives a different pool key. All three must end in a working
// host all the same.
TEST_F(ProvisionerTest, DirectLaunchWhenNoSpareFits) {
  insert_ready("spare-1", 10);
  admin::HostLaunchSpec no_snapshot = spec_of_pool();
  no_snapshot.code_snapshot.reset();
  admin::HostLaunchSpec other_limits = spec_of_pool();
  other_limits.sandboxes["counter"].memory_mib = 512;
  admin::HostLaunchSpec other_image = fixture::hosted_spec("registry.example/other@sha256:9");
  struct Case {
    std::string name;
    admin::HostLaunchSpec spec;
  };
  const std::vector<Case> cases = {{"no code snapshot", no_snapshot},
                                   {"other limits", other_limits},
                                   {"no ready spare of the pool", other_image}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<EnsuredActorHost> host = ensure(*provisioner(), c.spec);
    ASSERT_TRUE(host) << host.error().to_string();
    const sandbox::ActorHostRequest request = last_request();
    EXPECT_FALSE(request.claimed_spare);
    // The expected lease is worked out from the request the provider saw: the session id forms the
    // route on port 7101, and the expiry is the 30 seconds set by host_answer.
    EXPECT_EQ(host->lease, (host_leases::HostLease{request.host_id, request.session_id,
                                                   "http://" + request.session_id + ":7101", fixture::kNowMs + 30000}));
    EXPECT_EQ(host->owner_epoch, 1u);
    const std::string name = "qo-actor-" + request.session_id;
    // A directly launched host gets a row too, named after its session. Its pool key is empty
    // because it did not come from a pool.
    EXPECT_EQ(rows_of(request.host_id), (Rows{{name, "active", "", "actor", c.spec.host_config_key()}}));
    sandbox::SpareHandle expected;
    expected.name = name;
    expected.resource_id = "res-" + request.session_id;
    expected.route = host->lease.route;
    expected.canonical_region = std::string(kRegion);
    // The fields left unset in the expected handle must hold their defaults in the stored one,
    // since whole handles are compared.
    EXPECT_EQ(stored_handle(name), expected);
  }
  // The spare is still ready after three launches, so no case claimed it even for a short time and
  // then gave it up to retirement.
  EXPECT_EQ(sql("SELECT status FROM ostrel_spares WHERE name = 'spare-1'"), (Rows{{"ready"}}));
  EXPECT_TRUE(logs_.messages("actor host provisioning failed").empty());
}

// Follows one spare through the whole path: the claim, the request sent to the provider, the row
// made active and the event logged. Storage access and an ownership hint are supplied so that
// their way into the request is covered as well.
TEST_F(ProvisionerTest, ClaimedSpareServesTheHostAndBecomesActive) {
  insert_ready("spare-1", 10);
  auto tokens = std::make_shared<fixture::ScriptedTokenSource>();
  bucket::runtime::OwnershipHint hint;
  hint.generation = 41;
  auto shared_hint = std::make_shared<const bucket::runtime::OwnershipHint>(hint);

  Result<EnsuredActorHost> host = ensure(*provisioner(fixture::gcs_access(tokens)), spec_of_pool(), shared_hint);
  ASSERT_TRUE(host) << host.error().to_string();
  const sandbox::ActorHostRequest request = last_request();
  ASSERT_TRUE(request.claimed_spare);
  // The provider gets the spare's full handle, as the fixture made it. The handle stored after
  // activation, checked further down, is a reduced one.
  EXPECT_EQ(*request.claimed_spare, sandbox::pool::fixture::spare("spare-1"));
  EXPECT_TRUE(request.actor_is_new);
  EXPECT_EQ(request.owner_hint, bucket::runtime::to_json(hint));
  ASSERT_TRUE(request.runtime_config);
  // The runtime configuration travels as JSON text, so it is parsed before its region, bucket and
  // storage token are compared.
  const nlohmann::json config = json::parse_value(*request.runtime_config);
  EXPECT_EQ(config["region"], kRegion);
  EXPECT_EQ(config["bucket"]["bucket"], "state-bucket");
  EXPECT_EQ(config["token"]["accessToken"], "scoped-access-token");

  EXPECT_EQ(host->lease.route, "http://spare-1:7101");
  // Unlike a direct launch, a claimed row keeps its name and the key of the pool it came from,
  // while it takes on the host's id and configuration key.
  EXPECT_EQ(rows_of(request.host_id),
            (Rows{{"spare-1", "active", pool_->key(sandbox::pool::fixture::kImage, kRegion), "actor",
                   spec_of_pool().host_config_key()}}));
  sandbox::SpareHandle expected;  // the control endpoint is no longer needed
  expected.name = "spare-1";
  expected.resource_id = "res-spare-1";
  expected.route = "http://spare-1:7101";
  expected.canonical_region = std::string(kRegion);
  EXPECT_EQ(stored_handle("spare-1"), expected);

  // The completion event carries the provider's record and no credential.
  std::vector<nlohmann::ordered_json> events = logs_.events("actor_host_provisioning");
  ASSERT_EQ(events.size(), 1u);
  const nlohmann::ordered_json& e = events[0];
  std::vector<std::string> names;
  for (const auto& [name, value] : e.items()) names.push_back(name);
  // The JSON type keeps insertion order and the vectors are compared element by element, so
  // adding, dropping or moving a field in the event fails this check.
  EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "level", "message", "event", "project_id", "region",
                                             "host_id", "provider", "provider_resource_id", "provider_reused",
                                             "started_at_ms", "provider_provider_started_at_ms",
                                             "provider_provider_completed_at_ms", "lease_validated_at_ms",
                                             "completed_at_ms", "outcome", "target"}));
  EXPECT_EQ(e["message"], "actor host provisioning completed");
  EXPECT_EQ(e["level"], "INFO");
  EXPECT_EQ(e["host_id"], request.host_id);
  EXPECT_EQ(e["provider"], "fake");
  EXPECT_EQ(e["provider_resource_id"], "res-spare-1");
  EXPECT_EQ(e["provider_reused"], true);
  EXPECT_EQ(e["provider_provider_started_at_ms"], 1);
  EXPECT_EQ(e["outcome"], "ready");
  EXPECT_EQ(e["target"], "ostrel::control_plane::service");
  EXPECT_EQ(json::dump_value(e).find(request.host_token.reveal()), std::string::npos);
}

// The same failure is met on both launch paths. There is a single spare: the first pass claims it
// and leaves it retiring, so the second pass finds none ready and launches directly.
TEST_F(ProvisionerTest, ProviderFailureRetiresTheRowsAndLogsOnce) {
  insert_ready("spare-1", 10);
  Step failing;
  // Context is put in front of the message, which gives "start sandbox: pod never became ready"
  // both in the returned error and in the log.
  failing.error = Error("pod never became ready").context("start sandbox");
  // One scripted failure is needed for each of the two passes, as a step answers one call.
  provider_->script(Op::ensure, failing);
  provider_->script(Op::ensure, failing);

  for (bool claimed : {true, false}) {
    SCOPED_TRACE(claimed ? "claimed spare" : "direct launch");
    Result<EnsuredActorHost> host = ensure(*provisioner());
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().to_string(), "start sandbox: pod never became ready");
    const sandbox::ActorHostRequest request = last_request();
    EXPECT_EQ(request.claimed_spare.has_value(), claimed);
    Rows rows = rows_of(request.host_id);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], claimed ? "spare-1" : "qo-actor-" + request.session_id);
    EXPECT_EQ(rows[0][1], "retiring");
  }
  std::vector<nlohmann::ordered_json> warnings = logs_.messages("actor host provisioning failed");
  ASSERT_EQ(warnings.size(), 2u);  // one per failed call
  // The second warning belongs to the direct launch, the latest request so far, which is why its
  // host id can be compared with last_request() below.
  const nlohmann::ordered_json& w = warnings[1];
  std::vector<std::string> names;
  for (const auto& [name, value] : w.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "level", "message", "event", "project_id", "region",
                                             "host_id", "started_at_ms", "completed_at_ms", "outcome", "error",
                                             "target"}));
  EXPECT_EQ(w["level"], "WARN");
  EXPECT_EQ(w["event"], "actor_host_provisioning");
  EXPECT_EQ(w["project_id"], "proj");
  EXPECT_EQ(w["region"], kRegion);
  EXPECT_EQ(w["host_id"], last_request().host_id);
  EXPECT_EQ(w["started_at_ms"], 0.0);
  EXPECT_EQ(w["outcome"], "provider_failed");
  EXPECT_EQ(w["error"], "start sandbox: pod never became ready");
  EXPECT_TRUE(logs_.messages("actor host provisioning completed").empty());

  // Without a pool only the event remains.
  provider_->script(Op::ensure, failing);
  Result<EnsuredActorHost> unpooled = ensure(*provisioner(nullptr, nullptr, false));
  ASSERT_FALSE(unpooled);
  // The capture keeps earlier entries: two warnings from the loop and one from this call make
  // three.
  EXPECT_EQ(logs_.messages("actor host provisioning failed").size(), 3u);
  EXPECT_TRUE(rows_of(last_request().host_id).empty());
}

// Here the provider says it succeeded, but its report does not pass the provisioner's checks. The
// row must still be retired, and neither a completion nor a failure event is logged.
TEST_F(ProvisionerTest, AnUnacceptableReportRetiresTheRowsWithoutAnEvent) {
  using Edit = std::function<void(sandbox::ActorHostHandle&, const sandbox::ActorHostRequest&)>;
  struct Case {
    std::string name;
    Edit edit;
    std::string error;
  };
  // Each edit spoils a report that is otherwise well formed, so the error text shows which check
  // turned it down. The first case spoils two fields at once in order to pin down the sequence of
  // the checks.
  const std::vector<Case> cases = {
      // The epoch comes first, before the host identity is compared.
      {"no epoch", [](auto& h, auto&) { h.owner_epoch = 0; h.host_id = "host.v3.other"; },
       "host readiness returned no ownership epoch"},
      {"other host", [](auto& h, auto&) { h.host_id = "host.v3.other"; }, "provider returned a different host identity"},
      {"route with a path",
       [](auto& h, auto&) {
         // The lease's route is changed along with the handle's. The two still agree, and the path
         // is the one thing left to object to.
         h.route += "/v1";
         h.lease->route = h.route;
       },
       "host route must not contain a path, query, or fragment"},
      {"stale lease", [](auto& h, auto&) { h.lease->expires_at_ms = fixture::kNowMs; },
       "sandbox readiness lease expired or invalid"},
      {"no provisioning record", [](auto& h, auto&) { h.provisioning.reset(); },
       "provider did not identify the assigned sandbox"},
      // The claim window passed (on the database's clock) while the host started.
      {"claim expired",
       [this](auto&, const sandbox::ActorHostRequest& r) {
         // This runs inside the provider's answer, after the row was reserved and before it could
         // be made active. Setting the expiry one second back makes the claim lapse in exactly
         // that window, without any waiting.
         sql("UPDATE ostrel_spares SET expires_at = clock_timestamp() - interval '1 second' WHERE host_id = $1",
             {r.host_id});
       },
       "actor sandbox claim expired or was retired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    provider_->script(Op::ensure, host_answer(c.edit));
    Result<EnsuredActorHost> host = ensure(*provisioner());
    ASSERT_FALSE(host);
    EXPECT_EQ(host.error().to_string(), c.error);
    const sandbox::ActorHostRequest request = last_request();
    // No spare was inserted, so every case is a direct launch with a session-based name and an
    // empty pool key.
    EXPECT_EQ(rows_of(request.host_id),
              (Rows{{"qo-actor-" + request.session_id, "retiring", "", "actor", spec_of_pool().host_config_key()}}));
  }
  EXPECT_TRUE(logs_.events("actor_host_provisioning").empty());
}

TEST_F(ProvisionerTest, StorageFailureEndsTheCallOnceTheClaimIsDoneAndRetired) {
  insert_ready("spare-1", 10);
  auto tokens = std::make_shared<fixture::ScriptedTokenSource>();
  tokens->error = Error("scoped credential refresh timed out", ErrorKind::timed_out);

  // No provider step is scripted, because the failing token exchange has to end the call before a
  // host is requested.
  Result<EnsuredActorHost> host = ensure(*provisioner(fixture::gcs_access(tokens)));
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().to_string(), "scoped credential refresh timed out");
  // Callers can tell failures apart by kind, so the kind has to survive along with the text.
  EXPECT_TRUE(host.error().is(ErrorKind::timed_out));
  EXPECT_TRUE(provider_->host_requests().empty());
  // The claim ran to its end beside the failing step, and was then retired.
  Rows rows = sql("SELECT status, host_id IS NOT NULL FROM ostrel_spares WHERE name = 'spare-1'");
  EXPECT_EQ(rows, (Rows{{"retiring", "t"}}));
}

// Three launches compete for two spares. Whichever replicas win, both spares must be used once and
// the remaining launch must go direct.
TEST_F(ProvisionerTest, ConcurrentEnsuresNeverShareASpare) {
  insert_ready("spare-1", 20);
  insert_ready("spare-2", 10);
  // Three replicas, each with its own pool and connections.
  std::vector<std::shared_ptr<const SandboxHostProvisioner>> replicas = {
      provisioner(nullptr, make_pool()), provisioner(nullptr, make_pool()), provisioner(nullptr, make_pool())};
  std::vector<async::TaskHandle<Result<EnsuredActorHost>>> tasks;
  for (const auto& replica : replicas) {
    // All tasks are spawned before the first is joined, so that the launches can overlap. The
    // replicas vector keeps the provisioners alive until the joins below are done.
    tasks.push_back(async::spawn(rt_.executor(), replica->ensure_actor_host(spec_of_pool(), std::string(kRegion),
                                                                            kActor, false, nullptr)));
  }
  for (auto& task : tasks) {
    auto done = rt_.block_on(task.join());
    ASSERT_TRUE(done && *done) << (done ? done->error().to_string() : done.error().to_string());
  }
  std::vector<std::string> claimed;
  int direct = 0;
  for (const sandbox::ActorHostRequest& r : provider_->host_requests()) {
    if (r.claimed_spare) {
      claimed.push_back(r.claimed_spare->name);
    } else {
      ++direct;
    }
  }
  // Requests arrive in no fixed order, so the names are sorted first. A spare handed out twice
  // would show up as a repeated name and fail the comparison.
  std::sort(claimed.begin(), claimed.end());
  EXPECT_EQ(claimed, (std::vector<std::string>{"spare-1", "spare-2"}));
  EXPECT_EQ(direct, 1);
  // Three active rows with three distinct host ids: two claimed spares and one direct launch, none
  // of them overwriting another.
  EXPECT_EQ(sql("SELECT count(*), count(DISTINCT host_id) FROM ostrel_spares WHERE status = 'active'"),
            (Rows{{"3", "3"}}));
}

TEST_F(ProvisionerTest, WaitReadyFollowsTheHostsRowWithinItsBound) {
  auto bounded = make_pool(Secret("cluster secret"), sandbox::pool::SparePoolTiming{.status_bound = 5s});
  auto p = provisioner(nullptr, bounded);
  insert_row("active-row", "active");
  insert_row("retiring-row", "retiring");
  // Readiness is looked up by host id, so each row gets its own name as its host id.
  sql("UPDATE ostrel_spares SET host_id = name");
  EXPECT_TRUE(rt_.block_on(p->wait_ready("active-row")));
  // A retiring row and a missing one both fail at once. Simulated time is not advanced here, so an
  // answer that needed another poll would never come.
  for (const char* host : {"retiring-row", "missing"}) {
    Status s = rt_.block_on(p->wait_ready(host));
    ASSERT_FALSE(s) << host;
    EXPECT_TRUE(s.error().is(ErrorKind::host_not_ready)) << host;
  }

  // A claimed row is polled until it is active...
  ASSERT_TRUE(rt_.block_on(bounded->reserve_host("direct-1", "host-1", "cfg")));
  // Taken before the task is spawned, so that the polling times can be given as exact offsets from
  // it.
  auto start = now();
  auto waiting = async::spawn(rt_.executor(), p->wait_ready("host-1"));
  // Time may move only once the waiter has armed its timer for 20 ms. Advancing earlier would let
  // the timer be set from the later time, and the offsets below would no longer hold.
  rt_.block_on(time_.wait_armed_at(start + 20ms));
  advance(20ms);
  rt_.block_on(time_.wait_armed_at(start + 40ms));  // read 'claimed' again
  // Changed while the waiter sleeps until 40 ms, so the next poll is the first that can read the
  // row as active.
  sql("UPDATE ostrel_spares SET status = 'active' WHERE host_id = 'host-1'");
  advance(20ms);
  auto ready = rt_.block_on(waiting.join());
  ASSERT_TRUE(ready && *ready);

  // ...and given up on after the bound.
  ASSERT_TRUE(rt_.block_on(bounded->reserve_host("direct-2", "host-2", "cfg")));
  start = now();
  auto stuck = async::spawn(rt_.executor(), p->wait_ready("host-2"));
  rt_.block_on(time_.wait_armed_at(start + 20ms));
  // One jump covers the whole bound of 5 seconds. The row of host-2 is never changed, so the wait
  // can end only by giving up.
  advance(5s);
  auto gave_up = rt_.block_on(stuck.join());
  // The task itself finished normally. The failure is the inner status, which is checked next.
  ASSERT_TRUE(gave_up);
  ASSERT_FALSE(*gave_up);
  EXPECT_TRUE(gave_up->error().is(ErrorKind::host_not_ready));

  // Without a pool the provider answers (the default: ready at once).
  EXPECT_TRUE(rt_.block_on(provisioner(nullptr, nullptr, false)->wait_ready("host-9")));
}

// Moves simulated time one poll at a time, and only when a timer is armed exactly one poll ahead,
// so the waiter gets to read the row between steps. The loop has no exit: whoever spawns it must
// abort and join it while the ManualTime it points to still exists.
asio::awaitable<void> drive_polls(async::ManualTime* time, std::chrono::steady_clock::duration poll) {
  for (;;) {
    co_await time->wait_armed_at(time->now() + poll);
    co_await time->advance(poll);
  }
}

TEST_F(ProvisionerTest, ALaunchWhoseCallerGoesAwayRunsToItsEndOrItsCleanUp) {
  // The caller is cancelled (its own caller hung up) while the provider
  // starts the host: the launch goes on, and its row ends active, or
  // retiring when the provider then fails, never left claimed.
  auto bounded = make_pool(Secret("cluster secret"), sandbox::pool::SparePoolTiming{.status_bound = 20s});
  auto p = provisioner(nullptr, bounded);
  struct Case {
    std::string name;
    std::optional<Error> error;
    std::string status;
  };
  const Case cases[] = {{"the host starts", std::nullopt, "active"},
                        {"the provider fails", Error("pod never became ready"), "retiring"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = std::make_shared<testing::Gate>();
    Step gated = host_answer();
    // The gate holds back the provider's answer, whether success or error, until the test opens
    // it. That leaves time to cancel the caller in the middle of the launch.
    gated.gate = gate;
    gated.error = c.error;
    provider_->script(Op::ensure, gated);
    // The provider's counters run on across the cases, so the check at the end compares with this
    // starting value.
    const std::size_t finished = provider_->counts(Op::ensure).finished;
    auto caller = async::spawn(rt_.executor(),
                               p->ensure_actor_host(spec_of_pool(), std::string(kRegion), kActor, true, nullptr));
    // Waiting until the provider has been called makes sure that the row is already claimed when
    // the caller is aborted. An earlier abort could hit the launch before it had anything to clean
    // up.
    rt_.block_on(provider_->wait_in_flight(Op::ensure, 1));
    caller.abort();
    EXPECT_FALSE(rt_.block_on(caller.join()));  // the caller's wait ended
    const std::string host_id = last_request().host_id;
    // The caller is gone but the provider has not answered, so the row must still be claimed. The
    // launch is neither finished nor undone at this point.
    EXPECT_EQ(rows_of(host_id).at(0).at(1), "claimed");

    gate->open();
    // The row, followed through the readiness wait, one poll at a time.
    auto driver = async::spawn_owned(rt_.executor(), drive_polls(&time_, 20ms));
    const Status ready = rt_.block_on(p->wait_ready(host_id));
    (void)rt_.block_on(driver.abort_and_join());  // it never ends by itself
    // Readiness is expected exactly when the case has no provider error. Otherwise the row turns
    // retiring and the wait reports a failure.
    EXPECT_EQ(ready.has_value(), !c.error);
    EXPECT_EQ(provider_->counts(Op::ensure).finished, finished + 1);  // answered, not abandoned
    EXPECT_EQ(rows_of(host_id).at(0).at(1), c.status);
  }
}

// Rows are chosen by configuration key, whatever their status. Neither call names kRegion, and the
// second passes no regions at all, yet the rows of the configuration are retired both times.
TEST_F(ProvisionerTest, TerminateHostsRetiresEveryRowOfTheConfiguration) {
  const std::string config = spec_of_pool().host_config_key();
  // This row has no handle yet, as for a sandbox still being started. It is retired by name but
  // has no resource id to report.
  insert_row("starting-1", "starting", "null");
  insert_row("ready-1", "ready");
  insert_row("active-1", "active");
  insert_row("other-config", "ready");
  sql("UPDATE ostrel_spares SET host_config_key = $1 WHERE name <> 'other-config'", {config});
  // Gives the last row another key, so it has to come through the termination untouched.
  sql("UPDATE ostrel_spares SET host_config_key = 'cfg.other' WHERE name = 'other-config'");

  Result<sandbox::HostTermination> report =
      rt_.block_on(provisioner()->terminate_hosts(spec_of_pool(), {"canada", "europe-west"}));
  ASSERT_TRUE(report) << report.error().to_string();
  EXPECT_EQ(report->provider, "gke");
  std::vector<std::string> ids = report->terminated;
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"res-active-1", "res-ready-1"}));  // the starting row has no handle
  // Every row of the configuration went through the retirement pass.
  std::vector<std::string> retired;
  for (const sandbox::SpareHandle& h : provider_->retired()) retired.push_back(h.name);
  std::sort(retired.begin(), retired.end());
  EXPECT_EQ(retired, (std::vector<std::string>{"active-1", "ready-1", "starting-1"}));
  // The retired rows are gone from the table once the provider has accepted their retirement, and
  // just the row of the other configuration remains.
  EXPECT_EQ(statuses(), (Rows{{"other-config", "ready"}}));

  // A retirement failure fails the termination; the rows stay retiring.
  insert_row("active-2", "active");
  sql("UPDATE ostrel_spares SET host_config_key = $1 WHERE name = 'active-2'", {config});
  Step refused;
  refused.error = Error("sandbox API unavailable");
  // Makes the provider refuse the next retirement. By then the row has been marked retiring, and
  // it is kept in that state instead of being deleted.
  provider_->script(Op::retire, refused);
  Result<sandbox::HostTermination> failed = rt_.block_on(provisioner()->terminate_hosts(spec_of_pool(), {}));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "sandbox API unavailable");
  EXPECT_EQ(sql("SELECT status FROM ostrel_spares WHERE name = 'active-2'"), (Rows{{"retiring"}}));
}

// ---- prepare_deployment ----------------------------------------------------------

TEST(PrepareDeployment, FillsTheBundlesRuntimeImageOrRefuses) {
  // This test is not built on the pool fixture, so it needs a runtime of its own to run the
  // coroutines, but no database and no simulated time.
  async::Runtime rt{{.io_threads = 1}};
  auto tokens = std::make_shared<fixture::ScriptedTokenSource>();
  auto file_access = std::make_shared<const bucket::access::RuntimeAccess>(
      bucket::access::RuntimeAccess::create(bucket::FileLocation{"/var/lib/ostrel"}, bucket::PersistenceConfig{})
          .value());
  auto provider = std::make_shared<FakeSandboxProvider>();
  const RuntimeImages images{"registry.example/ts@sha256:1", "registry.example/py@sha256:2"};
  // Builds provisioners that differ only in storage access and runtime images, the two things from
  // the settings that the cases take away one at a time. No pool is attached.
  auto make = [&](std::shared_ptr<const bucket::access::RuntimeAccess> access, std::optional<RuntimeImages> imgs) {
    SandboxHostSettings settings{"http://control:7100", "iss", "aud", 10000, imgs};
    return SandboxHostProvisioner(settings, fixture::make_issuer(), provider).with_runtime_access(std::move(access));
  };
  const SandboxHostProvisioner full = make(fixture::gcs_access(tokens), images);

  admin::HostLaunchSpec python = fixture::hosted_spec("placeholder");
  // The bundle's one file and the configured entrypoint must name the same Python file. The next
  // case drops the configured name but keeps the bundle, and is refused.
  python.code_snapshot = fixture::code_snapshot("actors.pyz");
  python.actor_entrypoint = "actors.pyz";
  admin::HostLaunchSpec python_default_entry = python;
  python_default_entry.actor_entrypoint.reset();
  admin::HostLaunchSpec no_snapshot = fixture::hosted_spec();
  no_snapshot.code_snapshot.reset();
  admin::HostLaunchSpec not_gcs = fixture::hosted_spec();
  not_gcs.code_snapshot = "file:/bundle";
  admin::HostLaunchSpec other_bucket = fixture::hosted_spec();
  {
    // The manifest is decoded, changed and encoded again, so it stays well formed and the bucket
    // name is the only thing wrong with it.
    artifacts::ArtifactManifest m = artifacts::ArtifactManifest::decode(*other_bucket.code_snapshot).value();
    m.bucket = "someone-elses-bucket";
    other_bucket.code_snapshot = m.encode().value();
  }
  admin::HostLaunchSpec wrong_directory = fixture::hosted_spec();
  wrong_directory.working_directory = "/app";

  struct Case {
    std::string name;
    // The cases hold plain pointers, so the provisioners are declared before the list and live
    // until the loop has ended.
    const SandboxHostProvisioner* provisioner;
    admin::HostLaunchSpec spec;
    std::string expected;  // the prepared image, or the error
  };
  const SandboxHostProvisioner no_access = make(nullptr, images);
  const SandboxHostProvisioner file_storage = make(file_access, images);
  const SandboxHostProvisioner no_images = make(fixture::gcs_access(tokens), std::nullopt);
  const std::vector<Case> cases = {
      {"typescript", &full, fixture::hosted_spec("placeholder"), images.typescript},
      {"python", &full, python, images.python},
      {"python bundle without its entrypoint", &full, python_default_entry,
       "compiled entrypoint must be actors.mjs or actors.pyz"},
      {"no bundle", &full, no_snapshot, "hosted deployments require a compiled bundle"},
      {"not a GCS reference", &full, not_gcs, "GCS artifact reference required"},
      {"no storage access", &no_access, fixture::hosted_spec(), "hosted deployments require artifact storage access"},
      {"file storage", &file_storage, fixture::hosted_spec(), "compiled GCS bundles require GCS storage"},
      {"other bucket", &full, other_bucket, "code artifact belongs to another bucket"},
      {"no runtime images", &no_images, fixture::hosted_spec(), "hosted deployments require runtime images"},
      {"invalid spec", &full, wrong_directory, "snapshot deployments must use /customer"},
  };
  for (const Case& c : cases) {
    Result<admin::HostLaunchSpec> prepared = rt.block_on(c.provisioner->prepare_deployment(c.spec));
    // The expected text serves both outcomes. A case that wrongly fails compares its error with an
    // image name, and one that wrongly succeeds compares its image with an error text, so either
    // mistake is caught.
    if (!prepared) {
      EXPECT_EQ(prepared.error().to_string(), c.expected) << c.name;
      continue;
    }
    EXPECT_EQ(prepared->image_ref, c.expected) << c.name;
    // Copies the input and replaces only the image, so comparing whole specs shows any other field
    // that preparation has changed.
    admin::HostLaunchSpec same = c.spec;
    same.image_ref = prepared->image_ref;
    EXPECT_EQ(*prepared, same) << c.name;  // nothing else changes
  }
}

}  // namespace provisioner_test
}  // namespace
}  // namespace ostrel::control_plane::service
