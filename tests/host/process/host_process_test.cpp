// The host role as a real process: the ostrel binary over a directory
// bucket, the Python stand-in executor, and the command service of the
// control plane served in this test process on its shared listener.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <set>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "bucket/file/file_bucket.hpp"
#include "bucket/runtime/runtime.hpp"
#include "clock.hpp"
#include "control_plane/admin_registry.hpp"
#include "control_plane/issuer.hpp"
#include "control_plane/service/service.hpp"
#include "host/serve.hpp"
#include "http/grpc_server.hpp"
#include "http/loopback_server.hpp"
#include "json/base64.hpp"
#include "json/text.hpp"
#include "support/fake_gcs.hpp"
#include "support/fake_storage_grpc.hpp"
#include "support/log_capture.hpp"
#include "support/python_stand_in.hpp"
#include "support/raw_client.hpp"
#include "support/subprocess.hpp"
#include "support/test_tokens.hpp"
#include "support/unused_trace_persistence.hpp"

namespace ostrel::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;

// The binary under test comes from the build directory compiled in through this macro.
const std::string kOstrel = std::string(OSTREL_BINARY_DIR) + "/ostrel";
// The runtime configuration, OSTREL_REGION and the token's storageRegion claim all take this
// value, so that a host finds them in agreement.
constexpr std::string_view kRegion = "north-america-central";
// The path has to name the same actor as kActor, because the ticket sent with the request carries
// kActor in its claims.
constexpr std::string_view kInvoke = "/v1/projects/proj/actors/counter/a1/invoke";
const json kActor = {{"project_id", "proj"}, {"actor_name", "counter"}, {"actor_id", "a1"}};

// The Cloud Storage bucket "state" of a fake server, with a storage token.
const json kGcsBucket = {
    {"bucket", {{"type", "gcs"}, {"bucket", "state"}, {"artifact_bucket", "artifacts"}}},
    {"token", {{"accessToken", "ya29.host-storage"}, {"expiresAtMs", 4102444800000}}}};

// Keeps the traces the command service stores and wakes a waiting test.
class RecordingPersistence final : public UnusedTracePersistence {
 public:
  // Runs on the threads of io_ while the test thread may be waiting, so the list is changed under
  // the mutex. The inner scope releases it before the notification, so the woken thread does not
  // block on it at once.
  asio::awaitable<Status> append(std::vector<request_traces::TraceEvent> batch) override {
    {
      std::lock_guard lock(mutex);
      for (auto& e : batch) operations.push_back(e.trace.operation);
    }
    appended.notify_all();
    co_return Status{};
  }

  // Waits (at most `limit`) until a trace has been stored.
  bool wait_for_trace(std::chrono::seconds limit) {
    // The predicate is checked before waiting, so a trace stored earlier returns true immediately.
    // It also absorbs spurious wake-ups; false means the limit passed with nothing stored.
    std::unique_lock lock(mutex);
    return appended.wait_for(lock, limit, [this] { return !operations.empty(); });
  }

  // Guards `operations`; a test that reads the list directly has to hold it as well.
  std::mutex mutex;
  std::condition_variable appended;
  std::vector<std::string> operations;
};

// Runs the command service in this process and gives the hosts what they need to reach it. The
// child processes and `storage` work on the same bucket directory, so a test can read from here
// the ownership a host has written there. Tests build an environment with host_env(), launch it
// with start(), learn the port and epoch from the ready file, and then talk to the host over HTTP.
class HostProcess : public http::LoopbackServerTest {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array. Keep the path short:
    // the executor sockets lie beneath it, and Linux limits a Unix socket path to about 108 bytes.
    char pattern[] = "/tmp/ostrel-host-process-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    bundle = (dir / "actors.pyz").string();
    ASSERT_TRUE(pack_python_test_bundle(bundle));
    // Held in an optional because it can be built only once the bundle path is known, and so that
    // TearDown can drop it before the files are deleted.
    python_env.emplace(python_executor_env(bundle));

    // host_env() names this same directory as the default bucket of a host.
    auto bucket = bucket::FileBucket::create(dir / "bucket");
    ASSERT_TRUE(bucket) << bucket.error().to_string();
    storage = std::make_shared<bucket::runtime::RuntimeStorage>(*bucket, std::make_shared<clock::SystemClock>());

    // The command service: host tokens from `key`, placements from the bucket.
    run_threads(2);
    // The issuer signs with a fresh key of its own. The tokens that hosts present are signed with
    // `key`, whose verifier is handed to the service below.
    auto signer = auth::Ed25519Signer::generate();
    auto issuer = control_plane::issuer::ActorJwtIssuer::create(
        Secret(ostrel::json::base64_encode(signer.pkcs8())), "k1", std::string(kTestIssuer),
        std::string(kTestAuthorityAudience), std::string(kTestInvokeAudience), std::chrono::hours(24));
    ASSERT_TRUE(issuer) << issuer.error().to_string();
    auto service = control_plane::service::ControlPlaneService::create(
                       storage, std::make_shared<auth::ActorJwtVerifier>(key.verifier(false)),
                       std::make_shared<control_plane::admin::LocalAdminRegistry>(), *issuer, nullptr)
                       .with_traces(request_traces::TraceStore(traces));
    // The gRPC server has to exist before serve(), because the listener's options carry it as the
    // HTTP/2 handler. The router itself stays empty.
    auto grpc = http::GrpcServer::start(io_.get_executor(), std::move(service).into_internal_service());
    ASSERT_TRUE(grpc) << grpc.error().to_string();
    grpc_ = *grpc;
    http::ServerOptions options;
    options.http2 = grpc_;
    serve(http::Router{}, std::move(options), 1);
  }

  // Also runs when SetUp stopped at a failed assertion, hence the checks for parts that were not
  // created. The listener is stopped and waited for before the gRPC server behind it is shut down.
  void TearDown() override {
    if (server_) server_->stop();
    if (served_.valid()) served_.wait();
    // The future completes only while threads are running io_, so this wait comes before the base
    // class's TearDown.
    if (grpc_) asio::co_spawn(io_, grpc_->shutdown(std::chrono::steady_clock::now()), asio::use_future).wait();
    LoopbackServerTest::TearDown();
    python_env.reset();
    fs::remove_all(dir);
  }

  // The environment of a host `name` with session `session`.
  // `bucket`: the runtime configuration's bucket and token; the directory
  // bucket when absent.
  std::map<std::string, std::string> host_env(const std::string& name, const std::string& session,
                                              const std::string& persistence = R"({"type":"local"})",
                                              std::optional<json> bucket = std::nullopt) {
    // The name decides both the id and the directory: "first" becomes host.v3.cfg.test.first with
    // its files under dir/first. Tests spell out the full id when they ask for a ticket, so the
    // prefix has to match theirs.
    const std::string host_id = "host.v3.cfg.test." + name;
    fs::create_directories(dir / name);
    json runtime = {{"region", kRegion},
                    {"token", nullptr},
                    {"persistence", ostrel::json::parse_value(persistence)},
                    {"bucket", {{"type", "file"}, {"directory", (dir / "bucket").string()}}}};
    // Bucket and token are replaced together, since the token belongs to the bucket. The directory
    // bucket goes with a null token.
    if (bucket) {
      runtime["bucket"] = (*bucket)["bucket"];
      runtime["token"] = (*bucket)["token"];
    }
    // The host binds to port 0, so its address is known only from the route it reports. The idle
    // timeout of ten minutes keeps a host from stopping by itself during a test.
    return {{"OSTREL_PROCESS_ROLE", "host"},
            {"OSTREL_CONTROL_PLANE_URL", "http://127.0.0.1:" + std::to_string(port_)},
            {"OSTREL_HOST_TOKEN", host_token(host_id, session)},
            {"OSTREL_JWT_PUBLIC_KEYS", key.jwk_set()},
            {"OSTREL_HOST_ID", host_id},
            {"OSTREL_SESSION_ID", session},
            {"OSTREL_EXECUTOR_SOCKET", (dir / name / "executor.sock").string()},
            {"OSTREL_HOST_BIND", "127.0.0.1:0"},
            {"OSTREL_HOST_METADATA_FILE", (dir / name / "metadata.json").string()},
            {"OSTREL_REGION", std::string(kRegion)},
            {"OSTREL_HOST_READY_FILE", (dir / name / "ready.json").string()},
            {"OSTREL_RUNTIME_CONFIG", ostrel::json::dump_value(runtime)},
            {"OSTREL_HOST_IDLE_TIMEOUT_MS", "600000"},
            {"OSTREL_ACTOR", ostrel::json::dump_value(kActor)}};
  }

  // A host token for the actor in this region.
  std::string host_token(const std::string& host_id, const std::string& session) {
    // The claims start from the shared test defaults and the current time. The region is then set
    // to kRegion, matching what host_env() configures.
    json claims = host_token_claims(host_id, session, unix_now());
    claims["storageRegion"] = kRegion;
    return key.token(claims);
  }

  // The binary gets no arguments: the environment alone, through OSTREL_PROCESS_ROLE, decides
  // whether it runs as a host or as a spare.
  static std::unique_ptr<Subprocess> start(std::map<std::string, std::string> env) {
    SubprocessOptions options;
    options.argv = {kOstrel};
    options.env = std::move(env);
    return std::make_unique<Subprocess>(options);
  }

  // A missing file reads as empty text, which is not JSON, so the caller gets a value that is not
  // an object instead of an exception.
  static json read_json(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return ostrel::json::parse_value_or_discarded(text.str());
  }

  // An invocation ticket for the actor at `epoch` on `host_id`.
  std::string ticket(const std::string& host_id, const std::string& session, std::uint64_t epoch) {
    json claims = host_token_claims(host_id, session, unix_now());
    claims["actor"] = kActor;
    claims["scope"] = "actor:invoke";
    // The epoch here has to equal the ownerEpoch in the request body. The route is a fixed text,
    // not the address the host really listens on.
    claims["invocation"] = {{"route", "http://127.0.0.1/"}, {"actor", kActor}, {"hostId", host_id}, {"ownerEpoch", epoch}};
    return key.token(claims);
  }

  // "completed <result>" or what else the host answered.
  std::string invoke(std::uint16_t port, const std::string& host_id, const std::string& session,
                     std::uint64_t epoch, const std::string& request_id) {
    json body = {{"requestId", request_id}, {"ownerEpoch", epoch}, {"method", "increment"},
                 {"args", json::array()}, {"routingMs", 0.5}};
    // The epoch travels twice, in the body and inside the signed ticket, and both come from the
    // same argument.
    RawResponse r = raw_exchange(port, post_request(std::string(kInvoke), ostrel::json::dump_value(body),
                                                    "Bearer " + ticket(host_id, session, epoch)));
    auto reply = ostrel::json::parse_value_or_discarded(r.body);
    // An unexpected answer becomes its status and body, for example "403 ..." in place of
    // "completed 1", so a failed comparison prints the cause.
    if (r.status != 200 || !reply.is_object()) return std::to_string(r.status) + " " + r.body;
    std::string out = reply.value("type", "?");
    if (reply.contains("result")) out += " " + ostrel::json::dump_value(reply["result"]);
    return out;
  }

  std::optional<bucket::runtime::StoredOwnership> ownership() {
    // Blocks on work done by the threads of io_, so it must be called from the test thread and not
    // from a handler on that context.
    auto loaded = asio::co_spawn(io_, storage->load_ownership({"proj", "counter", "a1"}), asio::use_future).get();
    EXPECT_TRUE(loaded) << loaded.error().to_string();
    // Empty stands for both "no record" and "load failed"; the expectation above marks the test as
    // failed in the second case.
    return loaded ? *loaded : std::nullopt;
  }

  static std::uint16_t port_of(const std::string& route) {
    return static_cast<std::uint16_t>(std::stoi(route.substr(route.rfind(':') + 1)));
  }

  // Defined further down, after the helpers that find the spare's port.
  void assign_spare(std::map<std::string, std::string> spare_env, std::optional<json> bucket);

  fs::path dir;
  std::string bundle;
  std::optional<ScopedEnv> python_env;
  // One key signs host tokens and invocation tickets alike. The command service gets its verifier,
  // and hosts get the public part through OSTREL_JWT_PUBLIC_KEYS.
  TestTokenKey key;
  std::shared_ptr<bucket::runtime::RuntimeStorage> storage;
  // Created with the fixture, so it is already there when SetUp passes it to the trace store.
  std::shared_ptr<RecordingPersistence> traces = std::make_shared<RecordingPersistence>();
  std::shared_ptr<http::GrpcServer> grpc_;
};

// Two hosts run after one another in the takeover tests need different sessions, so that the
// second one is not taken for the first.
constexpr const char* kFirstSession = "0e7d2c4a-5b6f-4a1e-9c3d-2b1a0f9e8d7c";
constexpr const char* kSecondSession = "5a4b3c2d-1e0f-4a9b-8c7d-6e5f4a3b2c1d";

TEST_F(HostProcess, ServesUntilTerminatedThenASecondHostTakesOverTheCommittedState) {
  auto first = start(host_env("first", kFirstSession));
  // The ready file and the metadata file are read only after this line has appeared; before that
  // they may not exist yet.
  ASSERT_TRUE(first->wait_for_output("ostrel host is ready")) << first->out() << first->err();

  json ready = read_json(dir / "first" / "ready.json");
  ASSERT_TRUE(ready.is_object()) << ready;
  EXPECT_EQ(ready["hostId"], "host.v3.cfg.test.first");
  EXPECT_EQ(ready["sessionId"], kFirstSession);
  EXPECT_EQ(ready["canonicalRegion"], kRegion);
  EXPECT_EQ(ready["lease"]["session_id"], kFirstSession);
  json metadata = read_json(dir / "first" / "metadata.json");
  EXPECT_EQ(metadata["route"], ready["route"]);
  // Tickets and request bodies have to carry the epoch under which this host owns the actor, and
  // only its ready report tells it.
  const std::uint64_t epoch = ready["ownerEpoch"];
  const std::uint16_t port = port_of(ready["route"]);

  // The lease is registered in the bucket before the host reports ready.
  auto owned = ownership();
  ASSERT_TRUE(owned);
  EXPECT_EQ(owned->record.lease.id, "host.v3.cfg.test.first");
  EXPECT_GT(owned->record.lease.expires_at_ms, 0u);

  // The counter lives in the actor's state, so 1 and 2 here followed by 3 from the second host
  // prove that both commits outlived the first process.
  EXPECT_EQ(invoke(port, "host.v3.cfg.test.first", kFirstSession, epoch, "r1"), "completed 1");
  EXPECT_EQ(invoke(port, "host.v3.cfg.test.first", kFirstSession, epoch, "r2"), "completed 2");
  // The invocation's trace reaches the control plane.
  EXPECT_TRUE(traces->wait_for_trace(std::chrono::seconds(20)));

  first->signal(SIGTERM);
  // An exit status of 0 means that SIGTERM led to an orderly shutdown rather than killing the
  // process. It also means the output searched below is complete.
  ASSERT_EQ(first->wait(), 0) << first->out() << first->err();
  const std::string& out = first->out();
  // The start-up report: every milestone of a directly started host.
  auto startup_line = out.find("\"event\":\"actor_host_startup\"");
  ASSERT_NE(startup_line, std::string::npos) << out;
  // Cuts out the one log line that holds the event. With newlines at 100 and 250 it takes 149
  // characters from 101. If the event is on the first line, rfind gives npos, and the unsigned
  // arithmetic wraps round to start 0 and the right length.
  json startup = ostrel::json::parse_value(out.substr(
      out.rfind('\n', startup_line) + 1, out.find('\n', startup_line) - out.rfind('\n', startup_line) - 1));
  for (const char* milestone : {"replication_ready_at_ms", "authentication_ready_at_ms", "control_plane_ready_at_ms",
                                "storage_ready_at_ms", "javascript_spawned_at_ms", "executor_ready_at_ms",
                                "lease_registered_at_ms", "executor_notified_at_ms"}) {
    EXPECT_TRUE(startup.contains(milestone)) << milestone << " " << startup;
  }
  // The executor may hear that it is serving only after the lease is registered, so that no work
  // starts without ownership.
  EXPECT_LE(startup["lease_registered_at_ms"].get<double>(), startup["executor_notified_at_ms"].get<double>());
  EXPECT_LE(startup["control_plane_ready_at_ms"].get<double>(), startup["storage_ready_at_ms"].get<double>());
  EXPECT_NE(out.find("\"outcome\":\"ready\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"event\":\"host_shutdown\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"storage_released\":true"), std::string::npos) << out;
  EXPECT_NE(out.find("\"sealed\":true"), std::string::npos) << out;
  EXPECT_NE(out.find("host lease renewal stopped"), std::string::npos) << out;
  EXPECT_NE(out.find("ostrel host stopped"), std::string::npos) << out;
  // An orderly stop releases the storage and seals it without the "unregistered" message, which
  // belongs to the failed starts tested below.
  EXPECT_EQ(out.find("host lease unregistered"), std::string::npos) << out;

  // A second host for the actor continues from the committed state.
  auto second = start(host_env("second", kSecondSession));
  ASSERT_TRUE(second->wait_for_output("ostrel host is ready")) << second->out() << second->err();
  json second_ready = read_json(dir / "second" / "ready.json");
  const std::uint64_t second_epoch = second_ready["ownerEpoch"];
  const std::uint16_t second_port = port_of(second_ready["route"]);
  EXPECT_EQ(invoke(second_port, "host.v3.cfg.test.second", kSecondSession, second_epoch, "r3"), "completed 3");
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(), 0) << second->out();
  // The first host sealed its state, so its successor has nothing to recover and must not mention
  // it.
  EXPECT_EQ(second->out().find("recover"), std::string::npos) << second->out();
}

TEST_F(HostProcess, StartUpFailuresLeaveNoLeaseAndExitWithStatusOne) {
  // `changes` is laid over the standard environment, and `error` has to turn up in the host's
  // standard output.
  struct Case {
    const char* name;
    std::map<std::string, std::string> changes;
    std::string error;
  } cases[] = {
      {"rapid", {}, "Rapid persistence requires GCS"},
      {"noattach", {{"OSTREL_PYTHON", "/bin/false"}}, "JavaScript actor executor exited with exit status: 1"},
      // The ready report cannot be published: the lease is given up again.
      {"noready", {}, "No such file or directory"},
  };
  // The configuration is well formed; it is refused because the host's bucket is still the local
  // directory.
  const std::string rapid =
      R"({"type":"rapid","buckets":[{"bucket":"a","zone":"z1"},{"bucket":"b","zone":"z2"}],)"
      R"("archive_bucket":"c","archive_batch":{"bytes":1048576,"interval_ms":1000}})";
  test::FakeGcs gcs;
  for (auto& test : cases) {
    SCOPED_TRACE(test.name);
    const std::string name = test.name;
    auto env = name == "rapid" ? host_env(name, kFirstSession, rapid) : host_env(name, kFirstSession);
    // Set in all cases, so that a storage client created during start-up talks to the fake and not
    // to the real service.
    env["STORAGE_EMULATOR_HOST"] = gcs.emulator_host();
    for (auto& [name, value] : test.changes) env[name] = value;
    // The directory "absent" is not created, so publishing the report fails with the system's "No
    // such file" text at a point where the host already holds its lease.
    if (std::string(test.name) == "noready") env["OSTREL_HOST_READY_FILE"] = (dir / "absent" / "ready.json").string();
    auto host = start(env);
    // No signal is sent: the host has to give up and exit by itself.
    EXPECT_EQ(host->wait(), 1) << host->out() << host->err();
    EXPECT_NE(host->out().find("\"outcome\":\"failed\""), std::string::npos) << host->out();
    EXPECT_NE(host->out().find(test.error), std::string::npos) << host->out() << host->err();
    EXPECT_FALSE(fs::exists(dir / test.name / "ready.json"));
    // Once a lease exists, it is given up and its renewal stopped, in that order.
    if (name == "noattach" || name == "noready") {
      const std::string& out = host->out();
      auto unregistered = out.find("host lease unregistered");
      EXPECT_NE(unregistered, std::string::npos) << out;
      // Searching from the position of the first message is what checks the order; the same text
      // earlier in the output would not count.
      EXPECT_NE(out.find("host lease renewal stopped", unregistered), std::string::npos) << out;
    } else {
      // The persistence setting is rejected before a lease is requested, so there is nothing to
      // give up.
      EXPECT_EQ(host->out().find("host lease registered"), std::string::npos) << host->out();
    }
    // No live lease is left behind.
    auto owned = ownership();
    // The record may remain after a lease is given up, but with its expiry set to 0. The cases
    // share one actor and bucket, so a live lease would also stand in the way of the next case.
    if (owned) {
      EXPECT_EQ(owned->record.lease.expires_at_ms, 0u) << owned->record.lease.id;
    }
  }
}

// Whether the fake saw a request to the bucket "state" with the host's token.
bool state_read_with_token(const test::FakeGcs& gcs) {
  // Both conditions have to hold for the same request; a token seen on some other bucket proves
  // nothing.
  for (const auto& seen : gcs.requests())
    if (seen.target.find("/b/state/") != std::string::npos && seen.authorization == "Bearer ya29.host-storage")
      return true;
  return false;
}

// The socket inodes of the descriptors of a process ("self" for this one).
std::set<std::string> socket_inodes(const std::string& pid) {
  std::set<std::string> inodes;
  for (const auto& entry : fs::directory_iterator("/proc/" + pid + "/fd")) {
    // A descriptor can be closed between the listing and this call, so a failed read skips the
    // entry instead of throwing.
    std::error_code error;
    std::string target = fs::read_symlink(entry.path(), error).string();
    // Strips the 8 characters of "socket:[" and the closing bracket: "socket:[12345]" has 14
    // characters, so 14 - 9 = 5 remain, giving "12345".
    if (!error && target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
  }
  return inodes;
}

// The port `pid` listens on at 127.0.0.1, from the socket inodes of its
// descriptors and the kernel's table of TCP sockets. Sockets this process
// holds as well (a fake server's, inherited) are not the child's own.
std::optional<std::uint16_t> loopback_listening_port(pid_t pid) {
  std::set<std::string> inodes = socket_inodes(std::to_string(pid));
  for (const std::string& ours : socket_inodes("self")) inodes.erase(ours);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // The fields are separated by blanks and the inode is the tenth, so the ones before it have to
    // be read even though most go unused.
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
    if (state == "0A" && local.starts_with("0100007F:") && inodes.count(inode))
      return static_cast<std::uint16_t>(std::stoul(local.substr(9), nullptr, 16));
  }
  return std::nullopt;
}

// Starts a spare, assigns it the actor through "/assign" and checks that it
// serves as that host until SIGTERM. `spare_env` is added to the spare's
// environment, `bucket` chooses the assignment's bucket.
void HostProcess::assign_spare(std::map<std::string, std::string> spare_env, std::optional<json> bucket) {
  // A spare only runs code under /customer.
  const fs::path customer = fs::path("/customer") / ("ostrel-test-" + std::to_string(::getpid()));
  std::error_code made;
  fs::create_directories(customer, made);
  if (made) GTEST_SKIP() << "cannot create " << customer << ": " << made.message();
  ASSERT_FALSE(HasFatalFailure());
  // Removes the directory on each way out, failed assertions included. Declared before the spare,
  // it is destroyed after it, so the code stays in place while the process object exists.
  struct Removed {
    fs::path path;
    ~Removed() { fs::remove_all(path); }
  } removed{customer};
  const fs::path entrypoint = customer / "actors.pyz";
  fs::copy_file(bundle, entrypoint, fs::copy_options::overwrite_existing);

  const std::string token = "spare-token-0123456789abcdef0123456789";
  const fs::path ready = dir / "spare-ready";
  ASSERT_EQ(::mkfifo(ready.c_str(), 0600), 0);
  // A blocking open would wait for a writer, and the spare that will be the writer has not been
  // started. With this end already open, the spare's own open for writing does not block either.
  // O_CLOEXEC keeps the descriptor out of the child.
  const int ready_fd = ::open(ready.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(ready_fd, 0);
  const std::string control_plane = "http://127.0.0.1:" + std::to_string(port_);
  fs::create_directories(dir / "spare");
  // merge() leaves existing keys alone, so an entry from the caller wins over the one given here.
  // The two listeners get different loopback addresses, which is how the search for the port tells
  // the assignment endpoint from the host's.
  spare_env.merge(std::map<std::string, std::string>{
      {"OSTREL_PROCESS_ROLE", "spare"},
      {"OSTREL_SPARE_TOKEN", token},
      {"OSTREL_SPARE_BIND", "127.0.0.1:0"},
      {"OSTREL_HOST_BIND", "127.0.0.2:0"},
      {"OSTREL_SPARE_READY_FILE", ready.string()},
      {"OSTREL_EXECUTOR_SOCKET", (dir / "spare" / "executor.sock").string()},
      {"OSTREL_CONTROL_PLANE_URL", control_plane}});
  auto spare = start(spare_env);
  // The spare opens its ready file once it is warm: the FIFO's writer.
  EXPECT_TRUE(reaches_end_of_file(ready_fd));
  ::close(ready_fd);
  // Looked up only after the ready signal, when the spare is expected to be listening.
  auto spare_port = loopback_listening_port(spare->pid());
  ASSERT_TRUE(spare_port) << spare->out() << spare->err();

  auto environment = host_env("spare", kFirstSession, R"({"type":"local"})", bucket);
  // The assignment is a host's environment without the role and the bind address: this process
  // already started as a spare, with its own address for the host listener.
  environment.erase("OSTREL_PROCESS_ROLE");
  environment.erase("OSTREL_HOST_BIND");
  environment["OSTREL_ENTRYPOINT"] = entrypoint.string();
  environment["OSTREL_CONTROL_PLANE_URL"] = control_plane;
  // The bearer token is the one the spare was started with, not a host token. The host's token
  // travels inside the body.
  RawResponse assigned = raw_exchange(
      *spare_port, post_request("/assign", ostrel::json::dump_value(json(environment)), "Bearer " + token));
  ASSERT_EQ(assigned.status, 200) << assigned.body << spare->out() << spare->err();
  json report = ostrel::json::parse_value(assigned.body);
  EXPECT_EQ(report["hostId"], "host.v3.cfg.test.spare");
  EXPECT_EQ(report["lease"]["session_id"], kFirstSession);
  const std::string route = report["route"];
  EXPECT_TRUE(route.starts_with("http://127.0.0.2:")) << route;  // the spare's own host listener
  // The reply to the caller and the file on disk have to carry the same report.
  EXPECT_EQ(read_json(dir / "spare" / "ready.json"), report);

  RawResponse r = raw_exchange_at(
      0x7f000002, port_of(route),
      post_request(std::string(kInvoke),
                   ostrel::json::dump_value(json({{"requestId", "r1"},
                                                  {"ownerEpoch", report["ownerEpoch"]},
                                                  {"method", "increment"},
                                                  {"args", json::array()},
                                                  {"routingMs", 0.5}})),
                   "Bearer " + ticket("host.v3.cfg.test.spare", kFirstSession, report["ownerEpoch"])));
  EXPECT_EQ(r.status, 200) << r.body;
  // The actor is new in this bucket, so its first increment gives 1.
  EXPECT_NE(r.body.find("\"result\":1"), std::string::npos) << r.body;

  spare->signal(SIGTERM);
  EXPECT_EQ(spare->wait(), 0) << spare->out() << spare->err();
  EXPECT_NE(spare->out().find("\"storage_released\":true"), std::string::npos) << spare->out();
}

// Uses the local directory bucket and adds nothing to the spare's environment.
TEST_F(HostProcess, ASpareAssignedThroughItsEndpointContinuesAsTheHost) { assign_spare({}, std::nullopt); }

TEST_F(HostProcess, ASparesWarmStorageClientsAreBoundToTheAssignedBucket) {
  test::FakeGcs gcs;
  // The fake asks for this token on the bucket "state". The spare starts without it, as its
  // environment names only the emulator; bucket and token arrive with the assignment.
  gcs.require_token("state", "ya29.host-storage");
  assign_spare({{"STORAGE_EMULATOR_HOST", gcs.emulator_host()}}, kGcsBucket);
  EXPECT_TRUE(state_read_with_token(gcs));
  // Some writes must have reached the fake, so the actor's state did not end up in the local
  // directory instead.
  EXPECT_GT(gcs.writes_applied(), 0u);
}

TEST_F(HostProcess, AHostOnCloudStorageConnectsItsBucketAndServes) {
  test::FakeGcs gcs;
  gcs.require_token("state", "ya29.host-storage");
  // The same bucket and token as in the spare's test, but given at start-up to a host that is
  // launched directly.
  auto env = host_env("gcs", kFirstSession, R"({"type":"local"})", kGcsBucket);
  env["STORAGE_EMULATOR_HOST"] = gcs.emulator_host();
  auto host = start(env);
  ASSERT_TRUE(host->wait_for_output("ostrel host is ready")) << host->out() << host->err();
  json ready = read_json(dir / "gcs" / "ready.json");
  EXPECT_EQ(invoke(port_of(ready["route"]), "host.v3.cfg.test.gcs", kFirstSession, ready["ownerEpoch"], "r1"),
            "completed 1");
  EXPECT_TRUE(state_read_with_token(gcs));
  EXPECT_GT(gcs.writes_applied(), 0u);
  host->signal(SIGTERM);
  EXPECT_EQ(host->wait(), 0) << host->out();
  EXPECT_NE(host->out().find("\"storage_released\":true"), std::string::npos) << host->out();
}

TEST_F(HostProcess, AHostWithRapidPersistenceAppendsToBothZonesAndSealsItsLog) {
  test::FakeGcs gcs;
  gcs.require_token("state", "ya29.host-storage");
  // Two fakes take part: this one serves the zonal buckets over gRPC, while `gcs` serves the
  // buckets "state" and "archive" over HTTP.
  auto zonal = FakeStorageGrpc::start();
  const std::vector<std::string> zones = {"projects/_/buckets/rapid-a", "projects/_/buckets/rapid-b"};
  for (const std::string& zone : zones) zonal->add_bucket(zone);
  const std::string rapid =
      R"({"type":"rapid","buckets":[{"bucket":"rapid-a","zone":"us-central1-a"},{"bucket":"rapid-b","zone":"us-central1-b"}],)"
      R"("archive_bucket":"archive","archive_batch":{"bytes":1048576,"interval_ms":1000}})";
  // Both hosts share the buckets and the persistence settings and differ in name and session, so
  // the second can find the log that the first has left. Each storage protocol has its own
  // variable to direct it to a fake.
  auto rapid_host = [&](const std::string& name, const std::string& session) {
    auto env = host_env(name, session, rapid, kGcsBucket);
    env["STORAGE_EMULATOR_HOST"] = gcs.emulator_host();
    env["OSTREL_STORAGE_GRPC_EMULATOR_HOST"] = zonal->endpoint();
    return start(env);
  };
  // Counts uploads to the archive bucket whose target contains `word`; reads do not count, as only
  // POST requests are looked at.
  auto archive_writes = [&](std::string_view word) {
    std::size_t n = 0;
    for (const auto& seen : gcs.requests())
      if (seen.method == "POST" && seen.target.find("/b/archive/") != std::string::npos &&
          seen.target.find(word) != std::string::npos)
        ++n;
    return n;
  };

  auto first = rapid_host("rapid", kFirstSession);
  ASSERT_TRUE(first->wait_for_output("ostrel host is ready")) << first->out() << first->err();
  json ready = read_json(dir / "rapid" / "ready.json");
  const std::uint16_t port = port_of(ready["route"]);
  EXPECT_EQ(invoke(port, "host.v3.cfg.test.rapid", kFirstSession, ready["ownerEpoch"], "r1"), "completed 1");
  EXPECT_EQ(invoke(port, "host.v3.cfg.test.rapid", kFirstSession, ready["ownerEpoch"], "r2"), "completed 2");
  // Each commit was acknowledged by both zones, over the host's token.
  for (const std::string& zone : zones) EXPECT_GE(zonal->counters(zone).write_streams, 1) << zone;
  const std::vector<std::string> tokens = zonal->authorizations();
  // Without this check the loop below would pass even if no call had carried a token.
  EXPECT_FALSE(tokens.empty());
  for (const std::string& token : tokens) EXPECT_EQ(token, "Bearer ya29.host-storage");
  EXPECT_TRUE(zonal->routing_errors().empty());

  first->signal(SIGTERM);
  // The log lines and archive uploads checked below may still be under way while the host runs.
  // Once it has exited, they are final.
  ASSERT_EQ(first->wait(), 0) << first->out() << first->err();
  const std::string& out = first->out();
  EXPECT_NE(out.find("\"event\":\"rapid_log_snapshot\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"ack_zones\":2"), std::string::npos) << out;
  EXPECT_NE(out.find("\"event\":\"rapid_archive_finished\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"sealed\":true"), std::string::npos) << out;
  // The session has to leave both a manifest and replicated data in the archive.
  EXPECT_GE(archive_writes("manifest"), 1u);
  EXPECT_GE(archive_writes("replicated"), 1u);

  // The next owner continues from the sealed log.
  auto second = rapid_host("rapid2", kSecondSession);
  ASSERT_TRUE(second->wait_for_output("ostrel host is ready")) << second->out() << second->err();
  json second_ready = read_json(dir / "rapid2" / "ready.json");
  // The count goes on from 2, although the second process shares no local directory with the
  // first.
  EXPECT_EQ(invoke(port_of(second_ready["route"]), "host.v3.cfg.test.rapid2", kSecondSession,
                   second_ready["ownerEpoch"], "r3"),
            "completed 3");
  second->signal(SIGTERM);
  EXPECT_EQ(second->wait(), 0) << second->out();
  // A properly sealed log leaves the new owner no conflicting records to settle between the zones.
  EXPECT_EQ(second->out().find("conflicting"), std::string::npos) << second->out();
}

// Takes its arguments by value so that the coroutine's frame owns them across suspensions;
// references to the caller's objects could dangle. The settings keep their defaults.
asio::awaitable<Status> serve_in_process(host::process::SparePreparation prepared,
                                         host::process::ActorHostConfig config, async::CancellationToken shutdown) {
  host::process::StartupSettings settings;
  co_return co_await host::process::serve_assigned_host(std::move(prepared), std::move(config), std::move(shutdown),
                                                        std::move(settings));
}

TEST_F(HostProcess, AnAssignmentReplyNobodyWaitsForDoesNotStopTheHost) {
  // The spare's caller has gone: its reply receiver is dropped before the
  // host is ready. The host still becomes ready, serves, and stops cleanly
  // at the shutdown that is already pending.
  auto environment = host_env("gone", kFirstSession);
  // The settings are parsed from the map, so the host can run inside the test with the same values
  // a child process would get.
  auto config = host::process::ActorHostConfig::from_environment(environment);
  ASSERT_TRUE(config) << config.error().to_string();
  auto [reply, receiver] = async::oneshot<host::process::HostReadyReport>();
  { auto dropped = std::move(receiver); }
  host::process::SparePreparation prepared;
  // Only the reply is filled in; the other preparations keep their defaults, so nothing else has
  // been warmed up for this host.
  prepared.reply.emplace(std::move(reply));
  async::CancellationToken shutdown;
  shutdown.cancel();
  // The host logs from this process, so its lines have to be captured here instead of being read
  // from a child's output. The capture must be in place before the host starts.
  LogCapture logs;
  // The host runs on the same io_ threads that serve its command service, while the test thread
  // blocks in get(). An exception from the coroutine would surface there.
  Status ended = asio::co_spawn(io_, serve_in_process(std::move(prepared), std::move(*config), shutdown),
                                asio::use_future)
                     .get();
  EXPECT_TRUE(ended) << ended.error().to_string();
  // Being ready exactly once, with the ready file written, shows that start-up ran to its end in
  // spite of the lost receiver and the early cancellation.
  EXPECT_EQ(logs.messages("ostrel host is ready").size(), 1u);
  EXPECT_EQ(read_json(dir / "gone" / "ready.json")["hostId"], "host.v3.cfg.test.gone");
  auto done = logs.events("host_shutdown");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0]["storage_released"], true);
}

}  // namespace
}  // namespace ostrel::testing
