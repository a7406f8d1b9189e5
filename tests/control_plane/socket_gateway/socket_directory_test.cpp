// The socket directories: one contract suite over the memory and the
// PostgreSQL directory, then what each one does its own way (texts, the
// lease boundary on the injected clock, the choice among candidates).
#include "control_plane/socket_gateway/socket_directory.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "postgres/test_db.hpp"
#include "support/postgres_cluster.hpp"
#include "support/subprocess.hpp"

namespace ostrel::control_plane::socket_directory {
namespace {
namespace socket_directory_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// The route follows from the ID, so a test can name a gateway by its ID alone and still check the
// route that a directory returns. Calling it twice with one ID gives equal owners.
GatewayOwner gw(const std::string& id) { return GatewayOwner{id, "http://" + id + ".gateways.test:7100"}; }
// A room is identified by an actor key. The type is fixed to "chat", so rooms differ only in
// project and ID.
actor::ActorKey room(const std::string& project, const std::string& id = "r1") {
  return actor::ActorKey{project, "chat", id};
}

// A directory and the way to end leases in it.
class Harness {
 public:
  // Virtual because the fixture destroys harnesses through a pointer to this base.
  virtual ~Harness() = default;
  virtual std::shared_ptr<SocketDirectory> directory() = 0;
  // Ends the leases of `lapsed` now while those of `kept` (renewed through
  // `renew`) stay live.
  virtual void lapse(const std::vector<GatewayOwner>& lapsed, const std::vector<GatewayOwner>& kept,
                     const std::function<void(const GatewayOwner&)>& renew) = 0;
};

class MemoryHarness final : public Harness {
 public:
  // The directory reads the time through this object, so the harness must stay at its address and
  // outlive every use of the directory. Moving `at` moves the time for all leases at once.
  MemoryHarness() : directory_(std::make_shared<MemorySocketDirectory>([this] { return at; })) {}
  std::shared_ptr<SocketDirectory> directory() override { return directory_; }
  void lapse(const std::vector<GatewayOwner>&, const std::vector<GatewayOwner>& kept,
             const std::function<void(const GatewayOwner&)>& renew) override {
    // Leases last 30 s. Those renewed after 29 s have 29 s left at the end, while the others have
    // gone the full 30 s without a renewal. The first list is not needed: whatever is missing from
    // `kept` lapses. A gateway to keep must still be live after the first 29 s, or its renewal
    // fails.
    at += 29s;
    for (const GatewayOwner& owner : kept) renew(owner);
    at += 1s;
  }
  TimePoint at = TimePoint(std::chrono::hours(1));

 private:
  std::shared_ptr<MemorySocketDirectory> directory_;
};

class PostgresHarness final : public Harness {
 public:
  // Every harness creates a database of its own, so tests may count whole tables without seeing
  // each other's rows. url_ has to be declared before directory_, because members are initialised
  // in that order and the second reads the first.
  PostgresHarness()
      : url_(test::PostgresCluster::shared().create_database()),
        directory_(std::make_shared<PostgresSocketDirectory>(postgres::PostgresDatabase::lazy(url_).value())) {}
  std::shared_ptr<SocketDirectory> directory() override { return directory_; }
  void lapse(const std::vector<GatewayOwner>& lapsed, const std::vector<GatewayOwner>&,
             const std::function<void(const GatewayOwner&)>&) override {
    // The database keeps its own time, so a lease is ended by moving its expiry into the past
    // instead of waiting. Only the rows named are touched; the kept gateways still have their
    // leases and need no renewal.
    for (const GatewayOwner& owner : lapsed) {
      auto done = sql("UPDATE socket_gateways SET expires_at = clock_timestamp() - INTERVAL '1 second' WHERE id = $1",
                      {owner.id});
      ASSERT_TRUE(done) << done.error().to_string();
    }
  }
  // Goes to the cluster directly and not through the directory under test, so a check on the
  // tables does not depend on the code being checked.
  Result<std::vector<std::vector<std::string>>> sql(const std::string& statement,
                                                    const std::vector<std::string>& params = {}) const {
    return test::PostgresCluster::shared().query(test::database_of(url_), statement, params);
  }
  const std::string& url() const { return url_; }

 private:
  std::string url_;
  std::shared_ptr<PostgresSocketDirectory> directory_;
};

// Holds a factory instead of a harness, so that a database is created when a test starts and not
// when the suite is instantiated.
struct Backend {
  const char* name;
  std::function<std::unique_ptr<Harness>()> make;
};

class DirectoryFixture {
 protected:
  // Blocks the test's thread until the task is done, so calls made through the helpers happen
  // strictly one after another. Only tests that spawn tasks themselves have claims in flight
  // together.
  template <class T>
  T run(asio::awaitable<T> task) {
    return rt.block_on(std::move(task));
  }
  void registered(const GatewayOwner& owner, bool accepts_rooms = true) {
    Status done = run(directory->register_(owner, accepts_rooms));
    ASSERT_TRUE(done) << done.error().to_string();
  }
  // The claim's owner ID, or its error's text.
  std::string claimed(const actor::ActorKey& actor, const GatewayOwner& preferred) {
    // Returns text for both outcomes, so a test can compare an owner or an error in one
    // expectation. The route check assumes that the owner was registered through gw().
    Result<GatewayOwner> owner = run(directory->claim(actor, preferred));
    if (!owner) return "error: " + owner.error().to_string();
    EXPECT_EQ(owner->route, gw(owner->id).route);
    return owner->id;
  }
  // The live owner's ID, "" for none.
  std::string looked_up(const actor::ActorKey& actor) {
    // The result has two layers: an error means that the lookup failed, an empty optional that
    // nobody live owns the room. They come back as different texts, so a failing lookup can't pass
    // for an unowned room.
    Result<std::optional<GatewayOwner>> owner = run(directory->lookup(actor));
    if (!owner) return "error: " + owner.error().to_string();
    return *owner ? (*owner)->id : "";
  }
  std::string renewed(const GatewayOwner& owner) {
    Status done = run(directory->renew(owner));
    return done ? "ok" : done.error().to_string();
  }
  std::set<std::string> owner_ids(const std::string& project) {
    Result<std::vector<GatewayOwner>> owners = run(directory->owners(project));
    EXPECT_TRUE(owners) << owners.error().to_string();
    std::set<std::string> ids;
    if (!owners) return ids;
    for (const GatewayOwner& owner : *owners) ids.insert(owner.id);
    // The set would hide a gateway listed once per room, so its size is compared with that of the
    // original list.
    EXPECT_EQ(ids.size(), owners->size()) << "each gateway once";
    return ids;
  }
  void lapse(const std::vector<GatewayOwner>& lapsed, const std::vector<GatewayOwner>& kept) {
    harness->lapse(lapsed, kept, [this](const GatewayOwner& owner) { EXPECT_EQ(renewed(owner), "ok"); });
  }

  // Several threads let spawned claims really overlap. The runtime is declared first and so
  // destroyed last, after the directory and the harness that may still use it.
  async::Runtime rt{{.io_threads = 4}};
  std::unique_ptr<Harness> harness;
  std::shared_ptr<SocketDirectory> directory;
};

class DirectoryContract : public ::testing::TestWithParam<Backend>, protected DirectoryFixture {
 protected:
  void SetUp() override {
    // A new harness for every test, so registrations and the clock start afresh and no test sees
    // another's gateways.
    harness = GetParam().make();
    directory = harness->directory();
  }
};

TEST_P(DirectoryContract, AnIdRegistersOnceAndRenewsOnlyUnderItsRoute) {
  registered(gw("a"));
  EXPECT_FALSE(run(directory->register_(gw("a"), true)));
  // The ID alone decides: another route does not make it a new gateway. A wrong route on renewal
  // is answered like an unknown ID or a lapsed lease, so the caller can't tell the three apart.
  EXPECT_FALSE(run(directory->register_(GatewayOwner{"a", "http://elsewhere.test"}, false)));
  EXPECT_EQ(renewed(GatewayOwner{"a", "http://elsewhere.test"}), "gateway lease expired");
  EXPECT_EQ(renewed(GatewayOwner{"never", "http://never.test"}), "gateway lease expired");
  EXPECT_EQ(renewed(gw("a")), "ok") << "a refused renewal leaves the lease alone";
  registered(gw("b"));
  lapse({gw("a")}, {gw("b")});
  EXPECT_EQ(renewed(gw("a")), "gateway lease expired") << "a lapsed gateway never comes back";
  EXPECT_EQ(renewed(gw("b")), "ok");
}

TEST_P(DirectoryContract, ALiveOwnerKeepsItsRoomAndADeadOneLosesIt) {
  registered(gw("a"));
  registered(gw("b"));
  EXPECT_EQ(looked_up(room("p")), "") << "never claimed";
  EXPECT_EQ(claimed(room("p"), gw("a")), "a") << "the preferred gateway takes a new room";
  EXPECT_EQ(claimed(room("p"), gw("b")), "a") << "a live owner is never taken over";
  EXPECT_EQ(looked_up(room("p")), "a");
  lapse({gw("a")}, {gw("b")});
  EXPECT_EQ(looked_up(room("p")), "") << "a dead owner is no owner";
  EXPECT_EQ(claimed(room("p"), gw("b")), "b");
  EXPECT_EQ(looked_up(room("p")), "b");
}

TEST_P(DirectoryContract, WithoutALiveGatewayTakingRoomsAClaimFails) {
  registered(gw("a"), false);
  // Only the prefix is compared because the two directories word this error differently; their own
  // tests further down check the exact texts.
  EXPECT_TRUE(claimed(room("p"), gw("a")).starts_with("error: "));
  EXPECT_EQ(looked_up(room("p")), "");
  // A gateway that takes no rooms still gets the room's live owner.
  registered(gw("b"));
  // The first of these claims picks b as the only gateway that takes rooms. The second finds b as
  // the live owner and goes through the other branch, with the same answer.
  EXPECT_EQ(claimed(room("p"), gw("a")), "b");
  EXPECT_EQ(claimed(room("p"), gw("a")), "b");
}

TEST_P(DirectoryContract, OwnersAreTheLiveGatewaysOfTheProjectsOwnRooms) {
  registered(gw("a"));
  registered(gw("b"));
  EXPECT_EQ(owner_ids("p"), std::set<std::string>{});
  EXPECT_EQ(claimed(room("p", "1"), gw("a")), "a");
  EXPECT_EQ(claimed(room("p", "2"), gw("a")), "a");
  EXPECT_EQ(claimed(room("p2", "1"), gw("b")), "b");
  EXPECT_EQ(owner_ids("p"), std::set<std::string>{"a"}) << "p2's rooms are not p's";
  EXPECT_EQ(owner_ids("p2"), std::set<std::string>{"b"});
  EXPECT_EQ(owner_ids("q"), std::set<std::string>{});
  // A second gateway joins project p, so lapsing a afterwards shows that only the dead owner drops
  // out of the list while the project's other rooms keep theirs.
  EXPECT_EQ(claimed(room("p", "3"), gw("b")), "b");
  EXPECT_EQ(owner_ids("p"), (std::set<std::string>{"a", "b"}));
  lapse({gw("a")}, {gw("b")});
  EXPECT_EQ(owner_ids("p"), std::set<std::string>{"b"});
  lapse({gw("b")}, {});
  EXPECT_EQ(owner_ids("p"), std::set<std::string>{});
}

// Takes everything by value, so the arguments live in the coroutine's own frame. The shared
// pointer keeps the directory alive, and the claim does not depend on locals of the loop pass that
// spawned it.
asio::awaitable<Result<GatewayOwner>> claim_on(std::shared_ptr<SocketDirectory> directory, actor::ActorKey actor,
                                               GatewayOwner preferred) {
  co_return co_await directory->claim(std::move(actor), std::move(preferred));
}

TEST_P(DirectoryContract, ConcurrentClaimsAgreeOnOneOwner) {
  const std::vector<GatewayOwner> gateways = {gw("a"), gw("b"), gw("c")};
  for (const GatewayOwner& owner : gateways) registered(owner);
  for (int r = 0; r < 5; ++r) {
    // A fresh room per round, so every round races for the first claim. In a room that already has
    // a live owner all callers would agree trivially.
    const actor::ActorKey actor = room("p", "race" + std::to_string(r));
    std::vector<std::future<Result<GatewayOwner>>> claims;
    for (int i = 0; i < 12; ++i) {
      // Each claim has its own strand and may run in parallel with the rest. With i % 3 the twelve
      // claims split into four per gateway, so callers with different preferences compete for the
      // same room.
      claims.push_back(asio::co_spawn(rt.make_strand(), claim_on(directory, actor, gateways[i % 3]), asio::use_future));
    }
    std::set<std::string> owners;
    // All claims are started before the first get(), which would otherwise make them run in
    // sequence. get() also rethrows an exception that escaped a claim.
    for (auto& claim : claims) {
      Result<GatewayOwner> owner = claim.get();
      ASSERT_TRUE(owner) << owner.error().to_string();
      owners.insert(owner->id);
    }
    EXPECT_EQ(owners.size(), 1u) << r;
    EXPECT_EQ(looked_up(actor), *owners.begin());
  }
}

INSTANTIATE_TEST_SUITE_P(Directories, DirectoryContract,
                         ::testing::Values(Backend{"memory", [] { return std::make_unique<MemoryHarness>(); }},
                                           Backend{"postgres", [] { return std::make_unique<PostgresHarness>(); }}),
                         [](const ::testing::TestParamInfo<Backend>& info) { return std::string(info.param.name); });

// ---- In memory ----------------------------------------------------------------

class MemoryDirectory : public ::testing::Test, protected DirectoryFixture {
 protected:
  void SetUp() override {
    auto memory = std::make_unique<MemoryHarness>();
    // The raw pointer is taken before the move. Moving a unique_ptr changes only the owner, not
    // the object's address, so it stays valid for as long as the fixture holds the harness.
    clock = memory.get();
    directory = memory->directory();
    harness = std::move(memory);
  }
  MemoryHarness* clock = nullptr;
};

TEST_F(MemoryDirectory, TheLeaseEndsAtItsExpiryInstant) {
  registered(gw("a"));
  Status again = run(directory->register_(gw("a"), true));
  EXPECT_EQ(again ? "ok" : again.error().to_string(), "gateway already registered");
  // Traced from registration at 0: the renewal at 29.999 s moves the end to 59.999 s, the one at
  // 59.998 s moves it to 89.998 s, and the last step lands exactly there. Being equal to the end
  // already counts as expired.
  clock->at += 30s - 1ms;
  EXPECT_EQ(renewed(gw("a")), "ok") << "1 ms before the end";
  clock->at += 30s - 1ms;
  EXPECT_EQ(renewed(gw("a")), "ok") << "the renewal counted from its own call";
  clock->at += 30s;
  EXPECT_EQ(renewed(gw("a")), "gateway lease expired") << "exactly 30 s after the last renewal";
  // An expired entry still occupies its ID, so a gateway whose lease has lapsed can't register
  // again under the same one.
  again = run(directory->register_(gw("a"), true));
  EXPECT_EQ(again ? "ok" : again.error().to_string(), "gateway already registered") << "also once expired";
}

TEST_F(MemoryDirectory, AnExpiredCallerMayNotClaimEvenARoomWithALiveOwner) {
  registered(gw("a"));
  // The stagger lets one lease end while the other lives: a runs from 0 to 30 s, b from 20 to 50
  // s. After ten more seconds a is exactly at its end and b has 20 s left.
  clock->at += 20s;
  registered(gw("b"));
  EXPECT_EQ(claimed(room("p"), gw("b")), "b");
  clock->at += 10s;  // a's lease ends
  EXPECT_EQ(claimed(room("p"), gw("a")), "error: gateway lease expired");
  // The caller is checked first, so an owned room and a new one give the same error, and no room
  // is assigned on behalf of an expired gateway.
  EXPECT_EQ(claimed(room("p", "new"), gw("a")), "error: gateway lease expired");
  EXPECT_EQ(claimed(room("p"), GatewayOwner{"b", "http://other.test"}), "error: gateway lease expired")
      << "the caller's route counts too";
  EXPECT_EQ(looked_up(room("p")), "b");
}

TEST_F(MemoryDirectory, TheGreatestIdWinsUnlessThePreferredGatewayTakesRooms) {
  registered(gw("a"));
  registered(gw("b"));
  registered(gw("c"), false);
  // c has the greatest ID but takes no rooms, so it drops out as preferred gateway and as
  // candidate, and b is the greatest of the rest. The next claim prefers a, which does take rooms,
  // and that outweighs b's greater ID.
  EXPECT_EQ(claimed(room("p"), gw("c")), "b");
  EXPECT_EQ(claimed(room("p", "2"), gw("a")), "a");
  // After the lapse two gateways are live but neither takes rooms, so the claim passes the
  // caller's check and fails for want of a candidate. The room's former owner b is dead and no
  // longer counts.
  registered(gw("0"), false);
  lapse({gw("a"), gw("b")}, {gw("c"), gw("0")});
  EXPECT_EQ(claimed(room("p"), gw("c")), "error: no socket gateway is available");
  EXPECT_EQ(looked_up(room("p")), "");

  // A second directory that shares only the clock, so c can be registered anew as one that takes
  // rooms. With the same three IDs the preferred gateway then gets the room itself.
  MemorySocketDirectory accepting([this] { return clock->at; });
  ASSERT_TRUE(run(accepting.register_(gw("a"), true)));
  ASSERT_TRUE(run(accepting.register_(gw("b"), true)));
  ASSERT_TRUE(run(accepting.register_(gw("c"), true)));
  EXPECT_EQ(run(accepting.claim(room("p"), gw("c"))).value().id, "c");
}

// ---- PostgreSQL ---------------------------------------------------------------

class PostgresDirectory : public ::testing::Test, protected DirectoryFixture {
 protected:
  void SetUp() override {
    auto pg = std::make_unique<PostgresHarness>();
    db = pg.get();
    directory = pg->directory();
    harness = std::move(pg);
  }
  // Returns the first column of the first row, "" when there is no row, or the error's text.
  // Values arrive as PostgreSQL prints them, so a boolean is "t" or "f" and a count is a string of
  // digits.
  std::string cell(const std::string& statement, const std::vector<std::string>& params = {}) {
    auto rows = db->sql(statement, params);
    if (!rows) return "error: " + rows.error().to_string();
    return rows->empty() ? "" : rows->front().front();
  }
  PostgresHarness* db = nullptr;
};

TEST_F(PostgresDirectory, ASecondRegistrationPassesUpThePrimaryKeyViolation) {
  registered(gw("a"));
  Status again = run(directory->register_(gw("a"), true));
  ASSERT_FALSE(again);
  // The constraint's name is looked for inside the text, because the database words the rest of
  // the message. The in-memory directory has its own sentence for the same refusal.
  EXPECT_NE(again.error().to_string().find("socket_gateways_pkey"), std::string::npos) << again.error().to_string();
  EXPECT_EQ(cell("SELECT count(*) FROM socket_gateways"), "1");
}

TEST_F(PostgresDirectory, ARenewalMovesTheLeaseOnTheDatabaseClock) {
  registered(gw("a"));
  // Cuts the lease to one second first, so that the renewal has something to move. Afterwards more
  // than 29 s must be left of the 30 s, which allows under a second to pass between the renewal
  // and the check.
  ASSERT_TRUE(db->sql("UPDATE socket_gateways SET expires_at = clock_timestamp() + INTERVAL '1 second'"));
  EXPECT_EQ(renewed(gw("a")), "ok");
  EXPECT_EQ(cell("SELECT expires_at > clock_timestamp() + INTERVAL '29 seconds' FROM socket_gateways"), "t");
  EXPECT_EQ(renewed(GatewayOwner{"a", "http://elsewhere.test"}), "gateway lease expired");
  // By the time the renewal runs the database clock has reached this instant, so the lease is over
  // without any waiting.
  ASSERT_TRUE(db->sql("UPDATE socket_gateways SET expires_at = clock_timestamp()"));
  EXPECT_EQ(renewed(gw("a")), "gateway lease expired");
}

TEST_F(PostgresDirectory, NoCandidateWritesNoRoom) {
  registered(gw("a"), false);
  EXPECT_EQ(claimed(room("p"), gw("a")), "error: gateway ownership unavailable");
  // The failed claim must not leave a room row behind. After b has owned the room and lapsed, a
  // failed claim likewise leaves the old row as it was, and the lease alone tells that its owner
  // is dead.
  EXPECT_EQ(cell("SELECT count(*) FROM socket_rooms"), "0");
  registered(gw("b"));
  EXPECT_EQ(claimed(room("p"), gw("a")), "b");
  lapse({gw("b")}, {});
  EXPECT_EQ(claimed(room("p"), gw("a")), "error: gateway ownership unavailable");
  EXPECT_EQ(cell("SELECT gateway_id FROM socket_rooms"), "b") << "the dead owner's row stays";
}

TEST_F(PostgresDirectory, CandidatesOtherThanThePreferredOneGoByRendezvousHash) {
  registered(gw("a"));
  registered(gw("b"));
  registered(gw("c"), false);
  for (int r = 0; r < 8; ++r) {
    const actor::ActorKey actor = room("p", "h" + std::to_string(r));
    // The expected owner is worked out in SQL: the room's storage key is joined with each
    // candidate's ID, and the greatest md5 wins. c is missing from the list because it takes no
    // rooms. A change to the key's format or the ordering would move rooms to other gateways and
    // shows up here.
    const std::string expected =
        cell("SELECT id FROM (VALUES ('a'), ('b')) AS g(id) ORDER BY md5($1 || id) DESC LIMIT 1",
             {actor.storage_key()});
    EXPECT_EQ(claimed(actor, gw("c")), expected) << actor.storage_key();
    // The preferred gateway takes rooms here, so it wins every time and the hash plays no part.
    EXPECT_EQ(claimed(room("p", "preferred" + std::to_string(r)), gw("a")), "a");
  }
}

// Claims from several processes at once: each child claims the same rooms
// preferring a gateway of its own and prints the owners it got.
constexpr const char* kChildUrl = "OSTREL_TEST_DIRECTORY_URL";
// Passed to the child only through its environment. The child test takes both variables as the
// sign that it was started from here.
constexpr const char* kChildPreferred = "OSTREL_TEST_DIRECTORY_PREFERRED";

TEST_F(PostgresDirectory, ClaimsFromSeveralProcessesAgree) {
  const std::vector<GatewayOwner> gateways = {gw("a"), gw("b"), gw("c")};
  for (const GatewayOwner& owner : gateways) registered(owner);
  std::vector<std::unique_ptr<testing::Subprocess>> children;
  for (const GatewayOwner& owner : gateways) {
    // Runs this same test binary again, narrowed to the one child test, against this test's
    // database. All children are started before any is waited for; waiting inside this loop would
    // run them in turn and remove the contention.
    children.push_back(std::make_unique<testing::Subprocess>(testing::SubprocessOptions{
        .argv = {"/proc/self/exe", "--gtest_filter=PostgresDirectoryChild.ClaimsRooms"},
        .env = {{kChildUrl, db->url()}, {kChildPreferred, owner.id}}}));
  }
  std::vector<std::string> outputs;
  for (auto& child : children) {
    EXPECT_EQ(child->wait(), 0) << child->err();
    const std::string& out = child->out();
    // The child's output also holds the test framework's own lines, so the marker finds the one
    // that matters, and it is cut at the line's end. What remains can be compared between the
    // children as a whole.
    const auto begin = out.find("owners=");
    ASSERT_NE(begin, std::string::npos) << out;
    outputs.push_back(out.substr(begin, out.find('\n', begin) - begin));
  }
  EXPECT_EQ(outputs[0], outputs[1]);
  EXPECT_EQ(outputs[0], outputs[2]);
  for (int r = 0; r < 10; ++r) {
    const std::string owner = looked_up(room("p", "shared" + std::to_string(r)));
    // Each entry reads like "3:b,". The closing comma ends the owner's ID, and room numbers stay
    // below ten, so one entry can't match inside another. The lookup ties what the children
    // printed to what the database holds.
    EXPECT_NE(outputs[0].find(std::to_string(r) + ":" + owner + ","), std::string::npos) << outputs[0];
  }
}

TEST(PostgresDirectoryChild, ClaimsRooms) {
  const char* url = std::getenv(kChildUrl);
  const char* preferred = std::getenv(kChildPreferred);
  // In an ordinary run of the whole binary neither variable is set, and the test is skipped. It
  // can't work alone: it registers no gateways and relies on those of the parent.
  if (!url || !preferred) GTEST_SKIP() << "run by ClaimsFromSeveralProcessesAgree";
  async::Runtime rt{{.io_threads = 1}};
  // Opens the parent's database directly, without a harness, which would create a new and empty
  // one.
  PostgresSocketDirectory directory(postgres::PostgresDatabase::lazy(url).value());
  std::string line = "owners=";
  for (int r = 0; r < 10; ++r) {
    auto owner = rt.block_on(directory.claim(room("p", "shared" + std::to_string(r)), gw(preferred)));
    ASSERT_TRUE(owner) << owner.error().to_string();
    line += std::to_string(r) + ":" + owner->id + ",";
  }
  // One whole line, printed only after every claim has succeeded, so a failing child leaves no
  // marker for the parent to find. The flush hands the line over at once, since output to a pipe
  // is buffered.
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace socket_directory_test
}  // namespace
}  // namespace ostrel::control_plane::socket_directory
