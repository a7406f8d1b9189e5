// The local control plane assembled over real local parts: the first
// deployment built with the SDK stand-in, the routes served on the loopback
// interface, the key of each run, and the start-up refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "control_plane/admin_service.hpp"
#include "control_plane/local/assembly_fixture.hpp"
#include "support/raw_client.hpp"
#include "support/scoped_env.hpp"

namespace ostrel::control_plane::local {
namespace {
namespace local_assembly_test {

namespace fs = std::filesystem;
using ostrel::testing::RawResponse;

// Runs the start-up of the local control plane against a copied project and inspects what it
// leaves behind. The class's assemble() opens the local parts, has the first deployment built and
// registered, and hands back a router that a test can serve on a loopback port. The refusal tests
// look at both the exact error and the data directory, since a bad setting must be rejected before
// the build creates data/code. Assemblies within one test share that data directory, so their
// order matters.
constexpr std::string_view kRejected = R"("admin credential was rejected")";

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// An empty authorization leaves the header out altogether, which makes the request anonymous.
// Connection: close tells the server to end the connection after the one response.
RawResponse get(const ostrel::testing::LoopbackHost& host, const std::string& target,
                const std::string& authorization = "") {
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (!authorization.empty()) request += "Authorization: " + authorization + "\r\n";
  return ostrel::testing::raw_exchange(host.port(), request + "\r\n");
}

// Keeps the cancellation token and the local parts of every assembly until TearDown. The runs are
// cancelled first; then each host runtime is cancelled and its hosts are joined on runtime_, which
// has to be still alive for that.
class LocalAssemblyTest : public testing::LocalProjectFixture {
 protected:
  void TearDown() override {
    for (async::CancellationToken& run : runs_) run.cancel();
    for (std::optional<testing::LocalParts>& parts : parts_) {
      // The slot stays empty if opening the parts failed, because assemble_local fills it only
      // after that step.
      if (!parts) continue;
      parts->provider->runtime().cancel();
      runtime_.block_on(parts->provider->runtime().join_hosts());
    }
  }

  // The coroutine is driven to its end before this returns, so the pointer to the new parts_
  // element stays valid throughout. Only the project directory can be swapped; data_ is the same
  // for every call.
  Result<LocalControlPlane> assemble(DevOptions options, std::optional<fs::path> project = std::nullopt) {
    runs_.emplace_back();
    parts_.emplace_back();
    return runtime_.block_on(
        testing::assemble_local(std::move(options), project.value_or(project_), data_, runs_.back(), &parts_.back()));
  }

  // Declared before the parts that were given its executor, so it is destroyed after them.
  async::Runtime runtime_{async::RuntimeOptions{.io_threads = 2, .blocking_threads = 2}};
  std::deque<async::CancellationToken> runs_;
  std::deque<std::optional<testing::LocalParts>> parts_;
};

TEST_F(LocalAssemblyTest, TheFirstDeploymentIsTheLocalBuildOfTheProject) {
  Result<LocalControlPlane> assembled = assemble(options());
  ASSERT_TRUE(assembled) << assembled.error().to_string();
  // deployment.spec is the configuration as local_launch_spec gives it. The registered one below
  // differs: its entrypoint is the built bundle, and src/actors.py is named in its source.
  EXPECT_EQ(assembled->deployment.spec, local_launch_spec(options(), project_));

  auto registered = runtime_.block_on(assembled->deployment.admin->launch_spec("local"));
  ASSERT_TRUE(registered && *registered);
  const admin::HostLaunchSpec& spec = **registered;
  EXPECT_EQ(spec.image_ref, "local");
  EXPECT_EQ(spec.working_directory, project_.string());
  EXPECT_TRUE(spec.secret_refs.empty());
  ASSERT_TRUE(spec.actor_entrypoint);
  const fs::path bundle = *spec.actor_entrypoint;
  EXPECT_EQ(bundle.filename(), "actors.pyz");
  // Each build has a directory of its own directly below data/code/local, hence the two steps up
  // from the bundle.
  EXPECT_EQ(bundle.parent_path().parent_path(), data_ / "code" / "local");
  EXPECT_TRUE(fs::is_regular_file(bundle));
  EXPECT_EQ(builds(), 1u);
  ASSERT_TRUE(spec.source);
  EXPECT_EQ(spec.source->local.actor_entrypoint, "src/actors.py");

  // Without an API key the admin routes, the observe routes among them,
  // serve everyone; the deployment resource and the contract API are there.
  ostrel::testing::LoopbackHost host(std::move(assembled->router));
  EXPECT_EQ(get(host, "/healthz").status, 200);
  RawResponse actors = get(host, "/v1/projects/local/observe/actors");
  EXPECT_EQ(actors.status, 200) << actors.body;
  RawResponse contract = get(host, "/v1/projects/local/deployment/contract");
  EXPECT_EQ(contract.status, 200) << contract.body;
  EXPECT_NE(contract.body.find(R"("actorName":"greeter")"), std::string::npos);
  EXPECT_EQ(get(host, "/v1/projects/local/deployment").status, 200);
}

TEST_F(LocalAssemblyTest, WithAnApiKeyTheObserveRoutesAskForIt) {
  DevOptions keyed = options();
  keyed.api_key = "dev-key";
  Result<LocalControlPlane> assembled = assemble(keyed);
  ASSERT_TRUE(assembled) << assembled.error().to_string();
  // Declared after assembled, so the server is destroyed before the deployment behind its routes.
  ostrel::testing::LoopbackHost host(std::move(assembled->router));

  for (const std::string target : {"/v1/projects/local/observe/actors", "/v1/projects/local/observe/requests",
                                   "/v1/projects/local/deployment/contract"}) {
    // No header, a wrong key, and the right key without the Bearer scheme.
    for (const std::string refused : {"", "Bearer other-key", "dev-key"}) {
      RawResponse r = get(host, target, refused);
      EXPECT_EQ(r.status, 401) << target << " with '" << refused << "'";
      EXPECT_NE(r.body.find(kRejected), std::string::npos) << r.body;
    }
    RawResponse admitted = get(host, target, "Bearer dev-key");
    EXPECT_EQ(admitted.status, 200) << target << ": " << admitted.body;
  }
}

TEST_F(LocalAssemblyTest, ATokenOfOneRunIsRefusedByTheNext) {
  DevOptions keyed = options();
  keyed.api_key = "dev-key";
  Result<LocalControlPlane> first = assemble(keyed);
  ASSERT_TRUE(first) << first.error().to_string();
  Result<LocalControlPlane> second = assemble(keyed);
  ASSERT_TRUE(second) << second.error().to_string();

  const admin::AdminService& one = *first->deployment.admin;
  const admin::AdminService& next = *second->deployment.admin;
  // Both runs sign with key ID "local", each with a key of its own.
  EXPECT_NE(one.issuer().verifier_keys_json().find(R"("kid":"local")"), std::string::npos);
  EXPECT_NE(one.issuer().verifier_keys_json(), next.issuer().verifier_keys_json());

  // One minute ahead, in milliseconds, so that the refusal by the second run does not come from
  // expiry.
  auto session = one.issue_session("local", "browser", now_ms() + 60'000);
  ASSERT_TRUE(session) << session.error().to_string();
  const std::string bearer = "Bearer " + session->token;
  EXPECT_TRUE(one.authorize_discovery(bearer, "local"));
  EXPECT_FALSE(next.authorize_discovery(bearer, "local"));
  // The second run accepts a token of its own, which shows that it turned down the first one for
  // its key and does not refuse every session.
  auto own = next.issue_session("local", "browser", now_ms() + 60'000);
  ASSERT_TRUE(own);
  EXPECT_TRUE(next.authorize_discovery("Bearer " + own->token, "local"));
}

// Settings refused at start-up, before anything is built.
TEST_F(LocalAssemblyTest, InvalidSettingsEndTheStartUpBeforeTheBuild) {
  struct Case {
    std::string name;
    std::optional<std::string> api_key;
    ostrel::testing::ScopedEnv::Vars env;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"an empty API key", "", {}, "API key is invalid"},
      {"a key with leading white space", " dev-key", {}, "API key is invalid"},
      {"a key with trailing white space", "dev-key\t", {}, "API key is invalid"},
      {"no room connections", std::nullopt, {{"OSTREL_SOCKET_MAX_CONNECTIONS", "0"}},
       "OSTREL_SOCKET_MAX_CONNECTIONS must be between 1 and 32768"},
      {"too many room connections", std::nullopt, {{"OSTREL_SOCKET_MAX_CONNECTIONS", "32769"}},
       "OSTREL_SOCKET_MAX_CONNECTIONS must be between 1 and 32768"},
      {"a zero idle timeout", std::nullopt, {{"OSTREL_HOST_IDLE_TIMEOUT_MS", "0"}},
       "OSTREL_HOST_IDLE_TIMEOUT_MS must be positive"},
  };
  for (const Case& c : cases) {
    ostrel::testing::ScopedEnv env(c.env);
    DevOptions o = options();
    o.api_key = c.api_key;
    Result<LocalControlPlane> assembled = assemble(o);
    ASSERT_FALSE(assembled) << c.name;
    EXPECT_EQ(assembled.error().to_string(), c.message) << c.name;
    // The check works for each case only because none before it built anything; data_ is not
    // cleared between them.
    EXPECT_FALSE(fs::exists(data_ / "code")) << c.name;
  }
  // The edges of the room limit are accepted.
  for (const std::string limit : {"1", "32768"}) {
    // These assemblies succeed and create data/code, so they have to come after the loop that
    // checks for its absence.
    ostrel::testing::ScopedEnv env("OSTREL_SOCKET_MAX_CONNECTIONS", limit);
    Result<LocalControlPlane> assembled = assemble(options());
    EXPECT_TRUE(assembled) << limit << ": " << assembled.error().to_string();
  }
}

TEST_F(LocalAssemblyTest, ABuildWithoutAValidContractEndsTheStartUp) {
  // A contract that does not validate.
  {
    // The temporary stream is closed at the end of this statement, so the text is written out
    // before the build reads it. Being appended last, the assignment takes effect over any earlier
    // one.
    std::ofstream(project_ / "src" / "actors.py", std::ios::app) << "actors = {\"not-an-identifier\": Greeter}\n";
    Result<LocalControlPlane> assembled = assemble(options());
    ASSERT_FALSE(assembled);
    EXPECT_EQ(assembled.error().to_string(), "actor name not-an-identifier cannot be emitted as a TypeScript identifier");
    EXPECT_EQ(builds(), 0u);  // the failed build went with its directory
  }
  // A tool whose output is no contract at all.
  {
    // Takes the place of the Python interpreter: it ignores its arguments, exits with status 0 and
    // prints plain text, so the failure arises only when the output is read as a contract.
    const std::string tool = temp_.write("tools/python", "#!/bin/sh\necho 'built it'\n", /*executable=*/true);
    ostrel::testing::ScopedEnv env("OSTREL_PYTHON", tool);
    Result<LocalControlPlane> assembled = assemble(options());
    ASSERT_FALSE(assembled);
    EXPECT_TRUE(assembled.error().to_string().starts_with("read compiled actor contract: "))
        << assembled.error().to_string();
    // builds() also returns 0 if data/code/local does not exist, so this holds whether the build
    // directory was removed or never made.
    EXPECT_EQ(builds(), 0u);
  }
}

TEST_F(LocalAssemblyTest, AProjectDirectoryOver1024BytesFailsBeforeTheBuild) {
  fs::path deep = root_;
  // Five parts of 200 letters with their slashes give 1005 bytes and /project adds 8, so the path
  // passes 1024 once root_ has 12 or more. Each part stays under the usual 255-byte limit on a
  // file name.
  for (int i = 0; i < 5; ++i) deep /= std::string(200, static_cast<char>('a' + i));
  deep /= "project";
  fs::create_directories(deep.parent_path());
  fs::copy(project_, deep, fs::copy_options::recursive);
  ASSERT_GT(deep.string().size(), 1024u);

  Result<LocalControlPlane> assembled = assemble(options(), deep);
  ASSERT_FALSE(assembled);
  // The same text that HostLaunchSpec::validate() gives for a 1025-byte directory, and the missing
  // data/code shows that the check precedes the build.
  EXPECT_EQ(assembled.error().to_string(), "host working directory must be an absolute path of at most 1024 bytes");
  EXPECT_FALSE(fs::exists(data_ / "code"));
}

}  // namespace local_assembly_test
}  // namespace
}  // namespace ostrel::control_plane::local
