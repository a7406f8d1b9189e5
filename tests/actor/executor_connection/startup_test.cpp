// Executor start-up with real child processes: the Python stand-in executor
// of the SDK, small scripted executors, and a second connector under
// another uid.
#include "actor/executor_connection/startup.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "async/timeout.hpp"
#include "bucket/gcs.hpp"
#include "host/artifact_fetch.hpp"
#include "host/executor_launch.hpp"
#include "storage/digest.hpp"
#include "support/fake_gcs.hpp"
#include "support/python_stand_in.hpp"

namespace ostrel::actor::executor_connection {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace fs = std::filesystem;

// The counter starts at 0 and is incremented before it is returned, so the first sync answers 1
// and the total equals the number of syncs. It is atomic because tests read it from their own
// thread while the runtime's threads may be committing.
class CountingReplicator : public SqliteCommitHandler {
 public:
  Result<std::uint64_t> sync(const std::string&) override { return ++txid; }
  std::atomic<std::uint64_t> txid{0};
};

// Queries fail, while published effects are accepted and dropped. An invocation that happens to
// publish can therefore still finish, but one that asks about sockets gets an error.
class NoSockets : public HostSockets {
 public:
  asio::awaitable<Result<SocketQueryResult>> query(ActorKey, SocketQuery) override {
    co_return fail("no sockets here");
  }
  asio::awaitable<Status> publish(ActorKey, std::vector<ActorSocketEffect>) override { co_return Status{}; }
};

// The error text repeats the bucket and directory it was given, so a test comparing the message
// also proves that start-up passed both of them through unchanged.
class FailingFetcher : public CodeArtifactFetcher {
 public:
  asio::awaitable<Status> fetch(artifacts::ArtifactManifest manifest, fs::path directory) override {
    co_return fail("fetch " + manifest.bucket + " into " + directory.string() + ": object not found");
  }
};

class StartupTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the X's in place, which is why the pattern is a writable array. The short
  // prefix matters too: the socket path comes to 41 bytes, well inside the fixed-size path field
  // of a Unix socket address. The "run" directory is deliberately not created here, so binding has
  // to create it.
  void SetUp() override {
    char pattern[] = "/tmp/ostrel-exec-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir = pattern;
    socket_path = (dir / "run" / "executor.sock").string();
    bundle = (dir / "actors.pyz").string();
    ASSERT_TRUE(ostrel::testing::pack_python_test_bundle(bundle));
    python_env.emplace(ostrel::testing::python_executor_env(bundle));
  }
  void TearDown() override { fs::remove_all(dir); }

  // Gives the defaults a real start needs: this fixture's runtime and the production spawner.
  // Tests that want a scripted or failing executor replace `spawn` or `code_directory` on the
  // returned copy.
  StartupOptions options() {
    StartupOptions o;
    o.executor = ExecutorOptions{rt.executor(), {}};
    o.spawn = host::process::executor_spawner();
    return o;
  }

  ExecutorStartConfig config() { return ExecutorStartConfig{socket_path, std::nullopt, {}}; }

  // Blocks the test thread until the task has finished on the runtime, so consecutive calls run
  // strictly in order. Call it from the test body and not from inside a coroutine on the same
  // runtime, where it would hold a thread the task may need.
  template <class T>
  T run(asio::awaitable<T> op) {
    return rt.block_on(std::move(op));
  }

  // A spawner that runs `script` with python3, the socket path in its
  // environment as the real spawner puts it.
  ExecutorSpawner script(std::string code) {
    // The script text is captured by value because the spawner is stored in the options and called
    // later, after the argument is gone. The bool is ignored: a script plays whichever role its
    // code gives it. The socket variable is added to a copy of the environment, so the test
    // process itself is unaffected.
    return [code](bool, std::string_view path) {
      sys::SpawnOptions o;
      o.program = OSTREL_TEST_PYTHON;
      o.argv = {OSTREL_TEST_PYTHON, "-c", code};
      o.env = sys::current_environment();
      o.env.push_back("OSTREL_EXECUTOR_SOCKET=" + std::string(path));
      return sys::Child::spawn(o);
    };
  }

  async::Runtime rt{async::RuntimeOptions{2, 2}};
  fs::path dir;
  std::string socket_path;
  std::string bundle;
  std::optional<ostrel::testing::ScopedEnv> python_env;  // restored after the test
};

// Opening lines shared by the scripted executors. The text ends in a newline so that a test can
// append further statements, and it leaves the connected socket in `s`. It connects once without
// retrying, so the listener has to be bound before the child is spawned.
constexpr const char* kConnect =
    "import os,socket,time\n"
    "s=socket.socket(socket.AF_UNIX); s.connect(os.environ['OSTREL_EXECUTOR_SOCKET'])\n";

ActorKey key() { return {"proj", "counter", "c1"}; }

// Runs `op` into `out` (a task's value must be default-constructible).
template <class T>
asio::awaitable<void> store(asio::awaitable<T> op, std::optional<T>* out) {
  // The optional is filled after the operation completes, so an empty one means it has not
  // finished. The pointer is kept across the suspension, so `out` must outlive the task.
  out->emplace(co_await std::move(op));
}

// With no prewarmed process and an empty entrypoint, start-up takes the customer path: it binds
// the socket, spawns the executor itself and waits for the attach. That is why a spawn time is
// expected here and the ready time may not come before it.
TEST_F(StartupTest, CustomerExecutorAttachesInvokesAndRecoversAfterEviction) {
  auto started = run(start_executor(std::nullopt, "", config(), {}, options()));
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  EXPECT_FALSE(fs::exists(socket_path));  // removed after the attach
  EXPECT_TRUE(started->javascript_spawned_at_ms.has_value());
  EXPECT_GE(*started->executor_ready_at_ms, *started->javascript_spawned_at_ms);
  auto& connection = started->connection;
  auto executor = connection.executor();
  EXPECT_TRUE(executor->supports("counter"));

  auto replicator = std::make_shared<CountingReplicator>();
  ASSERT_TRUE(run(connection.mark_ready(replicator, std::make_shared<NoSockets>())).has_value());
  SqliteState db{0, (dir / "counter.sqlite").string()};
  // Invokes the actor at the given transaction id. Success has two shapes: an interleaved outcome
  // carries the new database state, whose txid must match the replicator's last answer, while a
  // completed one carries just the result. Failures return a null JSON value, so the caller's
  // comparison with a number fails too instead of reading the wrong variant.
  auto increment = [&](std::uint64_t txid) {
    db.txid = txid;
    auto outcome = run(executor->invoke(ActorInvocation("r", key(), "increment", {}), db));
    EXPECT_TRUE(outcome.has_value()) << outcome.error().to_string();
    if (!outcome) return nlohmann::json();
    if (const auto* interleaved = std::get_if<ActorInterleavedOutcome>(&outcome->value)) {
      EXPECT_EQ(interleaved->state.sqlite.txid, replicator->txid.load());
      return interleaved->result;
    }
    if (const auto* completed = std::get_if<ActorExecutionOutcome::Completed>(&outcome->value)) return completed->result;
    ADD_FAILURE() << "failed: " << std::get<ActorInvocationFailure>(outcome->value).message;
    return nlohmann::json();
  };
  // Each call passes the txid the previous commit produced: txid 0 yields result 1 and commit 1,
  // then txid 1 yields 2 and commit 2. After the eviction txid 2 must yield 3; a count starting
  // over at 1 would mean the stored state had not been loaded again.
  EXPECT_EQ(increment(0), 1);
  EXPECT_EQ(increment(1), 2);
  ASSERT_TRUE(run(executor->evict(key())).has_value());
  // The actor stays "loaded" for the driver: the next call goes
  // resident-only, the executor asks for the state, and the call is resent.
  EXPECT_EQ(increment(2), 3);
  EXPECT_EQ(replicator->txid.load(), 3u);
}

// Walks the two-stage start by hand. The generic process is spawned and warmed before any customer
// code is known, then start_executor receives that process with both halves of its open
// connection. The socket file is already gone after warming, so loading and attaching must happen
// over the existing connection.
TEST_F(StartupTest, GenericExecutorWarmsLoadsAndAttaches) {
  auto listener = run(bind_executor_socket(socket_path));
  ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
  auto child = host::process::spawn_executor_process(true, socket_path, host::process::ExecutorRuntime::Python);
  ASSERT_TRUE(child.has_value()) << child.error().to_string();
  auto warm = run(async::with_timeout(kWarmTimeLimit, wait_for_warm(std::move(*listener), socket_path)));
  ASSERT_TRUE(warm.has_value()) << warm.error().to_string();
  EXPECT_FALSE(fs::exists(socket_path));

  ExecutorStartConfig cfg = config();
  // The process is already running at this point, so these variables cannot arrive through its
  // spawn environment. The "env" call at the end returning "hello" shows that they travelled with
  // the load.
  cfg.customer_env = {{"GREETING", Secret("hello")}, {"A_FIRST", Secret("1")}};
  PrewarmedExecutor prewarmed{std::move(*child), std::move(warm->reader), std::move(warm->writer)};
  auto started = run(start_executor(std::move(prewarmed), bundle, cfg, {}, options()));
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  // No process was spawned during this start, so there is no spawn time to report, although
  // readiness is still recorded.
  EXPECT_FALSE(started->javascript_spawned_at_ms.has_value());
  EXPECT_TRUE(started->executor_ready_at_ms.has_value());
  auto executor = started->connection.executor();
  ASSERT_TRUE(run(started->connection.mark_ready(std::make_shared<CountingReplicator>(), nullptr)).has_value());
  auto outcome =
      run(executor->invoke(ActorInvocation("r", key(), "env", {nlohmann::json("GREETING")}),
                           SqliteState{0, (dir / "g.sqlite").string()}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().to_string();
  const auto* interleaved = std::get_if<ActorInterleavedOutcome>(&outcome->value);
  ASSERT_NE(interleaved, nullptr);
  EXPECT_EQ(interleaved->result, "hello");
}

// Scripts that connect go to sleep afterwards, so the error must come from what was sent, or from
// the closed connection, and not from the process ending. The last one exits without connecting,
// and start-up has to notice that instead of waiting for a connection that never comes.
TEST_F(StartupTest, RefusedHandshakes) {
  struct Case {
    const char* name;
    std::string code;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"protocol 23", std::string(kConnect) + "s.sendall(b'{\"type\":\"attach\",\"protocol\":23,\"actor_names\":[]}\\n')\ntime.sleep(30)",
       "unsupported executor protocol 23"},
      {"no names", std::string(kConnect) + "s.sendall(b'{\"type\":\"attach\",\"protocol\":24,\"actor_names\":[]}\\n')\ntime.sleep(30)",
       "customer executor advertised no actor names"},
      {"residency first", std::string(kConnect) + "s.sendall(b'{\"type\":\"residency\",\"actors\":[]}\\n')\ntime.sleep(30)",
       "customer executor must attach after loading code"},
      {"closes at once", std::string(kConnect) + "s.close()\ntime.sleep(30)",
       "customer executor must attach after loading code"},
      {"not JSON", std::string(kConnect) + "s.sendall(b'hello\\n')\ntime.sleep(30)",
       "decode customer actor executor message: expected value at line 1 column 1"},
      {"exits before connecting", "import sys; sys.exit(3)", "JavaScript actor executor exited with exit status: 3"},
  };
  // The cases share one socket path, and the file must be gone after every refusal, whichever step
  // failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StartupOptions o = options();
    o.spawn = script(c.code);
    auto started = run(start_customer_executor(socket_path, o));
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().to_string(), c.error);
    EXPECT_FALSE(fs::exists(socket_path));
  }
}

TEST_F(StartupTest, SocketPathRules) {
  fs::create_directories(dir / "run");
  // A regular file, a directory and a symbolic link are refused and left alone.
  std::ofstream(socket_path) << "x";
  auto refused = run(bind_executor_socket(socket_path));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "refusing to replace non-socket actor executor path " + socket_path);
  EXPECT_TRUE(fs::is_regular_file(socket_path));
  fs::remove(socket_path);
  // The link's target does not exist, so a check that followed links would see nothing at this
  // path and bind there. is_symlink looks at the link itself, which must survive the refusal.
  fs::create_symlink(dir / "elsewhere.sock", socket_path);
  EXPECT_FALSE(run(bind_executor_socket(socket_path)).has_value());
  EXPECT_TRUE(fs::is_symlink(socket_path));
  fs::remove(socket_path);

  // A stale socket is replaced; a deeper parent is created.
  {
    // Closing a Unix listener does not unlink its file. When this block ends, a socket file with
    // nobody listening remains, which is the stale state the next bind has to handle.
    auto first = run(bind_executor_socket(socket_path));
    ASSERT_TRUE(first.has_value());
  }
  EXPECT_TRUE(fs::is_socket(socket_path));
  auto again = run(bind_executor_socket(socket_path));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  struct stat st{};
  ASSERT_EQ(::stat(socket_path.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. What remains must be read and write for the
  // owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string deep = (dir / "a" / "b" / "x.sock").string();
  EXPECT_TRUE(run(bind_executor_socket(deep)).has_value());

  // The 120-byte name is legal for a file but too long for a Unix socket address, so the bind
  // itself has to fail. The comparison stops after the colon, leaving the wording of the cause
  // open.
  std::string too_long = (dir / std::string(120, 'l')).string();
  auto bad = run(bind_executor_socket(too_long));
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("bind actor executor socket " + too_long + ": "));

  // A failing runtime choice leaves the bound socket file behind; the next
  // start removes it as stale.
  ::setenv("OSTREL_EXECUTOR_RUNTIME", "cobol", 1);
  auto wrong = run(start_customer_executor(socket_path, options()));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().to_string(), "OSTREL_EXECUTOR_RUNTIME must be typescript or python");
  EXPECT_TRUE(fs::is_socket(socket_path));
}

// Forks a child that becomes `nobody` and connects to `path`; returns the
// child's pid. The child exits 0 when connect failed with EACCES, 1 when it
// connected (it then holds the connection for a while), 2 otherwise.
pid_t connect_as_nobody(const std::string& path) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // The group is changed first because a process that has given up root may no longer change it.
  // Exit code 3 marks a failed switch, so it cannot be mistaken for a refused connection. _exit
  // skips the exit handlers and buffered output the child inherited from the test process.
  if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies the terminating null as well. The path must fit in sun_path, which the fixture's short
  // path does.
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) ::_exit(errno == EACCES ? 0 : 2);
  ::sleep(5);
  ::_exit(1);
}

// Blocks until the child ends, then returns its exit code. A child killed by a signal has no exit
// code and gives 100, which lies outside the codes 0 to 3 that connect_as_nobody uses.
int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

TEST_F(StartupTest, AnotherUidCannotBecomeTheExecutor) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to another uid";
  auto listener = run(bind_executor_socket(socket_path));
  ASSERT_TRUE(listener.has_value());
  // The socket's mode keeps another uid from connecting at all.
  EXPECT_EQ(wait_child(connect_as_nobody(socket_path)), 0);

  // With the mode opened up, the peer check still refuses it.
  ASSERT_EQ(::chmod(socket_path.c_str(), 0777), 0);
  // Connecting needs search permission on every directory of the path as well as write permission
  // on the socket. mkdtemp created the top directory with mode 0700, so opening the socket alone
  // would still leave the other uid locked out before the peer check.
  ASSERT_EQ(::chmod(fs::path(socket_path).parent_path().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
  pid_t intruder = connect_as_nobody(socket_path);
  // The intruder's connection succeeds at the socket level and is then judged by the uid of the
  // peer. The sleep in the child keeps its end open meanwhile.
  auto accepted = run(accept_executor(std::move(*listener), socket_path, ExecutorOptions{rt.executor(), {}}));
  ASSERT_FALSE(accepted.has_value());
  EXPECT_EQ(accepted.error().to_string(), "refusing actor executor peer with uid 65534 (host uid 0)");
  EXPECT_FALSE(fs::exists(socket_path));
  ::kill(intruder, SIGKILL);
  wait_child(intruder);
}

TEST_F(StartupTest, FetchesTheBundleFromStorageBeforeStartingTheExecutor) {
  test::FakeGcs fake;
  std::ifstream in(bundle, std::ios::binary);
  // The extra parentheses around the first iterator stop the line from being parsed as a function
  // declaration.
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fake.put("code", "bundles/7/actors.pyz", bytes);
  ExecutorStartConfig cfg = config();
  cfg.code_artifact = artifacts::ArtifactManifest{
      "code", {{"actors.pyz", "bundles/7/actors.pyz", *fake.generation("code", "bundles/7/actors.pyz"),
                storage::sha256_base64url(bytes)}}};
  bucket::GcsClientOptions gcs;
  gcs.endpoint = fake.origin();
  auto clients = run(bucket::build_clients(google::anonymous_credentials(), gcs));
  ASSERT_TRUE(clients.has_value()) << clients.error().to_string();

  StartupOptions o = options();
  o.code_directory = dir / "customer";
  const fs::path fetched = o.code_directory / "actors.pyz";
  // Points the executor at a file that does not exist yet, so it can start properly only if the
  // download finishes before the spawn. Being a local, this override is undone before the
  // fixture's own one, which keeps the restores in reverse order.
  ostrel::testing::ScopedEnv fetched_env = ostrel::testing::python_executor_env(fetched);
  auto started = run(start_executor(std::nullopt, "", cfg, host::storage_artifacts(clients->storage), o));
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  EXPECT_TRUE(started->connection.executor()->supports("counter"));
  EXPECT_EQ(fs::file_size(fetched), bytes.size());
  // One file costs a single request: the manifest already names the object, its generation and its
  // digest, so nothing has to be listed or looked up first.
  EXPECT_EQ(fake.requests().size(), 1u);
  EXPECT_FALSE(host::storage_artifacts(nullptr).artifact_client);
}

TEST_F(StartupTest, ArtifactFetchAndLoadDeadline) {
  ExecutorStartConfig cfg = config();
  // Even a manifest without files calls for an artifact client, so the missing client is reported
  // instead of the fetch being skipped.
  cfg.code_artifact = artifacts::ArtifactManifest{"manifest", {}};
  auto missing = run(start_executor(std::nullopt, "", cfg, {}, options()));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "GCS artifact client missing");
  StartupOptions o = options();
  o.code_directory = dir / "customer";
  auto failed = run(start_executor(std::nullopt, "", cfg, {std::make_shared<FailingFetcher>()}, o));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "fetch manifest into " + (dir / "customer").string() + ": object not found");
  EXPECT_FALSE(fs::exists(socket_path));  // nothing was started

  // A prewarmed executor that never attaches: the load limit passes, on
  // the manual time of a runtime of its own.
  async::Runtime manual{async::RuntimeOptions{2, 2}};
  async::ManualTime& time = async::ManualTime::attach(manual.context());
  int fds[2];
  // One end becomes the executor's connection and the test keeps the other. Holding fds[1] open
  // without answering makes the loader wait; closing it early would end the load with a disconnect
  // instead of the deadline.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  SocketHalves halves = split_socket(UnixSocket(manual.context(), asio::local::stream_protocol(), fds[0]));
  sys::SpawnOptions sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.argv = {"sleep", "30"};
  auto process = sys::Child::spawn(sleeper);
  ASSERT_TRUE(process.has_value());
  const pid_t sleeper_pid = process->pid();
  o.executor = ExecutorOptions{manual.executor(), {}};
  PrewarmedExecutor prewarmed{std::move(*process), std::move(halves.reader), std::move(halves.writer)};
  // Manual time stands still until it is advanced, so the limit computed here is exactly the
  // instant at which the load's timer will be armed. Waiting for that timer before advancing
  // prevents the clock from moving past a timer not yet set.
  const auto limit_at = async::now(manual.executor()) + o.load_limit;
  std::optional<Result<StartedExecutor>> late;
  auto loading = async::spawn(
      manual.executor(), store(start_executor(std::move(prewarmed), "/customer/app.pyz", config(), {}, o), &late));
  manual.block_on(time.wait_armed_at(limit_at));  // the load is under way
  manual.block_on(time.advance(o.load_limit - 1ms));
  EXPECT_EQ(time.armed(limit_at), 1u) << "still within the load limit";
  EXPECT_FALSE(loading.is_finished());
  manual.block_on(time.advance(1ms));
  ASSERT_TRUE(manual.block_on(loading.join()).has_value());
  ASSERT_TRUE(late.has_value());
  ASSERT_FALSE(late->has_value());
  EXPECT_EQ(late->error().to_string(), "deadline has elapsed");
  // The generic executor was killed and reaped (on the runtime's blocking
  // pool, not on the io thread that dropped it: waited for, bounded).
  for (const auto until = std::chrono::steady_clock::now() + 60s;
       ::kill(sleeper_pid, 0) == 0 && std::chrono::steady_clock::now() < until;) {
    // Signal 0 sends nothing and just tests whether the pid exists. It still succeeds for a killed
    // process that nobody has waited for, so the ESRCH expected below shows the child was reaped
    // as well as killed.
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(::kill(sleeper_pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  // The executor saw exactly one line, the load message.
  char buffer[256] = {};
  ssize_t n = ::read(fds[1], buffer, sizeof buffer - 1);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0),
            "{\"entrypoint\":\"/customer/app.pyz\",\"environment\":{},\"type\":\"load\"}\n");
  ::close(fds[1]);
}

TEST_F(StartupTest, NonSocketPathsAreRefusedAndLeftAlone) {
  fs::create_directories(dir / "run");
  const std::string real_socket = (dir / "real.sock").string();
  auto bound = run(bind_executor_socket(real_socket));
  ASSERT_TRUE(bound.has_value()) << bound.error().to_string();
  struct Case {
    const char* name;
    // Runs inside the loop and not while the table is built, because all cases use the same path
    // and each one needs the previous entry removed.
    std::function<void()> make;
    fs::file_type type;
  };
  const std::vector<Case> cases = {
      {"regular file", [&] { std::ofstream(socket_path) << "x"; }, fs::file_type::regular},
      {"directory", [&] { fs::create_directory(socket_path); }, fs::file_type::directory},
      {"symbolic link to a socket", [&] { fs::create_symlink(real_socket, socket_path); }, fs::file_type::symlink},
      {"dangling symbolic link", [&] { fs::create_symlink(dir / "none.sock", socket_path); }, fs::file_type::symlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    auto refused = run(bind_executor_socket(socket_path));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().to_string(), "refusing to replace non-socket actor executor path " + socket_path);
    // symlink_status does not follow links. Following them would report a socket for the link to
    // the real socket and "not found" for the dangling one, hiding whether the link was kept.
    EXPECT_EQ(fs::symlink_status(socket_path).type(), c.type);
    fs::remove(socket_path);
  }
  // Neither the refused bind nor the removal of the link may touch the link's target.
  EXPECT_TRUE(fs::is_socket(real_socket));
}

TEST_F(StartupTest, AttachKeepsTheBytesAfterItsLine) {
  // One write: an attach naming one actor twice, then a reply to a command
  // that was never sent. The reply reaches the connection, which ends on it.
  StartupOptions o = options();
  o.spawn = script(std::string(kConnect) +
                   "s.sendall(b'{\"type\":\"attach\",\"protocol\":24,\"actor_names\":[\"counter\",\"counter\"]}\\n"
                   "{\"type\":\"reply\",\"message_id\":9,\"reply\":{\"type\":\"evicted\"}}\\n')\n"
                   "time.sleep(30)");
  auto started = run(start_customer_executor(socket_path, o));
  ASSERT_TRUE(started.has_value()) << started.error().to_string();
  auto executor = started->connection.executor();
  EXPECT_TRUE(executor->supports("counter"));
  // The name was advertised twice but appears once, so duplicates are merged and not refused.
  EXPECT_EQ(executor->actor_names_text(), "{\"counter\"}");
  EXPECT_FALSE(fs::exists(socket_path));
  // The error naming message 9 can arise only if the bytes read along with the attach line were
  // handed on to the connection. Had they been dropped, this wait would see no reply at all.
  auto closed = run(wait_closed(std::move(started->connection), async::CancellationToken()));
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().to_string(), "actor executor replied to unknown message 9");
}

// A wrong message, an old protocol and a closed connection give one and the same error. The
// scripts stay alive for 30 seconds after their last step, so the process ending is not what fails
// the warm-up.
TEST_F(StartupTest, GenericExecutorThatDoesNotWarm) {
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"attach instead of warm",
       "s.sendall(b'{\"type\":\"attach\",\"protocol\":24,\"actor_names\":[\"counter\"]}\\n')\n"},
      {"warm with protocol 23", "s.sendall(b'{\"type\":\"warm\",\"protocol\":23}\\n')\n"},
      {"closes at once", "s.close()\n"},
  };
  for (const auto& [name, code] : cases) {
    SCOPED_TRACE(name);
    auto listener = run(bind_executor_socket(socket_path));
    ASSERT_TRUE(listener.has_value()) << listener.error().to_string();
    // Calls the spawner directly, since no start_executor is involved here. The listener above
    // must already be bound, because the script tries to connect a single time.
    auto child = script(std::string(kConnect) + code + "time.sleep(30)")(true, socket_path);
    ASSERT_TRUE(child.has_value()) << child.error().to_string();
    auto warm = run(async::with_timeout(kWarmTimeLimit, wait_for_warm(std::move(*listener), socket_path)));
    ASSERT_FALSE(warm.has_value());
    EXPECT_EQ(warm.error().to_string(), "generic executor did not finish warming");
    EXPECT_FALSE(fs::exists(socket_path));
  }
}

}  // namespace
}  // namespace ostrel::actor::executor_connection
