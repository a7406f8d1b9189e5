/*
 * Checks the scripted sandbox provider that stands in for a real one in the pool tests. Each
 * operation takes its next scripted step, or its default once the script is used up, and keeps
 * counts and a record of what it was asked. The tests run calls as tasks under manual time, so
 * they can watch calls while they are held, delayed or hanging.
 */
#include "support/fake_sandbox_provider.hpp"

#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "async/timeout.hpp"

namespace ostrel::testing {
namespace {
namespace fake_provider_test {

using namespace std::chrono_literals;
using Op = FakeSandboxProvider::Op;
using sandbox::SpareHandle;
using sandbox::SpareRequest;

// Only the name varies, and the handles expected below are derived from it: "a" gives the resource
// ID "res-a".
SpareRequest request(std::string name) { return {std::move(name), "img", "z1", std::nullopt, {1000, 256}}; }

class FakeSandboxProviderTest : public ::testing::Test {
 protected:
  std::chrono::steady_clock::time_point now() { return async::now(rt_.executor()); }

  async::Runtime rt_{{.io_threads = 2}};
  // Attached to the runtime's context, so the runtime has to be declared before it.
  async::ManualTime& time_ = async::ManualTime::attach(rt_.context());
  std::shared_ptr<FakeSandboxProvider> fake_ = std::make_shared<FakeSandboxProvider>();
};

TEST_F(FakeSandboxProviderTest, CreateFollowsItsScriptThenTheDefault) {
  SpareHandle odd = FakeSandboxProvider::handle_for(request("a"));
  // A region the request did not ask for shows that a scripted handle is returned as it stands,
  // without correction.
  odd.canonical_region = "elsewhere";
  fake_->script(Op::create, {.error = Error("quota exceeded")});
  fake_->script(Op::create, {.handle = odd});
  fake_->script(Op::create, {.delay = 5s});

  auto failed = rt_.block_on(fake_->create_spare(request("a")));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "quota exceeded");
  EXPECT_EQ(rt_.block_on(fake_->create_spare(request("a"))), odd);

  const auto start = now();
  auto delayed = async::spawn(rt_.executor(), fake_->create_spare(request("b")));
  // The sleep must be registered before time moves. If the clock jumped first, the sleep would end
  // 5 s after the new time and the join would not return.
  rt_.block_on(time_.wait_armed_at(start + 5s));
  rt_.block_on(time_.advance(5s));
  auto made = rt_.block_on(delayed.join());
  // The first check is for the task, the second for the call's own result; only then is there a
  // handle behind both.
  ASSERT_TRUE(made && *made);
  EXPECT_EQ(**made, FakeSandboxProvider::handle_for(request("b")));
  const SpareHandle& h = **made;
  EXPECT_EQ(h.resource_id, "res-b");
  EXPECT_FALSE(h.control_token.empty());
  EXPECT_FALSE(h.control_route.empty());
  EXPECT_EQ(h.canonical_region, "z1");

  EXPECT_EQ(rt_.block_on(fake_->create_spare(request("c"))), FakeSandboxProvider::handle_for(request("c")));
  // The refused call is recorded and counted as finished too: two requests for "a", one for "b"
  // and one for "c".
  EXPECT_EQ(fake_->create_requests().size(), 4u);
  auto counts = fake_->counts(Op::create);
  EXPECT_EQ(counts.calls, 4u);
  EXPECT_EQ(counts.finished, 4u);
  EXPECT_EQ(counts.in_flight, 0u);
}

TEST_F(FakeSandboxProviderTest, CountsConcurrentCallsAndAbandonedHangs) {
  auto gate = std::make_shared<Gate>();
  fake_->set_default(Op::retire, {.gate = gate});
  std::vector<async::TaskHandle<Status>> calls;
  for (const char* name : {"a", "b", "c"}) {
    calls.push_back(async::spawn(rt_.executor(), fake_->retire_spare(FakeSandboxProvider::handle_for(request(name)))));
  }
  rt_.block_on(fake_->wait_in_flight(Op::retire, 3));
  gate->open();
  for (auto& call : calls) {
    auto r = rt_.block_on(call.join());
    EXPECT_TRUE(r && *r);
  }
  auto retired = fake_->counts(Op::retire);
  // The peak stays at 3 after the calls have drained, so a test can check a concurrency limit
  // afterwards.
  EXPECT_EQ(retired.max_in_flight, 3u);
  EXPECT_EQ(retired.in_flight, 0u);
  EXPECT_EQ(retired.finished, 3u);
  EXPECT_EQ(fake_->retired().size(), 3u);

  // A hanging call ends only when abandoned, and then leaves the count.
  fake_->script(Op::stopped, {.hang = true});
  const auto start = now();
  // The hanging step never completes by itself; the timeout drops it after 30 s of simulated time.
  auto bounded = async::spawn(rt_.executor(), async::with_timeout(30s, fake_->stopped_spares({})));
  rt_.block_on(time_.wait_armed_at(start + 30s));
  rt_.block_on(time_.advance(30s));
  auto r = rt_.block_on(bounded.join());
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is(ErrorKind::timed_out));
  auto stopped = fake_->counts(Op::stopped);
  // An abandoned call remains in the number of calls but is neither in flight nor finished, which
  // sets it apart from one that failed.
  EXPECT_EQ(stopped.calls, 1u);
  EXPECT_EQ(stopped.in_flight, 0u);
  EXPECT_EQ(stopped.finished, 0u);
}

TEST_F(FakeSandboxProviderTest, StoppedReportsTheStoppedAmongThoseAsked) {
  // "res-z" is stopped but not asked about, and "res-b" is asked about but not stopped, so only
  // "res-a" may come back.
  fake_->set_stopped({"res-a", "res-z"});
  std::vector<SpareHandle> asked{FakeSandboxProvider::handle_for(request("a")),
                                 FakeSandboxProvider::handle_for(request("b"))};
  auto got = rt_.block_on(fake_->stopped_spares(asked));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{"res-a"}));
  EXPECT_EQ(fake_->inspected(), (std::vector<std::vector<SpareHandle>>{asked}));
  // The fake offers no hosts, so this call returns an error.
  EXPECT_FALSE(rt_.block_on(fake_->ensure_host({})));
}

}  // namespace fake_provider_test
}  // namespace
}  // namespace ostrel::testing
