// Invoke round trip host -> executor -> host over the executor socket, beside
// a raw newline-delimited echo round trip to the same executor process.
//
// The stand-in executor (Python, or bun) is started with a small bootstrap
// that also serves a raw echo socket from the same process (a thread of the
// same Python interpreter; a server on bun's own event loop and sockets), so
// both figures pay for the same process, scheduler, runtime and socket layer.
// Beside them: the CPU time of the host process and of the executor process
// per call in each kind of round.
//
// Usage: executor_bench [iterations] [python|bun]
// bun is taken from OSTREL_BENCH_BUN, else the tree's .tools, else PATH.
// OSTREL_BENCH_IO_THREADS sets the host runtime's io threads (2).
// OSTREL_BENCH_CANNED=1 (Python) answers each invoke with a fixed reply
// without running the actor, to see what the protocol alone costs;
// OSTREL_BENCH_CANNED=bare (Python or bun) replaces the stand-in by a loop
// that answers each command line with a fixed reply, to see what the host
// side alone costs on that runtime.
// OSTREL_BENCH_SDK_PYTHON names another copy of sdk/python to measure, and
// OSTREL_BENCH_SDK_JS another host.js; OSTREL_BENCH_BUN_ECHO=node serves bun's
// raw echo through node:net instead of bun's own sockets.
// OSTREL_BENCH_WRITE=1 invokes a method that writes SQLite (increment), so
// every call also commits and has its commit captured by the host.
// OSTREL_BENCH_SWITCH_INTERVAL (seconds) sets the executor's Python thread
// switch interval, to see how much of the round trip is thread hand-off.
// OSTREL_BENCH_SOAK=invoke|echo runs only that loop (see main).
// OSTREL_BENCH_STAMPS=1 with OSTREL_BENCH_CANNED=bare splits each round trip
// into its way to the executor and its way back.
// OSTREL_BENCH_ECHO_WORK_US=N keeps the raw echo busy for N microseconds
// before each answer, as an executor is while it
// decodes, runs and encodes a call: on a machine where waking a sleeping
// thread costs more the longer it slept, a round trip costs more than the
// sum of its parts, and this shows how much with no protocol at all. The
// printed baseline is then no longer the raw echo (its label says so).
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <nlohmann/json.hpp>

#include "actor/executor_connection/startup.hpp"
#include "async/runtime.hpp"

namespace ec = ostrel::actor::executor_connection;
namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class CountingReplicator : public ec::SqliteCommitHandler {
 public:
  ostrel::Result<std::uint64_t> sync(const std::string&) override { return ++txid; }
  std::uint64_t txid = 0;
};

struct Figures {
  double median_us = 0, p99_us = 0, mean_us = 0;
};

double bench_timeval_us(const timeval& t) {
  return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec);
}
double bench_process_cpu_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return bench_timeval_us(usage.ru_utime) + bench_timeval_us(usage.ru_stime);
}
// The executor process's CPU time so far, every thread, from the
// scheduler's own account (nanoseconds, where rusage counts ticks).
double executor_cpu_us(pid_t pid) {
  double ns = 0;
  std::error_code ignored;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ignored)) {
    if (FILE* f = std::fopen((task.path() / "schedstat").c_str(), "r")) {
      unsigned long long run = 0;
      if (std::fscanf(f, "%llu", &run) == 1) ns += static_cast<double>(run);
      std::fclose(f);
    }
  }
  return ns / 1e3;
}
double bench_process_user_us() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return bench_timeval_us(usage.ru_utime);
}

Figures summarize(std::vector<double> us) {
  std::sort(us.begin(), us.end());
  Figures f;
  f.median_us = us[us.size() / 2];
  f.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  double sum = 0;
  for (double u : us) sum += u;
  f.mean_us = sum / static_cast<double>(us.size());
  return f;
}

// OSTREL_BENCH_STAMPS=1 (with CANNED=bare): the executor side stamps each
// reply with its monotonic time (the same clock as the host's steady
// clock), so each round trip splits into its way out and its way back.
struct Legs {
  std::vector<double> out_us, back_us;
};
Legs invoke_legs, echo_legs;
// Read once: a lookup in the environment per call would be part of each
// round trip.
const bool kStamps = std::getenv("OSTREL_BENCH_STAMPS") != nullptr;
const bool kWrite = std::getenv("OSTREL_BENCH_WRITE") != nullptr;
bool stamps() { return kStamps; }
void add_legs(Legs& legs, Clock::time_point start, std::int64_t stamp_ns, Clock::time_point end) {
  const Clock::time_point at{std::chrono::nanoseconds(stamp_ns)};
  legs.out_us.push_back(std::chrono::duration<double, std::micro>(at - start).count());
  legs.back_us.push_back(std::chrono::duration<double, std::micro>(end - at).count());
}

// The actor's SQLite state is shared by its calls, as the host shares it.
asio::awaitable<std::vector<double>> invoke_loop(std::shared_ptr<ec::JsActorExecutor> executor,
                                                 std::shared_ptr<const ec::SqliteState> db, int iterations,
                                                 std::string payload) {
  std::vector<double> us;
  ostrel::actor::ActorKey key{"bench", "counter", "c1"};
  for (int i = 0; i < iterations; ++i) {
    ostrel::actor::ActorInvocation call("r" + std::to_string(i), key, kWrite ? "increment" : "echo",
                                        {kWrite ? nlohmann::json(1) : nlohmann::json(payload)});
    auto start = Clock::now();
    auto outcome = co_await executor->invoke_shared(std::move(call), db);
    auto end = Clock::now();
    if (!outcome) {
      std::fprintf(stderr, "invoke failed: %s\n", outcome.error().to_string().c_str());
      std::exit(1);
    }
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    if (stamps()) {
      if (auto* done = std::get_if<ec::ActorInterleavedOutcome>(&outcome->value); done && done->result.is_number())
        add_legs(invoke_legs, start, done->result.get<std::int64_t>(), end);
    }
  }
  co_return us;
}

using EchoSocket = std::shared_ptr<asio::local::stream_protocol::socket>;

asio::awaitable<EchoSocket> connect_echo(std::string path) {
  auto ex = co_await asio::this_coro::executor;
  auto socket = std::make_shared<asio::local::stream_protocol::socket>(ex);
  for (int attempt = 0;; ++attempt) {
    asio::local::stream_protocol::endpoint endpoint(path);
    auto [error] = co_await socket->async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!error) break;
    if (attempt > 200) {
      std::fprintf(stderr, "cannot connect to the echo socket %s\n", path.c_str());
      std::exit(1);
    }
    socket->close();
    asio::steady_timer timer(ex, std::chrono::milliseconds(10));
    co_await timer.async_wait(asio::use_awaitable);
  }
  co_return socket;
}

asio::awaitable<std::vector<double>> echo_loop(EchoSocket socket, int iterations, std::string line) {
  std::vector<double> us;
  asio::streambuf buffer;
  for (int i = 0; i < iterations; ++i) {
    auto start = Clock::now();
    co_await asio::async_write(*socket, asio::buffer(line), asio::use_awaitable);
    std::size_t n = co_await asio::async_read_until(*socket, buffer, '\n', asio::use_awaitable);
    auto end = Clock::now();
    if (stamps()) {
      std::string head(asio::buffers_begin(buffer.data()), asio::buffers_begin(buffer.data()) + 24);
      add_legs(echo_legs, start, std::atoll(head.c_str()), end);
    }
    buffer.consume(n);
    us.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  co_return us;
}

}  // namespace

int main(int argc, char** argv) {
  int iterations = argc > 1 ? std::atoi(argv[1]) : 3000;
  const std::string runtime_name = argc > 2 ? argv[2] : "python";
  if (runtime_name != "python" && runtime_name != "bun") {
    std::fprintf(stderr, "executor_bench: the runtime is python or bun, not %s\n", runtime_name.c_str());
    return 2;
  }
  const bool bun = runtime_name == "bun";
  char pattern[] = "/tmp/ostrel-exec-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  fs::path dir = pattern;
  std::string bundle;
  if (bun) {
    bundle = (dir / "actors.mjs").string();
    fs::copy_file(OSTREL_BENCH_SOURCE_DIR "/tests/sdk/fixtures/js/actors.mjs", bundle);
  } else {
    bundle = (dir / "actors.pyz").string();
    std::string pack = std::string(OSTREL_BENCH_PYTHON) +
                       " -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1],'w'); "
                       "z.write(sys.argv[2],'__main__.py'); z.close()\" " +
                       bundle + " " + OSTREL_BENCH_SOURCE_DIR "/tests/sdk/fixtures/python/actors.py";
    if (std::system(pack.c_str()) != 0) return 1;
  }
  std::string bun_path;
  if (bun) {
    if (const char* given = std::getenv("OSTREL_BENCH_BUN")) bun_path = given;
    else if (fs::exists(OSTREL_BENCH_SOURCE_DIR "/.tools/node_modules/.bin/bun"))
      bun_path = OSTREL_BENCH_SOURCE_DIR "/.tools/node_modules/.bin/bun";
    else
      bun_path = "bun";
  }
  std::string echo_path = (dir / "echo.sock").string();
  // OSTREL_BENCH_SDK_PYTHON: another copy of sdk/python, to compare two versions.
  const char* sdk_python = std::getenv("OSTREL_BENCH_SDK_PYTHON");
  ::setenv("PYTHONPATH", sdk_python != nullptr ? sdk_python : OSTREL_BENCH_SOURCE_DIR "/sdk/python", 1);
  ::setenv("PYTHONDONTWRITEBYTECODE", "1", 1);
  ::setenv("OSTREL_ENTRYPOINT", bundle.c_str(), 1);
  ::setenv("OSTREL_EXECUTOR_RUNTIME", bun ? "typescript" : "python", 1);
  ::setenv("OSTREL_GENERIC_EXECUTOR", "0", 1);
  ::setenv("OSTREL_BENCH_ECHO_SOCKET", echo_path.c_str(), 1);

  // The executor process: the stand-in executor plus a raw echo thread.
  const std::string bootstrap =
      "import os,socket,sys,threading\n"
      "import time\n"
      "STAMPS = bool(os.environ.get('OSTREL_BENCH_STAMPS'))\n"
      "WORK_NS = int(float(os.environ.get('OSTREL_BENCH_ECHO_WORK_US') or 0) * 1000)\n"
      "def echo(path):\n"
      "    srv = socket.socket(socket.AF_UNIX); srv.bind(path); srv.listen(1)\n"
      "    conn, _ = srv.accept(); reader = conn.makefile('rb')\n"
      "    for line in reader:\n"
      "        if WORK_NS:\n"
      "            until = time.perf_counter_ns() + WORK_NS\n"
      "            while time.perf_counter_ns() < until: pass\n"
      "        if STAMPS: line = b'%d ' % time.monotonic_ns() + line\n"
      "        conn.sendall(line)\n"
      "if os.environ.get('OSTREL_BENCH_SWITCH_INTERVAL'):\n"
      "    sys.setswitchinterval(float(os.environ['OSTREL_BENCH_SWITCH_INTERVAL']))\n"
      "threading.Thread(target=echo, args=(sys.argv[1],), daemon=True).start()\n"
      "if os.environ.get('OSTREL_BENCH_CANNED') == 'bare':\n"
      "    sock = socket.socket(socket.AF_UNIX); sock.connect(os.environ['OSTREL_EXECUTOR_SOCKET'])\n"
      "    sock.sendall(b'{\"type\":\"attach\",\"protocol\":%d,\"actor_names\":[\"counter\"]}\\n' % int(sys.argv[2]))\n"
      "    sequence = 0\n"
      "    for line in sock.makefile('rb'):\n"
      "        at = line.find(b'\"message_id\":')\n"
      "        if at < 0: continue\n"
      "        sequence += 1\n"
      "        result = b'%d' % time.monotonic_ns() if STAMPS else b'null'\n"
      "        sock.sendall(b'{\"type\":\"reply\",\"message_id\":' + line[at + 13:line.index(b',', at)] +\n"
      "                     b',\"reply\":{\"type\":\"invoked\",\"result\":' + result + b',\"effects\":[],\"sequence\":%d,'\n"
      "                     b'\"sqlite\":{\"txid\":0}}}\\n' % sequence)\n"
      "    sys.exit(0)\n"
      "from ostrel import host\n"
      "if os.environ.get('OSTREL_BENCH_CANNED'):\n"
      "    import itertools; counter = itertools.count(1)\n"
      "    host.Executor.run_call = lambda self, mid, kind, cmd, res: host.Encoded(\n"
      "        '{\"type\":\"invoked\",\"result\":null,\"effects\":[],\"sequence\":%d,\"sqlite\":{\"txid\":0}}' % next(counter))\n"
      "sys.exit(host.main([]))\n";
  // bun: the echo server reads and writes on bun's own sockets, as the
  // stand-in does, splits lines as it does and writes each back with one
  // socket write. OSTREL_BENCH_BUN_ECHO=node serves it through node:net
  // instead (the stream layer an earlier stand-in used).
  const std::string bun_bootstrap =
      "const lines = (onLine) => {\n"
      "  let partial = [];\n"
      "  return (chunk) => {\n"
      "    let start = 0, end;\n"
      "    while ((end = chunk.indexOf(10, start)) >= 0) {\n"
      "      let line;\n"
      "      if (partial.length) {\n"
      "        partial.push(chunk.subarray(start, end));\n"
      "        line = Buffer.concat(partial).toString('utf8');\n"
      "        partial = [];\n"
      "      } else {\n"
      "        line = chunk.toString('utf8', start, end);\n"
      "      }\n"
      "      start = end + 1;\n"
      "      onLine(line);\n"
      "    }\n"
      "    if (start < chunk.length) partial.push(chunk.subarray(start));\n"
      "  };\n"
      "};\n"
      "const echoPath = process.env.OSTREL_BENCH_ECHO_SOCKET;\n"
      "const workMs = Number(process.env.OSTREL_BENCH_ECHO_WORK_US ?? 0) / 1000;\n"
      "const answer = (conn, line) => {\n"
      "  if (workMs > 0) { const until = performance.now() + workMs; while (performance.now() < until); }\n"
      "  conn.write(line + '\\n');\n"
      "};\n"
      "if (process.env.OSTREL_BENCH_BUN_ECHO === 'node') {\n"
      "  const net = await import('node:net');\n"
      "  net.createServer((conn) => conn.on('data', lines((line) => answer(conn, line)))).listen(echoPath);\n"
      "} else {\n"
      "  const readers = new Map();\n"
      "  Bun.listen({ unix: echoPath, socket: {\n"
      "    open(conn) { readers.set(conn, lines((line) => answer(conn, line))); },\n"
      "    data(conn, chunk) { readers.get(conn)(chunk); },\n"
      "  } });\n"
      "}\n"
      "if (process.env.OSTREL_BENCH_CANNED === 'bare') {\n"
      "  let sequence = 0;\n"
      "  let sock;\n"
      "  const reply = lines((line) => {\n"
      "    const at = line.indexOf('\"message_id\":');\n"
      "    if (at < 0) return;\n"
      "    sequence += 1;\n"
      "    sock.write('{\"type\":\"reply\",\"message_id\":' + line.slice(at + 13, line.indexOf(',', at)) +\n"
      "      ',\"reply\":{\"type\":\"invoked\",\"result\":null,\"effects\":[],\"sequence\":' + sequence +\n"
      "      ',\"sqlite\":{\"txid\":0}}}\\n');\n"
      "  });\n"
      "  sock = await Bun.connect({ unix: process.env.OSTREL_EXECUTOR_SOCKET, socket: {\n"
      "    data(_, chunk) { reply(chunk); }, close() { process.exit(0); } } });\n"
      "  sock.write('{\"type\":\"attach\",\"protocol\":' + process.argv.at(-1) + ',\"actor_names\":[\"counter\"]}\\n');\n"
      "} else {\n"
      "  const host = await import(process.env.OSTREL_BENCH_SDK_JS ?? '" OSTREL_BENCH_SOURCE_DIR "/sdk/js/host.js');\n"
      "  host.runActorHost();\n"
      "}\n";

  // OSTREL_BENCH_IO_THREADS: the host's io threads, by default 1 as in a
  // host process (OSTREL_IO_THREADS); more show the cost of hops between
  // threads.
  const char* io_threads = std::getenv("OSTREL_BENCH_IO_THREADS");
  ostrel::async::Runtime rt(
      ostrel::async::RuntimeOptions{io_threads != nullptr ? static_cast<std::size_t>(std::atoi(io_threads)) : 1, 2});
  ec::StartupOptions options;
  options.executor = ec::ExecutorOptions{rt.executor(), {}};
  pid_t executor_pid = -1;
  options.spawn = [&](bool, std::string_view socket) -> ostrel::Result<ostrel::sys::Child> {
    ostrel::sys::SpawnOptions o;
    if (bun) {
      o.program = bun_path;
      o.argv = {bun_path, "--eval", bun_bootstrap, std::to_string(ec::kProtocolVersion)};
    } else {
      o.program = OSTREL_BENCH_PYTHON;
      o.argv = {OSTREL_BENCH_PYTHON, "-c", bootstrap, echo_path, std::to_string(ec::kProtocolVersion)};
    }
    o.env = ostrel::sys::current_environment();
    o.env.push_back("OSTREL_EXECUTOR_SOCKET=" + std::string(socket));
    auto child = ostrel::sys::Child::spawn(o);
    if (child) executor_pid = child->pid();
    return child;
  };
  ec::ExecutorStartConfig config{(dir / "executor.sock").string(), std::nullopt, {}};
  auto started = rt.block_on(ec::start_executor(std::nullopt, "", config, {}, options));
  if (!started) {
    std::fprintf(stderr, "start-up failed: %s\n", started.error().to_string().c_str());
    return 1;
  }
  auto executor = started->connection.executor();
  auto replicator = std::make_shared<CountingReplicator>();
  if (!rt.block_on(started->connection.mark_ready(replicator, nullptr))) return 1;
  ec::SqliteState db{0, (dir / "bench.sqlite").string()};
  auto shared_db = std::make_shared<const ec::SqliteState>(db);

  std::string payload(64, 'p');
  // The raw line carries as many bytes as a command line of the same call.
  std::string raw_line =
      R"({"type":"command","message_id":1,"command":{"type":"invoke","request_id":"r1","actor":{"project_id":"bench",)"
      R"("actor_name":"counter","actor_id":"c1"},"method":"echo","args":[")" +
      payload + R"("],"sqlite":{"txid":0,"path":")" + db.path.value() + R"("},"resident_only":false}})" "\n";

  int warmup = std::max(50, iterations / 10);
  (void)rt.block_on(invoke_loop(executor, shared_db, warmup, payload));
  EchoSocket echo_socket = rt.block_on(connect_echo(echo_path));
  (void)rt.block_on(echo_loop(echo_socket, warmup, raw_line));
  // OSTREL_BENCH_SOAK=invoke|echo: only that loop, for `iterations` calls, then
  // exit: for a profiler or a syscall count attached to one kind of round.
  if (const char* soak = std::getenv("OSTREL_BENCH_SOAK")) {
    const std::string kind = soak;
    auto start = Clock::now();
    double cpu_start = bench_process_cpu_us(), user_start = bench_process_user_us();
    double executor_start = executor_cpu_us(executor_pid);
    if (kind == "invoke") {
      (void)rt.block_on(invoke_loop(executor, shared_db, iterations, payload));
    } else {
      (void)rt.block_on(echo_loop(echo_socket, iterations, raw_line));
    }
    std::printf("soak %s: %d calls, %.1f us each, host CPU %.1f us each (user %.1f), executor CPU %.1f us each\n",
                kind.c_str(), iterations,
                std::chrono::duration<double, std::micro>(Clock::now() - start).count() / iterations,
                (bench_process_cpu_us() - cpu_start) / iterations, (bench_process_user_us() - user_start) / iterations,
                (executor_cpu_us(executor_pid) - executor_start) / iterations);
    echo_socket.reset();
    started = std::unexpected(ostrel::Error("done"));
    fs::remove_all(dir);
    return 0;
  }
  // Interleave the two measurements in rounds so drift hits both alike.
  std::vector<double> invoke_us, echo_us;
  // The host process's own CPU time (every thread, user and system) spent
  // in each kind of round, a figure load on the machine disturbs less than
  // the latency.
  double invoke_cpu_us = 0, echo_cpu_us = 0, invoke_user_us = 0, echo_user_us = 0;
  // The executor process's CPU time in each kind of round.
  double invoke_executor_us = 0, echo_executor_us = 0;
  // Rounds of 100 calls each way: on a shared machine the load changes
  // from one second to the next, and short rounds let both see the same.
  const int rounds = std::max(5, iterations / 100);
  for (int round = 0; round < rounds; ++round) {
    double cpu_start = bench_process_cpu_us(), user_start = bench_process_user_us();
    double executor_start = executor_cpu_us(executor_pid);
    auto a = rt.block_on(invoke_loop(executor, shared_db, iterations / rounds, payload));
    double cpu_between = bench_process_cpu_us(), user_between = bench_process_user_us();
    double executor_between = executor_cpu_us(executor_pid);
    auto b = rt.block_on(echo_loop(echo_socket, iterations / rounds, raw_line));
    invoke_executor_us += executor_between - executor_start;
    echo_executor_us += executor_cpu_us(executor_pid) - executor_between;
    invoke_cpu_us += cpu_between - cpu_start;
    echo_cpu_us += bench_process_cpu_us() - cpu_between;
    invoke_user_us += user_between - user_start;
    echo_user_us += bench_process_user_us() - user_between;
    invoke_us.insert(invoke_us.end(), a.begin(), a.end());
    echo_us.insert(echo_us.end(), b.begin(), b.end());
  }
  // The protocol's own CPU per call, warm and in one thread: encoding the
  // command line and decoding the reply line the bare stand-in sends.
  double codec_us = 0;
  {
    ostrel::actor::ActorKey key{"bench", "counter", "c1"};
    ec::ExecutorCommand command{
        ec::ExecutorCommand::Invoke{ostrel::actor::ActorInvocation("r1", key, "echo", {nlohmann::json(payload)})}};
    const std::string reply =
        R"({"type":"reply","message_id":1,"reply":{"type":"invoked","result":null,"effects":[],"sequence":1,)"
        R"("sqlite":{"txid":0}}})";
    constexpr int kCodecCalls = 20000;
    std::size_t bytes = 0;
    auto start = Clock::now();
    for (int i = 0; i < kCodecCalls; ++i) {
      auto line = ec::encode_server_message({ec::ServerMessage::Command{std::uint64_t(i), &command, &db, false}});
      auto message = ec::decode_client_message(reply);
      bytes += line ? line->size() : 0;
      if (!message) std::exit(1);
    }
    codec_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCodecCalls;
    if (bytes == 0) std::exit(1);
  }
  Figures invoke = summarize(invoke_us);
  Figures echo = summarize(echo_us);
  std::printf("executor invoke round trip, %s (%zu calls, %zu-byte line)\n", runtime_name.c_str(), invoke_us.size(),
              raw_line.size());
  std::printf("  %-28s median %8.1f us   p99 %8.1f us   mean %8.1f us\n", "invoke via executor socket",
              invoke.median_us, invoke.p99_us, invoke.mean_us);
  const char* echo_work = std::getenv("OSTREL_BENCH_ECHO_WORK_US");
  const std::string echo_label = echo_work != nullptr && std::atof(echo_work) > 0
                                     ? "echo busy " + std::string(echo_work) + " us, same process"
                                     : "raw echo, same process";
  std::printf("  %-28s median %8.1f us   p99 %8.1f us   mean %8.1f us\n", echo_label.c_str(), echo.median_us,
              echo.p99_us, echo.mean_us);
  std::printf("  ratio (median): %.2fx\n", invoke.median_us / echo.median_us);
  std::printf("  host CPU per call: invoke %.1f us, raw echo %.1f us (%.2fx)\n",
              invoke_cpu_us / static_cast<double>(invoke_us.size()), echo_cpu_us / static_cast<double>(echo_us.size()),
              invoke_cpu_us / echo_cpu_us);
  std::printf("  of which user space: invoke %.1f us, raw echo %.1f us\n",
              invoke_user_us / static_cast<double>(invoke_us.size()),
              echo_user_us / static_cast<double>(echo_us.size()));
  std::printf("  executor CPU per call: invoke %.1f us, raw echo %.1f us (%.2fx)\n",
              invoke_executor_us / static_cast<double>(invoke_us.size()),
              echo_executor_us / static_cast<double>(echo_us.size()), invoke_executor_us / echo_executor_us);
  std::printf("  command encode + reply decode alone: %.2f us\n", codec_us);
  if (stamps() && !invoke_legs.out_us.empty() && !echo_legs.out_us.empty()) {
    std::printf("  one way, medians: invoke out %.1f us, back %.1f us; echo out %.1f us, back %.1f us\n",
                summarize(invoke_legs.out_us).median_us, summarize(invoke_legs.back_us).median_us,
                summarize(echo_legs.out_us).median_us, summarize(echo_legs.back_us).median_us);
  }
  echo_socket.reset();
  started = std::unexpected(ostrel::Error("done"));  // drops the connection and kills the executor
  fs::remove_all(dir);
  return 0;
}
