// The state, state history and actors pages over in-process readers and a
// registry holding a published contract; their deadlines on manual time.
#include "control_plane/inspection/actor_pages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "async/task.hpp"
#include "async/time.hpp"
#include "control_plane/inspection/observe_fixture.hpp"
#include "control_plane/inspection/router.hpp"
#include "json/text.hpp"
#include "request_traces/persistence/sqlite/persistence.hpp"

namespace ostrel::control_plane::inspection {
namespace {
namespace actor_pages_test {

namespace asio = boost::asio;
using bucket::runtime::ActorStateHistory;
using bucket::runtime::StateInspection;
using bucket::runtime::StateRecord;
using observe_testing::answer;
using observe_testing::error_body;
using observe_testing::FakeRegistry;
using observe_testing::make_admin;
using observe_testing::observe_get;
using placement::ActorClass;
using placement::ActorInstance;
using placement::ActorInventory;
using placement::ActorStatus;
using placement::InventoryConnection;
using namespace std::chrono_literals;

// All three targets name the project "proj", which must turn up as the first part of the key given
// to the state reader.
const std::string kState = "/v1/projects/proj/observe/state";
const std::string kHistory = "/v1/projects/proj/observe/state/history";
const std::string kActors = "/v1/projects/proj/observe/actors";

// Waits until the runtime's time is moved: a reader that never answers.
asio::awaitable<void> never() { co_await async::sleep_for(std::chrono::hours(24 * 365)); }

// Answers both state reads with whatever the test has put in state and history, and notes the
// arguments of each call. With hang set, a call is noted and then waits on the runtime's clock.
class FakeStateReader final : public bucket::runtime::ActorStateReader {
 public:
  struct Call {
    actor::ActorKey key;
    // Shared by both reads: the version for inspect_state, the before bound for state_history.
    std::optional<std::uint64_t> version_or_before;
    std::uint64_t limit = 0;
    friend bool operator==(const Call&, const Call&) = default;
  };

  asio::awaitable<Result<std::optional<StateInspection>>> inspect_state(
      actor::ActorKey key, std::optional<std::uint64_t> version) override {
    // Noted before the possible hang, so a read that times out is counted as well. The limit is 0
    // because this read has none.
    calls.push_back({std::move(key), version, 0});
    if (hang) co_await never();
    // The member is copied, not moved from, so repeated requests get the same answer until the
    // test changes it.
    co_return state;
  }
  asio::awaitable<Result<ActorStateHistory>> state_history(actor::ActorKey key, std::optional<std::uint64_t> before,
                                                           std::uint64_t limit) override {
    calls.push_back({std::move(key), before, limit});
    if (hang) co_await never();
    co_return history;
  }

  // A successful read that found no snapshot, which the page shows as null; a failed read is an
  // error in the outer Result instead.
  Result<std::optional<StateInspection>> state = std::optional<StateInspection>();
  Result<ActorStateHistory> history = ActorStateHistory{};
  bool hang = false;
  std::vector<Call> calls;
};

class FakeInventory final : public placement::ActorInventoryReader {
 public:
  // The project argument is ignored, so these tests do not show which project the actors page asks
  // for.
  asio::awaitable<Result<ActorInventory>> actor_inventory(std::string) override {
    if (hang) co_await never();
    co_return answer;
  }
  Result<ActorInventory> answer = ActorInventory{};
  bool hang = false;
};

// Builds the real routes over fake readers and a fake registry. The fakes are held by shared_ptr,
// so a test can change their answers after the routes are made.
class ActorPagesTest : public ::testing::Test {
 protected:
  // value() throws if the router cannot be built, which fails the test before any request is made.
  ActorPagesTest() { routes_ = router(inspector_, make_admin(std::nullopt, registry_)).value(); }

  http::Response get(const std::string& target) { return answer(runner_, routes_, observe_get(target)); }

  // The answer to `target` on manual time: the read is left waiting at its
  // deadline, which is then passed.
  http::Response get_after_deadline(const std::string& target) {
    // Each call gets its own io_context with its own manual clock, so time passed for one page
    // does not carry over to the next.
    asio::io_context io;
    async::ManualTime& time = async::ManualTime::attach(io);
    // New routes, but over the same inspector and registry, so the hang flags set by the test
    // apply here too.
    const http::Router routes = router(inspector_, make_admin(std::nullopt, registry_)).value();
    // The coroutine gets pointers to the clock and routes; both are locals that outlive it,
    // because io.run() below drives it to its end before this function returns.
    auto reply = asio::co_spawn(io, deadline_passes(&time, &routes, observe_get(target)), asio::use_future);
    io.run();
    return reply.get();
  }
  static asio::awaitable<http::Response> deadline_passes(async::ManualTime* time, const http::Router* routes,
                                                         http::Request request) {
    // Computed before the page starts. The clock stands still until advance, so this is the very
    // instant at which a 25 second timer armed by the page is due.
    const auto deadline = time->now() + 25s;
    // Spawned rather than awaited: awaiting the page here would block the coroutine that has to
    // move the clock, and the hanging read would not end.
    auto page = async::spawn(co_await asio::this_coro::executor, routes->handle(std::move(request)));
    // Advancing before the timer is armed would break the test: starting at 0, the clock would
    // already stand at 25 when the page sets its timer, which would then be due at 50 and not
    // fire.
    co_await time->wait_armed_at(deadline);
    // Enough for the deadline, while the fake's sleep of 365 days stays pending, so the timeout is
    // what ends the read.
    co_await time->advance(25s);
    Result<http::Response> reply = co_await page.join();
    // A page task that failed becomes status 599, which no case expects, so it shows up as a wrong
    // status.
    co_return reply ? std::move(*reply) : http::Response::empty(599);
  }

  std::shared_ptr<FakeStateReader> reader_ = std::make_shared<FakeStateReader>();
  std::shared_ptr<FakeInventory> inventory_ = std::make_shared<FakeInventory>();
  std::shared_ptr<FakeRegistry> registry_ = std::make_shared<FakeRegistry>();
  // Must stay below reader_ and inventory_, since its initialiser copies those pointers and
  // members are initialised in declaration order.
  ActorInspector inspector_ = ActorInspector::create(inventory_, reader_, postgres::ChangeFeed::local());
  http::Router routes_;
  testing::TaskRunner runner_;
};

// The state's names are deliberately out of order at both levels, and its integer has 23 digits,
// more than the 20 that 64 bits can hold, so sorting and loss of digits would both be visible in
// the body.
StateInspection inspection() {
  return StateInspection{
      StateRecord{3, 7, "r-3", state_log::StateAttribution{"increment", std::nullopt, 5, true}},
      R"({"b":{"z":1,"a":2},"a":12345678901234567890123})"};
}

TEST_F(ActorPagesTest, StatePageWithTheContractsSchema) {
  // Three entries: one of another name to be skipped, then two named Counter, of which the first
  // supplies the schema. Its 1.50 comes out as 1.5 and its names are sorted.
  registry_->publish(R"({"actors":[{"actorName":"Other","socket":{"schema":1}},)"
                     R"({"actorName":"Counter","socket":{"schema":{"type":"object","b":[1.50,2],"a":null}}},)"
                     R"({"actorName":"Counter","socket":{"schema":"a later one"}}]})");
  reader_->state = inspection();
  const http::Response reply = get(kState + "?actorName=Counter&actorId=c1&version=3");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
  // A generic value: names in byte order at every level, integers with
  // all their digits.
  EXPECT_EQ(reply.body,
            R"({"schema":{"a":null,"b":[1.5,2],"type":"object"},)"
            R"("snapshot":{"attribution":{"committedAtMs":5,"connectionId":null,"interleaved":true,)"
            R"("operation":"increment"},"ownerEpoch":7,"requestId":"r-3",)"
            R"("state":{"a":12345678901234567890123,"b":{"a":2,"z":1}},"stateVersion":3}})");
  ASSERT_EQ(reader_->calls.size(), 1u);
  // The project from the path and the name and ID from the query form the key; the 0 is the fake's
  // own filler.
  EXPECT_EQ(reader_->calls[0], (FakeStateReader::Call{actor::ActorKey{"proj", "Counter", "c1"}, 3u, 0}));

  // No version: none is asked for. No snapshot: null.
  reader_->state = std::optional<StateInspection>();
  EXPECT_EQ(get(kState + "?actorName=Counter&actorId=c1").body,
            R"({"schema":{"a":null,"b":[1.5,2],"type":"object"},"snapshot":null})");
  EXPECT_EQ(reader_->calls.back().version_or_before, std::nullopt);

  // No published contract: the schema is null, the snapshot still shown.
  registry_->contract = std::optional<contracts::PublishedContract>();
  reader_->state = inspection();
  // Parsed instead of compared as text, since the exact form of the snapshot is already checked
  // above.
  const nlohmann::json without = json::parse_value(get(kState + "?actorName=Counter&actorId=c1").body);
  EXPECT_TRUE(without["schema"].is_null());
  EXPECT_EQ(without["snapshot"]["stateVersion"], 3);
}

// Calls socket_schema directly and compares its JSON text, so a missing schema and a found one are
// checked alike. The last row shows that a numeric name and an element that is no object are
// passed over and do not end the search.
TEST(SocketSchema, NullWheneverAStepFindsNothing) {
  const struct {
    const char* contract;  // null: no published contract
    const char* schema;
  } cases[] = {
      {nullptr, "null"},
      {R"({"actors":{"actorName":"Counter"}})", "null"},
      {R"({"other":[]})", "null"},
      {R"({"actors":[{"actorName":"Other","socket":{"schema":1}}]})", "null"},
      {R"({"actors":[{"actorName":"Counter"}]})", "null"},
      {R"({"actors":[{"actorName":"Counter","socket":{"other":1}}]})", "null"},
      {R"({"actors":[{"actorName":"Counter","socket":[]}]})", "null"},
      // The first element of that name decides, even without a schema.
      {R"({"actors":[{"actorName":"Counter"},{"actorName":"Counter","socket":{"schema":2}}]})", "null"},
      {R"({"actors":[{"actorName":7},"x",{"actorName":"Counter","socket":{"schema":{"x":[]}}}]})", R"({"x":[]})"},
  };
  for (const auto& c : cases) {
    // A null contract must not be streamed as a C string, so it is labelled "none".
    SCOPED_TRACE(c.contract ? c.contract : "none");
    std::optional<contracts::PublishedContract> contract;
    if (c.contract) contract = contracts::PublishedContract{"hash", json::read_exact(c.contract).value()};
    EXPECT_EQ(json::to_text(socket_schema(contract, "Counter")), c.schema);
  }
}

TEST_F(ActorPagesTest, HistoryPageAsksForTwentyFiveByDefault) {
  reader_->history = ActorStateHistory{
      {StateRecord{3, 7, "r-3", state_log::StateAttribution{"increment", "conn-1", 5, false}},
       StateRecord{2, 7, "r-2", std::nullopt}},
      2};
  const http::Response reply = get(kHistory + "?actorName=Counter&actorId=c1");
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
  // Unlike the state page, the fields here come in a fixed order, with stateVersion first, not
  // sorted by name. nextBefore is the reader's own value, and a record without attribution shows
  // null.
  EXPECT_EQ(reply.body,
            R"({"records":[{"stateVersion":3,"ownerEpoch":7,"requestId":"r-3","attribution":)"
            R"({"operation":"increment","connectionId":"conn-1","committedAtMs":5,"interleaved":false}},)"
            R"({"stateVersion":2,"ownerEpoch":7,"requestId":"r-2","attribution":null}],"nextBefore":2})");
  const actor::ActorKey key{"proj", "Counter", "c1"};
  // With neither parameter in the query, the reader gets no before bound and a limit of 25.
  EXPECT_EQ(reader_->calls.back(), (FakeStateReader::Call{key, std::nullopt, 25}));

  reader_->history = ActorStateHistory{};
  // 100 is the largest limit accepted; 101 is refused in the next test. An absent next bound is
  // written as null, not left out.
  EXPECT_EQ(get(kHistory + "?actorName=Counter&actorId=c1&before=9&limit=100").body,
            R"({"records":[],"nextBefore":null})");
  EXPECT_EQ(reader_->calls.back(), (FakeStateReader::Call{key, 9u, 100}));
}

TEST_F(ActorPagesTest, StatePagesRefuseBadQueriesAndReportReaderFailures) {
  const std::string bounds = "invalid state version or history limit";
  // Taken from the key's own validation, so the expectation follows that wording. Project and ID
  // are valid here, which leaves the empty name as the cause.
  const std::string empty_name = actor::ActorKey{"proj", "", "c1"}.validate().error().message();
  const struct {
    std::string query;
    int status;
    std::string message;  // a query rejection when it ends with ": "
  } cases[] = {
      {"actorId=c1", 400, "Failed to deserialize query string: "},
      {"actorName=Counter&actorId=c1&other=1", 400, "Failed to deserialize query string: "},
      {"actorName=&actorId=c1", 400, empty_name},
      {"actorName=Counter&actorId=c1&version=0", 400, bounds},
      {"actorName=Counter&actorId=c1&before=0", 400, bounds},
      {"actorName=Counter&actorId=c1&limit=0", 400, bounds},
      {"actorName=Counter&actorId=c1&limit=101", 400, bounds},
  };
  // Every query goes to both pages. version=0 is refused for its value on the history page too,
  // and before=0 and limit=0 on the state page, so both know all three parameters; other=1 is
  // rejected as a query instead.
  for (const std::string& page : {kState, kHistory}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(page + "?" + c.query);
      const http::Response reply = get(page + "?" + c.query);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_FALSE(reply.headers.contains("cache-control"));
      // For a query that cannot be read, only the fixed start of the message is compared; the
      // detail after the colon is left open.
      if (c.message.ends_with(": "))
        EXPECT_TRUE(reply.body.starts_with(R"({"error":{"code":"invalid_request","message":")" + c.message))
            << reply.body;
      else
        EXPECT_EQ(reply.body, error_body("invalid_request", c.message));
    }
  }
  // All 14 requests, seven queries on two pages, were refused before any read began.
  EXPECT_TRUE(reader_->calls.empty());
  // %20 is decoded to a space before the project ID is checked.
  EXPECT_EQ(get("/v1/projects/bad%20id/observe/state?actorName=a&actorId=b").body,
            error_body("invalid_request", "project ID contains unsupported characters"));

  // Reader and contract failures: 500 with the outermost message only.
  Error unreachable("bucket unreachable");
  // Adds an outer message around "bucket unreachable". The body must show this one and keep the
  // inner cause to itself.
  unreachable.context("read snapshot object");
  reader_->state = fail(unreachable);
  reader_->history = fail(unreachable);
  for (const std::string& page : {kState, kHistory}) {
    const http::Response reply = get(page + "?actorName=Counter&actorId=c1");
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, error_body("internal", "read snapshot object"));
    EXPECT_FALSE(reply.headers.contains("cache-control"));
  }
  // The state read succeeds again, so the error reported next can come from the contract read
  // alone.
  reader_->state = std::optional<StateInspection>();
  registry_->contract = fail(std::string("contract table missing"));
  EXPECT_EQ(get(kState + "?actorName=Counter&actorId=c1").body, error_body("internal", "contract table missing"));
}

TEST_F(ActorPagesTest, ActorsPageSortsByNameAndAddsTheContractsClasses) {
  ActorInventory listed;
  // Differs from the default of true seen further down, so the body shows that the flag is passed
  // on.
  listed.connections_complete = false;
  // Listed out of order. Names are sorted by byte, so "Beta" comes before "alpha" (B is 0x42, a is
  // 0x61) and is a class apart from "beta".
  listed.actors = {
      ActorClass{.actor_name = "zeta", .unknown = 1,
                 .instances = {ActorInstance{.actor_id = "z1", .status = ActorStatus::unknown}}},
      ActorClass{.actor_name = "beta", .live = 9},
      ActorClass{.actor_name = "alpha"},
      ActorClass{.actor_name = "Beta",
                 .live = 1,
                 .instances = {ActorInstance{
                     .actor_id = "b1",
                     .status = ActorStatus::live,
                     .connections = {InventoryConnection{"conn-1", {{"user", "u"}, {"a", 1}}}},
                     .waiting = std::vector<host_leases::WaitingOperation>{{"w-1", "increment"}}}}},
      ActorClass{.actor_name = "beta", .dormant = 2},  // a later class of one name replaces the earlier
  };
  inventory_->answer = listed;
  // Adds gamma once, with zero counts, although it is listed twice. The numeric name and the
  // element without actorName are skipped, and zeta keeps the counts and instance it has from the
  // inventory.
  registry_->publish(R"({"actors":[{"actorName":"gamma"},{"actorName":5},{"name":"x"},)"
                     R"({"actorName":"zeta","socket":{}},{"actorName":"gamma"}]})");
  const http::Response reply = get(kActors);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.headers.get("cache-control"), "no-store");
  // beta shows live 0 and dormant 2: the earlier entry's live 9 is gone, not added up. waiting is
  // a list where the inventory has one and null where it has none, which keeps "unknown" apart
  // from "nothing waiting".
  EXPECT_EQ(reply.body,
            R"({"actors":[)"
            R"({"actorName":"Beta","live":1,"dormant":0,"unknown":0,"instances":[{"actorId":"b1","status":"live",)"
            R"("connections":[{"id":"conn-1","metadata":{"a":1,"user":"u"}}],)"
            R"("waiting":[{"id":"w-1","operation":"increment"}]}]},)"
            R"({"actorName":"alpha","live":0,"dormant":0,"unknown":0,"instances":[]},)"
            R"({"actorName":"beta","live":0,"dormant":2,"unknown":0,"instances":[]},)"
            R"({"actorName":"gamma","live":0,"dormant":0,"unknown":0,"instances":[]},)"
            R"({"actorName":"zeta","live":0,"dormant":0,"unknown":1,"instances":)"
            R"([{"actorId":"z1","status":"unknown","connections":[],"waiting":null}]}],)"
            R"("connectionsComplete":false})");

  // "actors" that is no array adds nothing; neither does a missing contract.
  inventory_->answer = ActorInventory{};
  // The cast gives both elements the type const char*; with a bare nullptr the list's element type
  // could not be deduced.
  for (const char* document : {R"({"actors":{"actorName":"gamma"}})", static_cast<const char*>(nullptr)}) {
    if (document)
      registry_->publish(document);
    else
      registry_->contract = std::optional<contracts::PublishedContract>();
    EXPECT_EQ(get(kActors).body, R"({"actors":[],"connectionsComplete":true})");
  }

  Error unreachable("gateway directory unreachable");
  unreachable.context("list socket owners");
  // The whole page fails with the inventory; the classes of the contract are not shown on their
  // own.
  inventory_->answer = fail(unreachable);
  const http::Response failed = get(kActors);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, error_body("internal", "list socket owners"));
}

TEST_F(ActorPagesTest, AReadThatDoesNotAnswerIn25SecondsIs503) {
  // Both fakes hang, so whichever reader a page uses, it is still waiting when its deadline
  // passes.
  reader_->hang = true;
  inventory_->hang = true;
  const struct {
    std::string target;
    std::string message;
  } cases[] = {
      {kState + "?actorName=Counter&actorId=c1", "State inspection timed out"},
      {kHistory + "?actorName=Counter&actorId=c1", "State history timed out"},
      {kActors, "Actor inventory timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // Each target runs on a fresh clock, so every page has to arm its own 25 second timer.
    const http::Response reply = get_after_deadline(c.target);
    EXPECT_EQ(reply.status, 503);
    EXPECT_EQ(reply.body, error_body("unavailable", c.message));
    EXPECT_FALSE(reply.headers.contains("cache-control"));
  }
  // The actors page's deadline covers the contract read too.
  inventory_->hang = false;
  // Now the inventory answers at once and the contract read hangs. The same message after the same
  // 25 seconds shows one deadline around both reads.
  registry_->hang = true;
  EXPECT_EQ(get_after_deadline(kActors).body, error_body("unavailable", "Actor inventory timed out"));
}

}  // namespace actor_pages_test
}  // namespace
}  // namespace ostrel::control_plane::inspection
