// The local runtime of development mode with the real host binary in place
// of its stub: a host it starts becomes ready with its lease and epoch, and
// ends cleanly when the runtime closes its standard input.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "json/text.hpp"
#include "sandbox/local/runtime.hpp"
#include "support/python_stand_in.hpp"
#include "support/test_tokens.hpp"

namespace ostrel::testing {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using nlohmann::json;
using sandbox::local::LocalRuntime;

const std::string kRealHostBinary = std::string(OSTREL_BINARY_DIR) + "/ostrel";
// This id goes into both the request and the claims of its token, and the ready row is expected to
// show it again, so all three must stay the same value.
constexpr const char* kLocalSession = "3c2b1a09-8f7e-4d6c-9b5a-4e3d2c1b0a99";

// The row in a few words: "none", "starting", "ready <epoch> <session>",
// "retiring" or "failed: <text>".
asio::awaitable<std::string> row(sandbox::local_store::LocalHostStore store, std::string token) {
  // The result has two layers: a failed outer value is a store error, and an empty inner one means
  // that no row exists for the token. They must be checked in this order before the row is read.
  auto state = co_await store.host(token);
  if (!state) co_return "error: " + state.error().to_string();
  if (!*state) co_return "none";
  // A ready row without a lease gives "-" in place of the session, so the final comparison fails
  // with readable text instead of reading an empty optional.
  if ((*state)->status == "ready")
    co_return "ready " + std::to_string((*state)->epoch) + " " + ((*state)->lease ? (*state)->lease->session_id : "-");
  if ((*state)->status == "failed") co_return "failed: " + (*state)->error.value_or("-");
  co_return (*state)->status;
}

// The row once it is no longer `status`, read again after every change.
asio::awaitable<std::string> row_after(const LocalRuntime* runtime, std::string token, std::string status) {
  // Subscribing comes before the first read, because a change that landed between a read and a
  // later subscription could be missed and leave the loop waiting.
  LocalRuntime::Subscription subscription = runtime->subscribe();
  for (;;) {
    std::string now = co_await row(runtime->store(), token);
    // The whole text is compared, so "starting" or "retiring" works as `status`, while "ready"
    // would never match a row that also carries its epoch and session. Errors, failures and a
    // vanished row end the wait too.
    if (now != status) co_return now;
    Status changed = co_await runtime->changed(subscription);
    if (!changed) co_return "error: " + changed.error().to_string();
  }
}

struct Observed {
  std::string ready, retired;
};

// The runtime is held by raw pointer and must outlive this coroutine. A failing step puts its
// error text into the matching field, so the test's comparison prints the cause.
asio::awaitable<Observed> start_then_retire(const LocalRuntime* runtime, sandbox::ActorHostRequest request) {
  Observed seen;
  auto token = co_await runtime->start_host(std::move(request));
  if (!token) co_return Observed{"error: " + token.error().to_string(), ""};
  seen.ready = co_await row_after(runtime, *token, "starting");
  Status retired = co_await runtime->store().retire_host(*token);
  if (!retired) co_return Observed{seen.ready, "error: " + retired.error().to_string()};
  // The retirement is written straight to the store, so the runtime is told afterwards, when the
  // new row can already be read.
  runtime->bump();
  seen.retired = co_await row_after(runtime, *token, "retiring");
  // The hosts are awaited before the result is given out, because the test then deletes the
  // directory they work in.
  co_await runtime->join_hosts();
  co_return seen;
}

TEST(LocalRuntimeRealHost, AStartedHostBecomesReadyAndEndsAtEndOfInput) {
  char pattern[] = "/tmp/ostrel-local-real-XXXXXX";
  // mkdtemp writes the chosen name over the X characters, so the pattern must be a writable array.
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  const fs::path dir = pattern;
  const std::string bundle = (dir / "actors.pyz").string();
  ASSERT_TRUE(pack_python_test_bundle(bundle));
  ScopedEnv python_env = python_executor_env(bundle);

  asio::io_context io;
  auto store = asio::co_spawn(io, sandbox::local_store::LocalHostStore::open(
                                      dir / std::string(sandbox::local_store::kStoreFileName)),
                              asio::use_future);
  io.run();
  auto opened = store.get();
  ASSERT_TRUE(opened) << opened.error().to_string();

  sandbox::local::LocalRuntimeOptions options;
  options.program = kRealHostBinary;
  options.working_directory = dir;
  options.temporary_root = dir;
  LocalRuntime runtime(io.get_executor(), *opened, std::move(options));

  TestTokenKey key;
  sandbox::ActorHostRequest request;
  request.host_config_key = "cfg";
  request.region = "local";
  request.host_id = "host.v3.cfg.local";
  request.session_id = kLocalSession;
  request.host_token = Secret(key.token(host_token_claims(request.host_id, kLocalSession, unix_now())));
  request.jwt_public_keys = key.jwk_set();
  request.control_plane_url = "http://127.0.0.1:9";  // connected lazily: never, here
  request.jwt_issuer = std::string(kTestIssuer);
  request.invocation_jwt_audience = std::string(kTestInvokeAudience);
  // Ten minutes, far longer than the test should take, so the end seen here comes from the
  // retirement and not from idleness.
  request.idle_timeout_ms = 600000;
  request.actor = actor::ActorKey{"proj", "counter", "a1"};
  request.actor_entrypoint = bundle;
  request.runtime_config = ostrel::json::dump_value(
      json{{"region", "local"},
           {"token", nullptr},
           {"persistence", {{"type", "local"}}},
           {"bucket", {{"type", "file"}, {"directory", (dir / "bucket").string()}}}});

  auto done = asio::co_spawn(io, start_then_retire(&runtime, std::move(request)), asio::use_future);
  // The first run left the context stopped. Without the restart, run() would return at once and
  // done.get() would block for ever.
  io.restart();
  io.run();
  Observed seen = done.get();
  // The store is new, so the first start is expected to have epoch 1.
  EXPECT_EQ(seen.ready, std::string("ready 1 ") + kLocalSession);
  EXPECT_EQ(seen.retired, "none");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::testing
