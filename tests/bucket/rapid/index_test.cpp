// Archive batch and index names, the index record's two JSON forms, and
// the index's validation and range lookup.
#include "bucket/rapid/index.hpp"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <functional>
#include <string>

#include "support/snapshot_chain.hpp"

namespace ostrel::bucket::rapid::index {
namespace {
namespace index_test {

// Fixed so that the expected names below can be written out as literals.
constexpr std::string_view kId = "3f2c1d8e-5b6a-4c7d-8e9f-0a1b2c3d4e5f";
// The flat name of the demo stream's prefix (digest of demo/counter/a1's
// actor path, owner epoch 7).
constexpr std::string_view kStreamName =
    "ostrel-v3-snapshots-cxYXqOma7_cVMqSeQZ1QaO58-wg8mXemuTAXgm0aArw~00000000000000000000000000000007~";

// Leaves the replicas empty, since batch and index names come from the stream and the id alone.
Manifest demo_manifest() {
  Manifest m;
  m.id = std::string(kId);
  m.stream = testing::SnapshotChain{}.stream();
  m.first_version = 1;
  return m;
}

// Spells the prefix out by hand instead of calling batch_prefix, so the golden comparisons do not
// test the code against itself.
std::string prefix_of_demo_batches() { return std::string(kStreamName) + "log~" + std::string(kId) + "~"; }

TEST(ArchiveNames, GoldenBatchAndIndexNames) {
  const Manifest m = demo_manifest();
  EXPECT_EQ(segment_stem(m).value(), std::string(kStreamName) + "log~" + std::string(kId));
  EXPECT_EQ(batch_prefix(m).value(), prefix_of_demo_batches());
  EXPECT_EQ(batch_name(m, 0, 4096).value(),
            prefix_of_demo_batches() + "00000000000000000000~00000000000000004096.batch");
  // The largest 64-bit number has 20 digits, which is the width every offset and version is padded
  // to, so no value can overflow its field.
  EXPECT_EQ(batch_name(m, UINT64_MAX, UINT64_MAX).value(),
            prefix_of_demo_batches() + "18446744073709551615~18446744073709551615.batch");
  EXPECT_EQ(index_name(m, 7, 9).value(),
            std::string(kStreamName) + "index~00000000000000000007~00000000000000000009~" + std::string(kId) + ".idx");

  // Without padding "999" would sort after "1000". With 20 digits the comparison of bytes agrees
  // with that of numbers, so a sorted listing runs in offset order.
  EXPECT_LT(batch_name(m, 999, 1000).value(), batch_name(m, 1000, 1001).value()) << "name order is numeric order";

  // A prefix outside the snapshot root has no flat name, so both name builders must pass the error
  // on instead of returning a name.
  Manifest outside = m;
  outside.stream.prefix = "ostrel/v3/owners/x/";
  EXPECT_EQ(batch_name(outside, 0, 1).error().to_string(), "invalid snapshot root");
  EXPECT_EQ(index_name(outside, 1, 1).error().to_string(), "invalid snapshot root");
}

TEST(ArchiveIndexJson, CompactBytesAndBothForms) {
  const Index index{"b.batch", {{1, 0, 88}, {2, 88, 98}}};
  auto bytes = index.encode();
  ASSERT_TRUE(bytes) << bytes.error().to_string();
  // The exact text pins member order and the absence of spaces, which a round trip alone would not
  // notice.
  EXPECT_EQ(bytes->view(),
            R"({"batch":"b.batch","records":[{"version":1,"start":0,"length":88},{"version":2,"start":88,"length":98}]})");

  struct Case {
    const char* name;
    std::string text;
    std::string error;  // "" when it reads as `index`
  };
  // Objects and arrays of values can be mixed at each level. Undeclared members are skipped, but a
  // missing or repeated declared member is an error.
  const Case cases[] = {
      {"its own bytes", std::string(bytes->view()), ""},
      {"members in another order, undeclared ones ignored",
       R"({"extra":[1,{"x":2}],"records":[{"length":88,"start":0,"version":1,"note":"n"},{"start":88,"version":2,"length":98}],"batch":"b.batch"})",
       ""},
      {"arrays of values in member order", R"(["b.batch",[[1,0,88],[2,88,98]]])", ""},
      {"forms mixed", R"({"batch":"b.batch","records":[[1,0,88],{"version":2,"start":88,"length":98}]})", ""},
      {"a missing member", R"({"batch":"b.batch"})", "missing field `records`"},
      {"a repeated member", R"({"batch":"b.batch","batch":"c","records":[]})", "duplicate field `batch`"},
      {"an index of the wrong type", R"("b.batch")", "expected struct Index"},
      {"an entry of the wrong type", R"({"batch":"b.batch","records":[7]})", "expected struct Entry"},
      {"a negative start", R"({"batch":"b.batch","records":[[1,-1,88]]})", "expected u64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto read = decode_index(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().to_string();
      EXPECT_EQ(*read, index);
    } else {
      ASSERT_FALSE(read);
      // Looks for the expected words inside the message, so text around them does not matter.
      EXPECT_NE(read.error().to_string().find(c.error), std::string::npos) << read.error().to_string();
    }
  }
}

TEST(ArchiveIndexValidation, Table) {
  const std::string prefix = prefix_of_demo_batches();
  // The range in the name must be as wide as the records together: 88 + 98 = 186. Rows that alter
  // a length or the name break that sum or the form of the range.
  const std::string name = prefix + "00000000000000000000~00000000000000000186.batch";
  struct Case {
    const char* name;
    // Each row edits a fresh copy of a valid index, so one change is responsible for the result.
    // The lambdas that capture by reference use prefix, which outlives the table.
    std::function<void(Index&)> change;
    std::string error;  // "" when valid
  };
  // Only the width of the offset range is compared with the records, so 1000~1186 fits as well as
  // 0~186. Record starts count from the batch's own beginning, which is why the first must be 0
  // and the second 88.
  const Case cases[] = {
      {"two records filling the batch", [](Index&) {}, ""},
      {"a second record of version 3", [](Index& i) { i.records[1].version = 3; }, "invalid archive index entry"},
      {"lengths adding up to 185", [](Index& i) { i.records[1].length = 97; }, "incomplete archive index"},
      {"a name without .batch", [&](Index& i) { i.batch = prefix + "00000000000000000000~00000000000000000186"; },
       "archive index escaped its segment"},
      {"a name of another segment", [&](Index& i) { i.batch.replace(prefix.size() - 2, 1, "0"); },
       "archive index escaped its segment"},
      {"nothing between the prefix and .batch", [&](Index& i) { i.batch = prefix + ".batch"; },
       "invalid indexed batch range"},
      {"no separator in the range", [&](Index& i) { i.batch = prefix + "0186.batch"; }, "invalid indexed batch range"},
      {"a start that is no number", [&](Index& i) { i.batch = prefix + "x~186.batch"; },
       "invalid digit found in string"},
      {"an empty end", [&](Index& i) { i.batch = prefix + "0~.batch"; }, "cannot parse integer from empty string"},
      {"an end past 64 bits", [&](Index& i) { i.batch = prefix + "0~18446744073709551616.batch"; },
       "number too large to fit in target type"},
      {"plus signs and short numbers", [&](Index& i) { i.batch = prefix + "+0~+186.batch"; }, ""},
      {"an offset range starting later", [&](Index& i) { i.batch = prefix + "1000~1186.batch"; }, ""},
      {"an end before the start", [&](Index& i) { i.batch = prefix + "187~186.batch"; },
       "invalid indexed batch boundary"},
      {"no entries", [](Index& i) { i.records.clear(); }, "incomplete archive index"},
      {"a first entry not at 0", [](Index& i) { i.records[0].start = 1; }, "invalid archive index entry"},
      {"an entry shorter than a header", [](Index& i) { i.records[0].length = 47; }, "invalid archive index entry"},
      {"a gap between entries", [](Index& i) { i.records[1].start = 89; }, "invalid archive index entry"},
      {"a frame longer than any frame",
       [&](Index& i) {
         // One byte past the limit, with a name range to match (4294967344), so that the length
         // check is what fails and not the sum.
         i.records = {{1, 0, kMaxFrameLength + 1}};
         i.batch = prefix + "0~4294967344.batch";
       },
       "invalid archive index entry"},
      {"the longest frame",
       [&](Index& i) {
         // The limit itself is accepted. 4294967343 is 48 more than the largest 32-bit number, so
         // lengths and offsets need 64-bit arithmetic.
         i.records = {{1, 0, kMaxFrameLength}};
         i.batch = prefix + "0~4294967343.batch";
       },
       ""},
      {"a version after the largest",
       [](Index& i) {
         // Adding one to the largest version wraps to 0, so a plain "previous + 1" comparison
         // would take this pair as consecutive. The validation has to refuse it.
         i.records[0].version = UINT64_MAX;
         i.records[1].version = 0;
       },
       "invalid archive index entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Here `name` is the valid batch name declared above the table, while c.name is the row's
    // label.
    Index index{name, {{1, 0, 88}, {2, 88, 98}}};
    c.change(index);
    Status status = index.validate(prefix);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().to_string();
    } else {
      ASSERT_FALSE(status);
      // Compared in full, unlike the JSON errors, because several checks fail on similar input and
      // the message shows which one stopped it.
      EXPECT_EQ(status.error().to_string(), c.error);
    }
  }
}

TEST(ArchiveIndexRange, Table) {
  // The three records lie end to end at 0, 88 and 186 and finish at 286, so every expected range
  // below is a sum of neighbouring lengths.
  const Index index{"b", {{1, 0, 88}, {2, 88, 98}, {3, 186, 100}}};
  struct Case {
    std::uint64_t lowest, version, max;
    std::string expected;  // "start+length" or the error
  };
  // The range starts from the wanted record and grows towards lowest while the total stays within
  // max. The limit is inclusive: versions 1 and 2 need 186 bytes, so max 186 gives 0+186 and max
  // 185 gives version 2 alone.
  const Case cases[] = {
      {1, 3, 200, "88+198"},  // version 2 fits, version 1 would need 286 bytes
      {1, 3, 150, "186+100"},
      {3, 3, 1000, "186+100"},
      {1, 3, 1000, "0+286"},
      {1, 3, 10, "186+100"},  // the record itself, even past the maximum
      {1, 1, 1000, "0+88"},
      {1, 2, 186, "0+186"},
      {0, 2, 185, "88+98"},
      {1, 4, 1000, "archive index record missing"},
      {1, 0, 1000, "archive index record missing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.lowest) + " " + std::to_string(c.version) + " " + std::to_string(c.max));
    auto range = index.range(c.lowest, c.version, c.max);
    // Folds success and failure into one string, so a row needs a single expected value and an
    // unexpected error shows up as text.
    EXPECT_EQ(range ? std::to_string(range->start) + "+" + std::to_string(range->length) : range.error().to_string(),
              c.expected);
  }
}

}  // namespace index_test
}  // namespace
}  // namespace ostrel::bucket::rapid::index
