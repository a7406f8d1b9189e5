/*
 * Runs LocalSandboxProvider against a real store file, a LocalRuntime that spawns the stub host
 * program, and ownership records that each test scripts. A typical test spawns ensure_host as a
 * task, waits for the stub's "started" note, lets the host become ready, and then joins the task,
 * so that spawn, readiness and ownership check come in a known order. Two clocks are at work:
 * time_ moves the runtime's polls and deadlines, while clock_ stands at kNow and decides whether a
 * lease has expired. Checks inside the coroutines use EXPECT and guard later reads with an if,
 * because ASSERT's plain return does not compile in a coroutine.
 */
#include "sandbox/local/provider.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "async/task.hpp"
#include "clock.hpp"
#include "core/log.hpp"
#include "sandbox/local/local_host_fixture.hpp"

namespace ostrel::sandbox::local {
namespace {
namespace provider_test {

namespace asio = boost::asio;
using testing::host_request;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Milliseconds at which clock_ stands. Leases are scripted relative to it: one that expires at
// kNow counts as expired, one at kNow + 1 does not.
constexpr std::uint64_t kNow = 1'700'000'000'000;

// The ownership records a test scripts: each get_owner takes the next
// answer; once one is left it keeps being given.
class ScriptedPlacement final : public placement::ObjectPlacementStore {
 public:
  using Answer = Result<std::optional<placement::ObjectPlacement>>;

  // Replaces what was left of an earlier script but keeps asked_, so the recorded questions run on
  // over the whole test.
  void script(std::vector<Answer> answers) {
    std::lock_guard lock(mu_);
    answers_.assign(answers.begin(), answers.end());
  }
  // Returns a copy made under the lock, so the caller can read it while later calls append.
  std::vector<std::string> asked() const {
    std::lock_guard lock(mu_);
    return asked_;
  }

  // The key is recorded before the script is looked at, so a call counts even when nothing is
  // scripted; it then gets a success that holds no record, not an error. Scripted {A, B}, the
  // calls get A, B, B and so on. The lock is not held across a suspension, since the body awaits
  // nothing.
  asio::awaitable<Answer> get_owner(actor::ActorKey actor) override {
    std::lock_guard lock(mu_);
    asked_.push_back(actor.storage_key());
    if (answers_.empty()) co_return std::optional<placement::ObjectPlacement>();
    Answer answer = answers_.front();
    if (answers_.size() > 1) answers_.pop_front();
    co_return answer;
  }
  // Answers with an error, so that a provider that began to ask for hints would show it here
  // instead of seeing a missing record.
  asio::awaitable<Result<std::optional<placement::PlacementWithHint>>> get_owner_with_hint(
      actor::ActorKey) override {
    co_return fail("not used by the local provider");
  }

 private:
  // Guards both containers below; mutable so that the const asked() can take it.
  mutable std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<std::string> asked_;
};

placement::ObjectPlacement owner(std::string host_id, std::string session_id, std::uint64_t expires_at_ms) {
  placement::ObjectPlacement p;
  p.lease = host_leases::HostLease{host_id, session_id, "http://127.0.0.1:9/" + host_id, expires_at_ms};
  p.storage_key = "object.v4.p:counter:a1";
  p.owner_host_id = p.lease.id;
  p.region = "local";
  p.owner_epoch = 1;
  return p;
}

// Puts a provider on top of the fixture's runtime. Tests call make_provider first, then script
// placement_, and reach the runtime through provider.runtime() when they need to go past the
// provider.
class LocalProviderTest : public testing::LocalHostFixture {
 protected:
  // The runtime has to exist before the provider built on it. Ungated stubs run on by themselves;
  // gated ones need become_ready or open_gate from the test.
  LocalSandboxProvider& make_provider(std::vector<std::string> extra = {}, bool gated = true) {
    LocalRuntime& runtime = make_runtime(std::move(extra), gated);
    provider_.emplace(runtime, project_, placement_, clock_);
    return *provider_;
  }

  // host_request leaves project_dir alone, and ensure_host refuses a directory other than the
  // provider's, so it is filled in here.
  ActorHostRequest request(std::string host_id = "h1", std::string actor_id = "a1") {
    ActorHostRequest r = host_request(std::move(host_id), std::move(actor_id));
    r.project_dir = project_.string();
    return r;
  }

  // The row of a host ID, as row() shows a token's.
  asio::awaitable<std::string> row_of(std::string host_id) {
    // Looks up by host ID because a host reserved inside ensure_host leaves the test without a
    // token.
    auto state = co_await store_.host_by_id(host_id);
    if (!state) co_return "error: " + state.error().to_string();
    if (!*state) co_return "none";
    // A ready row comes back as the bare status, without the epoch and session that row() adds.
    if ((*state)->status == "failed") co_return "failed: " + (*state)->error.value_or("-");
    co_return (*state)->status;
  }

  // Success becomes "ok", so that a failed comparison prints the error's text and not just false.
  std::string error_of(const Status& s) { return s ? "ok" : s.error().to_string(); }
  template <class T>
  std::string error_of(const Result<T>& r) {
    return r ? "ok" : r.error().to_string();
  }

  // Compared as text by its components; the tests do not create it on disk.
  const fs::path project_ = "/work/project";
  // Shared, so a test can go on scripting and questioning it after the provider has been given it.
  std::shared_ptr<ScriptedPlacement> placement_ = std::make_shared<ScriptedPlacement>();
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(kNow);
  std::optional<LocalSandboxProvider> provider_;
};

// A trailing or doubled slash adds no component, so the paths stay equal. A path below the
// project, or the same names without the leading root, is a different directory.
TEST(SameDirectory, ComparesComponents) {
  EXPECT_TRUE(same_directory("/work/project", "/work/project/"));
  EXPECT_TRUE(same_directory("/work//project", "/work/project"));
  EXPECT_FALSE(same_directory("/work/project", "/work/other"));
  EXPECT_FALSE(same_directory("/work/project", "/work/project/sub"));
  EXPECT_FALSE(same_directory("/work/project", "work/project"));
}

// Each case spoils one field of an otherwise good request, so the expected text names the check
// that refused it.
TEST_F(LocalProviderTest, RefusesRequestsItCannotServeBeforeReservingAnything) {
  LocalSandboxProvider& provider = make_provider();
  struct Case {
    std::string name;
    std::function<void(ActorHostRequest&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"other directory", [](ActorHostRequest& r) { r.project_dir = "/work/other"; },
       "local deployments must use the current project directory"},
      {"secret", [](ActorHostRequest& r) { r.secret_refs = {"db-password"}; },
       "Kubernetes secret references are unavailable in local mode"},
      {"no actor", [](ActorHostRequest& r) { r.actor.reset(); }, "local actor identity missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActorHostRequest r = request();
    c.change(r);
    EXPECT_EQ(error_of(run(provider.ensure_host(r))), c.error);
  }
  // An empty actor ID is refused as well; the wording of that error is left open.
  ActorHostRequest invalid = request();
  invalid.actor->actor_id = "";
  auto refused = run(provider.ensure_host(invalid));
  EXPECT_FALSE(refused);
  // The first check shows that the lookup itself worked, the second that it found no row. All four
  // refused requests named h1, so a reservation made by one of them would turn up here.
  EXPECT_EQ(error_of(run(store_.host_by_id("h1"))), "ok");
  EXPECT_FALSE(run(store_.host_by_id("h1")).value());

  auto spares = run(provider.stopped_spares({SpareHandle{}}));
  EXPECT_EQ(error_of(spares), "local hosts use their own process registry");
}

// Two calls for one host, with the project directory spelled in two ways, must get equal handles
// from a single process.
TEST_F(LocalProviderTest, ConcurrentEnsureHostCallsShareOneProcess) {
  LocalSandboxProvider& provider = make_provider();
  // One answer is enough for both calls, as the last one is given again.
  placement_->script({std::optional(owner("h1", "session-h1", kNow + 30000))});
  run([&]() -> asio::awaitable<void> {
    auto executor = runner_.context().get_executor();
    ActorHostRequest with_slash = request();
    with_slash.project_dir = project_.string() + "/";
    auto one = async::spawn(executor, provider.ensure_host(request()));
    auto two = async::spawn(executor, provider.ensure_host(with_slash));
    (void)co_await stubs_.expect("h1", "started");
    // Waits for one parked host task, the default: the second call must not have added another.
    co_await become_ready("h1");
    auto first = co_await one.join();
    auto second = co_await two.join();
    // The outer result is the task's, the inner one ensure_host's own.
    EXPECT_TRUE(first && *first && second && *second);
    if (first && *first) {
      const ActorHostHandle& h = **first;
      EXPECT_EQ(h.host_id, "h1");
      EXPECT_EQ(h.route, "http://127.0.0.1:9/h1");
      EXPECT_EQ(h.canonical_region, "local");
      EXPECT_EQ(h.owner_epoch, 1u);
      EXPECT_EQ(h.lease, owner("h1", "session-h1", kNow + 30000).lease);
      EXPECT_FALSE(h.provisioning);
      if (second && *second) {
        EXPECT_EQ(**second, h);
      }
    }
    // Just the first question is checked; how often the two calls ask between them is left open.
    EXPECT_EQ(placement_->asked().front(), "object.v4.p:counter:a1");
    HostTerminationRequest termination{"cfg", {"local"}};
    auto terminated = co_await provider.terminate_hosts(termination);
    EXPECT_TRUE(terminated);
    if (terminated) {
      EXPECT_EQ(*terminated, (HostTermination{"local", {"h1"}}));
    }
    // expect() took the one "started" note above, so a note still counted here would mean a second
    // process. The check comes after terminate_hosts, when the host has been ended.
    EXPECT_EQ(stubs_.count("h1", "started"), 0u);
  }());
}

// The first record does not confirm the host that became ready and the second does, so ensure_host
// must retire the first process, start another under the same host ID, and return its handle.
TEST_F(LocalProviderTest, UnconfirmedReadyHostIsRetiredAndReplaced) {
  using Answer = ScriptedPlacement::Answer;
  struct Case {
    std::string name;
    std::function<Answer(const std::string& host)> first;
  };
  const std::vector<Case> cases = {
      {"no record", [](const std::string&) -> Answer { return std::optional<placement::ObjectPlacement>(); }},
      {"another session",
       [](const std::string& host) -> Answer {
         return std::optional(owner(host, "session-other", kNow + 30000));
       }},
      {"another host",
       [](const std::string& host) -> Answer {
         // Here the session is right and the host ID is not: a match on the session alone must not
         // do.
         return std::optional(owner("h9", "session-" + host, kNow + 30000));
       }},
      {"expires exactly now",
       [](const std::string& host) -> Answer { return std::optional(owner(host, "session-" + host, kNow)); }},
  };
  LocalSandboxProvider& provider = make_provider();
  std::string logs;
  // The capture is given a pointer to logs, so it is switched off at the end, before logs goes out
  // of scope.
  log::capture_for_tests(&logs, false, "info");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new host and actor for each case keep rows and notes of earlier cases out of this one.
    const std::string host = "h" + std::to_string(++n);
    const std::string actor_id = "a" + std::to_string(n);
    // A lease expiring one millisecond after now is handed out.
    placement_->script({c.first(host), std::optional(owner(host, "session-" + host, kNow + 1))});
    run([&]() -> asio::awaitable<void> {
      auto ensure =
          async::spawn(runner_.context().get_executor(), provider.ensure_host(request(host, actor_id)));
      // The note's text is the stub's pid, so two different texts mean two processes.
      const std::string first = co_await stubs_.expect(host, "started");
      co_await become_ready(host);
      (void)co_await stubs_.expect(host, "eof");
      const std::string second = co_await stubs_.expect(host, "started");
      EXPECT_NE(first, second);
      co_await become_ready(host);
      auto handle = co_await ensure.join();
      EXPECT_TRUE(handle && *handle);
      if (handle && *handle) {
        // This expiry is in the second answer alone, so it shows which record the handle was made
        // from.
        EXPECT_EQ((*handle)->lease->expires_at_ms, kNow + 1);
      }
    }());
    EXPECT_NE(logs.find("retiring an unconfirmed local actor host"), std::string::npos);
    EXPECT_NE(logs.find(host), std::string::npos);
  }
  log::capture_for_tests(nullptr, false, "");
}

// The single scripted answer is repeated for ever, so every start ends in the same mismatch.
// ensure_host has to give up after kHostStartsPerEnsure starts, with an error that names the lease
// it found.
TEST_F(LocalProviderTest, AMismatchNoFreshHostMendsEndsEnsureHostAfterItsStarts) {
  LocalSandboxProvider& provider = make_provider();
  placement_->script({std::optional(owner("h1", "session-other", kNow + 30000))});
  run([&]() -> asio::awaitable<void> {
    auto executor = runner_.context().get_executor();
    auto ensure = async::spawn(executor, provider.ensure_host(request()));
    for (int start = 0; start < kHostStartsPerEnsure; ++start) {
      (void)co_await stubs_.expect("h1", "started");
      co_await become_ready("h1");
      (void)co_await stubs_.expect("h1", "eof");
    }
    // Either ensure_host ends, or one host more starts.
    auto another = async::spawn(executor, stubs_.expect("h1", "started"));
    // Index 0 means ensure_host ended first. Waiting on both keeps the test from hanging if one
    // more host is started instead.
    auto ended = co_await async::select(ensure, another);
    EXPECT_EQ(ended.index(), 0u) << "a host beyond the bound was started";
    if (ended.index() == 0) {
      // The outer result is that of the task, the inner one that of ensure_host.
      const Result<Result<ActorHostHandle>>& handle = std::get<0>(ended);
      EXPECT_TRUE(handle);
      if (handle) {
        EXPECT_EQ(error_of(*handle),
                  "local actor host was not confirmed as the actor's owner after 3 starts: the ownership record "
                  "holds the lease of host h1 session session-other");
        EXPECT_TRUE(!*handle && handle->error().is(ErrorKind::unavailable));
      }
    }
    // This task waits for a note that is not expected to come, so it is ended here and does not
    // stay behind.
    another.abort();
    // The ownership record is read once for each start.
    EXPECT_EQ(placement_->asked().size(), static_cast<std::size_t>(kHostStartsPerEnsure));
  }());
}

// The stub starts but writes no ready file, so ensure_host has to hand on the failure text that
// the runtime left in the row.
TEST_F(LocalProviderTest, EnsureHostReportsTheFailureTheHostLeft) {
  LocalSandboxProvider& provider = make_provider({"STUB_READY=never"}, false);
  run([&]() -> asio::awaitable<void> {
    auto ensure = async::spawn(runner_.context().get_executor(), provider.ensure_host(request()));
    (void)co_await stubs_.expect("h1", "started");
    // The deadline must be armed before time moves; armed after the advance, it would lie another
    // 30 seconds ahead.
    co_await time_.wait_armed_at(time_.now() + 30s);
    co_await time_.advance(30s);
    auto handle = co_await ensure.join();
    EXPECT_TRUE(handle);
    if (handle) {
      EXPECT_EQ(error_of(*handle), "local actor host did not become ready within 30 seconds");
    }
  }());
}

// Takes one host through no row, starting, ready and retiring, and asks wait_ready at each stage.
TEST_F(LocalProviderTest, WaitReadyFollowsTheRow) {
  LocalSandboxProvider& provider = make_provider({"STUB_ON_EOF=ignore"});
  run([&]() -> asio::awaitable<void> {
    // Without a row there is nothing to wait for, so the call fails at once.
    Status missing = co_await provider.wait_ready("h1");
    EXPECT_TRUE(!missing && missing.error().is(ErrorKind::host_not_ready));
    EXPECT_EQ(error_of(missing), "actor host is not ready");

    // Starts the host through the runtime, past ensure_host, so no ownership record has to be
    // scripted.
    auto token = co_await provider.runtime().start_host(request());
    auto waiting = async::spawn(runner_.context().get_executor(), provider.wait_ready("h1"));
    (void)co_await stubs_.expect("h1", "started");
    // While the row is starting, the call stays pending.
    EXPECT_FALSE(waiting.is_finished());
    co_await become_ready("h1");
    EXPECT_EQ(error_of(co_await waiting.join()), "ok");
    EXPECT_EQ(error_of(co_await provider.wait_ready("h1")), "ok");

    // Retiring: the host ignores the end of its input, so its row stays
    // retiring until the grace has passed.
    EXPECT_TRUE(co_await store_.retire_host(*token));
    // The row was changed in the store directly, so the runtime has to be told to look again.
    provider.runtime().bump();
    (void)co_await stubs_.expect("h1", "eof");
    EXPECT_EQ(co_await row(*token), "retiring");
    EXPECT_EQ(error_of(co_await provider.wait_ready("h1")), "actor host is not ready");
    co_await time_.wait_armed_at(time_.now() + 7s);
    co_await time_.advance(7s);
    EXPECT_EQ(co_await row_after(*token, "retiring"), "none");
  }());
}

// The termination names no region and finds no host, and still succeeds; what it leaves behind is
// the closed configuration "cfg", which the next ensure_host runs into.
TEST_F(LocalProviderTest, TerminatedConfigurationTakesNoMoreHosts) {
  LocalSandboxProvider& provider = make_provider();
  run([&]() -> asio::awaitable<void> {
    HostTerminationRequest termination{"cfg", {}};
    auto terminated = co_await provider.terminate_hosts(termination);
    EXPECT_TRUE(terminated);
    if (terminated) {
      EXPECT_EQ(*terminated, (HostTermination{"local", {}}));
    }
    EXPECT_EQ(error_of(co_await provider.ensure_host(request())), "local deployment is restarting");
  }());
}

// Both waits must end on cancel() alone, before any time is moved.
TEST_F(LocalProviderTest, CancelledRuntimeEndsEveryWait) {
  // The stub stays at its gate, deaf to its input: its row stays starting
  // until the grace after the cancellation has passed.
  LocalSandboxProvider& provider = make_provider();
  run([&]() -> asio::awaitable<void> {
    auto executor = runner_.context().get_executor();
    auto starting = async::spawn(executor, provider.ensure_host(request()));
    (void)co_await stubs_.expect("h1", "started");
    auto waiting = async::spawn(executor, provider.wait_ready("h1"));
    provider.runtime().cancel();
    auto interrupted = co_await starting.join();
    EXPECT_TRUE(interrupted);
    if (interrupted) {
      EXPECT_EQ(error_of(*interrupted), "local runtime is shutting down");
    }
    auto waited = co_await waiting.join();
    EXPECT_TRUE(waited);
    if (waited) {
      EXPECT_EQ(error_of(*waited), "local runtime is shutting down");
    }
    // The host task ends its starting host as retired, like any other end.
    co_await time_.wait_armed_at(time_.now() + 7s);
    co_await time_.advance(7s);
    co_await provider.runtime().join_hosts();
    // The row stays, as failed; hosts retired by shutdown() in the next test leave no row.
    EXPECT_EQ(co_await row_of("h1"), "failed: local actor startup was retired");
  }());
}

// One host is ready and one still starting when shutdown() is called; both must see the end of
// their input and lose their rows without time being moved.
TEST_F(LocalProviderTest, ShutdownRetiresEveryHost) {
  LocalSandboxProvider& provider = make_provider();
  placement_->script({std::optional(owner("h1", "session-h1", kNow + 30000))});
  run([&]() -> asio::awaitable<void> {
    auto executor = runner_.context().get_executor();
    auto ready = async::spawn(executor, provider.ensure_host(request()));
    (void)co_await stubs_.expect("h1", "started");
    co_await become_ready("h1");
    EXPECT_TRUE(co_await ready.join());
    // Read at the spawn, so it reaches h2 and not h1, which is already running.
    late_env_ = {"STUB_READY=never"};
    EXPECT_TRUE(co_await provider.runtime().start_host(request("h2", "a2")));
    (void)co_await stubs_.expect("h2", "started");

    co_await provider.shutdown();
    // Requests that come after shutdown() are refused, also for a host and actor not seen before.
    EXPECT_EQ(error_of(co_await provider.ensure_host(request("h3", "a3"))), "local runtime is shutting down");
    (void)co_await stubs_.expect("h1", "eof");
    (void)co_await stubs_.expect("h2", "eof");
    co_await provider.runtime().join_hosts();
    EXPECT_EQ(co_await row_of("h1"), "none");
    EXPECT_EQ(co_await row_of("h2"), "none");
    // wait_ready goes by the missing row here, and so gives the same answer as for a host that was
    // not started.
    EXPECT_EQ(error_of(co_await provider.wait_ready("h1")), "actor host is not ready");
  }());
}

}  // namespace provider_test
}  // namespace
}  // namespace ostrel::sandbox::local
