// The admin registries: one table of cases run against the in-memory and the
// PostgreSQL registry, then what only PostgreSQL has (the advisory lock
// across connections and processes, updated_at, the transaction).
#include "control_plane/admin_registry.hpp"

#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "control_plane/contract_documents.hpp"
#include "postgres/test_db.hpp"
#include "support/postgres_cluster.hpp"

// POSIX leaves it to the program to declare environ. The child process below gets a copy of it.
extern char** environ;

namespace ostrel::control_plane::admin {
namespace {
namespace admin_registry_test {

namespace asio = boost::asio;
using contracts::PublicActorContract;

// A valid spec with source, entrypoint, secrets and sandboxes filled in, so a test can take one
// away and see whether the change is noticed.
HostLaunchSpec spec_of(const std::string& project, const std::string& image = "ghcr.io/acme/host:1") {
  HostLaunchSpec spec;
  spec.project_id = project;
  spec.image_ref = image;
  spec.working_directory = "/srv/app";
  spec.actor_entrypoint = "actors.mjs";
  spec.secret_refs = {"db-password", "api-key"};
  spec.source = DeploymentSource{LocalSource{"/home/dev/p", std::nullopt}};
  spec.sandboxes = contracts::read_sandbox_map(R"({"counter":{"cpu":2}})").value();
  return spec;
}

// Replaces the description in a valid base document, so two contracts can differ in that one text.
// The quoted original must occur in the base, or replace throws. The new description goes in
// unescaped and so must not contain quotes or backslashes.
PublicActorContract contract_of(std::string_view description = "a chat room") {
  std::string text(contracts::contract_documents::kBase);
  const std::string from = "\"a chat room\"";
  text.replace(text.find(from), from.size(), "\"" + std::string(description) + "\"");
  return PublicActorContract::create(contracts::contract_documents::parse(text)).value();
}

// One kind of registry to test. make runs anew for each test, so no deployment carries over, and
// name becomes part of the test's name.
struct Backend {
  const char* name;
  std::function<std::shared_ptr<AdminRegistry>(async::Runtime&)> make;
};

// A runtime to run registry calls on, from the test's thread.
class RegistryFixture {
 protected:
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  // Blocks until the lock is granted. The lock lasts as long as the returned update, so an update
  // still held for the same project would keep this waiting for good, and with the local registry
  // so would one for any other project. An error is reported and gives null.
  std::unique_ptr<DeploymentUpdate> lock(const std::string& project) {
    auto update = run(registry->lock_deployment(project));
    EXPECT_TRUE(update) << update.error().to_string();
    return update ? std::move(*update) : nullptr;
  }

  // Declared before the registry so that it outlives it.
  async::Runtime rt{{.io_threads = 1}};
  std::shared_ptr<AdminRegistry> registry;
};

// Runs each case once per backend, so a case may rely just on behavior that both registries share.
class RegistryCases : public ::testing::TestWithParam<Backend>, protected RegistryFixture {
 protected:
  void SetUp() override { registry = GetParam().make(rt); }

  // "true"/"false", or the error's text.
  std::string registered(DeploymentUpdate& update, HostLaunchSpec spec,
                         std::optional<PublicActorContract> contract = std::nullopt) {
    auto changed = run(update.register_(std::move(spec), std::move(contract)));
    if (!changed) return changed.error().to_string();
    return *changed ? "true" : "false";
  }
  std::optional<HostLaunchSpec> spec(const std::string& project) { return run(registry->launch_spec(project)).value(); }
  std::optional<contracts::PublishedContract> contract(const std::string& project) {
    return run(registry->deployment_contract(project)).value();
  }
};

TEST_P(RegistryCases, RegisterReportsWhatChanged) {
  // One update serves all the steps: registering does not give up the lock, and each step builds
  // on what the step before it stored.
  auto update = lock("proj");
  const HostLaunchSpec base = spec_of("proj");
  HostLaunchSpec other_image = spec_of("proj", "ghcr.io/acme/host:2");
  HostLaunchSpec no_source = base;
  no_source.source.reset();
  // The expected text is relative to the previous step. A difference in either the spec or the
  // contract is enough for "true". Leaving out the contract removes a stored one instead of
  // keeping it, which is why dropping it counts as a change once and then no more.
  const struct {
    const char* what;
    HostLaunchSpec spec;
    std::optional<PublicActorContract> contract;
    const char* changed;
  } steps[] = {
      {"first register", base, std::nullopt, "true"},
      {"the same again", base, std::nullopt, "false"},
      {"another image", other_image, std::nullopt, "true"},
      {"the source dropped", no_source, std::nullopt, "true"},
      {"a contract added", no_source, contract_of(), "true"},
      {"the same contract", no_source, contract_of(), "false"},
      {"another contract", no_source, contract_of("a lobby"), "true"},
      {"the contract dropped", no_source, std::nullopt, "true"},
      {"nothing left to drop", no_source, std::nullopt, "false"},
  };
  for (const auto& step : steps) {
    EXPECT_EQ(registered(*update, step.spec, step.contract), step.changed) << step.what;
    EXPECT_EQ(spec("proj"), step.spec) << step.what;
    auto stored = contract("proj");
    // Fatal, because the lines below dereference the contract of the step when one is stored.
    ASSERT_EQ(stored.has_value(), step.contract.has_value()) << step.what;
    if (stored) {
      EXPECT_EQ(stored->contract_hash, step.contract->contract_hash()) << step.what;
      EXPECT_EQ(stored->contract, step.contract->contract()) << step.what;
    }
  }
}

TEST_P(RegistryCases, RefusedSpecsWriteNothing) {
  auto update = lock("proj");
  HostLaunchSpec invalid = spec_of("proj");
  invalid.working_directory = "relative";
  // Taken from validate() itself, so the test checks that the registry passes the error on,
  // whatever its wording.
  const std::string invalid_error = invalid.validate().error().to_string();
  // The update was locked for proj, and a spec has to name exactly that project, upper and lower
  // case included.
  const struct {
    const char* what;
    HostLaunchSpec spec;
    std::string error;
  } cases[] = {
      {"another project", spec_of("other"), std::string(kProjectDiffers)},
      {"a project differing in case", spec_of("Proj"), std::string(kProjectDiffers)},
      {"an invalid launch configuration", invalid, invalid_error},
  };
  for (const auto& c : cases) {
    // A valid contract goes along with each bad spec, to show that it is not stored on its own.
    EXPECT_EQ(registered(*update, c.spec, contract_of()), c.error) << c.what;
    EXPECT_FALSE(spec("proj")) << c.what;
    EXPECT_FALSE(spec("other")) << c.what;
    EXPECT_FALSE(contract("proj")) << c.what;
  }
  // Over a stored deployment, a refused launch configuration leaves it as it
  // was.
  ASSERT_EQ(registered(*update, spec_of("proj"), contract_of()), "true");
  // Had this call gone through, the missing contract would have removed the stored one, so the
  // last check below covers the contract as well as the spec.
  EXPECT_EQ(registered(*update, invalid, std::nullopt), invalid_error);
  EXPECT_EQ(spec("proj"), spec_of("proj"));
  EXPECT_TRUE(contract("proj"));
}

TEST_P(RegistryCases, UnknownProjectsAndRemoval) {
  EXPECT_FALSE(spec("nobody"));
  EXPECT_FALSE(contract("nobody"));
  {
    // Removing a project that has no deployment is a success. The inner block drops this update
    // before the next lock is taken, which the local registry needs because it has one lock for
    // all projects.
    auto update = lock("nobody");
    EXPECT_TRUE(run(update->remove()));
  }
  auto update = lock("proj");
  ASSERT_EQ(registered(*update, spec_of("proj"), contract_of()), "true");
  ASSERT_TRUE(run(update->remove()));
  EXPECT_FALSE(spec("proj"));
  EXPECT_FALSE(contract("proj"));
  EXPECT_TRUE(run(registry->launch_specs()).value().empty());
  // A removed project registers afresh.
  EXPECT_EQ(registered(*update, spec_of("proj"), std::nullopt), "true");
}

TEST_P(RegistryCases, LaunchSpecsListsEverySpec) {
  std::vector<HostLaunchSpec> expected;
  for (const char* project : {"alpha", "beta", "gamma"}) {
    expected.push_back(spec_of(project));
    // Ends with each round of the loop, so the next project can be locked on either backend.
    auto update = lock(project);
    ASSERT_EQ(registered(*update, expected.back(), std::nullopt), "true");
  }
  // Beta is registered again with its optional parts cleared. The listing must then show the newer
  // spec and bring back the empty parts as empty, next to two full ones.
  expected[1].sandboxes.clear();
  expected[1].source.reset();
  expected[1].actor_entrypoint.reset();
  expected[1].secret_refs.clear();
  {
    auto update = lock("beta");
    ASSERT_EQ(registered(*update, expected[1], std::nullopt), "true");
  }
  std::vector<HostLaunchSpec> listed = run(registry->launch_specs()).value();
  // Both sides are compared in project order, so the test does not depend on the order of the
  // listing.
  auto by_project = [](const HostLaunchSpec& a, const HostLaunchSpec& b) { return a.project_id < b.project_id; };
  std::sort(listed.begin(), listed.end(), by_project);
  EXPECT_EQ(listed, expected);

  // The spare pool's view of the same launch configurations.
  auto spares = run(RegistryLaunchSpecs(registry).launch_specs()).value();
  // Fatal, because the loop below uses positions in spares to index the keys.
  ASSERT_EQ(spares.size(), expected.size());
  // Spares carry a configuration key and no project ID here, and keys need not sort as projects
  // do. So both lists are sorted by key before they are compared.
  std::sort(spares.begin(), spares.end(), [](const auto& a, const auto& b) { return a.host_config_key < b.host_config_key; });
  std::vector<std::string> keys;
  for (const HostLaunchSpec& s : expected) keys.push_back(s.host_config_key());
  std::sort(keys.begin(), keys.end());
  for (std::size_t i = 0; i < spares.size(); ++i) {
    EXPECT_EQ(spares[i].host_config_key, keys[i]);
    EXPECT_EQ(spares[i].image, "ghcr.io/acme/host:1");
    EXPECT_FALSE(spares[i].has_code_snapshot);
  }
}

// Each PostgreSQL test gets a newly created database, which matches the new in-memory object of
// the local backend: both start with no deployments.
INSTANTIATE_TEST_SUITE_P(
    Registries, RegistryCases,
    ::testing::Values(Backend{"local", [](async::Runtime&) { return std::make_shared<LocalAdminRegistry>(); }},
                      Backend{"postgres",
                              [](async::Runtime&) -> std::shared_ptr<AdminRegistry> {
                                const std::string url = test::PostgresCluster::shared().create_database();
                                return std::make_shared<PostgresAdminRegistry>(
                                    postgres::PostgresDatabase::lazy(url).value());
                              }}),
    [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

// ---- In memory only ---------------------------------------------------------------

// One lock serves every project: a second update, of any project, waits for
// the first to be dropped; an abandoned wait takes nothing with it.
TEST(LocalRegistry, UpdatesOfAllProjectsTakeTurns) {
  // No thread runs this context. Coroutines move on just while the test polls, so it can check who
  // is waiting between two steps.
  asio::io_context io;
  LocalAdminRegistry registry;
  // Queues the lock request. It begins to run at the next poll.
  auto start = [&](const std::string& project, asio::cancellation_signal* cancel = nullptr) {
    auto task = registry.lock_deployment(project);
    if (cancel)
      return asio::co_spawn(io, std::move(task), asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
    return asio::co_spawn(io, std::move(task), asio::use_future);
  };
  auto ready = [](auto& future) { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; };
  // A waiter keeps the context busy, so the test polls it.
  auto first = start("proj");
  io.poll();
  // The poll has already granted the lock to the first request, so this does not block.
  auto held = first.get().value();

  asio::cancellation_signal cancel;
  auto abandoned = start("proj", &cancel);
  auto other = start("other");
  // Once the first request was done the context ran out of work and stopped, and a stopped context
  // runs nothing until it is restarted.
  io.restart();
  io.poll();
  EXPECT_FALSE(ready(abandoned));
  EXPECT_FALSE(ready(other));
  // Ends the first waiter while the lock is still held. Its future then throws, and the other
  // waiter must not move yet.
  cancel.emit(asio::cancellation_type::terminal);
  io.restart();
  io.poll();
  ASSERT_TRUE(ready(abandoned));
  EXPECT_THROW((void)abandoned.get(), boost::system::system_error);
  EXPECT_FALSE(ready(other));
  // Dropping the update frees the lock. The abandoned request came before the other one and must
  // not swallow its turn.
  held.reset();
  io.restart();
  io.poll();
  ASSERT_TRUE(ready(other));
  EXPECT_TRUE(other.get());
}

// ---- PostgreSQL only ------------------------------------------------------------

constexpr const char* kChildUrl = "OSTREL_TEST_ADMIN_LOCK_URL";

// Each test has its own database and can look into it with plain SQL beside the registry, to see
// stored columns and the state of locks.
class PostgresRegistry : public ::testing::Test, protected RegistryFixture {
 protected:
  void SetUp() override {
    url = test::PostgresCluster::shared().create_database();
    database = test::database_of(url);
    registry = std::make_shared<PostgresAdminRegistry>(postgres::PostgresDatabase::lazy(url).value());
  }
  // A lock_deployment running on the runtime's thread.
  std::future<Result<std::unique_ptr<DeploymentUpdate>>> lock_later(const std::string& project,
                                                                    asio::cancellation_signal* cancel = nullptr) {
    auto task = registry->lock_deployment(project);
    if (cancel)
      return asio::co_spawn(rt.executor(), std::move(task),
                            asio::bind_cancellation_slot(cancel->slot(), asio::use_future));
    return asio::co_spawn(rt.executor(), std::move(task), asio::use_future);
  }
  std::string scalar(const std::string& sql) { return test::scalar(database, sql); }
  // Polls for up to a minute until exactly n requests wait on a lock. Tests use it in place of a
  // sleep, to know that a request has reached the server.
  bool lock_waiters(int n) {
    return test::eventually([&] { return scalar(test::kWaitingOnLockSql) == std::to_string(n); }, std::chrono::seconds(60));
  }

  std::string url;
  std::string database;
};

TEST_F(PostgresRegistry, ANoOpKeepsUpdatedAt) {
  auto update = lock("proj");
  ASSERT_TRUE(run(update->register_(spec_of("proj"), contract_of())).value());
  const std::string sql = "SELECT updated_at::text FROM ostrel_deployment WHERE project_id = 'proj'";
  const std::string before = scalar(sql);
  // An empty text would also equal itself in the check below and so prove nothing.
  ASSERT_FALSE(before.empty());
  EXPECT_FALSE(run(update->register_(spec_of("proj"), contract_of())).value());
  EXPECT_EQ(scalar(sql), before);
  EXPECT_TRUE(run(update->register_(spec_of("proj", "ghcr.io/acme/host:2"), contract_of())).value());
  EXPECT_NE(scalar(sql), before);
  // The stored columns as written.
  EXPECT_EQ(scalar("SELECT source_json || ' ' || sandbox_json || ' ' || array_to_string(secret_refs, ',') "
                   "FROM ostrel_deployment"),
            R"({"local":{"workingDirectory":"/home/dev/p","actorEntrypoint":null}} {"counter":{"cpu":2}} db-password,api-key)");
}

TEST_F(PostgresRegistry, ASecondLockWaitsForTheFirstUpdateToBeDropped) {
  auto first = lock("proj");
  auto second = lock_later("proj");
  // Without this, the timeout below might just mean that the second request had not reached the
  // server yet.
  ASSERT_TRUE(lock_waiters(1));
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Another project is not held up.
  EXPECT_TRUE(lock("other"));
  // Dropping the update releases the lock, so the pending request is granted and get() returns.
  first.reset();
  auto update = second.get();
  ASSERT_TRUE(update) << update.error().to_string();
  EXPECT_EQ(run((*update)->register_(spec_of("proj"), std::nullopt)).value(), true);
}

TEST_F(PostgresRegistry, AnAbandonedWaitLeavesTheLockFree) {
  auto first = lock("proj");
  asio::cancellation_signal cancel;
  auto abandoned = lock_later("proj", &cancel);
  ASSERT_TRUE(lock_waiters(1));
  // Posted to the runtime's single thread, where the waiting coroutine also runs, because a
  // cancellation signal may not be emitted while another thread uses it.
  asio::post(rt.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
  // Both ways of giving up count: an error inside the result, or an exception from the future.
  bool refused = false;
  try {
    refused = !abandoned.get();
  } catch (const std::exception&) {
    refused = true;
  }
  EXPECT_TRUE(refused);
  first.reset();
  // Were the abandoned statement still queued, it would take the lock now
  // and this would never return.
  EXPECT_TRUE(lock("proj"));
}

TEST_F(PostgresRegistry, AFailingWriteRollsBackBothRows) {
  auto update = lock("proj");
  ASSERT_TRUE(run(update->register_(spec_of("proj"), contract_of())).value());
  // From here on the database refuses to update the contract row. The next call changes both the
  // image and the contract, so a write applied by halves would show up as image 2 in the stored
  // spec.
  for (const char* sql : {"CREATE FUNCTION refuse() RETURNS trigger LANGUAGE plpgsql AS "
                          "$$ BEGIN RAISE EXCEPTION 'contract refused'; END $$",
                          "CREATE TRIGGER refuse BEFORE UPDATE ON ostrel_contracts FOR EACH ROW EXECUTE FUNCTION refuse()"})
    ASSERT_TRUE(test::PostgresCluster::shared().query(database, sql, {})) << sql;
  auto failed = run(update->register_(spec_of("proj", "ghcr.io/acme/host:2"), contract_of("a lobby")));
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("contract refused"), std::string::npos) << failed.error().to_string();
  EXPECT_EQ(run(registry->launch_spec("proj")).value(), spec_of("proj"));
  EXPECT_EQ(run(registry->deployment_contract("proj")).value()->contract_hash, contract_of().contract_hash());
  // The update keeps its lock and its connection.
  EXPECT_EQ(scalar(test::kHeldLockSql), "1");
  // The contract is the stored one again, so its row needs no update and the trigger, which is
  // still there, does not fire. The new image goes through on the same update that failed before.
  EXPECT_EQ(run(update->register_(spec_of("proj", "ghcr.io/acme/host:2"), contract_of())).value(), true);
}

// A second process holds the lock: it locks, says so on stdout, and drops
// its update when its stdin ends.
TEST_F(PostgresRegistry, TheLockHoldsAcrossProcesses) {
  // One pipe becomes the child's stdin and the other its stdout. Closing the first tells the child
  // to stop, and reading the second tells when it holds the lock.
  int to_child[2];
  int from_child[2];
  ASSERT_EQ(::pipe(to_child), 0);
  ASSERT_EQ(::pipe(from_child), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
  // The child must not keep the write end of its own stdin. With that copy open its stdin would
  // not end, and it would hold the lock for good.
  posix_spawn_file_actions_addclose(&actions, to_child[1]);
  posix_spawn_file_actions_addclose(&actions, from_child[0]);
  // On Linux this path names the running program, so the test binary starts itself again with a
  // filter that selects the child test.
  std::string self = "/proc/self/exe";
  std::string filter = "--gtest_filter=AdminRegistryChild.HoldsTheLock";
  std::string env_url = std::string(kChildUrl) + "=" + url;
  std::vector<char*> argv = {self.data(), filter.data(), nullptr};
  // The child gets this process's environment plus the database URL, which is what makes the child
  // test run and not skip. The entries point into strings owned here, so those must stay alive
  // until the spawn returns. Like argv, the list ends in a null pointer.
  std::vector<char*> envp;
  for (char** e = environ; *e; ++e) envp.push_back(*e);
  envp.push_back(env_url.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
  // After the spawn the parent also gives up the child's ends of both pipes. If it kept the write
  // end of from_child open, the reads below would not see the end of the output when the child
  // exits.
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_child[0]);
  ::close(from_child[1]);

  // Up to the child's line "locked" (gtest writes its own lines too).
  std::string out;
  // Output is read byte by byte, so that the loop stops right at the marker. If the child exits
  // early, the end of the output stops it too, and the assertion then shows what was printed.
  char c;
  while (out.find("locked\n") == std::string::npos && ::read(from_child[0], &c, 1) == 1) out += c;
  ASSERT_NE(out.find("locked\n"), std::string::npos) << out;
  auto mine = lock_later("proj");
  // The request must be queued at the server first, so that the timeout below means it is held up
  // by the other process.
  ASSERT_TRUE(lock_waiters(1));
  EXPECT_EQ(mine.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  ::close(to_child[1]);
  // The child's stdin has ended now, so it drops its update and the waiting request is granted.
  auto update = mine.get();
  EXPECT_TRUE(update) << update.error().to_string();
  // Takes in the rest of the child's output until it exits. If the pipe were closed at once, the
  // child could be killed while writing its closing lines.
  while (::read(from_child[0], &c, 1) == 1) {
  }
  ::close(from_child[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Exit status 0 shows that the assertions in the child held as well.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The child's half of the test above. In an ordinary run the variable is not set and the test is
// skipped.
TEST(AdminRegistryChild, HoldsTheLock) {
  const char* url = std::getenv(kChildUrl);
  if (!url) GTEST_SKIP() << "run by TheLockHoldsAcrossProcesses";
  // Runtime, registry and update are destroyed in reverse order, so the update can release its
  // lock while the other two still exist.
  async::Runtime rt({.io_threads = 1});
  PostgresAdminRegistry registry(postgres::PostgresDatabase::lazy(url).value());
  auto update = rt.block_on(registry.lock_deployment("proj"));
  ASSERT_TRUE(update) << update.error().to_string();
  std::fputs("locked\n", stdout);
  // Output to a pipe is held in a buffer. Without the flush the parent would wait for this line
  // while the child waits for its stdin to end.
  std::fflush(stdout);
  char c;
  // Blocks until the parent closes its end of the pipe. Returning from the test then drops the
  // update, and the lock with it.
  while (::read(0, &c, 1) > 0) {
  }
}

}  // namespace admin_registry_test
}  // namespace
}  // namespace ostrel::control_plane::admin
