/*
 * Exercises paging through an actor's state history, inspecting the fields of one stored version,
 * and handing out concurrent reads in order. The history tests store snapshots through the fixture
 * and read them back with `reader_`, whose bucket, clock and restore step come from the test, so
 * that faults, vanished objects and held restores can be put in its path. The inspection tests
 * capture real SQLite databases into the TXF files their snapshots carry. Coroutines run through
 * the fixture's `run`, or on a local io_context where a test has to drive time or stop a read half
 * way.
 */
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "async/oneshot.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "bucket/runtime/activation_fixture.hpp"
#include "bucket/runtime/internal/ordered_reads.hpp"
#include "json/text.hpp"
#include "support/forwarding_bucket.hpp"
#include "support/gate.hpp"
#include "support/scoped_env.hpp"
#include "sys/sqlite.hpp"
#include "walship.hpp"

namespace ostrel::bucket::runtime {
namespace {
namespace history_test {

namespace fs = std::filesystem;
using testing::BucketOp;
using testing::FaultKind;
using namespace std::chrono_literals;

// Compared exactly with the captured log message, so rewording the warning means changing this
// text too.
const std::string kCacheUnavailable = "state history metadata cache unavailable";

// Lists snapshot objects that are not there (any more), before the real ones.
class VanishedSnapshots final : public testing::ForwardingBucket {
 public:
  VanishedSnapshots(std::shared_ptr<const Bucket> inner, std::vector<std::string> vanished)
      : ForwardingBucket(std::move(inner)), vanished_(std::move(vanished)) {}
  asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const override {
    CO_TRY(std::vector<std::string> names, co_await inner()->list(std::move(prefix)));
    // `prefix` is not checked against the added names, so a listing of any other directory through
    // this bucket would carry them as well.
    names.insert(names.begin(), vanished_.begin(), vanished_.end());
    co_return names;
  }

 private:
  std::vector<std::string> vanished_;
};

// Never shows a metadata cache object, so a history read always tries to
// create one, and finds another already there.
class HiddenMetadata final : public testing::ForwardingBucket {
 public:
  using ForwardingBucket::ForwardingBucket;
  asio::awaitable<Result<std::optional<BucketObject>>> get(std::string key) const override {
    // Only the read is altered: the object stays in the inner bucket, which is what a later
    // attempt to create it runs into.
    if (key.ends_with(".metadata")) co_return std::optional<BucketObject>();
    co_return co_await inner()->get(std::move(key));
  }
};

// A database restore that the test can hold or make fail, in front of the
// real one. It reports each entry on `entered`.
class HeldRestore final : public walship::DatabaseRestore {
 public:
  asio::awaitable<Status> restore(fs::path replica, fs::path output, std::uint64_t txid) override {
    // Signalled before the gate, so a test that has received it knows the restore has begun and,
    // with a gate set, is parked there. The exchange empties `entered`, so one sender reports one
    // restore and later restores run without it.
    if (auto tx = std::exchange(entered, std::nullopt)) tx->send(true);
    if (gate) co_await gate->wait();
    // Returns before `inner` is reached, so a failing restore writes no output of its own.
    if (failure) co_return fail(*failure);
    co_return co_await inner.restore(std::move(replica), std::move(output), txid);
  }

  walship::EmbeddedRestore inner;
  // Null means no hold. The reader shares this object, so a gate or failure set after the reader
  // was made still applies, and keeps applying to later restores until the test resets it.
  std::shared_ptr<testing::Gate> gate;
  std::optional<std::string> failure;
  std::optional<async::OneshotSender<bool>> entered;
};

// The WARN events captured so far, in order.
std::vector<nlohmann::json> warn_events() {
  std::vector<nlohmann::json> found;
  const std::string text = log::captured_for_tests();
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    // A last line without a newline ends at the text's end; `begin` then becomes size + 1 and the
    // loop stops.
    if (end == std::string::npos) end = text.size();
    auto line = json::parse_value_or_discarded(text.substr(begin, end - begin));
    // The is_object check has to come first, because `value` throws on JSON that is not an object.
    // Lines that are not JSON are skipped the same way.
    if (line.is_object() && line.value("level", "") == "WARN") found.push_back(std::move(line));
    begin = end + 1;
  }
  return found;
}

// Looks at direct children of `dir` only and compares the start of the name, so the random or
// numbered rest of a temporary name does not matter.
std::size_t entries_named(const fs::path& dir, std::string_view stem) {
  std::size_t n = 0;
  for (const auto& entry : fs::directory_iterator(dir))
    n += entry.path().filename().string().starts_with(stem);
  return n;
}

// Gives each test a temporary directory of its own and points TMPDIR at it, so that whatever an
// inspection leaves behind can be counted there without seeing other processes' files.
class HistoryTest : public ActivationFixture {
 protected:
  void SetUp() override {
    std::random_device device;
    // Computed before TMPDIR is replaced, since temp_directory_path itself reads that variable.
    // The process id and the random number keep tests running side by side apart.
    tmp_ = fs::temp_directory_path() /
           ("ostrel-history-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
    fs::create_directories(tmp_);
    tmpdir_.emplace("TMPDIR", tmp_.string());
    ActivationFixture::SetUp();
    // Has to exist before make_reader, which hands the pointer to the reader.
    restore_ = std::make_shared<HeldRestore>();
    reader_ = make_reader(faults_);
  }
  void TearDown() override {
    ActivationFixture::TearDown();
    // The variable is put back before the directory it names is removed. The error_code overload
    // keeps a failed removal from throwing out of the teardown.
    tmpdir_.reset();
    std::error_code ec;
    fs::remove_all(tmp_, ec);
  }

  std::unique_ptr<RuntimeStorageReader> make_reader(std::shared_ptr<const Bucket> bucket) {
    // Copies `bucket` before the next line moves it away. The snapshots and the reader thus use
    // the same bucket, and a wrapper passed in affects both.
    auto snapshots = std::make_shared<BucketSnapshots>(bucket);
    auto reader = std::make_unique<RuntimeStorageReader>(std::move(bucket), clock_, restore_);
    EXPECT_TRUE(reader->with_persistence(PersistenceConfig{}, std::move(snapshots)));
    return reader;
  }
  static storage::StateStream stream_of(std::uint64_t epoch, actor::ActorKey actor = kActor) {
    return testing::SnapshotChain{std::move(actor), epoch}.stream();
  }
  // Stores the smallest snapshots of versions [first, last] under `epoch`.
  void put_versions(std::uint64_t epoch, std::uint64_t first, std::uint64_t last,
                    actor::ActorKey actor = kActor) {
    for (std::uint64_t v = first; v <= last; ++v) put_snapshot(stream_of(epoch, actor), v);
  }
  Result<ActorStateHistory> page(std::optional<std::uint64_t> before, std::uint64_t limit,
                                 actor::ActorKey actor = kActor) {
    return run(reader_->state_history(std::move(actor), before, limit));
  }
  static std::vector<std::uint64_t> versions(const ActorStateHistory& h) {
    std::vector<std::uint64_t> out;
    for (const auto& r : h.records) out.push_back(r.state_version);
    return out;
  }
  // Reads `file_` directly rather than through `faults_`, so the answer shows what is really
  // stored whatever faults a test has injected. An absent object gives nullopt.
  std::optional<std::string> object_text(const std::string& key) {
    auto object = run(file_->get(key)).value();
    if (!object) return std::nullopt;
    return std::string(object->bytes.view());
  }

  fs::path tmp_;
  std::optional<testing::ScopedEnv> tmpdir_;
  std::shared_ptr<HeldRestore> restore_;
  std::unique_ptr<RuntimeStorageReader> reader_;
};

TEST_F(HistoryTest, PagesNewestFirstWithACursor) {
  auto none = page(std::nullopt, 25);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, ActorStateHistory{}) << "no snapshots: an empty page without a cursor";
  EXPECT_FALSE(run(reader_->inspect_state(kActor, std::nullopt)).value().has_value());

  put_versions(1, 1, 5);
  // `before` is exclusive, and `next_before` is the last version returned, set only while older
  // entries remain. With five versions and limit 2 the pages are 5, 4 (cursor 4), then 3, 2
  // (cursor 2), then 1 without a cursor. Limit 0 gives no cursor either, although entries exist.
  const struct {
    std::optional<std::uint64_t> before;
    std::uint64_t limit;
    std::vector<std::uint64_t> versions;
    std::optional<std::uint64_t> next_before;
  } cases[] = {
      {std::nullopt, 2, {5, 4}, 4},
      {4, 2, {3, 2}, 2},
      {2, 2, {1}, std::nullopt},
      {3, 2, {2, 1}, std::nullopt},  // exactly `limit` entries remain
      {std::nullopt, 0, {}, std::nullopt},
      {1, 25, {}, std::nullopt},
      {std::nullopt, 25, {5, 4, 3, 2, 1}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("before " + (c.before ? std::to_string(*c.before) : "-") + " limit " +
                 std::to_string(c.limit));
    auto h = page(c.before, c.limit);
    ASSERT_TRUE(h) << h.error().to_string();
    EXPECT_EQ(versions(*h), c.versions);
    EXPECT_EQ(h->next_before, c.next_before);
  }
  auto first = page(std::nullopt, 1).value();
  ASSERT_EQ(first.records.size(), 1u);
  EXPECT_EQ(first.records[0], (StateRecord{5, 1, "req-5", std::nullopt}));
}

// Version 3 is stored under epochs 1 and 2, and the later epoch wins for that version alone.
// Versions 2 and 1 still come from epoch 1, so one page can mix epochs.
TEST_F(HistoryTest, AVersionUnderTwoEpochsKeepsTheLaterOne) {
  put_versions(1, 1, 3);
  put_versions(2, 3, 4);
  // Objects in the directory that are no snapshots of this actor.
  store(testing::SnapshotChain{kActor, 1}.prefix() + "notes.txt", "x");
  // Begins like the name of version 3's snapshot but goes on after it; matching only the start of
  // the name would list that version once more.
  store(testing::SnapshotChain{kActor, 1}.prefix() + "3.json.checkpoint", "x");
  auto h = page(std::nullopt, 25);
  ASSERT_TRUE(h) << h.error().to_string();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
  for (const auto& r : h->records) seen.emplace_back(r.owner_epoch, r.state_version);
  EXPECT_EQ(seen, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{2, 4}, {2, 3}, {1, 2}, {1, 1}}));
}

TEST_F(HistoryTest, ASecondReadTouchesOnlyTheMetadataObjects) {
  put_versions(1, 1, 3);
  const testing::SnapshotChain chain{kActor, 1};
  // The first read creates the metadata objects as a side effect, and the rest of the test depends
  // on them being there.
  ASSERT_TRUE(page(std::nullopt, 25));
  // Compared as text, so the member order and the explicit null attribution are part of what is
  // checked.
  EXPECT_EQ(object_text(chain.key(2) + ".metadata"),
            R"({"stateVersion":2,"ownerEpoch":1,"requestId":"req-2","attribution":null})");

  // The call log keeps growing, so its length is noted here and only later calls are looked at.
  const std::size_t before = faults_->calls().size();
  auto again = page(std::nullopt, 25);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(versions(*again), (std::vector<std::uint64_t>{3, 2, 1}));
  const std::vector<testing::BucketCall> calls = faults_->calls();
  std::size_t metadata_reads = 0;
  for (std::size_t i = before; i < calls.size(); ++i) {
    const testing::BucketCall& call = calls[i];
    if (call.op == BucketOp::list) continue;  // the listing covers the whole directory each time
    EXPECT_EQ(call.op, BucketOp::get) << call.key;
    EXPECT_TRUE(call.key.ends_with(".metadata")) << call.key;
    ++metadata_reads;
  }
  EXPECT_EQ(metadata_reads, 3u);

  // A cache object is trusted as it stands, in either JSON form.
  const struct {
    const char* name;
    std::string text;
    StateRecord record;
  } trusted[] = {
      {"object with other contents",
       R"({"requestId":"cached","ownerEpoch":9,"stateVersion":3,"extra":[1]})",
       {3, 9, "cached", std::nullopt}},
      {"array form",
       R"([3,1,"as-array",{"operation":"increment","connectionId":"c-1","committedAtMs":17,"interleaved":true}])",
       {3, 1, "as-array", state_log::StateAttribution{"increment", "c-1", 17, true}}},
  };
  // Each case replaces version 3's cache object and expects its contents back unchanged. In the
  // first, the record says epoch 9 although the snapshot lies under epoch 1, which shows that the
  // snapshot is not consulted when a cache object is found.
  for (const auto& c : trusted) {
    SCOPED_TRACE(c.name);
    const std::string key = chain.key(3) + ".metadata";
    // The swap needs the object's current generation, and the previous case's swap has changed it,
    // so it is read again each time round.
    const std::int64_t generation = run(file_->get(key)).value().value().generation;
    ASSERT_EQ(run(file_->compare_and_swap(key, generation, Bytes::copy_of(c.text))), true);
    auto h = page(std::nullopt, 1);
    ASSERT_TRUE(h) << h.error().to_string();
    ASSERT_EQ(h->records.size(), 1u);
    EXPECT_EQ(h->records[0], c.record);
  }
}

// Versions 4 and 3 are readable and version 2 is not. The read must fail as a whole instead of
// returning the two good records or leaving a gap.
TEST_F(HistoryTest, TheEarliestUnreadableEntryFailsThePage) {
  const struct {
    const char* name;
    // Without a cache text, version 2's own snapshot object is the broken one: it holds the bytes
    // of version 5.
    std::optional<std::string> cache;  // the cache object of version 2, if any
    std::string error;
  } cases[] = {
      {"cache not JSON", "{\"stateVersion\":", "EOF while parsing"},
      {"cache array too short", R"([2,1,"r"])", "struct StateRecord with 4 elements"},
      {"cache without request", R"({"stateVersion":2,"ownerEpoch":1})", "missing field `requestId`"},
      {"cache member twice", R"({"stateVersion":2,"stateVersion":2,"ownerEpoch":1,"requestId":"r"})",
       "duplicate field `stateVersion`"},
      {"snapshot under another version's name", std::nullopt, "snapshot identity does not match its object"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh actor per case, f1 to f5, keeps one case's broken objects out of the next one's
    // page.
    const actor::ActorKey actor{"demo", "counter", "f" + std::to_string(++n)};
    const testing::SnapshotChain chain{actor, 1};
    put_versions(1, 3, 4, actor);
    put_snapshot(stream_of(1, actor), 1);
    if (c.cache) {
      put_snapshot(stream_of(1, actor), 2);
      store(chain.key(2) + ".metadata", *c.cache);
    } else {
      store(chain.key(2), testing::snapshot_bytes(stream_of(1, actor), 5).view());
    }
    auto h = page(std::nullopt, 25, actor);
    ASSERT_FALSE(h);
    EXPECT_NE(h.error().to_string().find(c.error), std::string::npos) << h.error().to_string();
  }

  // A bucket error on one entry's read.
  faults_->inject({.kind = FaultKind::fail_before,
                   .op = BucketOp::get,
                   .prefix = testing::SnapshotChain{{"demo", "counter", "f1"}, 1}.key(3),
                   .message = "bucket down"});
  put_versions(1, 1, 5);
  EXPECT_TRUE(page(std::nullopt, 25)) << "other actors are not affected";
  // Actor f1 still has the broken cache object of version 2 from the first case. Pages run newest
  // first, so the bucket error on version 3 comes earlier and is the one reported. The fault's
  // prefix is the snapshot key, which the `.metadata` key also starts with.
  auto h = page(std::nullopt, 25, {"demo", "counter", "f1"});
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().to_string(), "bucket down");
}

// The listing reads 9, 8, then the real versions. Vanished entries use up the page's limit: with
// limit 2 nothing is left of the page, and with limit 4 the entries are 9, 8, 3, 2, of which 3 and
// 2 become records. Version 1 remains, so the cursor is 2.
TEST_F(HistoryTest, VanishedSnapshotsAreLeftOut) {
  put_versions(1, 1, 3);
  const testing::SnapshotChain chain{kActor, 1};
  reader_ =
      make_reader(std::make_shared<VanishedSnapshots>(faults_, std::vector{chain.key(9), chain.key(8)}));
  auto full = page(std::nullopt, 2);
  ASSERT_TRUE(full) << full.error().to_string();
  EXPECT_TRUE(full->records.empty()) << "both entries of the page vanished";
  EXPECT_FALSE(full->next_before.has_value()) << "no record to continue from, though older entries exist";
  auto rest = page(std::nullopt, 4);
  ASSERT_TRUE(rest) << rest.error().to_string();
  EXPECT_EQ(versions(*rest), (std::vector<std::uint64_t>{3, 2}));
  EXPECT_EQ(rest->next_before, 2u);
  // A version that is listed but whose object is gone reads as absent, not as an error.
  EXPECT_FALSE(run(reader_->inspect_state(kActor, 9)).value().has_value());
}

// Runs one history page on `io`, from a coroutine on it.
asio::awaitable<void> read_page(RuntimeStorageReader* reader, std::optional<Result<ActorStateHistory>>* out) {
  actor::ActorKey actor{"demo", "counter", "a1"};  // (g++ 12 mishandles temporaries inside co_await)
  *out = co_await reader->state_history(std::move(actor), std::nullopt, 25);
}

asio::awaitable<void> pass_cache_limit(async::ManualTime* time) {
  // Waits until a timer is set for exactly 2 s from now before moving the clock. Advancing earlier
  // would pass nothing, and a timer armed afterwards would count from the later time and never
  // fire.
  co_await time->wait_armed_at(time->now() + 2s);
  co_await time->advance(2s);
}

TEST_F(HistoryTest, AFailedOrSlowCacheWriteNeverFailsTheRead) {
  const std::string metadata = testing::SnapshotChain{kActor, 1}.key(1) + ".metadata";
  const struct {
    const char* name;
    std::optional<testing::BucketFault> fault;
    bool hide_metadata;
    std::size_t warnings;
    std::string error;
  } cases[] = {
      {"write held past 2 s", testing::BucketFault{.kind = FaultKind::hang, .op = BucketOp::compare_and_swap},
       false, 1, "timed out"},
      {"write failing",
       testing::BucketFault{
           .kind = FaultKind::fail_before, .op = BucketOp::compare_and_swap, .message = "bucket down"},
       false, 1, "bucket down"},
      {"another cache object already there", std::nullopt, true, 0, ""},
  };
  put_versions(1, 1, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case's fault would otherwise still hit this case's cache write.
    faults_->clear_faults();
    if (c.fault) faults_->inject(*c.fault);
    // The request id "older" differs from the snapshot's "req-1", so the check below can tell
    // which of the two the record came from.
    if (c.hide_metadata)
      store(metadata, R"({"stateVersion":1,"ownerEpoch":1,"requestId":"older","attribution":null})");
    std::shared_ptr<const Bucket> bucket = faults_;
    if (c.hide_metadata) bucket = std::make_shared<HiddenMetadata>(faults_);
    auto reader = make_reader(bucket);

    LogCapture logs;
    asio::io_context io;
    // Attached before the read is spawned, so the read's time limit on this io_context runs on the
    // manual clock and the test does not wait two real seconds.
    async::ManualTime& time = async::ManualTime::attach(io);
    std::optional<Result<ActorStateHistory>> out;
    asio::co_spawn(io, read_page(reader.get(), &out), asio::detached);
    // Only the held write needs time to pass; in the other cases the write comes back by itself.
    if (c.fault && c.fault->kind == FaultKind::hang)
      asio::co_spawn(io, pass_cache_limit(&time), asio::detached);
    io.run();

    // A read still parked when the io_context runs out of work would leave `out` empty.
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(*out) << out->error().to_string();
    ASSERT_EQ((*out)->records.size(), 1u);
    EXPECT_EQ((*out)->records[0].request_id, "req-1") << "the record comes from the snapshot";
    const std::vector<nlohmann::json> warned = warn_events();
    ASSERT_EQ(warned.size(), c.warnings);
    // Finding another cache object in place counts as no failure: that case expects no warning,
    // and the stored object stays.
    if (c.warnings > 0) {
      EXPECT_EQ(warned[0].value("message", ""), kCacheUnavailable);
      EXPECT_EQ(warned[0].value("error", ""), c.error);
      EXPECT_FALSE(object_text(metadata).has_value()) << "nothing was cached";
    }
  }
}

// Reads that finish out of order are handed out in order, never more than
// the window at once, and the ones not taken are abandoned.
asio::awaitable<Result<int>> gated_read(std::shared_ptr<testing::Gate> gate, int value,
                                        std::atomic<int>* ended) {
  // Declared before the wait, so its destructor counts a read that ends normally and also one
  // destroyed while still suspended at the gate.
  struct Ended {
    std::atomic<int>* n;
    ~Ended() { ++*n; }
  } count{ended};
  co_await gate->wait();
  // A negative value stands for failure: -10 gives "read 10 failed".
  if (value < 0) co_return fail("read " + std::to_string(-value) + " failed");
  co_return value;
}

asio::awaitable<void> take_all(auto* reads, std::vector<std::string>* out) {
  // The outer optional is empty once no reads are left; the inner result is one read's value or
  // error. The loop ends at the first error and does not ask for the reads behind it.
  while (auto next = co_await reads->next()) {
    if (!*next) {
      out->push_back(next->error().to_string());
      co_return;
    }
    out->push_back(std::to_string(**next));
  }
}

TEST(OrderedReadsTest, HandsOutInOrderWithinTheWindow) {
  asio::io_context io;
  std::vector<std::shared_ptr<testing::Gate>> gates;
  for (int i = 0; i < 12; ++i) gates.push_back(std::make_shared<testing::Gate>());
  std::atomic<int> ended{0};
  std::vector<int> values{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -10, 11};
  // Holds `gates`, `values` and `ended` by reference, so these have to outlive `reads`.
  auto make = [&](std::size_t i) { return gated_read(gates[i], values[i], &ended); };
  // Twelve reads with a window of eight. Held by pointer so that the test can destroy it while a
  // read is still parked.
  auto reads = std::make_unique<internal::OrderedReads<int, decltype(make)>>(io.get_executor(), 12, 8, make);
  std::vector<std::string> taken;

  // Runs what is ready until nothing is; parked reads stay parked.
  auto step = [&io] {
    // An io_context that has run out of work counts as stopped, and poll would then do nothing;
    // restart is needed before each round.
    io.restart();
    while (io.poll() > 0) {
    }
  };
  asio::co_spawn(io, take_all(reads.get(), &taken), asio::detached);
  step();
  EXPECT_EQ(reads->started(), 8u);
  // Finishes reads 7 down to 1 while read 0 is held. Nothing may be handed out yet, and since
  // finished reads keep their place, read 8 may not start either.
  for (int i = 7; i >= 1; --i) gates[static_cast<std::size_t>(i)]->open();
  step();
  EXPECT_TRUE(taken.empty()) << "the first read is still running";
  EXPECT_EQ(reads->started(), 8u) << "finished reads wait in the window for their turn";
  // Read 0 frees the seven finished ones behind it. Taking all eight makes room for the last four,
  // so `started` goes from 8 to 12.
  gates[0]->open();
  step();
  EXPECT_EQ(taken, (std::vector<std::string>{"0", "1", "2", "3", "4", "5", "6", "7"}));
  EXPECT_EQ(reads->started(), 12u);
  gates[10]->open();
  gates[9]->open();
  step();
  EXPECT_EQ(taken.size(), 8u) << "read 8 still holds the ones behind it";
  // Read 8 releases 9 and the failed 10, adding three entries to the eight taken. Read 11 is
  // started but its gate is never opened.
  gates[8]->open();
  step();
  EXPECT_EQ(taken.back(), "read 10 failed");
  EXPECT_EQ(taken.size(), 11u);
  EXPECT_EQ(ended.load(), 11) << "read 11 still waits";
  // `take_all` has already returned after the error, so its raw pointer to `reads` is no longer
  // used. The following step lets the abandoned read unwind.
  reads.reset();
  step();
  EXPECT_EQ(ended.load(), 12) << "dropping the reads abandons the one not taken";
}

// ---- Inspection ----------------------------------------------------------------

// An actor database under capture, written like an executor writes it.
class CapturedDatabase {
 public:
  CapturedDatabase(std::shared_ptr<walship::Walship> walship, std::function<void(asio::awaitable<void>)> run)
      : walship_(std::move(walship)) {
    // `run` has to complete the coroutine before it returns, since the next statement uses
    // `capture_`. The object is passed as a parameter because parameters are copied into the
    // coroutine frame, whereas a capture would live in the temporary lambda.
    run([](CapturedDatabase* self) -> asio::awaitable<void> {
      self->capture_.emplace((co_await walship::SqliteCapture::open(self->walship_)).value());
    }(this));
    db_ = sys::SqliteConnection::open(capture_->database().string(), SQLITE_OPEN_READWRITE).value();
    // Keeps SQLite from checkpointing by itself, so committed pages stay in the write-ahead log
    // until the capture has dealt with them.
    EXPECT_TRUE(db_.exec("PRAGMA wal_autocheckpoint=0"));
  }
  // The TXF files that carry `sql`.
  std::vector<walship::TxfFile> commit(const std::string& sql,
                                       const std::function<void(asio::awaitable<void>)>& run) {
    // The SQL has to be committed first: sync then yields the transaction id that covers it, and
    // the capture returns the files for that id.
    Status written = db_.exec(sql.c_str());
    EXPECT_TRUE(written) << written.error().to_string();
    std::vector<walship::TxfFile> files;
    run([](CapturedDatabase* self, std::vector<walship::TxfFile>* out) -> asio::awaitable<void> {
      const std::uint64_t txid = (co_await self->walship_->sync(self->capture_->database())).value();
      *out = (co_await self->capture_->commit({txid, {}})).value();
    }(this, &files));
    return files;
  }

 private:
  // Members are destroyed in reverse order, so the connection closes before the capture and the
  // Walship it works with.
  std::shared_ptr<walship::Walship> walship_;
  std::optional<walship::SqliteCapture> capture_;
  sys::SqliteConnection db_;
};

// Adds to the history fixture snapshots that carry real database contents, chained by parent
// references, and calls that inspect them.
class InspectionTest : public HistoryTest {
 protected:
  std::function<void(asio::awaitable<void>)> runner() {
    return [this](asio::awaitable<void> work) { run(std::move(work)); };
  }
  // Stores a snapshot of `files` as version `version` of `epoch`; its reference.
  storage::SnapshotRef put_state(std::uint64_t epoch, std::uint64_t version,
                                 std::vector<walship::TxfFile> files,
                                 std::optional<storage::SnapshotRef> parent,
                                 std::optional<state_log::StateAttribution> attribution = std::nullopt) {
    const testing::SnapshotChain chain{kActor, epoch};
    state_log::StateSnapshot s = chain.snapshot(version, std::move(files), std::move(parent));
    // Set before encoding, because the stored bytes and the reference made from them have to
    // include it.
    s.attribution = std::move(attribution);
    const payload::Bytes bytes = s.encode().value();
    // The reference derived from the encoded bytes names the object to store them under, and the
    // caller passes it on as the parent of the next version.
    storage::SnapshotRef ref = state_log::accept(chain.stream(), bytes).value();
    store(ref.object, bytes.view());
    return ref;
  }
  Result<std::optional<StateInspection>> inspect(std::optional<std::uint64_t> version) {
    return run(reader_->inspect_state(kActor, version));
  }
  std::size_t inspection_dirs() const { return entries_named(tmp_, "ostrel-fields-"); }

  std::shared_ptr<walship::Walship> walship_ = std::make_shared<walship::Walship>(
      walship::WalshipOptions{std::make_shared<clock::ManualClock>(1000), {}});
};

TEST_F(InspectionTest, ShowsTheFieldsOfTheChosenVersion) {
  {
    CapturedDatabase first(walship_, runner());
    const auto v1 =
        put_state(1, 1, first.commit("INSERT INTO __pelto_fields VALUES ('a', '1')", runner()), std::nullopt);
    const auto v2 =
        put_state(1, 2, first.commit("UPDATE __pelto_fields SET value = '2' WHERE name = 'a'", runner()), v1);
    // Two statements in one string still make one version, because a single sync follows them
    // both.
    put_state(1, 3,
              first.commit("UPDATE __pelto_fields SET value = '3' WHERE name = 'a';"
                           "INSERT INTO __pelto_fields VALUES ('b', '{\"z\":[1,\"x\"],\"y\":null}')",
                           runner()),
              v2, state_log::StateAttribution{"increment", std::nullopt, 1700000000000, false});
  }
  {
    // A later owner wrote version 2 again, from a state of its own.
    CapturedDatabase second(walship_, runner());
    // Has no parent: this version stands on its own database and shares nothing with epoch 1's
    // chain.
    put_state(2, 2, second.commit("INSERT INTO __pelto_fields VALUES ('a', '20')", runner()), std::nullopt);
  }

  const struct {
    std::optional<std::uint64_t> version;
    std::string json;
  } cases[] = {
      {1, R"({"attribution":null,"ownerEpoch":1,"requestId":"req-1","state":{"a":1},"stateVersion":1})"},
      {2, R"({"attribution":null,"ownerEpoch":2,"requestId":"req-2","state":{"a":20},"stateVersion":2})"},
      {3,
       R"({"attribution":{"operation":"increment","connectionId":null,"committedAtMs":1700000000000,)"
       R"("interleaved":false},"ownerEpoch":1,"requestId":"req-3","state":{"a":3,"b":{"y":null,"z":[1,"x"]}},)"
       R"("stateVersion":3})"},
      // Without a version: the highest position, epoch 2's version 2.
      {std::nullopt,
       R"({"attribution":null,"ownerEpoch":2,"requestId":"req-2","state":{"a":20},"stateVersion":2})"},
  };
  // Asking for version 2 gives epoch 2's a = 20, yet version 3 still builds on epoch 1's own
  // version 2, where a went 1, 2, 3. Without a version the epoch is compared first, so epoch 2's
  // version 2 comes before epoch 1's version 3.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version ? std::to_string(*c.version) : "newest");
    auto shown = inspect(c.version);
    ASSERT_TRUE(shown) << shown.error().to_string();
    ASSERT_TRUE(shown->has_value());
    // Compared as text, so member order counts: field b was written with z before y and is shown
    // with y first.
    EXPECT_EQ(to_json(**shown), c.json);
    EXPECT_EQ(inspection_dirs(), 0u);
  }
  EXPECT_FALSE(inspect(4).value().has_value()) << "no such version";
  // The same through the activation-side runtime, which hands the call on.
  RuntimeStorage storage(faults_, clock_);
  ASSERT_TRUE(storage.with_persistence(PersistenceConfig{}, std::make_shared<BucketSnapshots>(faults_)));
  // This runtime is built without `restore_`, so it does the inspection with a restore of its own.
  auto forwarded = run(storage.inspect_state(kActor, 1));
  ASSERT_TRUE(forwarded && forwarded->has_value()) << (forwarded ? "absent" : forwarded.error().to_string());
  EXPECT_EQ((*forwarded)->state, R"({"a":1})");
  EXPECT_EQ(inspection_dirs(), 0u);
}

asio::awaitable<void> abandon_mid_restore(RuntimeStorageReader* reader, async::OneshotReceiver<bool> entered,
                                          const fs::path* tmp, std::vector<std::string>* out) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  actor::ActorKey actor{"demo", "counter", "a1"};
  auto task = async::spawn(executor, reader->inspect_state(std::move(actor), std::nullopt));
  (void)co_await entered.recv();
  out->push_back("directories while restoring: " + std::to_string(entries_named(*tmp, "ostrel-fields-")));
  task.abort();
  // Joining waits for the aborted task to end and yields the abort as an error.
  auto ended = co_await task.join();
  out->push_back(ended ? "finished" : ended.error().to_string());
}

TEST_F(InspectionTest, NoDirectoryRemainsAfterAFailedOrAbandonedRestore) {
  {
    CapturedDatabase db(walship_, runner());
    put_state(1, 1, db.commit("INSERT INTO __pelto_fields VALUES ('a', '1')", runner()), std::nullopt);
  }
  restore_->failure = "restore refused";
  auto refused = inspect(std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "restore refused");
  EXPECT_EQ(inspection_dirs(), 0u);
  // The failure would otherwise refuse the later restores too.
  restore_->failure.reset();

  // The caller gives up while the database is being restored.
  restore_->gate = std::make_shared<testing::Gate>();
  auto [tx, rx] = async::oneshot<bool>();
  // The gate set above is never opened, so the abort is the only way this inspection can end.
  restore_->entered.emplace(std::move(tx));
  std::vector<std::string> seen;
  {
    asio::io_context io;
    asio::co_spawn(io, abandon_mid_restore(reader_.get(), std::move(rx), &tmp_, &seen), asio::detached);
    io.run();  // returns once the removal handed to the blocking pool has run too
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"directories while restoring: 1", "task was aborted"}));
  EXPECT_EQ(inspection_dirs(), 0u);

  // Without this the last inspection would park at the closed gate. It shows that the same reader
  // still works after a refused and an abandoned restore.
  restore_->gate.reset();
  auto shown = inspect(1);
  ASSERT_TRUE(shown && shown->has_value()) << (shown ? "absent" : shown.error().to_string());
  EXPECT_EQ((*shown)->state, R"({"a":1})");
}

}  // namespace history_test
}  // namespace
}  // namespace ostrel::bucket::runtime
