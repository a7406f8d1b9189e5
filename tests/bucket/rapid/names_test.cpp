/*
 * Checks the mapping from slash-separated snapshot keys to flat object names. A key's root turns
 * into a dashed prefix, its four actor segments are replaced by one digest, and the slashes in the
 * rest become "~". The expected digests are fixed constants, so the mapping is not checked against
 * itself. The later tests compare whole names: keys of one actor share everything up to the first
 * "~", and an actor's log prefix is its snapshot prefix with the kind exchanged.
 */
#include "bucket/rapid/names.hpp"

#include <gtest/gtest.h>

#include <string>

#include "storage_paths.hpp"

namespace ostrel::bucket::rapid {
namespace {
namespace names_test {

// SHA-256 in base64url of the actor segments, computed outside this code
// (Python's hashlib and base64): "ec/ZGVtbw/Y291bnRlcg/YTE" for actor
// demo/counter/a1 (the same digest as the access boundary's), "aa/b/c/d".
constexpr std::string_view kDemoDigest = "cxYXqOma7_cVMqSeQZ1QaO58-wg8mXemuTAXgm0aArw";
constexpr std::string_view kOtherDigest = "BSlQfULYC4vCTGmrGB0NjyMM1Jw2ow1henWSdqY4n0Y";
constexpr std::string_view kDemoPrefix = "ostrel/v3/snapshots/ec/ZGVtbw/Y291bnRlcg/YTE/";

TEST(FlatNames, NamesTable) {
  struct Case {
    const char* name;
    std::string key;
    std::string flat;  // or the error
    bool error;
  };
  const std::string demo = "ostrel-v3-snapshots-" + std::string(kDemoDigest) + "~";
  // The tail is translated slash by slash and empty parts are kept: "a/b//c/" gives "a~b~~c~". In
  // the error rows the root is judged first, including its final slash, and then the four actor
  // segments, each of which must be non-empty and followed by a slash.
  const Case cases[] = {
      {"the actor prefix", std::string(kDemoPrefix), demo, false},
      {"a deep key", std::string(kDemoPrefix) + "00000000000000000000000000000007/3.json",
       demo + "00000000000000000000000000000007~3.json", false},
      {"a tail with several separators", std::string(kDemoPrefix) + "a/b//c/", demo + "a~b~~c~", false},
      {"another actor", "ostrel/v3/snapshots/aa/b/c/d/x", "ostrel-v3-snapshots-" + std::string(kOtherDigest) + "~x",
       false},
      {"four segments without a trailing slash", "ostrel/v3/snapshots/ec/ZGVtbw/Y291bnRlcg/YTE",
       "invalid snapshot actor prefix", true},
      {"an empty second segment", "ostrel/v3/snapshots/ec//Y291bnRlcg/YTE/x", "invalid snapshot actor prefix", true},
      {"an empty first segment", "ostrel/v3/snapshots//a/b/c/x", "invalid snapshot actor prefix", true},
      {"the root alone", "ostrel/v3/snapshots/", "invalid snapshot actor prefix", true},
      {"the root missing its final s", "ostrel/v3/snapshot/ec/ZGVtbw/Y291bnRlcg/YTE/", "invalid snapshot root", true},
      {"shorter than the root", "ostrel/v3/", "invalid snapshot root", true},
      {"another root", "ostrel/v3/owners/ec/ZGVtbw/Y291bnRlcg/YTE/", "invalid snapshot root", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = object_name(c.key);
    if (c.error) {
      // Stops the test on an unexpected success, before error() is asked for.
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error().to_string(), c.flat);
    } else {
      ASSERT_TRUE(name) << name.error().to_string();
      EXPECT_EQ(*name, c.flat);
      EXPECT_EQ(name->find('/'), std::string::npos);
    }
  }
}

TEST(FlatNames, OneDigestPerActor) {
  const std::string a = object_name(std::string(kDemoPrefix) + "n1/1.json").value();
  const std::string b = object_name(std::string(kDemoPrefix) + "n2/deeper/x.checkpoint").value();
  // Differs from the demo actor in the fourth segment alone, YTI instead of YTE, which must be
  // enough to change the digest.
  const std::string other = object_name("ostrel/v3/snapshots/ec/ZGVtbw/Y291bnRlcg/YTI/n1/1.json").value();
  // A 32-byte digest takes 43 base64url characters without padding. The prefix has 20, so the
  // separator sits at index 63.
  const std::size_t digest_end = kSnapshotNamePrefix.size() + 43;
  EXPECT_EQ(a.substr(0, digest_end + 1), b.substr(0, digest_end + 1));
  EXPECT_EQ(a[digest_end], '~');
  EXPECT_NE(a.substr(0, digest_end), other.substr(0, digest_end)) << "two actors, two digests";
}

TEST(FlatNames, LogPrefixDiffersOnlyInItsKind) {
  const actor::ActorKey demo{"demo", "counter", "a1"};
  // Ties the handwritten prefix to the path builder, so the constant cannot drift from the keys
  // the store uses.
  ASSERT_EQ(storage_paths::snapshots(demo).value(), kDemoPrefix);
  auto logs = log_prefix(demo);
  ASSERT_TRUE(logs) << logs.error().to_string();
  EXPECT_EQ(*logs, "ostrel-v3-logs-" + std::string(kDemoDigest) + "~");
  // The log prefix can be reached from the actor key or from a snapshot's flat name, and both ways
  // must agree.
  EXPECT_EQ(log_name(object_name(kDemoPrefix).value()), *logs);
  EXPECT_TRUE(logs->starts_with(kLogPrefix));

  auto invalid = log_prefix(actor::ActorKey{"", "counter", "a1"});
  EXPECT_FALSE(invalid) << "the key rules apply";
}

}  // namespace names_test
}  // namespace
}  // namespace ostrel::bucket::rapid
