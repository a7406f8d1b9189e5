/*
 * Tests the persistence setting, which is either local or a rapid setup of two zonal buckets, an
 * archive bucket and batch limits. One group breaks a known good configuration in one or two
 * places and checks which validation message comes back, which also fixes the order of the rules.
 * Another compares configurations for being the same backend. The JSON group checks the exact
 * written text, the object and array forms that can be read, and the decoding errors. Decoding and
 * validation are separate steps: a value can be read without error and still fail validation.
 */
#include <gtest/gtest.h>

#include "bucket/persistence.hpp"
#include "bucket/persistence_json.hpp"
#include "json/writer.hpp"

namespace ostrel::bucket {
namespace {

RapidPersistence rapid(std::vector<RapidBucket> buckets, std::string archive = "archive",
                       ArchiveBatchConfig batch = {}) {
  return RapidPersistence{std::move(buckets), std::move(archive), batch};
}

// The good configuration that most cases start from. Its bucket names, zones and default batch
// limits also appear in the expected JSON text, so changing them here means changing that text
// too.
RapidPersistence valid() { return rapid({{"log-a", "us-central1-a"}, {"log-b", "us-central1-b"}}); }

// Turns a validation result into plain text, with "ok" for success, so accepted and rejected cases
// fit in the same table.
std::string error_of(const PersistenceConfig& config) {
  Status s = config.validate();
  return s ? "ok" : s.error().to_string();
}

TEST(PersistenceConfigValidate, RulesInOrder) {
  // This is 8,388,608 below the largest 64-bit value, the highest batch size that still leaves
  // room for one record; one byte more is rejected.
  const std::uint64_t max_bytes = 18446744073701163007ULL;
  const std::string name222(222, 'b');
  struct Case {
    const char* name;
    RapidPersistence config;
    const char* want;
  };
  // Each call builds a fresh valid() and hands it to the change by reference, so one case's edits
  // cannot reach another.
  auto with = [](auto change) {
    RapidPersistence c = valid();
    change(c);
    return c;
  };
  // Some cases break two rules at once to show which is checked first. Zero batch limits with
  // three buckets report the bytes, so bytes come before the interval and the bucket count. An
  // empty archive name is reported ahead of a bad zone in an entry. With a bad zone in the first
  // entry and an empty bucket name in the second, the zone is reported, so one entry is checked
  // fully before the next. Zones are compared with case, so "US-central1-a" and "us-central1-a"
  // count as distinct.
  std::vector<Case> cases{
      {"valid", valid(), "ok"},
      {"batch rules before the bucket count", rapid({{"a", "x-1"}, {"b", "y"}, {"c", "z"}}, "archive", {0, 0}),
       "archive batch bytes must be positive and leave room for one record"},
      {"largest bytes", with([&](auto& c) { c.archive_batch.bytes = max_bytes; }), "ok"},
      {"one more byte", with([&](auto& c) { c.archive_batch.bytes = max_bytes + 1; }),
       "archive batch bytes must be positive and leave room for one record"},
      {"interval 0", with([](auto& c) { c.archive_batch.interval_ms = 0; }),
       "archive batch interval must be positive and representable"},
      {"interval 1", with([](auto& c) { c.archive_batch.interval_ms = 1; }), "ok"},
      {"interval max", with([](auto& c) { c.archive_batch.interval_ms = UINT64_MAX; }),
       "archive batch interval must be positive and representable"},
      {"no buckets", rapid({}), "append logs require exactly two Rapid zones"},
      {"one bucket", rapid({{"log-a", "us-central1-a"}}), "append logs require exactly two Rapid zones"},
      {"three buckets", rapid({{"a", "us-a1-a"}, {"b", "us-a1-b"}, {"c", "us-a1-c"}}),
       "append logs require exactly two Rapid zones"},
      {"empty archive", with([](auto& c) { c.archive_bucket = ""; }), "invalid storage bucket"},
      {"223-byte archive", with([](auto& c) { c.archive_bucket = std::string(223, 'b'); }), "invalid storage bucket"},
      {"222-byte archive", with([&](auto& c) { c.archive_bucket = name222; }), "ok"},
      {"leading space", with([](auto& c) { c.archive_bucket = " archive"; }), "invalid storage bucket"},
      {"trailing space", with([](auto& c) { c.archive_bucket = "archive "; }), "invalid storage bucket"},
      {"slash", with([](auto& c) { c.archive_bucket = "arch/ive"; }), "invalid storage bucket"},
      {"archive before entries", with([](auto& c) { c.archive_bucket = ""; c.buckets[0].zone = "x"; }),
       "invalid storage bucket"},
      {"entry bucket", with([](auto& c) { c.buckets[1].bucket = "a/b"; }), "invalid storage bucket"},
      {"same zone", with([](auto& c) { c.buckets[1].zone = "us-central1-a"; }), "Rapid buckets must occupy distinct zones"},
      {"zones differ in case only", with([](auto& c) { c.buckets[1].bucket = "log-c"; c.buckets[1].zone = "US-central1-a"; }), "ok"},
      {"same bucket", with([](auto& c) { c.buckets[1].bucket = "log-a"; }), "Rapid and Standard buckets must be distinct"},
      {"entry is the archive", with([](auto& c) { c.buckets[0].bucket = "archive"; }),
       "Rapid and Standard buckets must be distinct"},
      {"first entry's error first", with([](auto& c) { c.buckets[0].zone = "uscentral1a"; c.buckets[1].bucket = ""; }),
       "Rapid placement must name a Google Cloud zone"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(PersistenceConfig{c.config}), c.want) << c.name;
  EXPECT_EQ(error_of(PersistenceConfig{LocalPersistence{}}), "ok");
}

TEST(PersistenceConfigValidate, ZoneShapes) {
  // An accepted zone has a digit just before its last hyphen and one lower-case letter after it.
  // "1-a" is the shortest text that fits, so no region name is required in front of the digit.
  for (const char* zone : {"us-central1-a", "1-a"}) {
    RapidPersistence c = valid();
    c.buckets[0].zone = zone;
    EXPECT_EQ(error_of(PersistenceConfig{c}), "ok") << zone;
  }
  // Text without a hyphen gets its own message, and the empty string falls in this group.
  for (const char* zone : {"uscentral1a", ""}) {
    RapidPersistence c = valid();
    c.buckets[0].zone = zone;
    EXPECT_EQ(error_of(PersistenceConfig{c}), "Rapid placement must name a Google Cloud zone") << zone;
  }
  // These contain a hyphen but break the shape around the last one: too many characters after it,
  // none, an upper-case letter, no digit before it ("us-centrala-b"), or nothing before it at all
  // ("-a").
  for (const char* zone : {"us-central1", "us-central1-", "us-central1-ab", "us-central1-A", "us-centrala-b", "-a"}) {
    RapidPersistence c = valid();
    c.buckets[0].zone = zone;
    EXPECT_EQ(error_of(PersistenceConfig{c}), "invalid Rapid zone") << zone;
  }
}

TEST(PersistenceConfig, SameBackend) {
  PersistenceConfig local{LocalPersistence{}};
  PersistenceConfig a{valid()};
  RapidPersistence swapped = valid();
  // Bucket order is part of the identity: the same two buckets swapped count as a different
  // backend.
  std::swap(swapped.buckets[0], swapped.buckets[1]);
  RapidPersistence other_batch = valid();
  // Batch limits only tune how archiving runs, so changing them keeps the backend the same, while
  // a different archive bucket does not.
  other_batch.archive_batch = {1, 1};
  RapidPersistence other_archive = valid();
  other_archive.archive_bucket = "archive2";
  EXPECT_TRUE(PersistenceConfig::same_backend(local, PersistenceConfig{LocalPersistence{}}));
  EXPECT_FALSE(PersistenceConfig::same_backend(local, a));
  EXPECT_FALSE(PersistenceConfig::same_backend(a, local));
  EXPECT_TRUE(PersistenceConfig::same_backend(a, a));
  EXPECT_FALSE(PersistenceConfig::same_backend(a, PersistenceConfig{swapped}));
  EXPECT_TRUE(PersistenceConfig::same_backend(a, PersistenceConfig{other_batch}));
  EXPECT_FALSE(PersistenceConfig::same_backend(a, PersistenceConfig{other_archive}));
}

std::string read_error(std::string_view text) {
  auto r = read_persistence_config(text);
  return r ? "ok" : r.error().to_string();
}

TEST(PersistenceConfigJson, WrittenForms) {
  EXPECT_EQ(json::to_json(PersistenceConfig{LocalPersistence{}}), R"({"type":"local"})");
  // The tag comes first and the default batch limits are written out in full: 16,777,216 bytes and
  // 10,000 ms.
  EXPECT_EQ(json::to_json(PersistenceConfig{valid()}),
            R"({"type":"rapid","buckets":[{"bucket":"log-a","zone":"us-central1-a"},{"bucket":"log-b","zone":"us-central1-b"}],)"
            R"("archive_bucket":"archive","archive_batch":{"bytes":16777216,"interval_ms":10000}})");
  // The local form ignores other members, even a `buckets` of the wrong type, and they are not
  // kept when the value is written again. The rapid form rejects unknown fields instead.
  auto local = read_persistence_config(R"({"ignored":[1,{"x":2}],"type":"local","buckets":7})");
  ASSERT_TRUE(local) << local.error().to_string();
  EXPECT_EQ(json::to_json(*local), R"({"type":"local"})");
  auto back = read_persistence_config(json::to_json(PersistenceConfig{valid()}));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, PersistenceConfig{valid()});
}

TEST(PersistenceConfigJson, ReadForms) {
  // One entry is an object and the other a positional array, so both spellings are read within a
  // single list.
  const char* buckets = R"([{"bucket":"log-a","zone":"us-central1-a"},["log-b","us-central1-b"]])";
  // With the tag last, the reader meets the other members before it knows which variant they
  // belong to, so it cannot depend on the tag coming first.
  auto defaulted = read_persistence_config(std::string(R"({"buckets":)") + buckets +
                                           R"(,"archive_bucket":"archive","type":"rapid"})");
  ASSERT_TRUE(defaulted) << defaulted.error().to_string();
  EXPECT_EQ(*defaulted, PersistenceConfig{valid()}) << "type last, default archive batch";
  // In the array form the tag is element 0 and the fields follow in declared order, so [1,2]
  // becomes 1 byte and 1 ms units of 2. Leaving off the last element, as below, gives the default
  // batch limits.
  auto array = read_persistence_config(std::string(R"(["rapid",)") + buckets + R"(,"archive",[1,2]])");
  ASSERT_TRUE(array) << array.error().to_string();
  EXPECT_EQ(std::get<RapidPersistence>(array->value).archive_batch, (ArchiveBatchConfig{1, 2}));
  auto short_array = read_persistence_config(std::string(R"(["rapid",)") + buckets + R"(,"archive"])");
  ASSERT_TRUE(short_array);
  EXPECT_EQ(std::get<RapidPersistence>(short_array->value).archive_batch, ArchiveBatchConfig{});
  auto local_array = read_persistence_config(R"(["local"])");
  ASSERT_TRUE(local_array);
  EXPECT_FALSE(local_array->is_rapid());

  // An empty list is read without error; the rule of exactly two buckets belongs to validate(),
  // which the next check shows.
  auto list = read_rapid_buckets("[]");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_EQ(error_of(PersistenceConfig{rapid(*list)}), "append logs require exactly two Rapid zones");
  auto two = read_rapid_buckets(buckets);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
}

TEST(PersistenceConfigJson, DecodeErrors) {
  // A list that decodes cleanly, so the cases built on it fail at `archive_batch` and not earlier.
  const std::string b = R"([["a","z-1-a"],["b","z-1-b"]])";
  struct Case {
    std::string text;
    std::string want;  // the message before " at line"
  };
  // Lengths in the array messages do not count the tag: ["rapid",[]] is reported as length 1.
  // Numbers are told apart by kind, so -1 is an invalid value for an unsigned field while 1.5 is
  // an invalid type.
  std::vector<Case> cases{
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":"local","type":"local"})", "duplicate field `type`"},
      {R"({"type":"Local"})", "unknown variant `Local`, expected `local` or `rapid`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"("local")", "invalid type: string \"local\", expected internally tagged enum PersistenceConfig"},
      {R"({"type":"rapid","archive_bucket":"x"})", "missing field `buckets`"},
      {R"({"type":"rapid","buckets":[]})", "missing field `archive_bucket`"},
      {R"({"type":"rapid","buckets":[],"archive_bucket":"x","zone":1})",
       "unknown field `zone`, expected one of `buckets`, `archive_bucket`, `archive_batch`"},
      {R"({"type":"rapid","buckets":[],"buckets":[],"archive_bucket":"x"})", "duplicate field `buckets`"},
      {R"(["rapid",[]])", "invalid length 1, expected struct variant PersistenceConfig::Rapid with 3 elements"},
      {R"({"type":"rapid","buckets":[{"bucket":"a"}],"archive_bucket":"x"})", "missing field `zone`"},
      {R"({"type":"rapid","buckets":[{"bucket":"a","zone":"z","x":1}],"archive_bucket":"x"})",
       "unknown field `x`, expected `bucket` or `zone`"},
      {R"({"type":"rapid","buckets":[["a"]],"archive_bucket":"x"})", "invalid length 1, expected struct RapidBucket with 2 elements"},
      {R"({"type":"rapid","buckets":[7],"archive_bucket":"x"})", "invalid type: integer `7`, expected struct RapidBucket"},
      {R"({"type":"rapid","buckets":)" + b + R"(,"archive_bucket":"x","archive_batch":{"bytes":1}})",
       "missing field `interval_ms`"},
      {R"({"type":"rapid","buckets":)" + b + R"(,"archive_bucket":"x","archive_batch":{"bytes":1,"interval_ms":2,"x":3}})",
       "unknown field `x`, expected `bytes` or `interval_ms`"},
      {R"({"type":"rapid","buckets":)" + b + R"(,"archive_bucket":"x","archive_batch":[1]})",
       "invalid length 1, expected struct ArchiveBatchConfig with 2 elements"},
      {R"({"type":"rapid","buckets":)" + b + R"(,"archive_bucket":"x","archive_batch":"big"})",
       "invalid type: string \"big\", expected struct ArchiveBatchConfig"},
      {R"({"type":"rapid","buckets":)" + b + R"(,"archive_bucket":"x","archive_batch":{"bytes":-1,"interval_ms":2}})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"rapid","buckets":)" + b + R"(,"archive_bucket":"x","archive_batch":{"bytes":1.5,"interval_ms":2}})",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"type":"rapid","buckets":7,"archive_bucket":"x"})", "invalid type: integer `7`, expected a sequence"},
      {R"({"type":"rapid","buckets":[],"archive_bucket":"x","archive_batch":{"bytes":1,"interval_ms":2,"bytes":1}})",
       "duplicate field `bytes`"},
  };
  for (const Case& c : cases) {
    // Members of a tagged variant are read from a buffered copy of the
    // object, whose failures carry no position at the top level.
    std::string got = read_error(c.text);
    // The message must match in full, with or without a position after it; the column itself is
    // not compared.
    EXPECT_TRUE(got == c.want || got.starts_with(c.want + " at line 1 column ")) << c.text << "\n  got: " << got;
  }
  // Here the tag and three fields are followed by one element too many. Only the failure is
  // checked, not its wording.
  EXPECT_NE(read_error(R"(["rapid",[],"x",[1,2],4])"), "ok") << "more elements than fields";
  EXPECT_NE(read_error(R"(["local",1])"), "ok");
}

}  // namespace
}  // namespace ostrel::bucket
