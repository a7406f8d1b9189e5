// Storage safety with Rapid persistence through the real host binary: the
// ostrel host role with the Python stand-in executor, the command service
// of the control plane served in this test process, and the fakes (the JSON
// storage server, the storage gRPC service) as processes of their own. The
// test gathers what each host answered and finds each answered snapshot in
// the fakes' dumped state, then checks I1-I4 and R1-R4 over it.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "async/cancel.hpp"
#include "bucket/gcs.hpp"
#include "bucket/persistence.hpp"
#include "bucket/rapid/frame.hpp"
#include "bucket/rapid/index.hpp"
#include "bucket/rapid/manifest.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/store.hpp"
#include "bucket/runtime/runtime.hpp"
#include "clock.hpp"
#include "control_plane/admin_registry.hpp"
#include "control_plane/issuer.hpp"
#include "control_plane/service/service.hpp"
#include "google/credentials.hpp"
#include "http/grpc_server.hpp"
#include "http/server.hpp"
#include "json/base64.hpp"
#include "json/text.hpp"
#include "rapid_scenario.hpp"
#include "state_log.hpp"
#include "storage_paths.hpp"
#include "support/python_stand_in.hpp"
#include "support/raw_client.hpp"
#include "support/test_tokens.hpp"
#include "support/unused_trace_persistence.hpp"

namespace ostrel::testing::rapid_scenarios_test {
namespace real_host {

namespace asio = boost::asio;
using nlohmann::json;

const std::string kOstrelBinary = std::string(OSTREL_BINARY_DIR) + "/ostrel";
constexpr std::string_view kHostRegion = "north-america-central";
const json kActorJson = {{"project_id", kActor.project_id}, {"actor_name", kActor.actor_name},
                         {"actor_id", kActor.actor_id}};
const std::string kInvokePath = "/v1/projects/demo/actors/counter/a1/invoke";

// Keeps nothing of the traces the hosts send.
class DiscardedTraces final : public UnusedTracePersistence {
 public:
  asio::awaitable<Status> append(std::vector<request_traces::TraceEvent>) override { co_return Status{}; }
};

// The command service of the control plane on 127.0.0.1 over the owner
// records of the fake JSON server, with the Rapid store the control plane
// builds (no actor, nothing prepared), on a runtime of its own.
class InProcessControlPlane {
 public:
  InProcessControlPlane() = default;
  InProcessControlPlane(const InProcessControlPlane&) = delete;
  InProcessControlPlane& operator=(const InProcessControlPlane&) = delete;
  ~InProcessControlPlane() {
    cancel_.cancel();  // the store's maintenance task
    if (server_) server_->stop();
    if (served_.valid()) served_.wait();
    if (grpc_) asio::co_spawn(io_, grpc_->shutdown(std::chrono::steady_clock::now()), asio::use_future).wait();
    grpc_.reset();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  // Serves host tokens of `key`; `emulator_host` is the fake JSON server.
  Status start(const TestTokenKey& key, const std::string& emulator_host) {
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    bucket::GcsClientOptions options;
    options.endpoint = "http://" + emulator_host;
    auto owners = asio::co_spawn(io_, bucket::GcsBucket::connect(kOwners, google::anonymous_credentials(), options),
                                 asio::use_future)
                      .get();
    if (!owners) return std::unexpected(owners.error());
    storage_ = std::make_shared<bucket::runtime::RuntimeStorage>(*owners, std::make_shared<clock::SystemClock>());
    bucket::RapidPersistence rapid{.buckets = {{.bucket = kZones[0], .zone = "us-central1-a"},
                                               {.bucket = kZones[1], .zone = "us-central1-b"}},
                                   .archive_bucket = kArchive};
    const bucket::PersistenceConfig persistence{rapid};
    auto store = bucket::rapid::RapidSnapshots::gcs(io_.get_executor(), persistence, (*owners)->clients(), cancel_,
                                                    std::nullopt);
    if (!store) return std::unexpected(store.error());
    if (Status configured = storage_->with_persistence(persistence, *store); !configured) return configured;
    auto signer = auth::Ed25519Signer::generate();
    auto issuer = control_plane::issuer::ActorJwtIssuer::create(
        Secret(ostrel::json::base64_encode(signer.pkcs8())), "k1", std::string(kTestIssuer),
        std::string(kTestAuthorityAudience), std::string(kTestInvokeAudience), std::chrono::hours(24));
    if (!issuer) return std::unexpected(issuer.error());
    auto service = control_plane::service::ControlPlaneService::create(
                       storage_, std::make_shared<auth::ActorJwtVerifier>(key.verifier(false)),
                       std::make_shared<control_plane::admin::LocalAdminRegistry>(), *issuer, nullptr)
                       .with_traces(request_traces::TraceStore(std::make_shared<DiscardedTraces>()));
    auto grpc = http::GrpcServer::start(io_.get_executor(), std::move(service).into_internal_service());
    if (!grpc) return std::unexpected(grpc.error());
    grpc_ = *grpc;
    auto listener = http::TcpListener::bind("127.0.0.1:0");
    if (!listener) return std::unexpected(listener.error());
    port_ = listener->port();
    http::ServerOptions served;
    served.http2 = grpc_;
    server_ = std::make_unique<http::Server>(io_.get_executor(), http::Router{}, std::move(served));
    served_ = asio::co_spawn(io_, server_->serve(std::move(*listener)), asio::use_future);
    return Status{};
  }

  std::uint16_t port() const { return port_; }

  // When the lease of the actor's owner record ends (wall-clock
  // milliseconds).
  Result<std::uint64_t> lease_expiry() {
    auto loaded = asio::co_spawn(io_, storage_->load_ownership(kActor), asio::use_future).get();
    if (!loaded) return std::unexpected(loaded.error());
    if (!*loaded) return fail("the actor has no owner record");
    return (*loaded)->record.lease.expires_at_ms;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  async::CancellationToken cancel_;
  std::shared_ptr<bucket::runtime::RuntimeStorage> storage_;
  std::shared_ptr<http::GrpcServer> grpc_;
  std::unique_ptr<http::Server> server_;
  std::future<Status> served_;
  std::uint16_t port_ = 0;
};

std::int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
std::uint64_t wall_ms() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The JSON log lines of `out` whose "event" is `name`.
std::vector<json> events_of(const std::string& out, std::string_view name) {
  std::vector<json> found;
  const std::string needle = "\"event\":\"" + std::string(name) + "\"";
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(needle) == std::string::npos) continue;
    json parsed = ostrel::json::parse_value_or_discarded(line);
    if (parsed.is_object()) found.push_back(std::move(parsed));
  }
  return found;
}

// Where an answered request's snapshot lies in the dumped state.
struct FoundRecord {
  std::uint64_t version = 0;
  std::string key;
  std::string digest;
  std::size_t zonal_copies = 0;  // in how many zonal objects
  bool archived = false;
};

// Looks for the snapshot written for `request_id` in every segment of the
// actor: its zonal objects and its archive batches.
std::optional<FoundRecord> find_request(const RapidState& state, const std::string& request_id) {
  std::optional<FoundRecord> found;
  const auto look = [&](const bucket::rapid::Manifest& manifest, const std::string& bytes, bool zonal) {
    auto records = bucket::rapid::frame::decode(payload::Bytes::copy_of(bytes));
    if (!records) return;
    for (const auto& record : *records) {
      auto snapshot = state_log::StateSnapshot::decode(record.payload.view());
      if (!snapshot || snapshot->request_id != request_id) continue;
      if (!found) {
        auto digest = snapshot_digest(record.payload.view());
        found = FoundRecord{.version = record.version,
                            .key = manifest.stream.prefix + std::to_string(record.version) + ".json",
                            .digest = digest ? *digest : "undecodable"};
      }
      if (zonal) {
        ++found->zonal_copies;
      } else {
        found->archived = true;
      }
    }
  };
  for (const auto& [name, bytes] : state.archive) {
    if (!name.ends_with(".manifest")) continue;
    auto manifest = bucket::rapid::decode_manifest(bytes);
    if (!manifest) continue;
    for (const auto& replica : manifest->replicas) {
      auto zone = state.zonal.find(replica.bucket);
      if (zone == state.zonal.end()) continue;
      auto object = zone->second.find(replica.object);
      if (object != zone->second.end()) look(*manifest, object->second, true);
    }
    auto batches = bucket::rapid::index::batch_prefix(*manifest);
    if (!batches) continue;
    for (auto it = state.archive.lower_bound(*batches); it != state.archive.end() && it->first.starts_with(*batches);
         ++it) {
      if (it->first.ends_with(".batch")) look(*manifest, it->second, false);
    }
  }
  return found;
}

// The lengths of the actor's archive batches.
std::vector<std::size_t> batch_lengths(const RapidState& state) {
  std::vector<std::size_t> out;
  auto prefix = storage_paths::snapshots(kActor);
  auto flat = prefix ? bucket::rapid::object_name(*prefix) : Result<std::string>(fail("no prefix"));
  if (!flat) return out;
  for (const auto& [name, bytes] : state.archive) {
    if (name.starts_with(*flat) && name.ends_with(".batch")) out.push_back(bytes.size());
  }
  return out;
}

// Objects under the actor's log prefix in one zone.
std::size_t zonal_objects(const RapidState& state, const std::string& zone) {
  auto prefix = bucket::rapid::log_prefix(kActor);
  auto objects = state.zonal.find(zone);
  if (!prefix || objects == state.zonal.end()) return 0;
  std::size_t n = 0;
  for (const auto& [name, bytes] : objects->second) n += name.starts_with(*prefix);
  return n;
}

// A text of `n` letters that does not compress much.
std::string scattered_text(std::size_t n) {
  std::string out;
  std::uint32_t x = 2463534242u;
  for (std::size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out += static_cast<char>('a' + x % 26);
  }
  return out;
}

// One host process of the actor, its ready report and its session log (the
// events the checker reads, gathered from what the host answered).
struct RealHost {
  std::string name;
  std::string session;
  std::string host_id;
  std::unique_ptr<Subprocess> process;
  std::uint64_t epoch = 0;
  std::uint16_t port = 0;
  std::vector<SessionEvent> log;

  void record(std::string event, std::uint64_t version, std::int64_t mono_ns, std::string digest = {},
              std::string key = {}) {
    log.push_back({.session = session,
                   .epoch = epoch,
                   .event = std::move(event),
                   .version = version,
                   .wall_ms = wall_ms(),
                   .mono_ns = mono_ns,
                   .digest = std::move(digest),
                   .key = std::move(key)});
  }
  // The version its registration took over: the head it restored (a new
  // actor's 0, or not restored yet).
  void took_over_restored_head() {
    for (const json& restored : events_of(process->out(), "actor_sqlite_restored"))
      log.front().version = restored["state_version"].get<std::uint64_t>();
  }
  // Reads what the host wrote so far (its pipes never fill).
  void drain() {
    int reads = 0;
    process->wait_until([&reads] { return reads++ >= 3; }, std::chrono::seconds(1));
  }
};

// Starts hosts of the actor with Rapid persistence against the fakes of the
// fixture, and invokes them as the control plane's proxy would.
class RealHosts {
 public:
  RealHosts(std::filesystem::path dir, std::map<std::string, std::string> fake_env)
      : dir_(std::move(dir)), fake_env_(std::move(fake_env)) {}

  Status start_control_plane() {
    const std::string bundle = (dir_ / "actors.pyz").string();
    if (!pack_python_test_bundle(bundle)) return fail("cannot pack the Python test bundle");
    python_env_.emplace(python_executor_env(bundle));
    return control_plane_.start(key_, fake_env_.at("STORAGE_EMULATOR_HOST"));
  }

  // Waits until the lease of the actor's owner record has ended on the wall
  // clock (bounded only against a hang).
  Status wait_out_lease() {
    auto expiry = control_plane_.lease_expiry();
    if (!expiry) return std::unexpected(expiry.error());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (wall_ms() <= *expiry) {
      if (std::chrono::steady_clock::now() > give_up) return fail("the owner's lease never ended");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Status{};
  }

  // A host with archive batches of `batch_bytes` cut after `interval_ms`
  // and leases of `lease_ms`, ready (its epoch and port read from its ready
  // report) or failed.
  void start(RealHost& host, std::uint64_t batch_bytes, std::uint64_t interval_ms, std::uint64_t lease_ms = 30000) {
    host.host_id = "host.v3.cfg.test." + host.name;
    const std::filesystem::path home = dir_ / host.name;
    std::filesystem::create_directories(home);
    json persistence = {{"type", "rapid"},
                        {"buckets",
                         {{{"bucket", kZones[0]}, {"zone", "us-central1-a"}},
                          {{"bucket", kZones[1]}, {"zone", "us-central1-b"}}}},
                        {"archive_bucket", kArchive},
                        {"archive_batch", {{"bytes", batch_bytes}, {"interval_ms", interval_ms}}}};
    json runtime = {{"region", kHostRegion},
                    {"token", {{"accessToken", "ya29.host-storage"}, {"expiresAtMs", 4102444800000}}},
                    {"persistence", persistence},
                    {"bucket", {{"type", "gcs"}, {"bucket", kOwners}, {"artifact_bucket", "artifacts"}}}};
    json claims = host_token_claims(host.host_id, host.session, unix_now());
    claims["actor"] = kActorJson;
    claims["storageRegion"] = kHostRegion;
    std::map<std::string, std::string> env = fake_env_;
    env.insert({{"OSTREL_PROCESS_ROLE", "host"},
                {"OSTREL_CONTROL_PLANE_URL", "http://127.0.0.1:" + std::to_string(control_plane_.port())},
                {"OSTREL_HOST_TOKEN", key_.token(claims)},
                {"OSTREL_JWT_PUBLIC_KEYS", key_.jwk_set()},
                {"OSTREL_HOST_ID", host.host_id},
                {"OSTREL_SESSION_ID", host.session},
                {"OSTREL_EXECUTOR_SOCKET", (home / "executor.sock").string()},
                {"OSTREL_HOST_BIND", "127.0.0.1:0"},
                {"OSTREL_HOST_METADATA_FILE", (home / "metadata.json").string()},
                {"OSTREL_REGION", std::string(kHostRegion)},
                {"OSTREL_HOST_READY_FILE", (home / "ready.json").string()},
                {"OSTREL_RUNTIME_CONFIG", ostrel::json::dump_value(runtime)},
                {"OSTREL_HOST_IDLE_TIMEOUT_MS", "600000"},
                {"OSTREL_LEASE_MS", std::to_string(lease_ms)},
                {"OSTREL_RENEW_MS", std::to_string(lease_ms / 3)},
                {"OSTREL_ACTOR", ostrel::json::dump_value(kActorJson)}});
    host.process = std::make_unique<Subprocess>(SubprocessOptions{.argv = {kOstrelBinary}, .env = std::move(env)});
    ASSERT_TRUE(host.process->wait_for_output("ostrel host is ready", std::chrono::seconds(60)))
        << host.process->out() << host.process->err();
    const std::int64_t ready_at = monotonic_ns();
    std::ifstream in(home / "ready.json");
    std::stringstream text;
    text << in.rdbuf();
    const json ready = ostrel::json::parse_value_or_discarded(text.str());
    ASSERT_TRUE(ready.is_object()) << text.str();
    host.epoch = ready["ownerEpoch"].get<std::uint64_t>();
    const std::string route = ready["route"].get<std::string>();
    host.port = static_cast<std::uint16_t>(std::stoi(route.substr(route.rfind(':') + 1)));
    host.record("registered", 0, ready_at);
    host.took_over_restored_head();
  }

  // Invokes `method`; "completed <result>" or what else the host answered.
  std::string invoke(RealHost& host, const std::string& request_id, const std::string& method,
                     json args = json::array()) {
    json claims = host_token_claims(host.host_id, host.session, unix_now());
    claims["actor"] = kActorJson;
    claims["scope"] = "actor:invoke";
    claims["invocation"] = {
        {"route", "http://127.0.0.1/"}, {"actor", kActorJson}, {"hostId", host.host_id}, {"ownerEpoch", host.epoch}};
    json body = {{"requestId", request_id}, {"ownerEpoch", host.epoch}, {"method", method},
                 {"args", std::move(args)}, {"routingMs", 0.5}};
    RawResponse r = raw_exchange(
        host.port, post_request(kInvokePath, ostrel::json::dump_value(body), "Bearer " + key_.token(claims)));
    host.drain();
    auto reply = ostrel::json::parse_value_or_discarded(r.body);
    if (r.status != 200 || !reply.is_object()) return std::to_string(r.status) + " " + r.body;
    std::string out = reply.value("type", "?");
    if (reply.contains("result")) out += " " + ostrel::json::dump_value(reply["result"]);
    return out;
  }

 private:
  std::filesystem::path dir_;
  std::map<std::string, std::string> fake_env_;
  std::optional<ScopedEnv> python_env_;
  TestTokenKey key_;
  InProcessControlPlane control_plane_;
};

constexpr const char* kFirstSession = "0e7d2c4a-5b6f-4a1e-9c3d-2b1a0f9e8d7c";
constexpr const char* kSecondSession = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";

}  // namespace real_host

// The happy path through the real host binary: the first segment exists in
// both zones before the first put; each invoke is answered only once both
// zones hold its record; archive batches are cut by interval (a lone small
// record while the segment is live) and by size (a record above the batch
// size); SIGTERM seals the stream; the next activation loads the sealed head
// and restores its history without a single zonal read.
TEST_F(RapidScenario, ARealHostAnswersOnceBothZonesHoldTheRecordAndItsSuccessorReadsNoZone) {
  using namespace std::chrono_literals;
  real_host::RealHosts hosts(dir_, env_);
  const Status served = hosts.start_control_plane();
  ASSERT_TRUE(served) << served.error().to_string();
  constexpr std::uint64_t kBatchBytes = 16384;
  real_host::RealHost first{.name = "first", .session = real_host::kFirstSession};
  hosts.start(first, kBatchBytes, 200);
  ASSERT_FALSE(HasFailure());
  ASSERT_EQ(first.epoch, 1u);

  // Prepared at start: both zonal objects of the first segment exist.
  {
    const RapidState prepared = state();
    for (const std::string& zone : kZones) EXPECT_GE(real_host::zonal_objects(prepared, resource(zone)), 1u) << zone;
  }

  // The answered record lies in both zones at one offset (R2 over the state
  // dumped right after the answer).
  std::vector<std::vector<SessionEvent>> gathered(1);
  const FetchSnapshot unread = [](const std::string&) -> Result<std::optional<std::string>> {
    return fail("not read back");
  };
  const auto answered = [&](real_host::RealHost& host, const std::string& request_id, std::int64_t answered_at) {
    const RapidState now = state();
    auto found = real_host::find_request(now, request_id);
    ASSERT_TRUE(found) << request_id << " answered but in no zone";
    EXPECT_TRUE(found->zonal_copies == 2 || found->archived) << request_id;
    host.record("acked", found->version, answered_at, found->digest, found->key);
    gathered.back() = host.log;
    for (const Violation& v : check_rapid(gathered, now, {}, unread, {.actor = kActor})) {
      if (v.invariant != "R1") ADD_FAILURE() << v.to_string();
    }
  };

  const auto increment = [&](real_host::RealHost& host, int n, std::uint64_t expected) {
    const std::string id = host.name + "-r" + std::to_string(n);
    ASSERT_EQ(hosts.invoke(host, id, "increment"), "completed " + std::to_string(expected));
    answered(host, id, real_host::monotonic_ns());
  };
  const auto wait_for_batch = [&](auto&& fits) {
    // Bounded only against a hang: the archive worker cuts on its own.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      for (std::size_t length : real_host::batch_lengths(state()))
        if (fits(length)) return true;
      first.drain();
      std::this_thread::sleep_for(50ms);
    }
    return false;
  };

  // A lone small record is archived by the interval while the segment is
  // live: a batch below the batch size.
  increment(first, 1, 1);
  ASSERT_TRUE(wait_for_batch([&](std::size_t length) { return length < kBatchBytes; }));
  for (int n = 2; n <= 5; ++n) increment(first, n, static_cast<std::uint64_t>(n));
  // A record above the batch size is cut by size.
  {
    const std::string id = "first-line";
    ASSERT_EQ(hosts.invoke(first, id, "logLine", nlohmann::json::array({real_host::scattered_text(2 * kBatchBytes)})),
              "completed 1");
    answered(first, id, real_host::monotonic_ns());
    ASSERT_TRUE(wait_for_batch([&](std::size_t length) { return length >= kBatchBytes; }));
  }
  for (int n = 6; n <= 8; ++n) increment(first, n, static_cast<std::uint64_t>(n));
  ASSERT_FALSE(HasFailure());

  first.process->signal(SIGTERM);
  ASSERT_EQ(first.process->wait(60s), 0) << first.process->out() << first.process->err();
  const std::string& out = first.process->out();
  EXPECT_NE(out.find("\"ack_zones\":2"), std::string::npos) << out;
  EXPECT_NE(out.find("\"sealed\":true"), std::string::npos) << out;
  EXPECT_EQ(out.find("Standard batch upload deferred"), std::string::npos) << out;
  keep_gathered(first.session, first.log);
  keep(first.name, *first.process);
  const std::uint64_t head = first.log.back().version;

  const auto reads = [this](const std::string& zone) {
    auto counters = grpc_->command("counters " + resource(zone));
    EXPECT_TRUE(counters) << counters.error().to_string();
    if (!counters) return ~0ull;
    return std::strtoull(counters->c_str() + counters->find("read_streams=") + 13, nullptr, 10);
  };
  std::map<std::string, unsigned long long> before;
  for (const std::string& zone : kZones) before[zone] = reads(zone);

  real_host::RealHost second{.name = "second", .session = real_host::kSecondSession};
  hosts.start(second, kBatchBytes, 200);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(second.epoch, 2u);
  gathered.push_back({});
  increment(second, 9, 9);
  // The head was loaded and its history restored (at the latest for this
  // invoke) without a zonal read.
  ASSERT_TRUE(second.process->wait_until(
      [&] { return !real_host::events_of(second.process->out(), "sqlite_history_restored").empty(); }, 60s))
      << second.process->out();
  second.took_over_restored_head();
  EXPECT_EQ(second.log.front().version, head);
  for (const std::string& zone : kZones) EXPECT_EQ(reads(zone), before[zone]) << zone;

  second.process->signal(SIGTERM);
  ASSERT_EQ(second.process->wait(60s), 0) << second.process->out() << second.process->err();
  EXPECT_NE(second.process->out().find("\"sealed\":true"), std::string::npos) << second.process->out();
  keep_gathered(second.session, second.log);
  keep(second.name, *second.process);
  expect_invariants({.clean_end = true});
}

// A history of more than 32 versions: the writer checkpoints version 32 in
// the background; the writer is then killed a few versions later, so no
// checkpoint is made on the way out. The successor recovers the stream and
// its restore of the head walks back to that checkpoint over three parents,
// its database whole (the count goes on from the last version).
TEST_F(RapidScenario, ASuccessorRestoresALongHistoryFromACheckpoint) {
  using namespace std::chrono_literals;
  real_host::RealHosts hosts(dir_, env_);
  const Status served = hosts.start_control_plane();
  ASSERT_TRUE(served) << served.error().to_string();
  // A short lease (its safe window, 5 s shorter, must still hold a
  // registration's round trip), waited out after the kill.
  constexpr std::uint64_t kLeaseMs = 10000;
  real_host::RealHost first{.name = "first", .session = real_host::kFirstSession};
  hosts.start(first, 1u << 20, 1000, kLeaseMs);
  ASSERT_FALSE(HasFailure());

  std::vector<std::pair<std::string, std::int64_t>> answers;  // request ID, when answered
  const auto increment = [&](real_host::RealHost& host, int n) {
    const std::string id = host.name + "-r" + std::to_string(n);
    ASSERT_EQ(hosts.invoke(host, id, "increment"), "completed " + std::to_string(n));
    answers.emplace_back(id, real_host::monotonic_ns());
  };
  const auto published = [&](std::uint64_t version) {
    for (const nlohmann::json& e : real_host::events_of(first.process->out(), "sqlite_checkpoint")) {
      if (e.value("outcome", "") == "published" && e.value("state_version", 0ull) == version) return true;
    }
    return false;
  };
  constexpr int kVersions = 35;
  for (int n = 1; n <= 32; ++n) increment(first, n);
  // Version 32 is 32 past the stream's start: its checkpoint runs in the
  // background, waited for before the writer goes on.
  ASSERT_TRUE(first.process->wait_until([&] { return published(32); }, 60s)) << first.process->out();
  bool background = false;
  for (const nlohmann::json& e : real_host::events_of(first.process->out(), "sqlite_checkpoint_started")) {
    background |= e.value("trigger", "") == "background" && e.value("state_version", 0ull) == 32;
  }
  EXPECT_TRUE(background) << first.process->out();
  for (int n = 33; n <= kVersions; ++n) increment(first, n);
  ASSERT_FALSE(HasFailure());
  first.process->signal(SIGKILL);
  ASSERT_EQ(first.process->wait(60s), 128 + SIGKILL);
  const Status waited = hosts.wait_out_lease();
  ASSERT_TRUE(waited) << waited.error().to_string();

  real_host::RealHost second{.name = "second", .session = real_host::kSecondSession};
  hosts.start(second, 1u << 20, 1000, kLeaseMs);
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(second.epoch, 2u);
  increment(second, kVersions + 1);
  ASSERT_TRUE(second.process->wait_until(
      [&] { return !real_host::events_of(second.process->out(), "sqlite_history_restored").empty(); }, 60s))
      << second.process->out();
  const nlohmann::json restored = real_host::events_of(second.process->out(), "sqlite_history_restored").at(0);
  EXPECT_TRUE(restored["object"].get<std::string>().ends_with("/" + std::to_string(kVersions) + ".json")) << restored;
  EXPECT_EQ(restored["checkpoint"], true) << restored;
  EXPECT_EQ(restored["checkpoint_version"], 32) << restored;
  EXPECT_EQ(restored["parents"], kVersions - 32) << restored;
  second.took_over_restored_head();
  EXPECT_EQ(second.log.front().version, static_cast<std::uint64_t>(kVersions));
  second.process->signal(SIGTERM);
  ASSERT_EQ(second.process->wait(60s), 0) << second.process->out() << second.process->err();

  // Every answered snapshot, found in the archive of the finished streams.
  const RapidState finished = state();
  for (const auto& [id, when] : answers) {
    real_host::RealHost& host = id.starts_with("first") ? first : second;
    auto found = real_host::find_request(finished, id);
    ASSERT_TRUE(found) << id;
    host.record("acked", found->version, when, found->digest, found->key);
  }
  for (real_host::RealHost* host : {&first, &second}) {
    keep_gathered(host->session, host->log);
    keep(host->name, *host->process);
  }
  expect_invariants({.clean_end = true});
}

}  // namespace ostrel::testing::rapid_scenarios_test
