// The Rapid invariants R1-R4 over fabricated session logs, process logs and
// fake states: a consistent picture holds them all, and each break is
// reported with its offending entry.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "bucket/rapid/archive.hpp"
#include "bucket/rapid/frame.hpp"
#include "bucket/rapid/index.hpp"
#include "bucket/rapid/manifest.hpp"
#include "bucket/rapid/names.hpp"
#include "json/base64.hpp"
#include "state_log.hpp"
#include "storage/names.hpp"
#include "storage_paths.hpp"
#include "support/storage_safety.hpp"

namespace ostrel::testing {
namespace {
namespace rapid_checker_test {

// Used by the key helpers and by check(), so the fabricated keys and the checker refer to the same
// actor.
const actor::ActorKey kActor{"demo", "counter", "a1"};
const std::string kZoneA = "projects/_/buckets/zone-a";
const std::string kZoneB = "projects/_/buckets/zone-b";

// A version's snapshot key is this prefix plus the version and .json. The epoch is part of the
// prefix, so equal versions of different epochs do not share a key.
std::string stream_prefix(std::uint64_t epoch) {
  return storage_paths::snapshots(kActor).value() + storage::owner_nonce(epoch) + "/";
}

// writer feeds the request id and the file contents, so changing it alone gives a valid snapshot
// of the same epoch and version with another digest.
std::string snapshot_bytes(std::uint64_t epoch, std::uint64_t version, const std::string& writer) {
  state_log::StateSnapshot s;
  s.state_version = version;
  s.owner_epoch = epoch;
  s.request_id = writer + "-" + std::to_string(version);
  s.sqlite.txid = version;
  s.sqlite.files.push_back(
      walship::TxfFile{0, 1, version, payload::Bytes::copy_of(json::base64_encode("txf " + writer))});
  s.result = nlohmann::json{{"v", version}};
  return std::string(s.encode().value().view());
}

// Wraps the bytes of snapshot_bytes in a log record. Records are joined end to end to form a
// segment, so leaving out or repeating a call fabricates a faulty replica.
std::string framed(std::uint64_t epoch, std::uint64_t version, const std::string& writer = "a") {
  const payload::Bytes payload = payload::Bytes::copy_of(snapshot_bytes(epoch, version, writer));
  return std::string(bucket::rapid::frame::Record{payload, version}.encode().value().view());
}

// One session of epoch 1 writing versions 1..3 into one segment; `replicated`
// archives the segment, marks it and (with `cleaned`) deletes the zonal
// objects as a clean end does.
struct Picture {
  bucket::rapid::Manifest manifest;
  RapidState state;
  std::vector<std::vector<SessionEvent>> logs;
  std::map<std::string, std::string> fetched;  // key -> bytes a fresh store reads
  std::vector<ProcessLog> process_logs{{"host-1.err", "INFO activated\nINFO rapid_log_snapshot version=3\n"}};

  // Log, segment and snapshots are built in one loop, so they agree until a test changes one of
  // them. The manifest id is fixed, which gives every Picture the same object names and keys;
  // tests rely on that when they move the state of one Picture into another.
  explicit Picture(bool replicated = false, bool cleaned = false) {
    const std::string log_prefix = bucket::rapid::log_prefix(kActor).value();
    manifest.id = "0b8e4f6a-2f51-4c3e-9a59-4a1e2f7d9c10";
    manifest.stream = {.session = "s1", .prefix = stream_prefix(1), .owner_epoch = 1, .base_version = 0};
    manifest.first_version = 1;
    // Both zones use the same object name, so a replica is told apart by its bucket.
    manifest.replicas = {{kZoneA, log_prefix + manifest.id + ".segment", 11},
                         {kZoneB, log_prefix + manifest.id + ".segment", 12}};
    std::string segment;
    std::string log;
    for (std::uint64_t v = 1; v <= 3; ++v) {
      segment += framed(1, v);
      const std::string key = stream_prefix(1) + std::to_string(v) + ".json";
      // The acknowledged digest below is computed from these bytes, and the segment record wraps
      // the same snapshot, so all three start out in agreement.
      fetched[key] = snapshot_bytes(1, v, "a");
      log += SessionEvent{.session = "a", .epoch = 1, .event = "acked", .version = v,
                          .wall_ms = 1000 + v, .mono_ns = static_cast<std::int64_t>(10 * v),
                          .digest = snapshot_digest(fetched[key]).value(), .key = key}
                 .encode() +
             "\n";
    }
    // The registration is put in front after the loop, which moves the acknowledgement of version
    // v to line v + 1: version 3 is quoted as a.log:4.
    log = SessionEvent{.session = "a", .epoch = 1, .event = "registered", .version = 0, .wall_ms = 1000, .mono_ns = 1}
              .encode() +
          "\n" + log;
    logs = {parse_session_log(log, "a.log").value()};
    state.archive[manifest.key().value()] = std::string(manifest.encode().value().view());
    if (!cleaned) {
      state.zonal[kZoneA][manifest.replicas[0].object] = segment;
      state.zonal[kZoneB][manifest.replicas[1].object] = segment;
    }
    if (replicated) {
      // The close covers version 3 and the full segment length. The replicated marker reuses the
      // same bytes because R4 reports a difference between the two.
      const std::string closed(bucket::rapid::archive::encode_closed_segment({3, segment.size()}).value().view());
      // The batch is named by the range it covers, here offset 0 to the end of the segment.
      state.archive[bucket::rapid::index::batch_name(manifest, 0, segment.size()).value()] = segment;
      state.archive[manifest.marker("closed").value()] = closed;
      state.archive[manifest.marker("replicated").value()] = closed;
      if (cleaned) state.archive[manifest.marker("cleaned").value()] = "{}";
    }
  }

  // Serves either zone because the object name is shared. The map lookups create a missing entry,
  // so assigning through the result also puts back an object that was cleared.
  std::string& zone(const std::string& bucket) { return state.zonal[bucket][manifest.replicas[0].object]; }

  // Taking options by value lets the actor be filled in here, so the tests set only what they
  // vary.
  std::vector<Violation> check(RapidCheckOptions options = {}) const {
    options.actor = kActor;
    const auto copy = fetched;
    return check_rapid(logs, state, process_logs,
                       [copy](const std::string& key) -> Result<std::optional<std::string>> {
                         // An absent key is a successful read of nothing, not an error, which is
                         // how a lost snapshot is presented to the checker.
                         auto it = copy.find(key);
                         return it == copy.end() ? std::nullopt : std::optional<std::string>(it->second);
                       },
                       options);
  }
};

// Gives an empty string when there are no violations, so comparing with "" prints the whole report
// on failure.
std::string all_of(const std::vector<Violation>& violations) {
  std::string all;
  for (const Violation& v : violations) all += v.to_string() + "\n";
  return all;
}

TEST(RapidSafetyChecker, ConsistentPicturesHoldEveryInvariant) {
  EXPECT_EQ(all_of(Picture(false).check()), "");
  EXPECT_EQ(all_of(Picture(true).check()), "");
  // clean_end demands the cleaned marker and no zonal objects, so it is paired with the cleaned
  // picture. The final recovery of 3 equals the last acknowledged version.
  EXPECT_EQ(all_of(Picture(true, true).check({.final_recovered = 3, .clean_end = true})), "");
}

// Each row breaks one invariant; the report names it, says what broke and
// quotes the offending entry.
TEST(RapidSafetyChecker, EachBreakIsReportedWithTheOffendingEntry) {
  const std::string segment_object = Picture().manifest.replicas[0].object;
  const std::string manifest_key = Picture().manifest.key().value();
  // change edits a consistent Picture and its options. message and entry are compared as prefixes,
  // since the full texts go on with digests, offsets or JSON.
  struct Case {
    const char* name;
    std::function<void(Picture&, RapidCheckOptions&)> change;
    const char* invariant;
    std::string message;
    std::string entry;  // the start of the first offending entry
  };
  const std::vector<Case> cases{
      {"the next owner recovers less",
       [](Picture& p, RapidCheckOptions&) {
         p.logs.push_back(parse_session_log(SessionEvent{.session = "b", .epoch = 2, .event = "registered",
                                                         .version = 2, .wall_ms = 2000, .mono_ns = 100}
                                                    .encode() +
                                                "\n",
                                            "b.log")
                              .value());
       },
       "R1", "acknowledged version 3 is above the version 2 the next owner recovered", "a.log:4: {"},
      {"the final recovery returns less",
       [](Picture&, RapidCheckOptions& o) { o.final_recovered = 2; }, "R1",
       "acknowledged version 3 is above the version 2 finally recovered", "a.log:4: {"},
      {"an acknowledged snapshot is lost",
       [](Picture& p, RapidCheckOptions&) { p.fetched.erase(stream_prefix(1) + "2.json"); }, "R1",
       "acknowledged snapshot " + stream_prefix(1) + "2.json is lost", "a.log:3: {"},
      {"a snapshot reads back with other bytes",
       [](Picture& p, RapidCheckOptions&) { p.fetched[stream_prefix(1) + "1.json"] = snapshot_bytes(1, 1, "x"); },
       "R1", "snapshot " + stream_prefix(1) + "1.json reads back with digest ", "a.log:2: {"},
      {"one zone lacks an acknowledged record",
       [](Picture& p, RapidCheckOptions&) { p.zone(kZoneB) = framed(1, 1) + framed(1, 2); }, "R2",
       "acknowledged version 3 of segment " + manifest_key + " is missing from " + kZoneB + "/" + segment_object,
       "a.log:4: {"},
      {"one zone's object is gone",
       [](Picture& p, RapidCheckOptions&) {
         p.state.zonal[kZoneA].clear();
         // Without this cut, versions 2 and 3 would be missing from the zone as well and the row
         // would report more than one violation.
         p.logs[0].resize(2);  // the registration and the first acknowledgement
       },
       "R2",
       "acknowledged version 1 of segment " + manifest_key + " is missing from " + kZoneA + "/" + segment_object,
       "a.log:2: {"},
      {"the zones hold a record at different offsets",
       [](Picture& p, RapidCheckOptions&) {
         // The repeated first record pushes version 2 one record further along in this zone than
         // in the other. Version 1 still starts at offset 0 in both and is not reported.
         p.zone(kZoneB) = framed(1, 1) + framed(1, 1) + framed(1, 2) + framed(1, 3);
         // Version 3 is shifted too, so its acknowledgement is dropped to leave a single break.
         p.logs[0].resize(3);  // acknowledgements 1 and 2
       },
       "R2", "acknowledged version 2 of segment " + manifest_key + " lies at offset ", "a.log:3: {"},
      {"a replicated segment's archive lacks a record",
       [](Picture& p, RapidCheckOptions&) {
         // The state is swapped but the log still acknowledges versions 1 to 3. A cleaned state
         // has no zonal objects, so the archive alone has to hold the records.
         Picture replicated(true, true);
         p.state = replicated.state;
         const std::string two = framed(1, 1) + framed(1, 2);
         for (auto it = p.state.archive.begin(); it != p.state.archive.end();) {
           // erase returns the next iterator, so the loop has no increment of its own and does not
           // step from an erased entry.
           it = it->first.ends_with(".batch") ? p.state.archive.erase(it) : std::next(it);
         }
         // The new batch holds versions 1 and 2 under a name that matches its shorter length,
         // while the markers still claim version 3.
         p.state.archive[bucket::rapid::index::batch_name(p.manifest, 0, two.size()).value()] = two;
       },
       "R2", "acknowledged version 3 of replicated segment " + manifest_key + " is not in the archive",
       "a.log:4: {"},
      {"a conflict error in a host's log",
       [](Picture& p, RapidCheckOptions&) {
         p.process_logs.push_back({"host-2.err", "INFO start\nERROR recover: conflicting closed segment\n"});
       },
       "R3", "\"conflicting \" in a process log", "host-2.err:2: ERROR recover: conflicting closed segment"},
      {"divergent replicas without damage",
       [](Picture& p, RapidCheckOptions&) { p.process_logs[0].text += "ERROR divergent log replicas\n"; }, "R3",
       "\"divergent log replicas\" in a process log", "host-1.err:3: ERROR divergent log replicas"},
      {"an incomplete replicated segment",
       [](Picture& p, RapidCheckOptions&) { p.process_logs[0].text += "WARN incomplete replicated segment\n"; },
       "R3", "\"incomplete replicated segment\" in a process log", "host-1.err:3: WARN incomplete"},
      {"a damaged replica that recovery chose from",
       [segment_object](Picture&, RapidCheckOptions& o) { o.damaged.insert(kZoneB + "/" + segment_object); }, "R3",
       "a damaged replica was never refused", kZoneB + "/" + segment_object},
      {"a zonal object left after a clean end",
       [segment_object](Picture& p, RapidCheckOptions& o) {
         p.state = Picture(true, true).state;
         // The rest of the state is that of a clean end, marker included, so the leftover object
         // is the one break.
         p.state.zonal[kZoneA][segment_object] = framed(1, 1);
         o.clean_end = true;
       },
       "R4", "zonal object remains after a clean end", kZoneA + "/" + segment_object},
      {"a segment never cleaned",
       [](Picture& p, RapidCheckOptions& o) {
         p.state = Picture(true, false).state;
         // Removing the zonal objects leaves the missing marker as the sole break; otherwise they
         // would be reported as leftovers too.
         p.state.zonal.clear();
         o.clean_end = true;
       },
       "R4", "segment has no \"cleaned\" marker", manifest_key},
      {"a segment never replicated",
       [](Picture& p, RapidCheckOptions& o) {
         p.state.zonal.clear();
         p.state.archive[p.manifest.marker("closed").value()] = "{\"last_version\":3,\"end_offset\":1}";
         p.state.archive[p.manifest.marker("cleaned").value()] = "{}";
         p.fetched.clear();
         // With the zones emptied and nothing archived, acknowledged versions would be reported as
         // missing. Cutting the log to the registration removes those claims and isolates R4.
         p.logs[0].resize(1);  // only the registration: nothing acknowledged
         o.clean_end = true;
       },
       "R4", "segment has no \"replicated\" marker", manifest_key},
      {"replication coverage that differs from the close",
       [](Picture& p, RapidCheckOptions& o) {
         p.state = Picture(true, true).state;
         // The replicated marker keeps the real segment length while the close now says 1. The
         // expected message stops before the end offset because that length depends on the
         // encoding.
         p.state.archive[p.manifest.marker("closed").value()] = "{\"last_version\":3,\"end_offset\":1}";
         o.clean_end = true;
       },
       "R4", "\"replicated\" {\"last_version\":3,", manifest_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Picture per row keeps one row's edits out of the next.
    Picture picture;
    RapidCheckOptions options;
    c.change(picture, options);
    const std::vector<Violation> violations = picture.check(options);
    ASSERT_EQ(violations.size(), 1u) << all_of(violations);
    EXPECT_EQ(violations[0].invariant, c.invariant);
    EXPECT_TRUE(violations[0].message.starts_with(c.message)) << violations[0].message;
    // An empty list has to stop the test here, because the next check reads the first entry.
    ASSERT_FALSE(violations[0].lines.empty());
    EXPECT_TRUE(violations[0].lines[0].starts_with(c.entry)) << violations[0].lines[0];
  }
}

// A replica damaged on purpose is excused from R2, and its refusal is what
// R3 asks for.
TEST(RapidSafetyChecker, ADamagedReplicaIsExcusedWhenItWasRefused) {
  Picture picture;
  std::string& b = picture.zone(kZoneB);
  // XOR with a nonzero mask is sure to change the byte. The third byte from the end lies in the
  // last record, so version 3 is damaged in zone B while 1 and 2 stay intact. The fetched
  // snapshots are untouched, so R1 has nothing to report.
  b[b.size() - 3] ^= 0x5A;
  // The same phrase is an R3 break in the table above; with the replica listed as damaged it
  // counts as the required refusal.
  picture.process_logs.push_back({"host-2.err", "ERROR activation failed: divergent log replicas\n"});
  const std::string damaged = kZoneB + "/" + picture.manifest.replicas[1].object;
  EXPECT_EQ(all_of(picture.check({.damaged = {damaged}})), "");
  // Without the excuse the damage is a divergence of R2 and R3 both.
  const std::vector<Violation> strict = picture.check();
  // R2 comes from version 3's damaged record and R3 from the log line. The size is asserted before
  // indexing, and the checks below expect R2 to be listed first.
  ASSERT_EQ(strict.size(), 2u) << all_of(strict);
  EXPECT_EQ(strict[0].invariant, "R2");
  EXPECT_EQ(strict[1].invariant, "R3");
}

}  // namespace rapid_checker_test
}  // namespace
}  // namespace ostrel::testing
