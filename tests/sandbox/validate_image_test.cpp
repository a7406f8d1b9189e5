/*
 * Checks validate_image against a table of image names, each paired with the message it must fail
 * with or with none if it passes. A name without an exact "@sha256:" marker counts as unpinned;
 * one that has the marker but a bad digest, an empty name, white space or a second marker counts
 * as invalid. Failures must also be of the kind invalid_input.
 */
#include "sandbox/validate_image.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ostrel::sandbox {
namespace validate_image_test {

// Mixes lower and upper case on purpose, since both are accepted as hex digits.
const std::string kDigest64 = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789ABCDEF";
constexpr std::string_view kUnpinned = "container image must be pinned to a sha256 digest";
constexpr std::string_view kInvalid = "invalid container image digest";

struct ImageCase {
  std::string image;
  std::string_view error;  // empty: passes
};

TEST(ValidateImageTest, PinnedDigestsPassAndEveryViolationNamesItsRule) {
  const std::string upper(64, 'F');
  // The marker is compared case-sensitively, so "@SHA256:" is unpinned, not invalid. The length is
  // tested on both sides: 63 and 65 digits fail, 64 pass.
  std::vector<ImageCase> cases = {
      {"europe-docker.pkg.dev/p/r/runtime@sha256:" + upper, ""},
      {"runtime@sha256:" + kDigest64, ""},
      {"runtime:1.2@sha256:" + kDigest64, ""},
      {"runtime:1.2", kUnpinned},
      {"runtime", kUnpinned},
      {"", kUnpinned},
      {"runtime@sha512:" + kDigest64, kUnpinned},
      {"runtime@SHA256:" + kDigest64, kUnpinned},
      {"runtime@sha256:" + kDigest64.substr(0, 63), kInvalid},
      {"runtime@sha256:" + kDigest64 + "0", kInvalid},
      {"runtime@sha256:" + kDigest64.substr(0, 63) + "g", kInvalid},
      {"runtime@sha256:", kInvalid},
      {"@sha256:" + kDigest64, kInvalid},
      {"run time@sha256:" + kDigest64, kInvalid},
      {"runtime@sha256:" + kDigest64 + "@sha256:" + kDigest64, kInvalid},
      {"runtime@sha256:" + kDigest64.substr(0, 63) + " ", kInvalid},
  };
  // Every Unicode white-space character in the name is refused.
  for (std::string space : {"\t", "\n", "\v", "\f", "\r", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80",
                            "\xe2\x80\x85", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf",
                            "\xe2\x81\x9f", "\xe3\x80\x80"}) {
    cases.push_back({"run" + space + "time@sha256:" + kDigest64, kInvalid});
  }
  // Characters that merely share bytes with white space are not.
  cases.push_back({"r\xc3\xa9gion/runtime@sha256:" + kDigest64, ""});
  // Its bytes E2 80 8B directly follow E2 80 8A, the last refused space of that run.
  cases.push_back({"run\xe2\x80\x8btime@sha256:" + kDigest64, ""});  // U+200B is no white space

  for (const ImageCase& c : cases) {
    auto checked = validate_image(c.image);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.image << ": " << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked) << c.image;
      EXPECT_EQ(checked.error().to_string(), c.error) << c.image;
      EXPECT_TRUE(checked.error().is(ErrorKind::invalid_input));
    }
  }
}

}  // namespace validate_image_test
}  // namespace ostrel::sandbox
