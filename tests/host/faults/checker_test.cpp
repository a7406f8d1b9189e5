/*
 * Checks the storage safety checker from both sides: check_invariants, which judges session logs
 * against stored digests, and the readers that feed it, parse_session_log and directory_digests.
 * The invariant tests write text logs with LogBuilder, parse them into events and pass them on
 * with a digest lookup from Stored. A break is then matched by invariant name, message and quoted
 * log lines. Times are hand-picked monotonic values, so whether a registration and an
 * acknowledgement overlap depends purely on those numbers. The last test replaces the fake lookup
 * with snapshots in a temporary directory.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bucket/file/file_bucket.hpp"
#include "json/base64.hpp"
#include "state_log.hpp"
#include "storage/names.hpp"
#include "storage_paths.hpp"
#include "support/storage_safety.hpp"

namespace ostrel::testing {
namespace {
namespace checker_test {

using Logs = std::vector<std::vector<SessionEvent>>;

// Builds one session's log as the harness writes it, and parses it back so
// every event carries its origin and text.
struct LogBuilder {
  std::string session;
  std::uint64_t epoch = 0;
  std::string text;

  // One call makes one line, so the n-th call in a chain is what a report quotes as line n of that
  // session's log. Wall time is derived from mono (20 gives 1020 ms), which keeps the two clocks
  // in step.
  LogBuilder& add(std::string event, std::uint64_t version, std::int64_t mono, std::string digest = {}) {
    text += SessionEvent{.session = session, .epoch = epoch, .event = std::move(event), .version = version,
                         .wall_ms = 1000 + static_cast<std::uint64_t>(mono), .mono_ns = mono,
                         .digest = std::move(digest)}
                .encode() +
            "\n";
    return *this;
  }
  LogBuilder& registered(std::uint64_t version, std::int64_t mono) { return add("registered", version, mono); }
  // The digest is the same string Stored hands back, so an acknowledgement agrees with storage
  // unless a test overrides or hides that version.
  LogBuilder& acked(std::uint64_t version, std::int64_t mono) {
    return add("acked", version, mono, "d" + std::to_string(version));
  }
  std::vector<SessionEvent> events() const { return parse_session_log(text, session + ".log").value(); }
};

// Every version's stored digest is "d<version>" unless overridden.
struct Stored {
  std::map<std::uint64_t, std::string> overrides;
  // Versions above this read as not stored. The default is far above the versions acknowledged
  // here, so nothing is missing unless a row lowers it.
  std::uint64_t highest = 100;
  StoredDigest fn() const {
    // Captures a copy of the whole struct, so the lookup stays valid after the temporary in
    // Stored{}.fn() is gone.
    return [*this](std::uint64_t v) -> std::optional<std::string> {
      // Overrides are consulted before the limit, so an override supplies a digest even for a
      // version above highest.
      if (auto it = overrides.find(v); it != overrides.end()) return it->second;
      if (v > highest) return std::nullopt;
      return "d" + std::to_string(v);
    };
  }
};

// Session a (epoch 1) acknowledges 1..3, session b (epoch 2) takes over at 3
// and acknowledges 4..5.
Logs clean() {
  LogBuilder a{"a", 1}, b{"b", 2};
  a.registered(0, 10).acked(1, 20).acked(2, 30).acked(3, 40);
  // b registers at 100, after a's last acknowledgement at 40, and at exactly a's last version, so
  // neither the overlap rule nor the head rule has anything to report.
  b.registered(3, 100).acked(4, 110).acked(5, 120);
  return {a.events(), b.events()};
}

TEST(SafetyChecker, ACleanHandoverHoldsEveryInvariant) {
  auto violations = check_invariants(clean(), Stored{}.fn());
  for (const Violation& v : violations) ADD_FAILURE() << v.to_string();
}

// Each row breaks one invariant; the report names it and quotes the lines.
TEST(SafetyChecker, EachBreakIsReportedWithTheOffendingLines) {
  // stored describes the storage side of a row, and origins lists the quoted lines in the order
  // the report gives them.
  struct Case {
    const char* name;
    std::function<Logs()> logs;
    Stored stored;
    const char* invariant;
    std::string message;
    std::vector<std::string> origins;
  };
  const std::vector<Case> cases{
      {"epoch gap",
       [] {
         LogBuilder a{"a", 1}, b{"b", 3};
         // Version 1 is handed over intact, so the jump from epoch 1 to 3 is the single break.
         a.registered(0, 10).acked(1, 20);
         b.registered(1, 100).acked(2, 110);
         return Logs{a.events(), b.events()};
       },
       {}, "I1", "registration of epoch 3 follows epoch 1", {"a.log:1", "b.log:1"}},
      {"two owners of one epoch",
       [] {
         LogBuilder a{"a", 1}, b{"b", 1};
         a.registered(0, 10);
         // An epoch has to be one above its predecessor's, so a repeated epoch breaks the same
         // rule as a gap.
         b.registered(0, 20);
         return Logs{a.events(), b.events()};
       },
       {}, "I1", "registration of epoch 1 follows epoch 1", {"a.log:1", "b.log:1"}},
      {"overlapping writer",
       [] {
         LogBuilder a{"a", 1}, b{"b", 2};
         // a acknowledges version 2 at 150, 50 ns after b registered with version 1. The row
         // expects I2 alone: an acknowledgement made after the registration counts as overlap, not
         // as a head that went back.
         a.registered(0, 10).acked(1, 20).acked(2, 150);
         b.registered(1, 100).acked(2, 160);
         return Logs{a.events(), b.events()};
       },
       {}, "I2", "epoch 1 acknowledged version 2 after epoch 2 registered", {"b.log:1", "a.log:3"}},
      {"head goes back",
       [] {
         LogBuilder a{"a", 1}, b{"b", 2};
         // Here version 2 is acknowledged at 30, before b registers at 100 with version 1, so the
         // same shortfall is now an I3 break.
         a.registered(0, 10).acked(1, 20).acked(2, 30);
         b.registered(1, 100).acked(2, 110);
         return Logs{a.events(), b.events()};
       },
       {.overrides = {{2, "d2"}}}, "I3", "epoch 2 acquired version 1 below the acknowledged version 2",
       {"a.log:3", "b.log:1"}},
      {"acknowledged digest differs",
       [] { return clean(); },
       {.overrides = {{4, "other"}}}, "I4", "stored version 4 has digest other, acknowledged d4", {"b.log:2"}},
      {"acknowledged version missing",
       [] { return clean(); },
       {.highest = 4}, "I4", "acknowledged version 5 is not stored", {"b.log:3"}},
      {"versions of one session go back",
       [] {
         LogBuilder a{"a", 1};
         // Versions within a session must rise strictly: repeating 2 is a break, while the skip
         // from the registered 0 to 2 is not.
         a.registered(0, 10).acked(2, 20).acked(2, 30);
         return Logs{a.events()};
       },
       {}, "I4", "session a acknowledged version 2 after version 2", {"a.log:2", "a.log:3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto violations = check_invariants(c.logs(), c.stored.fn());
    // Requiring exactly one violation also proves that a row's break does not spill into other
    // invariants. The lambda runs only on failure, and a failed ASSERT ends the whole test, so
    // later rows are then not tried.
    ASSERT_EQ(violations.size(), 1u) << [&] {
      std::string all;
      for (const Violation& v : violations) all += v.to_string() + "\n";
      return all;
    }();
    EXPECT_EQ(violations[0].invariant, c.invariant);
    EXPECT_EQ(violations[0].message, c.message);
    // Asserted first because the loop below indexes the reported lines by the expected origins.
    ASSERT_EQ(violations[0].lines.size(), c.origins.size());
    for (std::size_t i = 0; i < c.origins.size(); ++i) {
      // The colon and brace after the origin keep a.log:1 from matching a.log:10 and show that the
      // raw JSON line follows.
      EXPECT_TRUE(violations[0].lines[i].starts_with(c.origins[i] + ": {")) << violations[0].lines[i];
    }
  }
}

TEST(SafetyChecker, AnOverlapWithinTheAllowanceIsNotCounted) {
  LogBuilder a{"a", 1}, b{"b", 2};
  // The acknowledgement at 105 comes 5 ns after the registration at 100. An allowance of exactly 5
  // accepts it, so the bound is inclusive.
  a.registered(0, 10).acked(1, 105);
  b.registered(1, 100);
  const Logs logs{a.events(), b.events()};
  EXPECT_EQ(check_invariants(logs, Stored{}.fn()).size(), 1u);
  EXPECT_TRUE(check_invariants(logs, Stored{}.fn(), {.overlap_allowance_ns = 5}).empty());
}

// A stopped owner that reports, once continued, a version the successor's
// registration already recovered: counted by default, accepted when late
// acknowledgements of recovered versions are allowed; one above the
// recovered version is counted either way.
TEST(SafetyChecker, ALateAcknowledgementOfARecoveredVersionIsAllowedOnlyWhenAsked) {
  const CheckOptions rapid{.late_acks_of_recovered_versions = true};
  LogBuilder a{"a", 1}, b{"b", 2};
  a.registered(0, 10).acked(1, 20).acked(2, 300);
  b.registered(2, 100).acked(3, 110);
  const Logs recovered{a.events(), b.events()};
  EXPECT_EQ(check_invariants(recovered, Stored{}.fn()).size(), 1u);
  EXPECT_TRUE(check_invariants(recovered, Stored{}.fn(), rapid).empty());

  LogBuilder c{"c", 1}, d{"d", 2};
  c.registered(0, 10).acked(1, 20).acked(2, 300);
  // d recovered version 1, so c's late acknowledgement of 2 names a version the successor did not
  // take over, and the option does not cover it.
  d.registered(1, 100);
  const auto unseen = check_invariants(Logs{c.events(), d.events()}, Stored{}.fn(), rapid);
  ASSERT_EQ(unseen.size(), 1u);
  EXPECT_EQ(unseen[0].invariant, "I2");
}

TEST(SafetyChecker, AnUnreadableLineFailsItsLog) {
  // Valid JSON is not enough: an object without the other event fields is refused, and the error
  // starts with the log name and line.
  auto parsed = parse_session_log("{\"session\":\"a\"}\n", "a.log");
  ASSERT_FALSE(parsed);
  EXPECT_TRUE(parsed.error().to_string().starts_with("a.log:1: ")) << parsed.error().to_string();
  EXPECT_FALSE(parse_session_log("not json\n", "a.log"));
}

// A killed writer's last line may be cut short at any byte: that line alone
// is left out, and a whole one without its newline counts. Anywhere else,
// in any other shape, or in the log of a writer that was not killed, it
// fails the log.
TEST(SafetyChecker, OnlyAKilledWritersLastLineMayBeTorn) {
  const std::string first =
      SessionEvent{.session = "k1", .epoch = 1, .event = "registered", .version = 0, .wall_ms = 1000, .mono_ns = 1}
          .encode() +
      "\n";
  // Escapes, a control character and UTF-8 in the strings, so that cuts land
  // in every part of the line.
  const std::string last = SessionEvent{.session = "k1",
                                        .epoch = 1,
                                        .event = "acked",
                                        .version = 7,
                                        .wall_ms = 1007,
                                        .mono_ns = 70,
                                        .digest = "d\"7\\\x01",
                                        .key = "ostrel/v3/snapshots/\xc3\xa9/7.json"}
                               .encode();
  // Runs from one byte to one short of the full line, so the tail is neither empty nor whole. The
  // registration before it must survive the cut, hence the size of 1.
  for (std::size_t cut = 1; cut < last.size(); ++cut) {
    SCOPED_TRACE("cut after " + last.substr(0, cut));
    const std::string text = first + last.substr(0, cut);
    auto torn = parse_session_log(text, "k1.log", LogEnd::may_be_torn);
    ASSERT_TRUE(torn) << torn.error().to_string();
    EXPECT_EQ(torn->size(), 1u);
    EXPECT_FALSE(parse_session_log(text, "k1.log")) << "the writer was not killed";
  }
  auto whole = parse_session_log(first + last, "k1.log", LogEnd::may_be_torn);
  ASSERT_TRUE(whole) << whole.error().to_string();
  ASSERT_EQ(whole->size(), 2u);
  EXPECT_EQ(whole->back().digest, "d\"7\\\x01");
  // With the default log end the same text is refused although its last line is complete: the
  // newline is then mandatory.
  auto unterminated = parse_session_log(first + last, "k1.log");
  ASSERT_FALSE(unterminated);
  EXPECT_EQ(unterminated.error().to_string(), "k1.log:2: unterminated line");

  // A torn tail is forgiven when the writer's own encoding could have left it behind. Another key
  // order, foreign text or a space after the colon disqualifies it, as does any position but the
  // last.
  const struct {
    const char* name;
    std::string text;
  } refused[] = {
      {"a cut line before the last", last.substr(0, 40) + "\n" + first},
      {"a last line of another shape", first + "{\"epoch\":1,\"sess"},
      {"a last line that is no JSON", first + "garbage"},
      {"a whole line with more after it", first + last + "x"},
      {"a whole object that is no event", first + "{\"session\":\"k1\"}"},
      {"a cut line with whitespace", first + "{\"session\": \"k1"},
  };
  for (const auto& c : refused) {
    EXPECT_FALSE(parse_session_log(c.text, "k1.log", LogEnd::may_be_torn)) << c.name;
  }
}

// Over a real directory: the digest of a version comes from its highest
// epoch, and a recovery that carries a snapshot to a new epoch keeps it.
TEST(SafetyChecker, StoredDigestsTakeTheHighestEpoch) {
  std::random_device device;
  const auto dir = std::filesystem::temp_directory_path() /
                   ("ostrel-safety-checker-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
  ASSERT_TRUE(bucket::FileBucket::create(dir));
  const actor::ActorKey actor{"demo", "counter", "a1"};
  // Stores one snapshot under its epoch's prefix and returns its digest. The request goes into
  // both the request id and the file contents, so two puts with equal version and request differ
  // in epoch alone.
  auto put = [&](std::uint64_t epoch, std::uint64_t version, const std::string& request) -> std::string {
    state_log::StateSnapshot s;
    s.state_version = version;
    s.owner_epoch = epoch;
    s.request_id = request;
    s.sqlite.txid = version;
    s.sqlite.files.push_back(
        walship::TxfFile{0, 1, version, payload::Bytes::copy_of(json::base64_encode("txf " + request))});
    s.result = nlohmann::json{{"v", version}};
    auto encoded = s.encode();
    EXPECT_TRUE(encoded) << encoded.error().to_string();
    // EXPECT_TRUE does not stop the lambda, and ASSERT cannot be used where a value is returned,
    // so this return guards the dereference below.
    if (!encoded) return "";
    const payload::Bytes bytes = std::move(*encoded);
    const std::string key = storage_paths::snapshots(actor).value() + storage::owner_nonce(epoch) + "/" +
                            std::to_string(version) + ".json";
    EXPECT_TRUE(bucket::file_bucket::compare_and_swap(dir, key, std::nullopt, bytes));
    return snapshot_digest(bytes.view()).value();
  };
  const std::string old_two = put(1, 2, "a-2");
  const std::string carried = put(2, 2, "a-2");
  const std::string three = put(2, 3, "b-3");
  // Written last but under the lower epoch, so a lookup that took the newest write for version 3
  // would return the wrong digest.
  const std::string other_three = put(1, 3, "a-3");
  EXPECT_EQ(old_two, carried) << "the owner epoch is not part of the digest";
  EXPECT_NE(three, other_three);

  const StoredDigest stored = directory_digests(dir.string(), actor, 2);
  EXPECT_EQ(stored(2), carried);
  EXPECT_EQ(stored(3), three);
  EXPECT_EQ(stored(4), std::nullopt);
  std::filesystem::remove_all(dir);
}

}  // namespace checker_test
}  // namespace
}  // namespace ostrel::testing
