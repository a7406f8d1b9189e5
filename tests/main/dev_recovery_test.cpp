// `ostrel dev` recovering by itself, as a child process over a copy of the
// example's counters, with increments running on a few actors meanwhile:
// after the whole run was killed (its process group, hosts included) and
// started again on its data directory, after one host was killed, and after
// its file system ran full and was freed. In each, the first call once the
// runtime could know of the end succeeds, and no acknowledged increment is
// lost or applied twice. The times to the first success are printed, not
// asserted; every wait is bounded only so that a hang fails the test.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "support/raw_client.hpp"
#include "support/subprocess.hpp"
#include "support/temp_dir.hpp"
#include "support/tools.hpp"

namespace ostrel {
namespace {
namespace dev_recovery_test {

namespace fs = std::filesystem;
using testing::live_children;
using testing::process_alive;
using testing::Subprocess;
using testing::SubprocessOptions;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kBound = 120s;  // only so that a hang fails (Python under the sanitizers on a small machine)
const fs::path kSource = OSTREL_SOURCE_DIR;
const std::string kOstrel = std::string(OSTREL_BINARY_DIR) + "/ostrel";
const std::vector<std::string> kActors = {"c1", "c2", "c3"};

struct Language {
  const char* name;
  const char* example;  // the project folder below examples/counter-chat
};

void PrintTo(const Language& language, std::ostream* out) { *out << language.name; }

const Language kLanguages[] = {{"Python", "python"}, {"TypeScript", "."}};

double ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string increment_request(const std::string& actor, const std::string& request_id) {
  nlohmann::json body = {{"requestId", request_id}, {"method", "increment"}, {"args", {1}}};
  return testing::post_request("/v1/projects/local/actors/Counter/" + actor + "/invoke", json::dump_value(body));
}

// One call: the counter's new value when it completed, else none.
struct Call {
  bool sent = false;  // a connection was made and the request written
  int status = 0;
  std::optional<std::int64_t> value;
  std::string body;
};

Call call(std::uint16_t port, const std::string& request) {
  Call out;
  testing::RawResponse response;
  try {
    response = testing::raw_exchange(port, request);
  } catch (const std::exception&) {
    return out;  // not connected: nothing was sent
  }
  out.sent = true;
  out.status = response.status;
  out.body = response.body;
  if (response.status != 200) return out;
  nlohmann::json reply = json::parse_value_or_discarded(response.body);
  if (reply.is_object() && reply["outcome"]["type"] == "completed" && reply["outcome"]["result"].is_number_integer())
    out.value = reply["outcome"]["result"].get<std::int64_t>();
  return out;
}

// Increments running on each actor, one caller thread per actor, against
// whatever port the current run serves on.
class Load {
 public:
  struct Tally {
    std::vector<std::int64_t> acknowledged;  // the values answered, in order
    std::int64_t in_doubt = 0;               // sent, and not answered completed: it may have run
    std::vector<SteadyClock::time_point> successes;
  };

  explicit Load(std::vector<std::string> actors) : actors_(std::move(actors)) {}
  ~Load() { stop(); }

  void start(std::uint16_t port) {
    port_ = port;
    for (const std::string& actor : actors_) threads_.emplace_back([this, actor] { drive(actor); });
  }
  // Waits until no call is in flight and none starts, until resume(),
  // reading the run's output meanwhile (a run whose output nobody reads
  // stops when its pipe is full).
  bool pause(Subprocess& run) {
    {
      std::lock_guard lock(mu_);
      paused_ = true;
    }
    return until(run, [this] { return busy_ == 0; });
  }
  void resume(std::uint16_t port) {
    std::lock_guard lock(mu_);
    port_ = port;
    paused_ = false;
    cv_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    for (std::thread& t : threads_) t.join();
    threads_.clear();
  }

  // Waits until every actor has `count` more acknowledged increments than
  // it had when called, reading the run's output meanwhile; false at the
  // bound.
  bool wait_for_more(Subprocess& run, std::size_t count) {
    std::map<std::string, std::size_t> from;
    {
      std::lock_guard lock(mu_);
      for (const std::string& actor : actors_) from[actor] = tallies_[actor].acknowledged.size();
    }
    return until(run, [&] {
      for (const std::string& actor : actors_)
        if (tallies_[actor].acknowledged.size() < from[actor] + count) return false;
      return true;
    });
  }
  // Waits until every actor has had a call that did not complete since now.
  bool wait_for_failures(Subprocess& run) {
    std::map<std::string, std::int64_t> from;
    {
      std::lock_guard lock(mu_);
      for (const std::string& actor : actors_) from[actor] = tallies_[actor].in_doubt;
    }
    return until(run, [&] {
      for (const std::string& actor : actors_)
        if (tallies_[actor].in_doubt <= from[actor]) return false;
      return true;
    });
  }

  // A call made by the test itself, counted with the load's.
  Call probe(std::uint16_t port, const std::string& actor) {
    Call c = call(port, increment_request(actor, next_id(actor)));
    record(actor, c);
    return c;
  }

  std::map<std::string, Tally> tallies() {
    std::lock_guard lock(mu_);
    return tallies_;
  }
  // The first success on `actor` (any actor when empty) after `since`.
  std::optional<SteadyClock::time_point> first_success_after(SteadyClock::time_point since,
                                                             const std::string& actor = "") {
    std::lock_guard lock(mu_);
    std::optional<SteadyClock::time_point> first;
    for (const auto& [name, tally] : tallies_) {
      if (!actor.empty() && name != actor) continue;
      for (SteadyClock::time_point at : tally.successes)
        if (at > since && (!first || at < *first)) first = at;
    }
    return first;
  }

 private:
  // Waits until `done` holds (checked under the lock), reading the run's
  // output meanwhile; false at the bound.
  bool until(Subprocess& run, const std::function<bool()>& done) {
    for (const auto deadline = SteadyClock::now() + kBound;;) {
      {
        std::lock_guard lock(mu_);
        if (done()) return true;
      }
      if (SteadyClock::now() >= deadline) return false;
      if (run.exited()) {
        std::this_thread::sleep_for(20ms);  // nothing more to read
      } else {
        run.read_output(20ms);
      }
    }
  }

  std::string next_id(const std::string& actor) {
    std::lock_guard lock(mu_);
    return "inc-" + actor + "-" + std::to_string(++sequence_);
  }

  void record(const std::string& actor, const Call& c) {
    std::lock_guard lock(mu_);
    Tally& tally = tallies_[actor];
    if (c.value) {
      tally.acknowledged.push_back(*c.value);
      tally.successes.push_back(SteadyClock::now());
    } else if (c.sent) {
      ++tally.in_doubt;
    }
    cv_.notify_all();
  }

  void drive(const std::string& actor) {
    for (;;) {
      std::uint16_t port;
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return stopping_ || !paused_; });
        if (stopping_) return;
        ++busy_;
        port = port_;
      }
      const std::string id = next_id(actor);
      Call c = call(port, increment_request(actor, id));
      record(actor, c);
      {
        std::lock_guard lock(mu_);
        --busy_;
        cv_.notify_all();
      }
      // Not even connected: the run is down; look again shortly.
      if (!c.sent) std::this_thread::sleep_for(20ms);
    }
  }

  std::vector<std::string> actors_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint16_t port_ = 0;
  bool paused_ = false;
  bool stopping_ = false;
  int busy_ = 0;
  std::uint64_t sequence_ = 0;
  std::map<std::string, Tally> tallies_;
};

// The counters against what was acknowledged: every acknowledged value is
// distinct (two writers never answered from one state), the counter holds
// at least every acknowledged increment and at most those plus the calls in
// doubt.
void expect_nothing_lost(Load& load, std::uint16_t port) {
  for (auto& [actor, tally] : load.tallies()) {
    SCOPED_TRACE(actor);
    std::set<std::int64_t> distinct(tally.acknowledged.begin(), tally.acknowledged.end());
    EXPECT_EQ(distinct.size(), tally.acknowledged.size()) << "one value acknowledged twice";
    nlohmann::json body = {{"requestId", "get-" + actor}, {"method", "get"}, {"args", nlohmann::json::array()}};
    Call got = call(port, testing::post_request("/v1/projects/local/actors/Counter/" + actor + "/invoke",
                                                json::dump_value(body)));
    ASSERT_TRUE(got.value) << got.status << " " << got.body;
    const auto acknowledged = static_cast<std::int64_t>(tally.acknowledged.size());
    EXPECT_GE(*got.value, acknowledged);
    EXPECT_LE(*got.value, acknowledged + tally.in_doubt);
    if (!tally.acknowledged.empty()) {
      EXPECT_GE(*got.value, *std::max_element(tally.acknowledged.begin(), tally.acknowledged.end()));
    }
  }
}

// A line of the run's output that holds every one of `parts`.
bool has_line_with(const std::string& output, const std::vector<std::string>& parts) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    bool all = true;
    for (const std::string& part : parts) all = all && line.find(part) != std::string::npos;
    if (all) return true;
  }
  return false;
}

// The host IDs named by the lines of the output that hold `message`.
std::set<std::string> hosts_named(const std::string& output, const std::string& message) {
  std::set<std::string> hosts;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(message) == std::string::npos) continue;
    const auto at = line.find("host_id=");
    if (at == std::string::npos) continue;
    const auto from = at + std::string_view("host_id=").size();
    hosts.insert(line.substr(from, line.find(' ', from) - from));
  }
  return hosts;
}

std::size_t lines_with(const std::string& output, const std::string& text) {
  std::size_t n = 0;
  for (auto at = output.find(text); at != std::string::npos; at = output.find(text, at + text.size())) ++n;
  return n;
}

// Whether the runtime has written everything the full disk refused: each
// fenced host has ended, and each host end and each release it could not
// write has been written since.
bool refused_writes_written(const std::string& output) {
  if (lines_with(output, "local actor host ended") < lines_with(output, "host session is permanently fenced")) return false;
  const std::set<std::string> ended = hosts_named(output, "local actor host ended");
  for (const std::string& host : hosts_named(output, "failed to finish local host reservation"))
    if (!ended.contains(host)) return false;
  const std::set<std::string> released = hosts_named(output, "released the activation of an ended local actor host");
  for (const std::string& host : hosts_named(output, "failed to release the activation of an ended local actor host"))
    if (!released.contains(host)) return false;
  return true;
}

// The value of one variable in a process's environment.
std::string environment_of(pid_t pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  for (std::string entry; std::getline(in, entry, '\0');) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return "";
}

class DevRecovery : public ::testing::TestWithParam<Language> {
 protected:
  void SetUp() override {
    if (std::string(GetParam().name) == "TypeScript") OSTREL_SKIP_WITHOUT_BUN();
    root_ = fs::canonical(tmp_.path());
    project_ = root_ / "project";
    fs::path example = kSource / "examples" / "counter-chat";
    if (std::string(GetParam().example) != ".") example /= GetParam().example;
    fs::create_directories(project_ / "src");
    for (const auto& entry : fs::directory_iterator(example / "src")) {
      if (entry.is_regular_file()) fs::copy_file(entry.path(), project_ / "src" / entry.path().filename());
    }
    data_ = project_ / ".ostrel";
  }
  void TearDown() override {
    // Unmounted before the temporary directory (a member) is removed.
    if (mounted_) ::umount2(mounted_->c_str(), MNT_DETACH);
  }

  struct Run {
    std::unique_ptr<Subprocess> process;
    std::uint16_t port = 0;
    SteadyClock::time_point started;
    SteadyClock::time_point ready;
  };

  // A run on the project's data directory, leading a process group of its
  // own (its hosts are in it), once its banner is out.
  Run start() {
    Run run;
    SubprocessOptions o;
    o.argv = {kOstrel, "dev", "--project", project_.string(), "--port", "0", "--data-dir", data_.string(),
              "--sdk-host", (kSource / "sdk/js/host.js").string()};
    o.env = {{"PYTHONPATH", (kSource / "sdk/python").string()},
             {"PYTHONDONTWRITEBYTECODE", "1"},
             {"NO_COLOR", "1"},
             {"PATH", (kSource / ".tools/node_modules/.bin").string() + ":" +
                          (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")},
             {"SPDLOG_LEVEL", "ostrel=error,ostrel::dev=warn,ostrel::sandbox::local=info"}};
    o.unset_env = {"OSTREL_SECRET",   "OSTREL_PORT",    "OSTREL_DATA_DIR",     "OSTREL_PROJECT",
                   "OSTREL_PROJECT_ID", "OSTREL_ENTRYPOINT", "OSTREL_STORAGE", "OSTREL_PYTHON",
                   "OSTREL_SDK_HOST", "OSTREL_LOG_MODE", "OSTREL_HOST_IDLE_TIMEOUT_MS", "OSTREL_BUCKET",
                   "OSTREL_PARENT_LIFETIME_STDIN", "OSTREL_SOCKET_MAX_CONNECTIONS"};
    o.own_process_group = true;
    run.started = SteadyClock::now();
    run.process = std::make_unique<Subprocess>(o);
    if (!run.process->wait_for_output("Connect your application", kBound)) {
      ADD_FAILURE() << "no banner: " << run.process->out() << run.process->err();
      return run;
    }
    run.ready = SteadyClock::now();
    const std::string marker = "Ready    http://127.0.0.1:";
    const auto at = run.process->out().find(marker);
    if (at == std::string::npos) {
      ADD_FAILURE() << "no server URL in the banner: " << run.process->out();
      return run;
    }
    run.port = static_cast<std::uint16_t>(std::stoul(run.process->out().substr(at + marker.size())));
    return run;
  }

  // A run with the load on it, once every actor has a few increments.
  Run start_under(Load& load) {
    Run run = start();
    if (run.port == 0) return run;
    load.start(run.port);
    EXPECT_TRUE(load.wait_for_more(*run.process, 5));
    return run;
  }

  // The load goes on on the run a little longer, then stops; nothing it
  // was acknowledged is lost; the run stops cleanly.
  static void ends_with_nothing_lost(Load& load, Run& run) {
    load.resume(run.port);
    ASSERT_TRUE(load.wait_for_more(*run.process, 5));
    load.stop();
    expect_nothing_lost(load, run.port);
    run.process->signal(SIGTERM);
    EXPECT_EQ(run.process->wait(kBound), 0) << run.process->out() << run.process->err();
  }

  // The host process of one actor, among the run's children.
  static std::optional<pid_t> host_of(Run& run, const std::string& actor) {
    for (pid_t child : live_children(run.process->pid())) {
      if (environment_of(child, "OSTREL_ACTOR").find("\"" + actor + "\"") != std::string::npos) return child;
    }
    return std::nullopt;
  }

  testing::TempDir tmp_{"ostrel-dev-recovery"};
  fs::path root_, project_, data_;
  std::optional<fs::path> mounted_;
};

TEST_P(DevRecovery, AfterTheWholeRunWasKilledTheFirstCallOfItsRestartSucceeds) {
  Load load(kActors);
  Run first = start_under(load);
  ASSERT_NE(first.port, 0);

  // The run, its hosts and whatever they started, at once, under load.
  ASSERT_EQ(::kill(-first.process->pid(), SIGKILL), 0);
  EXPECT_EQ(first.process->wait(kBound), 128 + SIGKILL);
  ASSERT_TRUE(load.pause(*first.process));

  Run second = start();
  ASSERT_NE(second.port, 0);
  for (const std::string& actor : kActors) {
    Call c = load.probe(second.port, actor);
    EXPECT_TRUE(c.value) << actor << ": " << c.status << " " << c.body << "\n" << second.process->out();
  }
  if (auto first_success = load.first_success_after(second.started)) {
    std::printf("restart to the first success: %.0f ms (%.0f ms after the banner)\n",
                ms_between(second.started, *first_success), ms_between(second.ready, *first_success));
  }
  EXPECT_TRUE(has_line_with(second.process->out(), {"ended a local actor host of the previous run"}))
      << second.process->out();

  ends_with_nothing_lost(load, second);
}

TEST_P(DevRecovery, AfterOneHostWasKilledTheNextCallOnItsActorSucceeds) {
  Load load(kActors);
  Run run = start_under(load);
  ASSERT_NE(run.port, 0);

  std::optional<pid_t> host = host_of(run, "c1");
  ASSERT_TRUE(host) << "no host for c1";
  const std::string host_id = environment_of(*host, "OSTREL_HOST_ID");
  const SteadyClock::time_point killed = SteadyClock::now();
  ASSERT_EQ(::kill(*host, SIGKILL), 0);
  // The runtime reaps its child and releases what it held.
  ASSERT_TRUE(run.process->wait_until(
      [&] { return has_line_with(run.process->out(), {"local actor host ended", "host_id=" + host_id}); }, kBound))
      << run.process->out();
  ASSERT_TRUE(load.pause(*run.process));
  Call next = load.probe(run.port, "c1");
  EXPECT_TRUE(next.value) << next.status << " " << next.body << "\n" << run.process->out();
  if (auto first_success = load.first_success_after(killed, "c1")) {
    std::printf("host's death to the first success on its actor: %.0f ms\n", ms_between(killed, *first_success));
  }

  ends_with_nothing_lost(load, run);
}

TEST_P(DevRecovery, OnceAFullFileSystemHasRoomAgainEveryActorIsServedWithoutARestart) {
  // A small file system of its own for the data directory.
  const fs::path small = root_ / "small";
  fs::create_directories(small);
  if (::mount("ostrel-test", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=32m,mode=0700") != 0)
    GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
  mounted_ = small;
  data_ = small / "data";

  Load load(kActors);
  Run run = start_under(load);
  ASSERT_NE(run.port, 0);

  // Filled to the last block, under load.
  const fs::path filler = small / "filler";
  {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::vector<char> block(64 * 1024, 'x');
    for (std::size_t size = block.size(); size > 0;) {
      if (::write(fd, block.data(), size) < 0) size /= 2;
    }
    ::close(fd);
  }
  ASSERT_TRUE(load.wait_for_failures(*run.process));
  ASSERT_TRUE(run.process->wait_until(
      [&] { return lines_with(run.process->out(), "host session is permanently fenced") > 0; }, kBound))
      << run.process->out();

  // Room again, with calls still coming. The runtime writes what the full
  // disk refused at its next attempt; from then on, the next call on each
  // actor is served.
  fs::remove(filler);
  ASSERT_TRUE(run.process->wait_until([&] { return refused_writes_written(run.process->out()); }, kBound))
      << run.process->out();
  ASSERT_TRUE(load.pause(*run.process));
  for (const std::string& actor : kActors) {
    Call c = load.probe(run.port, actor);
    EXPECT_TRUE(c.value) << actor << ": " << c.status << " " << c.body << "\n" << run.process->out();
  }

  ends_with_nothing_lost(load, run);
}

INSTANTIATE_TEST_SUITE_P(Languages, DevRecovery, ::testing::ValuesIn(kLanguages),
                         [](const ::testing::TestParamInfo<Language>& info) { return std::string(info.param.name); });

}  // namespace dev_recovery_test
}  // namespace
}  // namespace ostrel
