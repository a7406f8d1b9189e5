// The provisioner without a spare pool, as development mode runs it: the
// local provider starts the stub host program as a real child process.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "async/oneshot.hpp"
#include "async/task.hpp"
#include "control_plane/service/provisioner.hpp"
#include "control_plane/service/provisioner_fixture.hpp"
#include "json/text.hpp"
#include "sandbox/local/local_host_fixture.hpp"
#include "sandbox/local/provider.hpp"
#include "support/log_capture.hpp"

namespace ostrel::control_plane::service {
namespace {
namespace local_provisioner_test {

namespace asio = boost::asio;
using fixture::kNowMs;

// Forwards to the local provider and hands the test the first host request,
// so that it learns the new host's identity before the host is ready.
class ObservedProvider final : public sandbox::SandboxProvider {
 public:
  ObservedProvider(std::shared_ptr<sandbox::SandboxProvider> inner, async::OneshotSender<sandbox::ActorHostRequest> tx)
      : inner_(std::move(inner)), tx_(std::move(tx)) {}

  asio::awaitable<Status> wait_ready(std::string host_id) override { return inner_->wait_ready(std::move(host_id)); }
  asio::awaitable<Result<std::vector<std::string>>> stopped_spares(std::vector<sandbox::SpareHandle> spares) override {
    return inner_->stopped_spares(std::move(spares));
  }
  // This is a plain function that returns the inner awaitable, not a coroutine. The request is
  // therefore sent at the moment of the call, before the inner provider is called at all.
  asio::awaitable<Result<sandbox::ActorHostHandle>> ensure_host(sandbox::ActorHostRequest request) override {
    {
      // The lock covers only the handover. The block ends before the call is forwarded, so the
      // mutex is not held while the inner provider works.
      std::lock_guard lock(mu_);
      // The sender can be used once. After the first request tx_ is empty, and later requests pass
      // straight through to the inner provider.
      if (tx_) {
        (void)tx_->send(request);  // the test may have stopped listening
        tx_.reset();
      }
    }
    return inner_->ensure_host(std::move(request));
  }
  asio::awaitable<Result<sandbox::HostTermination>> terminate_hosts(sandbox::HostTerminationRequest request) override {
    return inner_->terminate_hosts(std::move(request));
  }

 private:
  std::shared_ptr<sandbox::SandboxProvider> inner_;
  std::mutex mu_;
  std::optional<async::OneshotSender<sandbox::ActorHostRequest>> tx_;  // GUARDED_BY(mu_)
};

using fixture::SettableOwner;

// make_provisioner has to run before start_and_terminate, because it fills requests_, which the
// coroutine dereferences. The call run(start_and_terminate(make_provisioner())) gives that order,
// since the argument is evaluated first.
class LocalProvisionerTest : public sandbox::local::testing::LocalHostFixture {
 protected:
  std::shared_ptr<const SandboxHostProvisioner> make_provisioner() {
    // The 5 must agree with owner_epoch in owner_of and with the epoch the first test expects
    // back.
    sandbox::local::LocalRuntime& runtime = make_runtime({"STUB_EPOCH=5"});  // the epoch the host reports
    auto local = std::make_shared<sandbox::local::LocalSandboxProvider>(runtime, project_, placement_, clock_);
    auto [tx, rx] = async::oneshot<sandbox::ActorHostRequest>();
    requests_.emplace(std::move(rx));
    SandboxHostSettings settings{"http://127.0.0.1:7100", "ostrel-control-plane", "ostrel-invoke", 10000, std::nullopt};
    // The provisioner is given the wrapper instead of the local provider, so its host requests
    // pass the one-shot channel whose receiver was stored above.
    return std::make_shared<const SandboxHostProvisioner>(SandboxHostProvisioner(
        settings, fixture::make_issuer(), std::make_shared<ObservedProvider>(local, std::move(tx)), clock_));
  }

  // The working directory is the same project_ path the local provider was built with. The refusal
  // test changes just this field.
  admin::HostLaunchSpec local_spec() const {
    admin::HostLaunchSpec spec;
    spec.project_id = "proj";
    spec.image_ref = "local";
    spec.working_directory = project_.string();
    spec.actor_entrypoint = "src/actors.ts";
    return spec;
  }

  // Builds the ownership record from the request alone, so calling it twice with one request gives
  // equal leases. The test relies on that when it compares the returned lease. The lease ends 30
  // seconds after kNowMs, where the manual clock starts. The request must name an actor, as it is
  // dereferenced here.
  static placement::ObjectPlacement owner_of(const sandbox::ActorHostRequest& request) {
    placement::ObjectPlacement owner;
    owner.lease = host_leases::HostLease{request.host_id, request.session_id, "http://127.0.0.1:9", kNowMs + 30000};
    owner.owner_host_id = request.host_id;
    owner.storage_key = request.actor->storage_key();
    owner.region = request.region;
    owner.owner_epoch = 5;
    return owner;
  }

  // The child process got the request as its host settings.
  void expect_host_environment(const sandbox::ActorHostRequest& request) {
    const std::vector<std::string> env = stubs_.written_environment(request.host_id);
    // The identity and token come from the request, the timeout and URL from the settings in
    // make_provisioner, the entrypoint from local_spec, and the true from the flag
    // start_and_terminate passes to ensure_actor_host.
    const std::vector<std::string> expected = {
        "OSTREL_HOST_ID=" + request.host_id,
        "OSTREL_SESSION_ID=" + request.session_id,
        "OSTREL_HOST_TOKEN=" + request.host_token.reveal(),
        "OSTREL_ACTOR_IS_NEW=true",
        "OSTREL_ENTRYPOINT=src/actors.ts",
        "OSTREL_HOST_IDLE_TIMEOUT_MS=10000",
        "OSTREL_CONTROL_PLANE_URL=http://127.0.0.1:7100",
    };
    // Each expected entry must be present, while further variables in the child's environment are
    // accepted.
    for (const std::string& entry : expected)
      EXPECT_NE(std::find(env.begin(), env.end(), entry), env.end()) << entry;
    EXPECT_EQ(fixture::token_claims(request.host_token.reveal())["processId"], request.host_id);
  }

  // Without a provisioning record the provider is "unknown".
  void expect_completion_event(const sandbox::ActorHostRequest& request) {
    std::vector<nlohmann::ordered_json> events = logs_.messages("actor host provisioning completed");
    ASSERT_EQ(events.size(), 1u);
    const nlohmann::ordered_json& e = events[0];
    EXPECT_EQ(e["provider"], "unknown");
    EXPECT_EQ(e["provider_resource_id"], "");
    EXPECT_EQ(e["provider_reused"], false);
    EXPECT_FALSE(e.contains("provider_provider_started_at_ms"));
    // Searches the whole serialised event, so the host token would be found under whatever field
    // it appeared.
    EXPECT_EQ(json::dump_value(e).find(request.host_token.reveal()), std::string::npos);
  }

  // Plays the host's side while the provisioner's call is still running. The order matters:
  // receive the request, store the owner under its identity, wait for the child to start, and only
  // then let it become ready, so that the ownership record exists by the time readiness is looked
  // at.
  asio::awaitable<void> start_and_terminate(std::shared_ptr<const SandboxHostProvisioner> provisioner) {
    auto executor = runner_.context().get_executor();
    // Spawned rather than awaited, because the steps that let the host become ready come later in
    // this same coroutine.
    auto ensure = async::spawn(executor, provisioner->ensure_actor_host(local_spec(), "local", actor_, true, nullptr));
    std::optional<sandbox::ActorHostRequest> request = co_await requests_->recv();
    // The ASSERT macros leave with a plain return, which a coroutine does not allow. Hence the
    // pairs of EXPECT and co_return here.
    EXPECT_TRUE(request);
    if (!request) co_return;
    const std::string host_id = request->host_id;
    placement_->set(owner_of(*request));
    (void)co_await stubs_.expect(host_id, "started");
    co_await become_ready(host_id);

    auto ensured = co_await ensure.join();
    // There are two layers of result: the outer one says whether the task ran to its end, the
    // inner one is the provisioner's answer. The message comes from whichever layer failed.
    EXPECT_TRUE(ensured && *ensured) << (ensured ? ensured->error().to_string() : ensured.error().to_string());
    if (!ensured || !*ensured) co_return;
    EXPECT_EQ((*ensured)->lease, owner_of(*request).lease);
    EXPECT_EQ((*ensured)->owner_epoch, 5u);

    expect_host_environment(*request);
    expect_completion_event(*request);

    std::vector<std::string> regions(1, "local");  // g++ 12 miscompiles a braced list inside co_await
    auto terminated = co_await provisioner->terminate_hosts(local_spec(), std::move(regions));
    EXPECT_TRUE(terminated) << (terminated ? "" : terminated.error().to_string());
    if (terminated) {
      EXPECT_EQ(terminated->provider, "local");
      EXPECT_EQ(terminated->terminated, std::vector<std::string>(1, host_id));
    }
    (void)co_await stubs_.expect(host_id, "eof");  // its parent let it go: the host stops
  }

  const std::filesystem::path project_ = "/work/project";
  const actor::ActorKey actor_{"proj", "counter", "a1"};
  // Holds no owner until the test sets one, so get_owner answers with an empty optional before
  // that.
  std::shared_ptr<SettableOwner> placement_ = std::make_shared<SettableOwner>();
  std::shared_ptr<clock::ManualClock> clock_ = std::make_shared<clock::ManualClock>(kNowMs);
  std::optional<async::OneshotReceiver<sandbox::ActorHostRequest>> requests_;
  ostrel::testing::LogCapture logs_;
};

TEST_F(LocalProvisionerTest, EnsuresAHostThatReallyStartedAndTerminatesIt) {
  run(start_and_terminate(make_provisioner()));
}

// The test never sets an owner or signals readiness, so the call can return only because the
// refusal comes without waiting for a host.
TEST_F(LocalProvisionerTest, AProviderRefusalIsLoggedOnceAndReturned) {
  auto provisioner = make_provisioner();
  admin::HostLaunchSpec elsewhere = local_spec();
  elsewhere.working_directory = "/work/other";
  auto ensured = run(provisioner->ensure_actor_host(elsewhere, "local", actor_, false, nullptr));
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error().to_string(), "local deployments must use the current project directory");
  std::vector<nlohmann::ordered_json> warnings = logs_.messages("actor host provisioning failed");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0]["error"], "local deployments must use the current project directory");
  EXPECT_EQ(warnings[0]["outcome"], "provider_failed");
}

}  // namespace local_provisioner_test
}  // namespace
}  // namespace ostrel::control_plane::service
