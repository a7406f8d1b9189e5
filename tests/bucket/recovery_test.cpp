/*
 * Tests how the full SQLite history of a snapshot is rebuilt by walking from the newest snapshot
 * through its parents until a checkpoint or a snapshot without a parent ends the walk. The fixture
 * builds three linked snapshots in memory, and its tests store the objects they want the walk to
 * find before they call restore. Histories are compared as lists of transaction ranges and
 * failures by their error text. A last test covers the JSON forms a checkpoint can be read from.
 */
#include "bucket/recovery/recovery.hpp"
#include "bucket/snapshots/snapshot_store.hpp"
#include "json/record.hpp"
#include "store_fixture.hpp"

namespace ostrel::bucket {
namespace {

using testing::BucketOp;

std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges(const RestoredHistory& h) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const TxfFile& f : h.sqlite.files) out.emplace_back(f.first, f.last);
  return out;
}

using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Three snapshots: 1 (txids 1-3), 2 (4-6, parent 1), 3 (7-9, parent 2).
class RecoveryTest : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    store_ = std::make_shared<BucketSnapshots>(faults_);
    snapshots_[1] = Chain::snapshot(1, {Chain::txf(1, 3, 9)}, std::nullopt);
    bytes_[1] = Chain::encode(snapshots_[1]);
    // Versions are built in rising order because ref(v - 1) needs the parent's finished bytes.
    // Version 2 gets txids 3*2-2 = 4 to 6, version 3 gets 7 to 9. Nothing is stored here; that is
    // left to each test.
    for (std::uint64_t v = 2; v <= 3; ++v) {
      SnapshotRef parent = ref(v - 1);
      snapshots_[v] = Chain::snapshot(v, {Chain::txf(3 * v - 2, 3 * v)}, parent);
      bytes_[v] = Chain::encode(snapshots_[v]);
    }
  }
  SnapshotRef ref(std::uint64_t v) {
    // Both maps are read with operator[], so a version that was not built would quietly give an
    // empty snapshot instead of failing.
    return state_log::reference(chain_.key(v), snapshots_[v], Bytes::copy_of(bytes_[v]));
  }
  void store_chain() {
    for (std::uint64_t v = 1; v <= 3; ++v) store(chain_.key(v), bytes_[v]);
  }
  // A checkpoint standing for snapshot v: one level-9 file 1..txid.
  std::string checkpoint_for(std::uint64_t v) {
    // The txid comes from the snapshot, so v = 2 gives one file 1..6 and v = 3 one file 1..9.
    Checkpoint c{ref(v), SqliteSnapshot{snapshots_[v].sqlite.txid, std::nullopt, {Chain::txf(1, snapshots_[v].sqlite.txid, 9)}}};
    return std::string(c.encode().value().view());
  }
  Result<RestoredHistory> restore(std::uint64_t v) {
    return run(store_->restore(chain_.key(v), Bytes::copy_of(bytes_[v])));
  }
  std::vector<std::string> checkpoint_lookups() {
    std::vector<std::string> out;
    for (const auto& call : faults_->calls()) {
      if (call.op == BucketOp::get && call.key.ends_with(".checkpoint")) out.push_back(call.key);
    }
    return out;
  }
  // The marker text makes an unexpected success fail the comparison, instead of asking a good
  // result for its error.
  std::string error_of(const Result<RestoredHistory>& r) { return r ? "<success>" : r.error().to_string(); }

  Chain chain_;
  std::map<std::uint64_t, StateSnapshot> snapshots_;
  std::map<std::uint64_t, std::string> bytes_;
  std::shared_ptr<BucketSnapshots> store_;
};

TEST_F(RecoveryTest, FirstSnapshotStandsAlone) {
  store_chain();
  auto h = restore(1);
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(ranges(*h), (Ranges{{1, 3}}));
  EXPECT_EQ(h->sqlite.txid, 3u);
  EXPECT_FALSE(h->sqlite.parent);
  EXPECT_EQ(h->parents, 0u);
  EXPECT_FALSE(h->checkpoint);
  EXPECT_EQ(h->checkpoint_version, 1u);
  // The writes of store_chain do not show up in the recorded calls, so an empty list means that
  // restore made none.
  EXPECT_TRUE(faults_->calls().empty()) << "no checkpoint lookup, no dependency read";
}

TEST_F(RecoveryTest, ChainWithoutCheckpointsJoinsFilesOldestFirst) {
  store_chain();
  auto h = restore(3);
  ASSERT_TRUE(h) << h.error().to_string();
  EXPECT_EQ(ranges(*h), (Ranges{{1, 3}, {4, 6}, {7, 9}}));
  EXPECT_EQ(h->sqlite.txid, 9u);
  EXPECT_EQ(h->parents, 2u);
  EXPECT_FALSE(h->checkpoint);
  EXPECT_EQ(h->checkpoint_version, 1u);
  // One lookup for each snapshot that has a parent, newest first. Version 1 has no parent, so a
  // checkpoint could not shorten the walk there.
  EXPECT_EQ(checkpoint_lookups(), (std::vector<std::string>{chain_.key(3) + ".checkpoint", chain_.key(2) + ".checkpoint"}));
}

TEST_F(RecoveryTest, CheckpointsEndTheWalk) {
  store_chain();
  store(checkpoint_key(chain_.key(2)), checkpoint_for(2));
  auto middle = restore(3);
  ASSERT_TRUE(middle) << middle.error().to_string();
  // The checkpoint of version 2 stands in for files 1..3 and 4..6, and 7..9 of version 3 follows
  // it. Version 1 is not visited, so one parent is counted.
  EXPECT_EQ(ranges(*middle), (Ranges{{1, 6}, {7, 9}}));
  EXPECT_EQ(middle->parents, 1u);
  EXPECT_TRUE(middle->checkpoint);
  EXPECT_EQ(middle->checkpoint_version, 2u);

  store(checkpoint_key(chain_.key(3)), checkpoint_for(3));
  auto head = restore(3);
  ASSERT_TRUE(head) << head.error().to_string();
  EXPECT_EQ(ranges(*head), (Ranges{{1, 9}}));
  EXPECT_EQ(head->parents, 0u);
  EXPECT_TRUE(head->checkpoint);
  EXPECT_EQ(head->checkpoint_version, 3u);
}

// The whole chain is stored, so ignoring the bad checkpoint and walking the parents would succeed;
// an error therefore proves that no such fallback is taken.
TEST_F(RecoveryTest, BadCheckpointsFailWithoutFallback) {
  store_chain();
  const std::string context = "validate checkpoint for " + chain_.key(3) + ": ";
  struct Case {
    const char* name;
    std::function<Checkpoint()> make;
    std::string want;
  };
  // The correct checkpoint for version 3. Each case starts from it and spoils one part, so the
  // expected message can be traced to that part.
  auto base = [this] {
    return Checkpoint{ref(3), SqliteSnapshot{9, std::nullopt, {Chain::txf(1, 9, 9)}}};
  };
  std::vector<Case> cases{
      {"digest differs", [&] { auto c = base(); c.source.digest[0] ^= 1; return c; }, "checkpoint source mismatch"},
      {"request differs", [&] { auto c = base(); c.source.request_id = "other"; return c; }, "checkpoint source mismatch"},
      {"with a parent", [&] {
         auto c = base();
         // This joins up on its own, as version 1 ends at 3 and the file starts at 4, but a
         // checkpoint may not lean on a parent.
         c.sqlite = SqliteSnapshot{9, ref(1), {Chain::txf(4, 9)}};
         return c;
       }, "checkpoint transaction mismatch"},
      {"txid one more", [&] {
         auto c = base();
         c.sqlite = SqliteSnapshot{10, std::nullopt, {Chain::txf(1, 10, 9)}};
         return c;
       }, "checkpoint transaction mismatch"},
      {"invalid chain", [&] {
         auto c = base();
         // Files 1..4 and 6..9 leave out txid 5, although the final txid still matches the source.
         c.sqlite = SqliteSnapshot{9, std::nullopt, {Chain::txf(1, 4, 9), Chain::txf(6, 9)}};
         return c;
       }, "SQLite transaction gap"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Checkpoints are immutable: each case replaces the file behind the bucket.
    std::filesystem::remove(file_->root() / checkpoint_key(chain_.key(3)));
    // Encoding has to accept the spoiled records too, since the check under test is the one made
    // on reading.
    store(checkpoint_key(chain_.key(3)), cases[i].make().encode().value().view());
    EXPECT_EQ(error_of(restore(3)), context + cases[i].want) << cases[i].name;
  }
  std::filesystem::remove(file_->root() / checkpoint_key(chain_.key(3)));
  store(checkpoint_key(chain_.key(3)), "{\"x\":1}");
  // The text is seven characters long and the missing field is noticed at the closing brace, hence
  // column 7.
  EXPECT_EQ(error_of(restore(3)), context + "missing field `source` at line 1 column 7");
}

TEST_F(RecoveryTest, DependencyFailures) {
  // Missing parent.
  store(chain_.key(3), bytes_[3]);
  EXPECT_EQ(error_of(restore(3)), "read SQLite dependency " + chain_.key(2) + ": SQLite dependency missing");
  // Parent bytes altered after the child recorded their digest.
  std::string altered = bytes_[2];
  // The replacement has the same length and leaves the JSON valid, so it is the digest that gives
  // the change away.
  altered.replace(altered.find("req-2"), 5, "req-X");
  store(chain_.key(2), altered);
  EXPECT_EQ(error_of(restore(3)), "verify SQLite dependency " + chain_.key(2) + ": snapshot checksum mismatch");
}

TEST_F(RecoveryTest, DependencyIdentityGapAndActor) {
  store_chain();
  // A reference whose request ID differs from the stored parent's.
  SnapshotRef wrong_request = ref(2);
  wrong_request.request_id = "another";
  // Version 2 ends at 6, so a child starting at 10 leaves a gap as well; the expected message
  // shows that the identity is checked first.
  StateSnapshot child = Chain::snapshot(4, {Chain::txf(10, 12)}, wrong_request);
  EXPECT_EQ(error_of(run(store_->restore(chain_.key(4), Bytes::copy_of(Chain::encode(child))))),
            "SQLite dependency identity mismatch");

  // The parent ends at 9; a child starting at 11 leaves a gap.
  StateSnapshot gap = Chain::snapshot(4, {Chain::txf(11, 12)}, ref(3));
  EXPECT_EQ(error_of(run(store_->restore(chain_.key(4), Bytes::copy_of(Chain::encode(gap))))),
            "SQLite dependency transaction gap");

  // A parent in another actor's directory.
  Chain stranger;
  stranger.actor.actor_id = "b2";
  SnapshotRef foreign = ref(3);
  // Nothing is stored under this key, so the refusal must come from the key itself and not from a
  // failed read.
  foreign.object = stranger.key(3);
  StateSnapshot cross = Chain::snapshot(4, {Chain::txf(10, 12)}, foreign);
  EXPECT_EQ(error_of(run(store_->restore(chain_.key(4), Bytes::copy_of(Chain::encode(cross))))),
            "SQLite dependency belongs to another actor");

  // The newest snapshot itself undecodable.
  auto broken = run(store_->restore(chain_.key(4), Bytes::copy_of("{")));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().contexts().front(), "decode actor SQLite commit");
}

TEST(CheckpointRecord, JsonForms) {
  Chain chain;
  StateSnapshot s = Chain::snapshot(2, {Chain::txf(1, 2)}, std::nullopt);
  SnapshotRef source = state_log::reference(chain.key(2), s, Bytes::copy_of(Chain::encode(s)));
  Checkpoint c{source, SqliteSnapshot{2, std::nullopt, {Chain::txf(1, 2, 9)}}};
  std::string written(c.encode().value().view());
  EXPECT_TRUE(written.starts_with("{\"source\":{\"object\":\"" + chain.key(2) + "\",\"state_version\":2,"));
  // With no parent the field is left out altogether: files follows txid directly.
  EXPECT_NE(written.find("},\"sqlite\":{\"txid\":2,\"files\":[{\"level\":9,\"first\":1,\"last\":2,\"data\":"), std::string::npos)
      << written;

  std::string source_json = json::to_json(source);
  std::string sqlite_json = json::to_json(c.sqlite);
  auto decode = [&](const std::string& text) {
    auto r = Checkpoint::decode(Bytes::copy_of(text), source, 2);
    return r ? std::string("ok") : r.error().to_string();
  };
  EXPECT_EQ(decode(written), "ok");
  // Unknown fields are skipped and the order of fields is free; the array form below is read by
  // position, source first.
  EXPECT_EQ(decode("{\"extra\":[1],\"sqlite\":" + sqlite_json + ",\"source\":" + source_json + "}"), "ok");
  EXPECT_EQ(decode("[" + source_json + "," + sqlite_json + "]"), "ok");
  // rfind with position 0 is a prefix test, which leaves the line and column after the message
  // open.
  EXPECT_EQ(decode("{\"sqlite\":" + sqlite_json + "}").rfind("missing field `source`", 0), 0u);
  EXPECT_EQ(decode("{\"source\":" + source_json + ",\"sqlite\":" + sqlite_json + ",\"sqlite\":" + sqlite_json + "}")
                .rfind("duplicate field `sqlite`", 0),
            0u);
  EXPECT_NE(decode("7").find("expected struct Checkpoint"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::bucket
