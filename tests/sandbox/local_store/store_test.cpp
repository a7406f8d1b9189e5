/*
 * Exercises LocalHostStore against a real SQLite file in a temporary directory made fresh for each
 * test. Coroutines are run to completion one at a time, and their effects are read back either
 * through the store's own lookups or through a second plain connection to the same file. Opening
 * the store empties that file, so a test can play an earlier and a later run by opening the same
 * path twice. The last test alone leaves the single runner and drives one store from many tasks at
 * once.
 */
#include "sandbox/local_store/store.hpp"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "support/run_task.hpp"
#include "sys/sqlite.hpp"
#include "sys/uuid.hpp"

namespace ostrel::sandbox::local_store {
namespace {
namespace store_test {

namespace fs = std::filesystem;

// The lease of hosts made ready during setup. Operations under test use another session and epoch,
// so "lease s1" in a row means the setup's lease survived.
const host_leases::HostLease kLease{"h1", "s1", "http://127.0.0.1:1", 5000};

// With the defaults, two requests that differ only in host_id ask for the same configuration,
// region and actor. Tests use this to tell a clash of keys from a clash of host IDs.
ActorHostRequest request(std::string host_id, std::string actor_id = "a1", std::string config = "cfg.one",
                         std::string region = "local") {
  ActorHostRequest r;
  r.host_config_key = std::move(config);
  r.region = std::move(region);
  // The parameter is moved from here, so the session and token below must be built from r.host_id.
  // For "h1" the session becomes "session-h1", which differs from the lease's "s1".
  r.host_id = std::move(host_id);
  r.session_id = "session-" + r.host_id;
  r.host_token = Secret("host-token-" + r.host_id + "-5ee1");
  r.actor = actor::ActorKey{"p", "counter", std::move(actor_id)};
  return r;
}

std::string error_text(const Error& error) { return "error: " + error.to_string(); }

class LocalHostStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-local-hosts-" + sys::random_uuid_text());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The path is the same for the whole test, so each open() in it reaches the file the previous
  // one left.
  fs::path path() const { return dir_ / std::string(kStoreFileName); }

  // Test bodies are not coroutines, so this bridges them: it drives one store operation to its end
  // and hands back its plain result.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    return runner_.run(std::move(task));
  }

  LocalHostStore open() {
    auto store = run(LocalHostStore::open(path()));
    // ASSERT macros need a function returning void, so the error text is recorded this way before
    // value() is called.
    if (!store) ADD_FAILURE() << store.error().to_string();
    return std::move(store).value();
  }

  // The row of a token in a few words: "none", or its status and epoch with
  // the lease's session and the failure text when it has them.
  std::string row(LocalHostStore& store, const std::string& token) {
    // Two layers are unwrapped: a failed lookup or decode gives "error: ...", while a successful
    // lookup without a match gives "none". A ready host reads, for example, "ready epoch 7 lease
    // s1".
    auto state = run(store.host(token));
    if (!state) return error_text(state.error());
    if (!*state) return "none";
    const LocalHostState& s = **state;
    std::string out = s.status + " epoch " + std::to_string(s.epoch);
    if (s.lease) out += " lease " + s.lease->session_id;
    if (s.error) out += " error " + *s.error;
    return out;
  }

  // A second, plain connection to the store's file, to look at or spoil it.
  std::int64_t count(const char* sql) {
    // READWRITE without CREATE makes a missing file an error instead of a new empty database.
    // Either failure gives -1, a value that no expected count equals.
    auto db = sys::SqliteConnection::open(path().string(), SQLITE_OPEN_READWRITE);
    if (!db) return -1;
    auto n = db->query_int64(sql);
    return n ? *n : -1;
  }
  // The assertion returns from this helper only; the calling test carries on after a failed
  // statement.
  void exec(const char* sql) {
    auto db = sys::SqliteConnection::open(path().string(), SQLITE_OPEN_READWRITE).value();
    ASSERT_TRUE(db.exec(sql));
  }

  fs::path dir_;
  testing::TaskRunner runner_;
};

// The state a host is brought to before the operation runs. The numeric value, 0 for none up to 4
// for failed, is what the failure trace prints.
enum class From { none, starting, ready, retiring, failed };

struct TransitionCase {
  std::string op;
  From from;
  std::string result;  // what the operation answered
  std::string after;   // row() afterwards
};

// Crosses six operations with five starting states, one fresh store per pair. A new status or
// operation needs its full set of rows here to keep the table complete.
TEST_F(LocalHostStoreTest, StatusTransitions) {
  // The patterns to preserve: mark_ready acts on a starting row only. finish deletes a retiring
  // row but turns any other existing row into a failed one, keeping the epoch and dropping the
  // lease. Retiring a ready host keeps both epoch and lease. A failed row survives retire_host but
  // is removed by retire_deployment and stop.
  const std::vector<TransitionCase> cases = {
      {"reserve", From::none, "inserted new token", "starting epoch 0"},
      {"reserve", From::starting, "kept same token", "starting epoch 0"},
      {"reserve", From::ready, "kept same token", "ready epoch 7 lease s1"},
      {"reserve", From::retiring, "kept same token", "retiring epoch 0"},
      {"reserve", From::failed, "inserted new token", "starting epoch 0"},
      {"mark_ready", From::none, "unchanged", "none"},
      {"mark_ready", From::starting, "changed", "ready epoch 9 lease s2"},
      {"mark_ready", From::ready, "unchanged", "ready epoch 7 lease s1"},
      {"mark_ready", From::retiring, "unchanged", "retiring epoch 0"},
      {"mark_ready", From::failed, "unchanged", "failed epoch 0 error exit status: 3"},
      {"finish", From::none, "ok", "none"},
      {"finish", From::starting, "ok", "failed epoch 0 error signal: 9"},
      {"finish", From::ready, "ok", "failed epoch 7 error signal: 9"},
      {"finish", From::retiring, "ok", "none"},
      {"finish", From::failed, "ok", "failed epoch 0 error signal: 9"},
      {"retire_host", From::none, "ok", "none"},
      {"retire_host", From::starting, "ok", "retiring epoch 0"},
      {"retire_host", From::ready, "ok", "retiring epoch 7 lease s1"},
      {"retire_host", From::retiring, "ok", "retiring epoch 0"},
      {"retire_host", From::failed, "ok", "failed epoch 0 error exit status: 3"},
      {"retire_deployment", From::none, "retired", "none"},
      {"retire_deployment", From::starting, "retired h1", "retiring epoch 0"},
      {"retire_deployment", From::ready, "retired h1", "retiring epoch 7 lease s1"},
      {"retire_deployment", From::retiring, "retired h1", "retiring epoch 0"},
      {"retire_deployment", From::failed, "retired", "none"},
      {"stop", From::none, "ok", "none"},
      {"stop", From::starting, "ok", "retiring epoch 0"},
      {"stop", From::ready, "ok", "retiring epoch 7 lease s1"},
      {"stop", From::retiring, "ok", "retiring epoch 0"},
      {"stop", From::failed, "ok", "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op + " from " + std::to_string(static_cast<int>(c.from)));
    LocalHostStore store = open();  // empties what the case before left
    std::string token = "no-such-token";
    // Reserving alone gives the starting state, so that case needs no branch below; the other
    // states are one further step from it. For none, the token stays one that matches no row.
    if (c.from != From::none) token = run(store.reserve(request("h1"))).value().token;
    if (c.from == From::ready) {
      ASSERT_TRUE(run(store.mark_ready(token, kLease, 7)).value());
    } else if (c.from == From::retiring) {
      ASSERT_TRUE(run(store.retire_host(token)));
    } else if (c.from == From::failed) {
      ASSERT_TRUE(run(store.finish(token, "exit status: 3")));
    }

    std::string result = "ok";
    std::string looked_up = token;
    if (c.op == "reserve") {
      // The host ID differs from the setup's "h1" while the key is the same, so "kept same token"
      // shows that the row was found by its key.
      auto reserved = run(store.reserve(request("h2")));
      ASSERT_TRUE(reserved) << reserved.error().to_string();
      result = std::string(reserved->inserted ? "inserted" : "kept") +
               (reserved->token == token ? " same token" : " new token");
      // After a failed row the reservation has a new token, so the final check must follow the
      // token returned, not the one from setup.
      looked_up = reserved->token;
      if (c.from == From::failed) {
        EXPECT_EQ(row(store, token), "none");  // the failed row made way
      }
    } else if (c.op == "mark_ready") {
      // Session s2 and epoch 9 differ from the setup's s1 and 7, so a ready row that was wrongly
      // overwritten would show it.
      auto changed = run(store.mark_ready(token, {"h1", "s2", "http://127.0.0.1:2", 6000}, 9));
      ASSERT_TRUE(changed) << changed.error().to_string();
      result = *changed ? "changed" : "unchanged";
    } else if (c.op == "finish") {
      // The text differs from the setup's "exit status: 3", which makes it visible that finishing
      // a failed host replaces its error.
      ASSERT_TRUE(run(store.finish(token, "signal: 9")));
    } else if (c.op == "retire_host") {
      ASSERT_TRUE(run(store.retire_host(token)));
    } else if (c.op == "retire_deployment") {
      auto retired = run(store.retire_deployment("cfg.one"));
      ASSERT_TRUE(retired) << retired.error().to_string();
      result = "retired";
      // Builds "retired h1" for one returned host and plain "retired" for none. A host returned
      // with an unexpected token gets a suffix that no table entry has, so the comparison fails.
      for (const auto& host : *retired) result += " " + host.host_id + (host.token == token ? "" : " (other token)");
    } else {
      // Any operation name not matched above ends up here, so a new one in the table needs its own
      // branch or it will be tested as stop.
      ASSERT_TRUE(run(store.stop()));
    }
    // The answer and the row are checked separately because "ok" covers several outcomes: finish
    // answers it whether the row failed, vanished or never existed.
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(row(store, looked_up), c.after);
  }
}

TEST_F(LocalHostStoreTest, OpenEmptiesAFileLeftByAnEarlierRun) {
  std::string token;
  {
    // The inner block destroys the earlier store before the file is opened again. It leaves one of
    // each kind of leftover: a host that was ready, a retired configuration and a stopped runtime.
    LocalHostStore earlier = open();
    token = run(earlier.reserve(request("h1"))).value().token;
    ASSERT_TRUE(run(earlier.mark_ready(token, kLease, 7)).value());
    ASSERT_TRUE(run(earlier.reserve(request("h2", "a2", "cfg.two"))));
    ASSERT_TRUE(run(earlier.retire_deployment("cfg.two")));
    ASSERT_TRUE(run(earlier.stop()));
  }
  LocalHostStore store = open();
  EXPECT_EQ(count("SELECT count(*) FROM hosts"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM deployments"), 0);
  // The runtime table is reset rather than left empty: it holds one row, with its stopping flag
  // cleared.
  EXPECT_EQ(count("SELECT count(*) FROM runtime"), 1);
  EXPECT_EQ(count("SELECT stopping FROM runtime"), 0);
  {
    // WAL mode is recorded in the database file, so a separate connection can see that the store
    // set it. The block closes this connection before the store is used again.
    auto db = sys::SqliteConnection::open(path().string(), SQLITE_OPEN_READWRITE).value();
    auto mode = db.prepare("PRAGMA journal_mode").value();
    ASSERT_TRUE(mode.step().value());
    EXPECT_EQ(mode.column_text(0), "wal");
  }
  EXPECT_EQ(row(store, token), "none");
  EXPECT_EQ(run(store.host_by_id("h1")).value(), std::nullopt);
  // Neither the stop nor the retired configuration of the earlier run holds.
  EXPECT_TRUE(run(store.reserve(request("h1"))).value().inserted);
  EXPECT_TRUE(run(store.reserve(request("h2", "a2", "cfg.two"))).value().inserted);
}

TEST_F(LocalHostStoreTest, OpeningHandsOverTheHostsAnEarlierRunLeft) {
  {
    LocalHostStore earlier = open();
    const std::string started = run(earlier.reserve(request("h1"))).value().token;
    // Recorded while the host is still starting; the expected list below shows that mark_ready
    // keeps both texts.
    ASSERT_TRUE(run(earlier.record_process(started, "41 17 boot 9", "/tmp/lqo-abcdef")));
    ASSERT_TRUE(run(earlier.mark_ready(started, kLease, 7)).value());
    ASSERT_TRUE(run(earlier.reserve(request("h2", "a2"))));  // reserved, no process yet
  }
  auto opened = run(LocalHostStore::open_with_left(path()));
  ASSERT_TRUE(opened) << opened.error().to_string();
  // The comparison covers order as well as content. The sessions are those of the requests,
  // "session-h1" and not the lease's "s1", and the host without a recorded process carries two
  // empty values.
  EXPECT_EQ(opened->left, (std::vector<LeftHost>{
                              {actor::ActorKey{"p", "counter", "a1"}, "h1", "session-h1", "ready", "41 17 boot 9",
                               "/tmp/lqo-abcdef"},
                              {actor::ActorKey{"p", "counter", "a2"}, "h2", "session-h2", "starting", std::nullopt,
                               std::nullopt},
                          }));
  // The rows are handed over in memory only; by the time the caller has them, the file no longer
  // does.
  EXPECT_EQ(count("SELECT count(*) FROM hosts"), 0);
  // The variable outlives the block below, so its store is replaced by an empty one before the
  // file is opened again.
  opened->store = LocalHostStore();  // closed

  // An orderly stop leaves no row, and so nothing to hand over.
  {
    LocalHostStore earlier = open();
    const std::string token = run(earlier.reserve(request("h1"))).value().token;
    // Both calls are needed: stop only moves the starting row to retiring, and finish then deletes
    // it because it was retiring.
    ASSERT_TRUE(run(earlier.stop()));
    ASSERT_TRUE(run(earlier.finish(token, "local actor host stopped")));
  }
  opened = run(LocalHostStore::open_with_left(path()));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_TRUE(opened->left.empty());
  opened->store = LocalHostStore();

  // A file of the layout before process identities names no process: its
  // rows are dropped, and the store takes the current layout.
  exec("DROP TABLE hosts; CREATE TABLE hosts (token TEXT PRIMARY KEY, host_id TEXT NOT NULL UNIQUE, "
       "config TEXT NOT NULL, region TEXT NOT NULL, actor TEXT NOT NULL, status TEXT NOT NULL, lease TEXT, "
       "epoch TEXT NOT NULL DEFAULT '0', error TEXT, UNIQUE (config, region, actor)); "
       "INSERT INTO hosts (token, host_id, config, region, actor, status) VALUES "
       "('t', 'h9', 'cfg', 'local', '{\"project_id\":\"p\",\"actor_name\":\"counter\",\"actor_id\":\"a9\"}', "
       "'ready');");
  opened = run(LocalHostStore::open_with_left(path()));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_TRUE(opened->left.empty());
  // Uses the host ID of the old row again. Host IDs are unique, so this reservation could not be
  // inserted if that row were still there.
  const std::string token = run(opened->store.reserve(request("h9", "a9"))).value().token;
  // Works only if the table was rebuilt, since the old layout has no columns for what is recorded
  // here.
  EXPECT_TRUE(run(opened->store.record_process(token, "41 17 boot 9", "/tmp/lqo-abcdef")));
  EXPECT_EQ(row(opened->store, token), "starting epoch 0");
}

TEST_F(LocalHostStoreTest, OneRowPerConfigurationRegionAndActor) {
  LocalHostStore store = open();
  const Reservation first = run(store.reserve(request("h1"))).value();
  EXPECT_TRUE(first.inserted);
  EXPECT_TRUE(sys::parse_uuid(first.token).has_value()) << first.token;
  // Parsing and printing again gives the canonical spelling, so equality shows the token was
  // already in that form.
  EXPECT_EQ(first.token, sys::to_string(*sys::parse_uuid(first.token)));  // lower-case hyphenated

  // The same key again, under another host ID or the same one: the row that is there.
  EXPECT_EQ(run(store.reserve(request("h2"))).value(), (Reservation{first.token, false}));
  EXPECT_EQ(run(store.reserve(request("h1"))).value(), (Reservation{first.token, false}));
  EXPECT_EQ(count("SELECT count(*) FROM hosts"), 1);

  // Any part of the key that differs is another host.
  const std::vector<ActorHostRequest> others = {request("h3", "a2"), request("h4", "a1", "cfg.two"),
                                                request("h5", "a1", "cfg.one", "remote")};
  // Each request changes one part of the key: actor, configuration, then region. Each also brings
  // an unused host ID, because a repeated one would be refused for that reason instead.
  for (const auto& other : others) {
    const Reservation reserved = run(store.reserve(other)).value();
    EXPECT_TRUE(reserved.inserted) << other.host_id;
    EXPECT_NE(reserved.token, first.token);
  }
  auto by_id = run(store.host_by_id("h5")).value();
  ASSERT_TRUE(by_id);
  // A host just reserved has its key and the starting status, but no lease, epoch 0 and no error.
  EXPECT_EQ(*by_id, (LocalHostState{{"p", "counter", "a1"}, "remote", "starting", std::nullopt, 0, std::nullopt}));
}

TEST_F(LocalHostStoreTest, AHostIdClashRollsTheReservationBack) {
  LocalHostStore store = open();
  ASSERT_TRUE(run(store.reserve(request("h1"))));
  // The key is new in both actor and configuration, so the host ID already in use is the only
  // cause for refusal.
  const ActorHostRequest clash = request("h1", "a2", "cfg.new");
  auto refused = run(store.reserve(clash));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "UNIQUE constraint failed: hosts.host_id");
  // The error may end up in logs, so the secret host token must not be part of its text.
  EXPECT_EQ(refused.error().to_string().find(clash.host_token.reveal()), std::string::npos);

  EXPECT_EQ(count("SELECT count(*) FROM hosts"), 1);
  // The refusal must leave no trace of the new configuration either, not just no host row.
  EXPECT_EQ(count("SELECT count(*) FROM deployments WHERE config = 'cfg.new'"), 0);
  EXPECT_EQ(run(store.host_by_id("h1")).value()->actor.actor_id, "a1");
  // The store goes on: the actor is reserved under a free host ID.
  EXPECT_TRUE(run(store.reserve(request("h2", "a2", "cfg.new"))).value().inserted);
}

TEST_F(LocalHostStoreTest, RefusedReservationsWriteNothing) {
  LocalHostStore store = open();
  ActorHostRequest anonymous = request("h0");
  anonymous.actor.reset();
  auto missing = run(store.reserve(anonymous));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "local actor identity missing");
  EXPECT_EQ(count("SELECT count(*) FROM deployments"), 0);

  // A configuration retired before any reservation stays retired.
  EXPECT_EQ(run(store.retire_deployment("cfg.one")).value(), std::vector<RetiredHost>{});
  // Retiring is remembered per configuration even when it had no hosts, so a reservation that
  // comes afterwards is refused, while cfg.two below is still accepted.
  auto restarting = run(store.reserve(request("h1")));
  ASSERT_FALSE(restarting);
  EXPECT_EQ(restarting.error().to_string(), "local deployment is restarting");
  const Reservation other = run(store.reserve(request("h2", "a1", "cfg.two"))).value();
  EXPECT_EQ(count("SELECT count(*) FROM hosts"), 1);

  ASSERT_TRUE(run(store.stop()));
  // Covers a key that already has a row, a configuration never seen and one already retired. After
  // a stop all three get the shutdown error: the first no longer returns its existing token, and
  // the last no longer reports a restart.
  for (const auto& late : {request("h3", "a1", "cfg.two"), request("h4", "a9", "cfg.three"), request("h5")}) {
    auto refused = run(store.reserve(late));
    ASSERT_FALSE(refused) << late.host_id;
    EXPECT_EQ(refused.error().to_string(), "local runtime is shutting down");
  }
  EXPECT_EQ(count("SELECT count(*) FROM hosts"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM deployments WHERE config = 'cfg.three'"), 0);
  EXPECT_EQ(row(store, other.token), "retiring epoch 0");
}

TEST_F(LocalHostStoreTest, LookupsDecodeWhatIsStored) {
  LocalHostStore store = open();
  const std::string token = run(store.reserve(request("h1"))).value().token;
  ASSERT_TRUE(run(store.mark_ready(token, kLease, 7)).value());
  auto ready = run(store.host_by_id("h1")).value();
  ASSERT_TRUE(ready);
  EXPECT_EQ(*ready, (LocalHostState{{"p", "counter", "a1"}, "local", "ready", kLease, 7, std::nullopt}));
  // Finding nothing is a success with an empty value, distinct from the errors that undecodable
  // rows give below.
  EXPECT_EQ(run(store.host("no-such-token")).value(), std::nullopt);
  EXPECT_EQ(run(store.host_by_id("no-such-host")).value(), std::nullopt);
  // A value is never read as a column name.
  EXPECT_EQ(run(store.host_by_id("host_id")).value(), std::nullopt);

  struct Spoiled {
    const char* sql;
    std::string expected;  // row() of the spoiled row
  };
  // The epoch is stored as text and must fit 64 unsigned bits: 18446744073709551615 is accepted
  // and one more is refused. One leading plus is allowed; a minus, a second plus, a space or an
  // empty text is not. The JSON errors carry positions: column 11 is the closing brace of the
  // short lease, and column 53 the end of the key "x".
  const std::vector<Spoiled> cases = {
      {"UPDATE hosts SET epoch = '+12'", "ready epoch 12 lease s1"},
      {"UPDATE hosts SET epoch = '18446744073709551615'", "ready epoch 18446744073709551615 lease s1"},
      {"UPDATE hosts SET epoch = '18446744073709551616'", "error: invalid owner epoch \"18446744073709551616\""},
      {"UPDATE hosts SET epoch = '-1'", "error: invalid owner epoch \"-1\""},
      {"UPDATE hosts SET epoch = '++1'", "error: invalid owner epoch \"++1\""},
      {"UPDATE hosts SET epoch = ''", "error: invalid owner epoch \"\""},
      {"UPDATE hosts SET epoch = ' 1'", "error: invalid owner epoch \" 1\""},
      {"UPDATE hosts SET lease = '{\"id\":\"h1\"}'", "error: missing field `session_id` at line 1 column 11"},
      {"UPDATE hosts SET actor = '{\"project_id\":\"p\",\"actor_name\":\"n\",\"actor_id\":\"i\",\"x\":1}'",
       "error: unknown field `x`, expected one of `project_id`, `actor_name`, `actor_id` at line 1 column 53"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Restores all three columns before each case. Otherwise a bad epoch from one case could hide
    // the lease or actor error expected from a later one.
    exec("UPDATE hosts SET epoch = '7', actor = '{\"project_id\":\"p\",\"actor_name\":\"counter\",\"actor_id\":\"a1\"}', "
         "lease = '{\"id\":\"h1\",\"session_id\":\"s1\",\"route\":\"r\",\"expires_at_ms\":1}'");
    exec(c.sql);
    EXPECT_EQ(row(store, token), c.expected);
  }
  // A row that does not decode stays as it is.
  EXPECT_EQ(count("SELECT count(*) FROM hosts WHERE status = 'ready'"), 1);
}

TEST_F(LocalHostStoreTest, OpenFailuresNameWhatFailed) {
  // The store does not create missing parent directories; SQLite's message comes back behind a
  // prefix naming the step that failed.
  auto missing_dir = run(LocalHostStore::open(dir_ / "no" / "such" / "local-hosts.sqlite3"));
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().to_string(), "open local host reservations: unable to open database file");
  // The explicit length of 11 keeps the NUL byte and what follows it; without it the string would
  // end at "local".
  auto nul = run(LocalHostStore::open(fs::path(std::string("local\0hosts", 11))));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().to_string(), "open local host reservations: path contains a NUL byte");
  // A file that is not a database opens, then fails with the database's own error.
  { std::ofstream(path()) << std::string(4096, 'x'); }
  auto garbage = run(LocalHostStore::open(path()));
  ASSERT_FALSE(garbage);
  // There is no "open local host reservations" prefix here, because SQLite reads the file's header
  // only when first used, after the open itself has succeeded.
  EXPECT_EQ(garbage.error().to_string(), "file is not a database");
}

// Many tasks on several threads share one store: the operations serialize,
// so one key gets one row and one token however the reservations interleave.
TEST_F(LocalHostStoreTest, ConcurrentReservationsShareTheRowOfTheirKey) {
  async::Runtime runtime(async::RuntimeOptions{4, 4});
  LocalHostStore store = runtime.block_on(LocalHostStore::open(path())).value();
  // The coroutine uses the captured store through this lambda object, so both must outlive it.
  // They do, because block_on returns only when it has finished.
  auto reserve_all = [&]() -> boost::asio::awaitable<std::vector<Result<Reservation>>> {
    auto executor = co_await boost::asio::this_coro::executor;
    std::vector<async::TaskHandle<Result<Reservation>>> tasks;
    for (int i = 0; i < 24; ++i) {
      // Even tasks race for one key; odd ones each take a key of their own.
      const std::string actor = i % 2 == 0 ? "shared" : "own-" + std::to_string(i);
      // All 24 tasks are spawned before the first is joined, which lets their reservations
      // overlap.
      tasks.push_back(async::spawn(executor, store.reserve(request("h" + std::to_string(i), actor))));
    }
    std::vector<Result<Reservation>> results;
    // Joining in spawn order keeps results[i] the answer to request i, which the even and odd
    // check below relies on. The value() unwraps the task's outcome and leaves the store's own
    // Result inside.
    for (auto& task : tasks) results.push_back((co_await task.join()).value());
    co_return results;
  };
  const std::vector<Result<Reservation>> results = runtime.block_on(reserve_all());
  int inserted_shared = 0;
  std::set<std::string> tokens;
  for (std::size_t i = 0; i < results.size(); ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().to_string();
    tokens.insert(results[i]->token);
    if (i % 2 == 0) {
      // Only one of the twelve even tasks may have inserted the shared row; the others must report
      // it as already there.
      inserted_shared += results[i]->inserted ? 1 : 0;
    } else {
      EXPECT_TRUE(results[i]->inserted);
    }
  }
  EXPECT_EQ(inserted_shared, 1);
  EXPECT_EQ(tokens.size(), 13u);  // the shared row and twelve of their own
  // The file agrees with the answers: 12 odd tasks with a row each plus one shared row make 13, so
  // no row exists beyond the tokens handed out.
  EXPECT_EQ(count("SELECT count(*) FROM hosts"), 13);
}

}  // namespace store_test
}  // namespace
}  // namespace ostrel::sandbox::local_store
