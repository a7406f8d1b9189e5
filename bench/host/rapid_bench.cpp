// Rapid persistence end to end, in one run over loopback:
//
//   1. durable invoke latency through a real `ostrel` host with "rapid"
//      persistence (the Python stand-in executor, the command service of the
//      control plane in this process, the fake JSON storage server and the
//      fake storage gRPC service with two zonal buckets, both in this
//      process), for snapshots of about 4 KiB and 256 KiB; beside, in
//      alternation with it: the raw concurrent append-and-flush of the same
//      number of framed bytes to two zonal objects on one channel (a plain
//      BidiWriteObject stream per zone, as the host keeps one), the same
//      invoke through a host with standard persistence on the fake JSON
//      server, a raw media upload of the same bytes to that server, and an
//      invoke of the same row that writes nothing (the host's and the
//      executor's own round trip); the store's own put times from the
//      host's log;
//   2. the first put after activation: the first invoke of each of several
//      fresh host sessions, beside a raw create of two appendable objects
//      followed by their first append;
//   3. recovery of an unsealed stream of 1, 10 and 100 segments through the
//      production store over the same fakes (the store as the host builds
//      it, with a short rotation age so that the segments exist), beside raw
//      sequential reads of the stream's manifests;
//   4. the largest segment reached in a sustained run of 256 KiB commits,
//      extrapolated to the 60 s rotation age (segments rotate by age only)
//      and printed against the 2 GiB above which a segment cannot be read
//      whole.
//
//   rapid_bench [ITERATIONS] [SUSTAIN_SECONDS] [ACTIVATIONS]
//
// Defaults: 200 invokes per size, 50 s sustained (inside the first
// segment's 60 s), 5 activations. No figure is checked; a failed step
// ends the program.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "../bucket/checks.hpp"
#include "../bucket/snapshot_bytes.hpp"
#include "async/runtime.hpp"
#include "bucket/file/file_bucket.hpp"
#include "bucket/gcs.hpp"
#include "bucket/persistence.hpp"
#include "bucket/rapid/gcs/crc32c.hpp"
#include "bucket/rapid/gcs/zone.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/rapid/store.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/sweep.hpp"
#include "bucket/runtime/runtime.hpp"
#include "clock.hpp"
#include "core/secret.hpp"
#include "auth/jws.hpp"
#include "control_plane/admin_registry.hpp"
#include "control_plane/issuer.hpp"
#include "control_plane/service/service.hpp"
#include "google/credentials.hpp"
#include "google/storage/v2/storage.grpc.pb.h"
#include "http/grpc_library.hpp"
#include "http/grpc_server.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "json/base64.hpp"
#include "raw/baseline.hpp"
#include "storage/names.hpp"
#include "storage_paths.hpp"
#include "support/fake_gcs.hpp"
#include "support/fake_storage_grpc.hpp"
#include "support/raw_client.hpp"
#include "support/test_tokens.hpp"
#include "walship/compaction.hpp"

namespace ostrel {
namespace {

using bench::check;
using nlohmann::json;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace v2 = ::google::storage::v2;
using Latency = bench::raw::LatencyFigures;

using Clock = std::chrono::steady_clock;

// One value feeds the runtime configuration, the storageRegion claim and OSTREL_REGION of a host,
// so the three agree with one another.
constexpr const char* kRegion = "north-america-central";
const std::string kOstrel = std::string(OSTREL_BENCH_BINARY_DIR) + "/ostrel";

// std::exit unwinds no stack frames, so the scratch directory stays behind after a failure, with
// the log files that several of the messages point to.
[[noreturn]] void rapid_bench_fail(const std::string& what) {
  std::fprintf(stderr, "rapid_bench: %s\n", what.c_str());
  std::exit(1);
}

// The duration is a double, so fractions of a microsecond survive, and the steady clock keeps a
// wall-clock adjustment out of the figures.
double us_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// A file that is missing, empty or half written yields a discarded JSON value instead of an
// exception. The start-up poll in Host relies on this and tests is_object() before it reads a
// field.
json read_json_file(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return json::parse(text.str(), nullptr, false);
}

// ---- Child processes: output to files, so that a long run never fills a pipe ----

class Child {
 public:
  // The child inherits this process's environment with `env` laid over it. The map holds one entry
  // per name, so an override replaces the inherited value instead of appearing beside it. Names
  // are split at the first '=', which keeps any later '=' in the value.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, const fs::path& log) {
    std::map<std::string, std::string> all;
    for (char** e = ::environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const auto eq = entry.find('=');
      if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) all[k] = v;
    std::vector<std::string> entries;
    for (const auto& [k, v] : all) entries.push_back(k + "=" + v);
    // These arrays hold pointers into the strings of `entries` and `argv_copy`, so neither vector
    // may change between here and the spawn. Both arrays end in a null pointer because posix_spawn
    // takes no lengths. The copy of argv exists because the call wants writable char pointers.
    std::vector<char*> envp, args;
    for (auto& e : entries) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_copy = argv;
    for (auto& a : argv_copy) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // Descriptor 2 is duplicated from 1 after the log is opened, so both share one file offset.
    // Opening the log twice would give two offsets, and the streams would overwrite each other.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn does not search PATH, so argv[0] has to be a path to the executable. It reports
    // failure through its return value, not through -1.
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), envp.data()) != 0)
      rapid_bench_fail("cannot start " + argv[0]);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Kills and reaps a child that nobody waited for, so that a Host leaving scope leaves no process
  // behind. After a successful wait() pid_ is -1 and nothing is done here, which avoids signalling
  // a process id the system may have reused.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // Call this before wait(): afterwards pid_ is -1, which kill() takes to mean all processes the
  // user may signal.
  void signal(int sig) const { ::kill(pid_, sig); }
  // With WNOHANG, waitpid returns 0 while the child exists and has not ended, so the poll in Host
  // can notice an early exit without blocking.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  // Blocks until the child ends and returns its exit code, or 128 plus the signal number as shells
  // do: a child ended by SIGKILL (9) gives 137. A successful reap clears pid_, which disarms the
  // destructor.
  int wait() {
    int status = 0;
    if (pid_ > 0 && ::waitpid(pid_, &status, 0) == pid_) pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// ---- The control plane's command service, in this process ----

class CommandService {
 public:
  // Builds the service from the inside out: storage, issuer, service, gRPC server, listener. The
  // I/O threads start last, so no request is handled before the members are set. Tokens of the
  // hosts are checked with `key`, so they must be signed by the same key, while the issuer signs
  // with a key generated here.
  CommandService(const fs::path& dir, const testing::TestTokenKey& key) {
    auto bucket = check(bucket::FileBucket::create(dir / "placements"));
    storage_ = std::make_shared<bucket::runtime::RuntimeStorage>(bucket, std::make_shared<clock::SystemClock>());
    auto signer = auth::Ed25519Signer::generate();
    auto issuer = check(control_plane::issuer::ActorJwtIssuer::create(
        Secret(ostrel::json::base64_encode(signer.pkcs8())), "k1", std::string(testing::kTestIssuer),
        std::string(testing::kTestAuthorityAudience), std::string(testing::kTestInvokeAudience),
        std::chrono::hours(24)));
    auto service = control_plane::service::ControlPlaneService::create(
        storage_, std::make_shared<auth::ActorJwtVerifier>(key.verifier(false)),
        std::make_shared<control_plane::admin::LocalAdminRegistry>(), std::move(issuer), nullptr);
    grpc_ = check(http::GrpcServer::start(io_.get_executor(), std::move(service).into_internal_service()));
    // Port 0 lets the system pick a free port. It is read back before the listener is moved into
    // serve(), since the hosts need it in their control plane URL.
    auto listener = check(http::TcpListener::bind("127.0.0.1:0"));
    port_ = listener.port();
    http::ServerOptions options;
    options.http2 = grpc_;
    // The router is empty: the gRPC service reaches the listener through options.http2, so a
    // single port is enough.
    server_ = std::make_unique<http::Server>(io_.get_executor(), http::Router{}, std::move(options));
    served_ = asio::co_spawn(io_, server_->serve(std::move(listener)), asio::use_future);
    // The serve coroutine was only queued by co_spawn and begins to run with these threads. The
    // destructor needs them too, because it waits on futures that complete on io_.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  // The order matters. The server is stopped and its coroutine awaited, then the gRPC shutdown
  // runs, both while the threads still drive io_; stopping io_ first would leave these waits
  // without anyone to complete them. The threads are joined before the members they use are
  // destroyed.
  ~CommandService() {
    server_->stop();
    served_.wait();
    asio::co_spawn(io_, grpc_->shutdown(Clock::now()), asio::use_future).wait();
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  // Declared first and so destroyed last, after the servers that hold its executor. The guard in
  // work_ keeps run() from returning while no handler is pending.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::shared_ptr<bucket::runtime::RuntimeStorage> storage_;
  std::shared_ptr<http::GrpcServer> grpc_;
  std::unique_ptr<http::Server> server_;
  std::future<Status> served_;
  std::uint16_t port_ = 0;
};

// ---- Hosts ----

struct BenchSetup {
  // Shared by the hosts of a run and filled in by rapid_bench_main before the first of them
  // starts. A Host changes nothing here but `sessions`, and does not keep a reference after its
  // constructor.
  fs::path dir;
  std::string bundle;
  testing::TestTokenKey key;
  std::uint16_t control_port = 0;
  std::string gcs_host;       // the fake JSON server, "127.0.0.1:P"
  std::string zonal_endpoint; // the fake storage gRPC service
  // Incremented before use, so the first host is h1. The number goes into the name, the session id
  // and the home directory, which keeps two sessions of one actor apart.
  int sessions = 0;
};

// The host's environment, its token and the invoke ticket all take the actor from here. The name
// "counter" is repeated in the request path of call() and in the log prefix of the sustained run,
// so a change has to reach those places as well.
json actor_json(const std::string& id) {
  return {{"project_id", "bench"}, {"actor_name", "counter"}, {"actor_id", id}};
}

// Puts the session number into the last twelve hexadecimal digits, so 1 ends in 000000000001. The
// text has 36 characters, which fit the buffer with their terminator.
std::string new_session_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "0e7d2c4a-5b6f-4a1e-9c3d-%012x", n);
  return text;
}

// One session of a real host process. The constructor returns when the host has announced its
// route, so a timer started afterwards leaves out process start and activation. stop() ends the
// session in order; destruction without it kills the process.
class Host {
 public:
  Host(BenchSetup& setup, const std::string& actor_id, const json& persistence) : actor_id_(actor_id) {
    const int n = ++setup.sessions;
    name_ = "h" + std::to_string(n);
    session_ = new_session_id(n);
    host_id_ = "host.v3.cfg.test." + name_;
    const fs::path home = setup.dir / name_;
    fs::create_directories(home);
    // The `persistence` argument is what separates a Rapid host from a standard one; the rest of
    // the configuration is the same for both, which keeps their figures comparable.
    json runtime = {{"region", kRegion},
                    {"token", {{"accessToken", "ya29.bench"}, {"expiresAtMs", 4102444800000}}},
                    {"persistence", persistence},
                    {"bucket", {{"type", "gcs"}, {"bucket", "state"}, {"artifact_bucket", "artifacts"}}}};
    // This token identifies the host and must exist before the process starts. The invoke ticket
    // is made later, because it carries the owner epoch that the host reports when it is ready.
    json claims = testing::host_token_claims(host_id_, session_, testing::unix_now());
    claims["storageRegion"] = kRegion;
    claims["actor"] = actor_json(actor_id);
    // The two emulator variables send the host's storage traffic to the fakes in this process.
    // Socket, metadata and ready file lie in the host's own directory, so two hosts running side
    // by side do not collide and an older ready file is not picked up.
    std::map<std::string, std::string> env = {
        {"OSTREL_PROCESS_ROLE", "host"},
        {"OSTREL_CONTROL_PLANE_URL", "http://127.0.0.1:" + std::to_string(setup.control_port)},
        {"OSTREL_HOST_TOKEN", setup.key.token(claims)},
        {"OSTREL_JWT_PUBLIC_KEYS", setup.key.jwk_set()},
        {"OSTREL_HOST_ID", host_id_},
        {"OSTREL_SESSION_ID", session_},
        {"OSTREL_EXECUTOR_SOCKET", (home / "executor.sock").string()},
        {"OSTREL_HOST_BIND", "127.0.0.1:0"},
        {"OSTREL_HOST_METADATA_FILE", (home / "metadata.json").string()},
        {"OSTREL_REGION", kRegion},
        {"OSTREL_HOST_READY_FILE", (home / "ready.json").string()},
        {"OSTREL_RUNTIME_CONFIG", runtime.dump()},
        {"OSTREL_HOST_IDLE_TIMEOUT_MS", "600000"},
        {"OSTREL_ACTOR", actor_json(actor_id).dump()},
        {"STORAGE_EMULATOR_HOST", setup.gcs_host},
        {"OSTREL_STORAGE_GRPC_EMULATOR_HOST", setup.zonal_endpoint},
        {"PYTHONPATH", std::string(OSTREL_BENCH_SOURCE_DIR) + "/sdk/python"},
        {"OSTREL_PYTHON", OSTREL_BENCH_PYTHON},
        {"OSTREL_ENTRYPOINT", setup.bundle},
        {"OSTREL_EXECUTOR_RUNTIME", "python"},
        {"PYTHONDONTWRITEBYTECODE", "1"},
    };
    log_ = home / "host.log";
    child_ = std::make_unique<Child>(std::vector<std::string>{kOstrel}, env, log_);
    // Polls every 10 ms until the ready file parses as an object with a route. An unreadable or
    // partial file just means another round, while an early exit of the child or 60 s without
    // success ends the run.
    const auto give_up = Clock::now() + std::chrono::seconds(60);
    for (;;) {
      json ready = read_json_file(home / "ready.json");
      if (ready.is_object() && ready.contains("route")) {
        epoch_ = ready["ownerEpoch"];
        // The host binds to port 0, so its real port is known only from the route. The digits
        // after the last colon are taken: a route ending in ":4567" gives 4567.
        const std::string route = ready["route"];
        port_ = static_cast<std::uint16_t>(std::stoi(route.substr(route.rfind(':') + 1)));
        break;
      }
      if (!child_->running() || Clock::now() > give_up) rapid_bench_fail("host " + name_ + " did not start; see " + log_.string());
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The ticket is bound to this host, session, actor and owner epoch, so it is built anew for
    // every Host. It is signed once and reused by all invokes, which keeps signing out of the
    // measured times.
    json ticket = testing::host_token_claims(host_id_, session_, testing::unix_now());
    ticket["actor"] = actor_json(actor_id);
    ticket["scope"] = "actor:invoke";
    ticket["invocation"] = {
        {"route", "http://127.0.0.1/"}, {"actor", actor_json(actor_id)}, {"hostId", host_id_}, {"ownerEpoch", epoch_}};
    authorization_ = "Bearer " + setup.key.token(ticket);
  }

  // One durable invoke that inserts `text` as a row of the actor's database.
  void log_line(const std::string& text) { call("logLine", text); }
  // One invoke that writes nothing: the host's and the executor's round trip.
  void echo(const std::string& text) { call("echo", text); }

  // Sends one invoke and waits for the complete answer. The request number grows with each call,
  // so no two invokes of a session share an id. Anything but a 200 with type "completed" ends the
  // program, so a failed invoke cannot enter the figures.
  void call(const char* method, const std::string& text) {
    json body = {{"requestId", "r" + std::to_string(++requests_)},
                 {"ownerEpoch", epoch_},
                 {"method", method},
                 {"args", json::array({text})},
                 {"routingMs", 0.5}};
    const std::string target = "/v1/projects/bench/actors/counter/" + actor_id_ + "/invoke";
    testing::RawResponse r = testing::raw_exchange(port_, testing::post_request(target, body.dump(), authorization_));
    // A body that is not JSON parses to a discarded value here. The is_object() test has to come
    // before value(), which throws on anything that is not an object.
    auto reply = json::parse(r.body, nullptr, false);
    if (r.status != 200 || !reply.is_object() || reply.value("type", "") != "completed")
      rapid_bench_fail("invoke on " + name_ + ": " + std::to_string(r.status) + " " + r.body.substr(0, 300));
  }

  // The store's own put durations (microseconds) the host logged for
  // snapshots of at least `min_bytes` and below `max_bytes`.
  std::vector<double> logged_puts(std::uint64_t min_bytes, std::uint64_t max_bytes) const {
    // Reads the log file from the start on each call. The caller stops the host first, so that the
    // puts of the whole session have been written.
    std::vector<double> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"event\":\"rapid_log_snapshot\"") == std::string::npos) continue;
      // Finds a number by searching the line for its key instead of parsing the JSON. The opening
      // quote in the key prevents a match inside a longer name such as "total_bytes", and strtod
      // stops at the first character that is not part of the number. A line without either key is
      // passed over.
      const auto number = [&](const char* key) -> std::optional<double> {
        const auto at = line.find(key);
        if (at == std::string::npos) return std::nullopt;
        return std::strtod(line.c_str() + at + std::strlen(key), nullptr);
      };
      const auto bytes = number("\"bytes\":");
      const auto ms = number("\"duration_ms\":");
      // The lower bound is included and the upper one is not, so adjoining ranges that meet at 64
      // KiB count no put twice. Milliseconds become microseconds, the unit of the other figures.
      if (bytes && ms && *bytes >= static_cast<double>(min_bytes) && *bytes < static_cast<double>(max_bytes))
        out.push_back(*ms * 1000.0);
    }
    return out;
  }

  // SIGTERM, then the exit: the stream is sealed.
  void stop() {
    // Waiting here reaps the child, so its destructor later has nothing to kill. A status other
    // than 0 ends the run, because the next session of the same actor would otherwise start from a
    // stream left in an unknown state.
    child_->signal(SIGTERM);
    const int status = child_->wait();
    if (status != 0) rapid_bench_fail("host " + name_ + " exited with " + std::to_string(status) + "; see " + log_.string());
  }

 private:
  std::string actor_id_, name_, session_, host_id_, authorization_;
  fs::path log_;
  std::unique_ptr<Child> child_;
  std::uint64_t epoch_ = 0;
  std::uint16_t port_ = 0;
  std::uint64_t requests_ = 0;
};

// The two bucket names must match those registered with the fake service in rapid_bench_main. The
// archive batch of 16777216 bytes (16 MiB) and 10000 ms is repeated in recovery_store and has to
// be kept in step with it.
json rapid_persistence() {
  return json::parse(
      R"({"type":"rapid","buckets":[{"bucket":"rapid-a","zone":"us-central1-a"},{"bucket":"rapid-b","zone":"us-central1-b"}],)"
      R"("archive_bucket":"archive","archive_batch":{"bytes":16777216,"interval_ms":10000}})");
}

// ---- Raw baselines ----

// One appendable object per zone on one channel, each with a write stream
// kept open: an append is one data message with flush and state lookup per
// zone, both sent before either answer is read.
class RawZonePair {
 public:
  // Sends the create message to all zones before it reads any answer, so the cost is about that of
  // the slower zone and not the sum. This is the same pattern that append() follows.
  RawZonePair(const std::shared_ptr<::grpc::Channel>& channel, const std::vector<std::string>& buckets,
              const std::string& object)
      : stub_(v2::Storage::NewStub(channel)) {
    for (const std::string& bucket : buckets) {
      auto s = std::make_unique<Stream>();
      // Metadata has to be added before the call starts, since a client context sends it when the
      // stream is opened.
      s->context.AddMetadata("x-goog-request-params", "bucket=" + http::percent_encode(bucket));
      s->stream = stub_->BidiWriteObject(&s->context);
      v2::BidiWriteObjectRequest first;
      auto* spec = first.mutable_write_object_spec();
      spec->mutable_resource()->set_bucket(bucket);
      spec->mutable_resource()->set_name(object);
      // Generation 0 means that the object must not exist yet. Each pair therefore needs an unused
      // object name, which the callers get by counting raw_objects up.
      spec->set_if_generation_match(0);
      spec->set_appendable(true);
      first.set_write_offset(0);
      first.set_flush(true);
      first.set_state_lookup(true);
      if (!s->stream->Write(first)) rapid_bench_fail("raw create in " + bucket);
      streams_.push_back(std::move(s));
    }
    // Reading the first answers here keeps them out of append(), which expects exactly one answer
    // per zone for the message it has just sent.
    for (auto& s : streams_) {
      v2::BidiWriteObjectResponse answer;
      if (!s->stream->Read(&answer)) rapid_bench_fail("raw create answer");
    }
  }
  // Half-closes each stream and reads until no answer is left before it calls Finish, which in the
  // synchronous gRPC API may block while messages are still unread.
  ~RawZonePair() {
    for (auto& s : streams_) {
      s->stream->WritesDone();
      v2::BidiWriteObjectResponse ignored;
      while (s->stream->Read(&ignored)) {
      }
      (void)s->stream->Finish();
    }
  }

  // Returns when every zone has confirmed the bytes as persisted. The offset is the end confirmed
  // so far: a first append of 4096 bytes goes to offset 0 and must be answered with 4096, the next
  // goes to offset 4096 and must be answered with 8192.
  void append(const std::string& bytes) {
    for (auto& s : streams_) {
      v2::BidiWriteObjectRequest request;
      request.set_write_offset(static_cast<std::int64_t>(s->end));
      auto* data = request.mutable_checksummed_data();
      data->set_content(bytes);
      // The checksum is computed for each zone inside the timed call, so it is part of the raw
      // figure.
      data->set_crc32c(bucket::rapid::gcs::crc32c(bytes));
      request.set_flush(true);
      request.set_state_lookup(true);
      if (!s->stream->Write(request)) rapid_bench_fail("raw append");
    }
    for (auto& s : streams_) {
      v2::BidiWriteObjectResponse answer;
      if (!s->stream->Read(&answer) || answer.persisted_size() != static_cast<std::int64_t>(s->end + bytes.size()))
        rapid_bench_fail("raw append answer");
      s->end += bytes.size();
    }
  }

 private:
  // The context must outlive the call made with it, so it is declared before the stream and
  // destroyed after it. A client context can be neither copied nor moved, which is why the vector
  // holds pointers.
  struct Stream {
    ::grpc::ClientContext context;
    std::unique_ptr<::grpc::ClientReaderWriter<v2::BidiWriteObjectRequest, v2::BidiWriteObjectResponse>> stream;
    // Bytes confirmed by this zone and also the offset of the next write. It advances only after
    // the answer has been checked.
    std::uint64_t end = 0;
  };
  std::unique_ptr<v2::Storage::Stub> stub_;
  std::vector<std::unique_ptr<Stream>> streams_;
};

// A media upload of `bytes` as a new object of `bucket` on the fake JSON
// server (one connection per request, as the raw client makes them).
void raw_standard_put(std::uint16_t port, const std::string& bucket, const std::string& name, const std::string& bytes) {
  // ifGenerationMatch=0 makes the upload fail if the object exists, so `name` has to be new in its
  // bucket. The measuring loop builds it from the size and the iteration.
  const std::string target = "/upload/storage/v1/b/" + bucket + "/o?uploadType=media&ifGenerationMatch=0&name=" +
                             http::percent_encode(name);
  testing::RawResponse r =
      testing::raw_exchange(port, testing::post_request(target, bytes, "Bearer ya29.bench", "application/octet-stream"));
  if (r.status != 200) rapid_bench_fail("raw put: " + std::to_string(r.status) + " " + r.body.substr(0, 200));
}

// Letters and digits need no escaping in JSON, so a row of n characters takes n bytes in the
// request body too. The `- 1` leaves the terminating NUL out of the draw.
std::string random_text(std::mt19937_64& rng, std::size_t n) {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string text(n, ' ');
  for (char& c : text) c = kAlphabet[rng() % (sizeof kAlphabet - 1)];
  return text;
}

std::uint16_t port_of(const std::string& host_port) {
  return static_cast<std::uint16_t>(std::stoi(host_port.substr(host_port.rfind(':') + 1)));
}

void figure(const char* name, const Latency& f, const Latency* base = nullptr) { bench::raw::print_latency(name, f, base); }

// ---- Recovery through the production store ----

// The store as the host builds it over the bucket's clients, with
// `rotation` as the segment rotation age.
std::shared_ptr<bucket::rapid::RapidSnapshots> recovery_store(const bucket::GcsClients& clients,
                                                               asio::any_io_executor executor,
                                                               async::CancellationToken cancel,
                                                               const actor::ActorKey& actor,
                                                               std::chrono::milliseconds rotation) {
  // Each call builds new zones and a new log storage over the shared clients. A second store for
  // the same actor therefore inherits nothing in memory from the first and has to find the stream
  // in the buckets, as a new process would.
  std::vector<std::shared_ptr<bucket::rapid::LogZone>> zones;
  for (const char* zone : {"rapid-a", "rapid-b"})
    zones.push_back(bucket::rapid::gcs::GcsZone::with_clients(zone, clients));
  // The batch settings are those of rapid_persistence(); the rotation age is what the callers vary
  // to get many small segments quickly.
  auto log = std::make_shared<bucket::rapid::LogStorage>(bucket::rapid::LogStorageParts{
      .zones = std::move(zones),
      .bucket = check(bucket::GcsBucket::with_clients("archive", clients)),
      .standard = std::make_shared<bucket::rapid::standard::GcsSnapshots>(
          check(bucket::GcsBucket::with_clients("archive", clients))),
      .compactor = std::make_shared<walship::InProcessCompactor>(),
      .batch_bytes = std::uint64_t{16} << 20,
      .batch_interval_ms = 10000,
      .rotation_age = rotation,
  });
  return check(bucket::rapid::RapidSnapshots::build(std::move(executor), std::move(log), std::move(cancel), actor,
                                                    bucket::rapid::cleanup_loop));
}

int rapid_bench_main(int argc, char** argv) {
  bench::program = "rapid_bench";
  const int iterations = argc > 1 ? std::atoi(argv[1]) : 200;
  const int sustain_s = argc > 2 ? std::atoi(argv[2]) : 50;
  const int activations = argc > 3 ? std::atoi(argv[3]) : 5;
  // A write to a connection that a host has closed then returns an error instead of ending this
  // process.
  std::signal(SIGPIPE, SIG_IGN);

  BenchSetup setup;
  {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char pattern[] = "/tmp/ostrel-rapid-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) rapid_bench_fail("mkdtemp");
    setup.dir = pattern;
  }
  setup.bundle = (setup.dir / "actors.pyz").string();
  {
    // Packs the fixture as __main__.py of a zip archive, a form that Python can run directly. The
    // wait is needed because the hosts take the bundle as their entry point.
    Child pack({OSTREL_BENCH_PYTHON, "-c",
                "import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); z.write(sys.argv[2],'__main__.py'); z.close()",
                setup.bundle, std::string(OSTREL_BENCH_SOURCE_DIR) + "/tests/sdk/fixtures/python/actors.py"},
               {}, setup.dir / "pack.log");
    if (pack.wait() != 0) rapid_bench_fail("cannot pack the Python test bundle");
  }

  // The fakes start before the command service and the hosts, because their ports are chosen at
  // start and go into the environment of each host.
  auto gcs = std::make_unique<test::FakeGcs>();
  auto zonal = testing::FakeStorageGrpc::start();
  if (!zonal) rapid_bench_fail("cannot start the fake storage gRPC service");
  // The raw baseline has buckets of its own, so its appends do not count in the byte counter from
  // which zone_bytes() derives the size of a host's commit.
  const std::vector<std::string> zones = {"projects/_/buckets/rapid-a", "projects/_/buckets/rapid-b"};
  const std::vector<std::string> raw_zones = {"projects/_/buckets/raw-a", "projects/_/buckets/raw-b"};
  for (const auto& z : zones) zonal->add_bucket(z);
  for (const auto& z : raw_zones) zonal->add_bucket(z);
  setup.gcs_host = gcs->emulator_host();
  setup.zonal_endpoint = zonal->endpoint();
  ::setenv("STORAGE_EMULATOR_HOST", setup.gcs_host.c_str(), 1);
  ::setenv("OSTREL_STORAGE_GRPC_EMULATOR_HOST", setup.zonal_endpoint.c_str(), 1);
  const std::uint16_t gcs_port = port_of(setup.gcs_host);
  // All raw pairs share this channel, so the connection is not set up again for each pair.
  auto channel = ::grpc::CreateChannel(setup.zonal_endpoint, ::grpc::InsecureChannelCredentials());
  // A running total for the first zone alone. The host writes a record to both zones, so one zone
  // gives the size of one copy; callers take the difference around an invoke.
  auto zone_bytes = [&] { return zonal->counters(zones[0]).bytes_received; };

  auto service = std::make_unique<CommandService>(setup.dir, setup.key);
  setup.control_port = service->port();
  // The constant seed yields the same sequence of random values in each run.
  std::mt19937_64 rng(65);
  int raw_objects = 0;
  std::size_t large_text = 190 << 10;  // the row of a 256 KiB commit, as measured below

  std::printf("rapid_bench: %d invokes per size, loopback, fakes in this process, host: %s\n", iterations,
              kOstrel.c_str());

  // 1. Durable invoke latency.
  {
    // Both hosts stay up for both sizes, so no activation falls into the measured loops.
    Host rapid(setup, "rapid", rapid_persistence());
    Host standard(setup, "standard", json{{"type", "local"}});
    for (const std::size_t target : {std::size_t{4} << 10, std::size_t{256} << 10}) {
      // The row length whose commit frames about `target` bytes.
      std::size_t text = target / 2;
      // Scales the row by target over the median of five commits. If a 2048-byte row framed as
      // 2500 bytes for a target of 4096, the next length would be 2048 * 4096 / 2500 = 3355.
      // Framing does not grow strictly in proportion to the row, so a second round corrects what
      // the first leaves. The length does not go below 16.
      for (int round = 0; round < 2; ++round) {
        std::vector<std::uint64_t> framed;
        for (int i = 0; i < 5; ++i) {
          const std::uint64_t before = zone_bytes();
          rapid.log_line(random_text(rng, text));
          framed.push_back(zone_bytes() - before);
        }
        std::sort(framed.begin(), framed.end());
        // Catches a host that writes somewhere other than the zones, and keeps a zero out of the
        // division below.
        if (framed[framed.size() / 2] == 0) rapid_bench_fail("the Rapid host appended nothing to the zones");
        text = std::max<std::size_t>(16, static_cast<std::size_t>(static_cast<double>(text) *
                                                                   static_cast<double>(target) /
                                                                   static_cast<double>(framed[framed.size() / 2])));
      }
      // Keeps the calibrated length of the 256 KiB pass for the sustained run; the 4 KiB pass does
      // not meet the condition.
      if (target > (64u << 10)) large_text = text;
      RawZonePair pair(channel, raw_zones, "invoke-" + std::to_string(++raw_objects));
      std::vector<double> rapid_us, pair_us, standard_us, put_us, echo_us;
      std::vector<double> framed_sizes;
      // The Rapid invoke comes first in each round because its measured size sets how many bytes
      // the raw append and the raw upload send. Taking all five in turn spreads any drift of the
      // machine over them evenly. Row and payload are generated outside the timed spans.
      for (int i = 0; i < iterations; ++i) {
        const std::string row = random_text(rng, text);
        const std::uint64_t before = zone_bytes();
        auto start = Clock::now();
        rapid.log_line(row);
        rapid_us.push_back(us_since(start));
        const std::uint64_t framed = zone_bytes() - before;
        framed_sizes.push_back(static_cast<double>(framed));
        const std::string bytes = random_text(rng, framed);

        start = Clock::now();
        pair.append(bytes);
        pair_us.push_back(us_since(start));

        start = Clock::now();
        standard.log_line(row);
        standard_us.push_back(us_since(start));

        start = Clock::now();
        raw_standard_put(gcs_port, "raw", "put-" + std::to_string(target) + "-" + std::to_string(i), bytes);
        put_us.push_back(us_since(start));

        start = Clock::now();
        // Echo sends the same row, so request size and transfer match those of the durable invoke
        // and the difference is the cost of committing.
        rapid.echo(row);
        echo_us.push_back(us_since(start));
      }
      const Latency sizes = bench::raw::latency_figures(framed_sizes);
      std::printf("-- invoke committing a %zu-byte row: framed record p50 %.0f B (min %.0f, max %.0f)\n", text,
                  sizes.p50, *std::min_element(framed_sizes.begin(), framed_sizes.end()), sizes.max);
      const Latency pair_f = bench::raw::latency_figures(pair_us);
      const Latency put_f = bench::raw::latency_figures(put_us);
      figure("raw append+flush, both zones, one channel", pair_f);
      figure("Rapid host invoke (durable in both zones)", bench::raw::latency_figures(rapid_us), &pair_f);
      figure("raw media upload to the JSON server", put_f);
      figure("standard host invoke (JSON server)", bench::raw::latency_figures(standard_us), &put_f);
      figure("Rapid host invoke writing nothing (echo)", bench::raw::latency_figures(echo_us));
    }
    // Stopping before logged_puts() reads the logs means that no line is still being written.
    rapid.stop();
    standard.stop();
    // What the store's put took inside the host, as its log says (the
    // calibration commits included).
    for (const auto& [low, high] : {std::pair<std::uint64_t, std::uint64_t>{0, 64u << 10},
                                    std::pair<std::uint64_t, std::uint64_t>{64u << 10, ~std::uint64_t{0}}}) {
      const std::vector<double> puts = rapid.logged_puts(low, high);
      if (puts.empty()) continue;
      std::printf("-- the Rapid store's put inside the host, snapshots of %s (%zu puts, from its log)\n",
                  low == 0 ? "under 64 KiB" : "64 KiB and more", puts.size());
      figure("rapid_log_snapshot duration", bench::raw::latency_figures(puts));
    }
  }

  // 2. The first put after activation.
  {
    std::vector<double> first_us, second_us, standard_first_us, raw_first_us, raw_second_us;
    const std::string row = random_text(rng, 2048);
    // Each round is a new session of the same actor ids. stop() has to finish before the next
    // round starts, so that a session opens a stream its predecessor has sealed.
    for (int i = 0; i < activations; ++i) {
      {
        Host rapid(setup, "activated", rapid_persistence());
        auto start = Clock::now();
        rapid.log_line(row);
        first_us.push_back(us_since(start));
        start = Clock::now();
        rapid.log_line(row);
        second_us.push_back(us_since(start));
        rapid.stop();
      }
      {
        Host standard(setup, "activated-standard", json{{"type", "local"}});
        auto start = Clock::now();
        standard.log_line(row);
        standard_first_us.push_back(us_since(start));
        standard.stop();
      }
      const std::string bytes = random_text(rng, 4096);
      auto start = Clock::now();
      // The timer runs across the constructor, so creation of the two objects and the first append
      // are counted together. The second append on the same pair then shows the cost without
      // creation.
      RawZonePair pair(channel, raw_zones, "first-" + std::to_string(++raw_objects));
      pair.append(bytes);
      raw_first_us.push_back(us_since(start));
      start = Clock::now();
      pair.append(bytes);
      raw_second_us.push_back(us_since(start));
    }
    std::printf("-- first put after activation (%d activations, a 2048-byte row)\n", activations);
    const Latency raw_first = bench::raw::latency_figures(raw_first_us);
    const Latency raw_second = bench::raw::latency_figures(raw_second_us);
    figure("raw create of both objects + first append", raw_first);
    figure("Rapid host: first invoke after ready", bench::raw::latency_figures(first_us), &raw_first);
    figure("raw second append", raw_second);
    figure("Rapid host: second invoke", bench::raw::latency_figures(second_us), &raw_second);
    figure("standard host: first invoke after ready", bench::raw::latency_figures(standard_first_us));
  }

  // 3. Recovery of an unsealed stream. The runtime lives to the end of the
  // process: the stores' detached tasks may still have calls in flight.
  async::Runtime runtime(async::RuntimeOptions{.io_threads = 2, .blocking_threads = 2});
  {
    bucket::GcsClientOptions options;
    options.endpoint = "http://" + setup.gcs_host;
    auto archive = check(runtime.block_on(bucket::GcsBucket::connect("archive", google::anonymous_credentials(), options)));
    const bucket::GcsClients clients = archive->clients();
    std::printf("-- recovery of an unsealed stream (the store's recover, as the next activation runs it)\n");
    for (const int segments : {1, 10, 100}) {
      std::vector<double> recover_us, manifests_us;
      std::size_t manifest_count = 0;
      int versions_total = 0;
      for (int repeat = 0; repeat < 3; ++repeat) {
        // Segment count and repeat number make a separate actor, such as n10-2, so each run starts
        // with an empty log and its recovery reads nothing of an earlier one.
        const actor::ActorKey actor{"bench", "recovery", "n" + std::to_string(segments) + "-" + std::to_string(repeat)};
        const std::string prefix = check(storage_paths::snapshots(actor));
        const storage::StateStream stream{"rec-" + std::to_string(segments), prefix + storage::owner_nonce(1) + "/", 1,
                                          0};
        const std::size_t content = check(bench::content_for(stream, 4096));
        async::CancellationToken first_cancel;
        // One segment: a few records and no rotation; more: rotation every 5 ms.
        const auto rotation = segments == 1 ? std::chrono::milliseconds(60000) : std::chrono::milliseconds(5);
        // With one segment the first put would already satisfy the segment count, so a minimum of
        // 6 versions gives recovery several records to read. With more segments the count alone
        // decides.
        const std::uint64_t min_versions = segments == 1 ? 6 : 0;
        auto first = recovery_store(clients, runtime.executor(), first_cancel, actor, rotation);
        check(runtime.block_on(first->start(stream)));
        // Commits until `segments` segments have records.
        std::set<std::string> written;
        const std::string log_part = check(bucket::rapid::log_prefix(actor));
        std::optional<storage::SnapshotRef> parent;
        std::uint64_t version = 0;
        // Writes a chain of snapshots, each naming the previous one as parent, until the wanted
        // number of distinct log objects in the first zone hold bytes. Empty objects do not count,
        // since a segment may exist before its first record. The set remembers names across
        // rounds, so an object that has since been removed still counts.
        while (static_cast<int>(written.size()) < segments || version < min_versions) {
          ++version;
          const payload::Bytes snapshot = check(bench::snapshot_bytes(stream, version, parent, content));
          parent = check(state_log::accept(stream, snapshot));
          check(runtime.block_on(first->put(stream.prefix + std::to_string(version) + ".json", snapshot)));
          for (const auto& [name, bytes] : zonal->objects(zones[0]))
            if (!bytes.empty() && name.starts_with(log_part)) written.insert(name);
          // Slightly more than the 5 ms rotation age, so that the current segment has aged past it
          // before the next put.
          if (segments > 1) std::this_thread::sleep_for(std::chrono::milliseconds(6));
          if (version > 100000) rapid_bench_fail("the segments did not rotate");
        }
        versions_total += static_cast<int>(version);
        // The writer stops where it is, as a killed host does.
        first_cancel.cancel();
        // The stream was never sealed, so it is left as recovery would find it after a crash.
        // Cancelling first and pausing 50 ms gives the writer's background tasks time to end
        // before the next store is timed.
        first.reset();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));

        async::CancellationToken next_cancel;
        auto next = recovery_store(clients, runtime.executor(), next_cancel, actor, std::chrono::seconds(60));
        auto start = Clock::now();
        auto recovered = check(runtime.block_on(next->recover(stream)));
        recover_us.push_back(us_since(start));
        // The last version was acknowledged before the writer stopped, so recovery must return
        // exactly that key. An older one would mean a lost commit, and the timing would describe
        // the wrong work.
        if (!recovered || recovered->key != stream.prefix + std::to_string(version) + ".json")
          rapid_bench_fail("recovery did not return the last acknowledged snapshot");

        // Raw: every manifest of the stream read once over plain HTTP.
        std::vector<std::string> manifests;
        // Works on a copy of the fake's contents and collects the names before the timer starts,
        // so the baseline covers the reads and not the search. Matching on prefix and suffix
        // leaves out other objects of the archive.
        auto stored = gcs->objects();
        const std::string manifest_part = check(bucket::rapid::object_name(stream.prefix)) + "log~";
        for (const auto& [name, bytes] : stored["archive"])
          if (name.starts_with(manifest_part) && name.ends_with(".manifest")) manifests.push_back(name);
        manifest_count = manifests.size();
        start = Clock::now();
        for (const auto& name : manifests) {
          testing::RawResponse r = testing::raw_exchange(
              gcs_port, "GET /storage/v1/b/archive/o/" + http::percent_encode(name) +
                            "?alt=media HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
          if (r.status != 200) rapid_bench_fail("raw manifest read: " + std::to_string(r.status));
        }
        manifests_us.push_back(us_since(start));
        next_cancel.cancel();
        next.reset();
      }
      char name[96];
      // The manifest count is that of the last repeat, while the versions in the second label are
      // summed over all three.
      std::snprintf(name, sizeof name, "raw: read the %zu manifests, %d segments", manifest_count, segments);
      const Latency base = bench::raw::latency_figures(manifests_us);
      figure(name, base);
      std::snprintf(name, sizeof name, "recover, %d segments (%d versions in 3 runs)", segments, versions_total);
      figure(name, bench::raw::latency_figures(recover_us), &base);
    }
  }

  // 4. The largest segment in a sustained run, against the whole-read limit.
  {
    Host rapid(setup, "sustained", rapid_persistence());
    std::vector<std::string> rows;
    // The rows are made in advance and used in turn, so generating text does not slow the commit
    // loop.
    for (int i = 0; i < 16; ++i) rows.push_back(random_text(rng, large_text));
    const std::uint64_t before = zone_bytes();
    const auto start = Clock::now();
    const auto until = start + std::chrono::seconds(sustain_s);
    std::uint64_t commits = 0;
    // A commit begun before the deadline still runs to its end, so the rates use the measured time
    // and not the requested number of seconds.
    while (Clock::now() < until) {
      rapid.log_line(rows[commits % rows.size()]);
      ++commits;
    }
    const double seconds = us_since(start) / 1e6;
    const double bytes = static_cast<double>(zone_bytes() - before);
    // The segment itself: the largest zonal object of the actor's log.
    std::size_t largest = 0;
    // The key repeats the names that actor_json() gives this host; with other names the prefix
    // would match nothing and the largest size would stay 0.
    const std::string log_part = check(bucket::rapid::log_prefix(actor::ActorKey{"bench", "counter", "sustained"}));
    for (const auto& [name, content] : zonal->objects(zones[0]))
      if (name.starts_with(log_part)) largest = std::max(largest, content.size());
    rapid.stop();
    const double limit = 2.0 * 1024 * 1024 * 1024;
    // Linear extrapolation: 1000 MiB in 50 s becomes 1200 MiB in 60 s, printed as 0.59x the limit.
    const double per_60 = bytes / seconds * 60.0;
    const double per_commit = bytes / static_cast<double>(commits);
    std::printf("-- sustained commits for %.1f s (segments rotate by age only, every 60 s)\n", seconds);
    std::printf("  %llu commits, %.1f commits/s, %.0f B framed each, %.1f MiB/s to each zone\n",
                static_cast<unsigned long long>(commits), static_cast<double>(commits) / seconds, per_commit,
                bytes / seconds / (1024.0 * 1024.0));
    std::printf("  largest zonal object of the stream: %.1f MiB\n", static_cast<double>(largest) / (1024.0 * 1024.0));
    std::printf("  segment after %.1f s: %.1f MiB; extrapolated to 60 s: %.1f MiB = %.2fx the 2 GiB whole-read "
                "limit\n",
                seconds, bytes / (1024.0 * 1024.0), per_60 / (1024.0 * 1024.0), per_60 / limit);
    // The commit rate at which 60 s would fill the limit. For records of 262144 bytes, 2 GiB holds
    // 8192 of them, which is 136.5 commits/s.
    std::printf("  the limit is reached in 60 s at %.1f commits/s of this size\n", limit / 60.0 / per_commit);
  }

  // The command service keeps its placements below the scratch directory, so it is shut down and
  // its threads are joined before the directory is removed.
  service.reset();
  fs::remove_all(setup.dir);
  // _Exit neither flushes stdio nor runs destructors. The flush keeps the last figures from being
  // lost when output is redirected, and skipping the destructors avoids tearing down the runtime
  // under calls that are still in flight.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace
}  // namespace ostrel

int main(int argc, char** argv) { return ostrel::rapid_bench_main(argc, argv); }
