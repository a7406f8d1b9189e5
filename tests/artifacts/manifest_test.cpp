/*
 * Checks the textual form of an artifact manifest and the rules a manifest must meet. Encoding
 * gives "gcs:" followed by unpadded URL-safe base64 of compact JSON, and decoding has to reverse
 * it exactly or fail with a specific error. Most cases start from one valid two-file manifest and
 * spoil a single thing, so the expected error names the rule that was broken; a few break two
 * rules to fix the order of the checks. Path rules and the choice of runtime by file ending are
 * tested on their own.
 */
#include "artifacts/manifest.hpp"

#include <gtest/gtest.h>

#include <optional>

#include "json/base64.hpp"

namespace ostrel::artifacts {
namespace {

// 43 base64 symbols carry 258 bits: the 256 of the digest and two spare bits, which must be zero.
const std::string kDigest(43, 'A');  // 32 zero bytes

ArtifactManifest valid() {
  return {"artifacts", {{"actors.mjs", "p/actors.mjs", 1, kDigest}, {"lib/x.js", "p/lib/x.js", 5, kDigest}}};
}

TEST(ArtifactManifest, EncodeDecodeRoundTrip) {
  auto text = valid().encode();
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_TRUE(text->starts_with("gcs:"));
  EXPECT_EQ(text->find('='), std::string::npos);
  auto back = ArtifactManifest::decode(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, valid());
  // Skips the four characters of "gcs:" and compares the raw JSON, which pins field order and the
  // absence of whitespace. A round trip alone would still pass if both directions changed
  // together.
  EXPECT_EQ(json::base64_decode(text->substr(4), json::kBase64Url).value(),
            R"({"bucket":"artifacts","files":[{"path":"actors.mjs","object":"p/actors.mjs","generation":1,"sha256":")" +
                kDigest + R"("},{"path":"lib/x.js","object":"p/lib/x.js","generation":5,"sha256":")" + kDigest + R"("}]})");
}

TEST(ArtifactManifest, DecodeFailures) {
  std::string good = valid().encode().value();
  // Wraps any JSON in a correct prefix and encoding, so that the failure comes from the JSON's
  // structure and not from an earlier step.
  auto encode_json = [](std::string_view json) { return "gcs:" + json::base64_encode(json, json::kBase64Url); };
  struct Case {
    std::string text;
    std::string error;  // prefix
  } cases[] = {
      {"GCS:" + good.substr(4), "GCS artifact reference required"},
      {"gc", "GCS artifact reference required"},
      {good + "=", "invalid "},
      {encode_json(R"({"bucket":"b","files":[{"path":"actors.mjs","object":"o","generation":1,"sha256":"x","size":1}]})"),
       "unknown field `size`"},
      {encode_json(R"({"bucket":"b","files":[{"path":"actors.mjs","object":"o","sha256":"x"}]})"),
       "missing field `generation`"},
      {encode_json(R"(["b"])"), "invalid length 1, expected struct ArtifactManifest with 2 elements"},
  };
  for (const Case& c : cases) {
    auto result = ArtifactManifest::decode(c.text);
    ASSERT_FALSE(result) << c.text;
    EXPECT_TRUE(result.error().to_string().starts_with(c.error)) << c.text << ": " << result.error().to_string();
  }
}

TEST(ArtifactManifest, ValidationRules) {
  // Applies one change to a fresh valid manifest and returns the verdict, so cases can't affect
  // each other.
  auto with = [](auto change) {
    ArtifactManifest m = valid();
    change(m);
    return m.validate();
  };
  // Two cases carry a second fault to pin the order: a bad bucket is reported before a bad path,
  // and a duplicate path before a zero generation. For the digests, 42 symbols hold 252 bits,
  // enough for 31 whole bytes only, while 42 'A's and a 'B' have the right length but set one of
  // the two spare bits.
  struct Case {
    const char* what;
    Status status;
    std::string error;
  } cases[] = {
      {"bucket 223", with([](auto& m) { m.bucket = std::string(223, 'b'); }), "invalid storage bucket"},
      {"bucket padded", with([](auto& m) { m.bucket = " actors"; }), "invalid storage bucket"},
      {"bucket before path", with([](auto& m) { m.bucket = "a/b"; m.files[1].path = "../x"; }), "invalid storage bucket"},
      {"leading dot part", with([](auto& m) { m.files[1].path = "./lib.js"; }),
       "artifact path must stay inside the customer directory"},
      {"duplicate", with([](auto& m) { m.files[1].path = "actors.mjs"; m.files[1].generation = 0; }),
       "duplicate artifact path"},
      {"generation 0", with([](auto& m) { m.files[1].generation = 0; }), "invalid artifact identity"},
      {"empty object", with([](auto& m) { m.files[1].object = ""; }), "invalid artifact identity"},
      {"31-byte digest", with([](auto& m) { m.files[1].sha256 = std::string(41, 'A') + "A"; }),
       "invalid artifact identity"},
      {"non-canonical digest", with([](auto& m) { m.files[1].sha256 = std::string(42, 'A') + "B"; }), "invalid last symbol"},
      {"no entrypoint", with([](auto& m) { m.files[0].path = "dist/actors.mjs"; }),
       "actor artifact requires exactly one compiled entrypoint"},
      {"two entrypoints", with([](auto& m) { m.files[1].path = "actors.pyz"; }),
       "actor artifact requires exactly one compiled entrypoint"},
      {"no files", with([](auto& m) { m.files.clear(); }), "actor artifact requires exactly one compiled entrypoint"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status) << c.what;
    EXPECT_TRUE(c.status.error().to_string().starts_with(c.error)) << c.what << ": " << c.status.error().to_string();
  }
  // The accepting side of the limits: 222 characters pass where 223 fail. "a//b" and "a/b" count
  // as different here, since validation compares the paths as written; the fetch is what refuses
  // them as one target.
  EXPECT_TRUE(with([](auto& m) { m.bucket = std::string(222, 'b'); m.files[1].path = "a//b"; m.files.push_back({"a/b", "o", 1, kDigest}); }));
}

TEST(ArtifactPath, StaysInsideTheCustomerDirectory) {
  // A dot part or an empty part is fine after the first name. Backslash is not a separator, so the
  // last entry is one odd file name and not a climb out of "a".
  for (const char* ok : {"actors.mjs", "lib/x.js", "a//b", "a/./b", "a/", ".hidden", "a\\..\\b"}) {
    EXPECT_TRUE(validate_path(ok)) << ok;
  }
  // Any ".." part is refused, even in "a/../b", which would resolve to a place inside the
  // directory.
  for (const char* bad : {"", "/a", ".", "./a", "..", "a/../b", "a/.."}) {
    Status status = validate_path(bad);
    ASSERT_FALSE(status) << bad;
    EXPECT_EQ(status.error().to_string(), "artifact path must stay inside the customer directory");
  }
}

TEST(ActorRuntime, FromEntrypointEnding) {
  struct Case {
    const char* name;
    // Empty means that the name must be refused. The ending is case-sensitive, needs its dot and
    // has to come last.
    std::optional<ActorRuntime> expected;
  } cases[] = {
      {"actors.mjs", ActorRuntime::TypeScript}, {"x.mjs", ActorRuntime::TypeScript},
      {"actors.pyz", ActorRuntime::Python},     {"actors.MJS", std::nullopt},
      {"mjs", std::nullopt},                    {"actors.pyz.txt", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<ActorRuntime> runtime = ActorRuntime::from_entrypoint(c.name);
    if (c.expected) {
      ASSERT_TRUE(runtime) << c.name << ": " << runtime.error().to_string();
      EXPECT_EQ(*runtime, *c.expected) << c.name;
    } else {
      ASSERT_FALSE(runtime) << c.name;
      EXPECT_EQ(runtime.error().to_string(), "actor entrypoint must be a compiled .mjs or .pyz artifact");
    }
  }
}

}  // namespace
}  // namespace ostrel::artifacts
