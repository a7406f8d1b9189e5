/*
 * Pins crc32c, crc32c_table and crc32c_hardware to one known check value, then holds the table and
 * hardware routines to each other over short pieces of a generated buffer and across a computation
 * done in two parts.
 */
#include "bucket/rapid/gcs/crc32c.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ostrel::bucket::rapid::gcs {
namespace {

TEST(Crc32c, CheckValueByEveryPath) {
  EXPECT_EQ(crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c_table("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c_hardware("123456789"), 0xE3069283u);
  EXPECT_EQ(crc32c(""), 0u);
}

TEST(Crc32c, PathsAgreeOnEveryLengthAndAlignmentAndWhenContinued) {
  std::string data;
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  // The starts shift the data pointer by odd amounts, so a routine that works in wider words meets
  // unaligned heads and tails.
  for (std::size_t start : {0u, 1u, 3u, 7u})
    for (std::size_t len = 0; len + start <= 300; ++len) {
      std::string_view piece(data.data() + start, len);
      ASSERT_EQ(crc32c_table(piece), crc32c_hardware(piece)) << start << "+" << len;
    }
  const auto whole = crc32c(data);
  for (std::size_t cut : {0u, 1u, 8u, 513u, 1000u}) {
    std::string_view all(data);
    // The second argument is the checksum of the bytes before the piece. Cuts at 0 and 1000 leave
    // one of the two parts empty.
    EXPECT_EQ(crc32c_table(all.substr(cut), crc32c_table(all.substr(0, cut))), whole) << cut;
    EXPECT_EQ(crc32c_hardware(all.substr(cut), crc32c_hardware(all.substr(0, cut))), whole) << cut;
  }
}

}  // namespace
}  // namespace ostrel::bucket::rapid::gcs
