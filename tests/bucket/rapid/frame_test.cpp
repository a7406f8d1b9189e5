/*
 * Checks how log records are framed and how a run of frames is read back. A frame is a 48-byte
 * header of magic, length, version and SHA-256 digest, followed by the payload. The tests build
 * good frames with the encoder, damage them by flipping single bits or forge bare headers, and
 * join the pieces into runs for decoding. A run must hold consecutive versions; an incomplete
 * frame at its end is dropped without an error, while damage in a complete frame fails the whole
 * run.
 */
#include "bucket/rapid/frame.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::bucket::rapid::frame {
namespace {
namespace frame_test {

std::string encoded(std::string_view payload, std::uint64_t version) {
  auto frame = Record{payload::Bytes::copy_of(payload), version}.encode();
  EXPECT_TRUE(frame) << frame.error().to_string();
  // A failed encode gives an empty string, so the caller carries on with no frame and the test is
  // already marked as failed.
  return frame ? std::string(frame->view()) : std::string();
}

std::string hex_text(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The bytes must be read as unsigned: a signed one from 0x80 up would be negative and index
  // outside the digits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// A 48-byte header with the magic, `length` and `version`, and a zero digest.
std::string bare_header(std::uint32_t length, std::uint64_t version) {
  std::string h = "RLG1";
  // Both numbers are written lowest byte first, so a length of 5 becomes 05 00 00 00.
  for (int i = 0; i < 4; ++i) h += static_cast<char>((length >> (8 * i)) & 0xff);
  for (int i = 0; i < 8; ++i) h += static_cast<char>((version >> (8 * i)) & 0xff);
  h.append(32, '\0');
  return h;
}

std::string flipped(std::string bytes, std::size_t at) {
  // Flipping the lowest bit changes a number by one: 7 becomes 6, 4 becomes 5. The position must
  // lie inside the string.
  bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
  return bytes;
}

TEST(RecordFrame, EncodesTheExactHeaderAndPayload) {
  // 'RLG1', length 5, version 3, SHA-256 over the 16 header bytes and "hello".
  EXPECT_EQ(hex_text(encoded("hello", 3)),
            "524c4731050000000300000000000000df0bd0782acbe82689329b97a62f792a57803b6d874a94878342b457d45ff9fd"
            "68656c6c6f");
  EXPECT_EQ(encoded("", 1).size(), kHeaderSize) << "an empty payload is a bare header";
}

TEST(RecordFrame, DecodeTable) {
  const std::string five = encoded("five", 5);
  const std::string six = encoded("six", 6);
  const std::string empty = encoded("", 1);
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::uint64_t> versions;  // the records decoded, when no error
    std::string error;
  };
  // The cases pin the order of the checks: magic, then whether the frame is complete, then version
  // 0, then the version sequence, and the digest last. That is why a forged version 0 with a
  // length past the end is just a cut-off tail, while a complete one is an error. Byte 4 is the
  // low byte of the length, byte 8 that of the version, and byte 20 lies in the digest. The raised
  // length needs the extra "x", or the frame would be one byte short and be dropped silently.
  const Case cases[] = {
      {"empty run", "", {}, ""},
      {"47 bytes of anything", std::string(47, 'Z'), {}, ""},
      {"47 bytes of a header", five.substr(0, 47), {}, ""},
      {"48 bytes without the magic", std::string(48, 'R'), {}, "invalid record header"},
      {"the magic declaring a payload past the end", bare_header(1, 5), {}, ""},
      {"an empty payload of exactly 48 bytes", empty, {1}, ""},
      {"one frame and 47 trailing bytes", five + std::string(47, '\xff'), {5}, ""},
      {"one frame and 1 trailing byte", five + "R", {5}, ""},
      {"a trailing header with version 0 and a length past the end", five + bare_header(1000, 0), {5}, ""},
      {"a trailing 48 bytes without the magic", five + std::string(48, 'x'), {}, "invalid record header"},
      {"versions 5 and 7", five + encoded("seven", 7), {}, "nonconsecutive state versions"},
      {"versions 5 and 6", five + six, {5, 6}, ""},
      {"versions 6 and 5", six + five, {}, "nonconsecutive state versions"},
      {"a first frame of version 9", encoded("nine", 9), {9}, ""},
      {"a complete frame of version 0", bare_header(0, 0), {}, "invalid state version"},
      {"a flipped payload byte", flipped(five, kHeaderSize + 1), {}, "corrupt log record"},
      {"a flipped digest byte", flipped(five, 20), {}, "corrupt log record"},
      {"a version changed to one that still follows", five + flipped(encoded("seven", 7), 8) /* 7 -> 6 */, {},
       "corrupt log record"},
      {"a version changed to one that does not follow", five + flipped(six, 8) /* 6 -> 7 */, {},
       "nonconsecutive state versions"},
      {"a lone frame's version changed", flipped(five, 8) /* 5 -> 4 */, {}, "corrupt log record"},
      {"a flipped length byte that keeps the frame whole", flipped(five, 4) /* 4 -> 5 */ + "x", {}, "corrupt log record"},
      {"damage after good frames drops them all", five + flipped(six, kHeaderSize), {}, "corrupt log record"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto records = decode(payload::Bytes::copy_of(c.input));
    // Cases with an error leave their versions empty, because a failed decode returns no records,
    // not even the good ones before the damage.
    if (!c.error.empty()) {
      ASSERT_FALSE(records);
      EXPECT_EQ(records.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(records) << records.error().to_string();
    std::vector<std::uint64_t> versions;
    for (const auto& r : *records) versions.push_back(r.version);
    EXPECT_EQ(versions, c.versions);
  }
}

TEST(RecordFrame, EncodeRefusesVersionZeroFirst) {
  // The payload is valid, so the version alone causes the refusal. Decoding rejects version 0 too,
  // so such a frame could never be read back.
  auto frame = Record{payload::Bytes::copy_of("x"), 0}.encode();
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().to_string(), "invalid state version");
}

TEST(RecordFrame, ConsecutiveRunsRoundTripWithoutCopying) {
  std::string run;
  std::vector<std::string> payloads;
  for (std::uint64_t v = 41; v <= 45; ++v) {
    // Each payload has its own length and letter, from 123 bytes for version 41 to 135 for version
    // 45, so a wrong offset or a swapped record shows.
    payloads.push_back(std::string(static_cast<std::size_t>(v * 3), static_cast<char>('a' + v % 26)));
    run += encoded(payloads.back(), v);
  }
  const payload::Bytes input = payload::Bytes::copy_of(run);
  auto records = decode(input);
  ASSERT_TRUE(records) << records.error().to_string();
  ASSERT_EQ(records->size(), payloads.size());
  const std::byte* begin = input.data();
  std::size_t offset = 0;
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    const Record& r = (*records)[i];
    EXPECT_EQ(r.version, 41 + i);
    EXPECT_EQ(r.payload.view(), payloads[i]);
    // The first payload starts at 48 and the second at 48 + 123 + 48 = 219. Comparing addresses,
    // not just contents, is what proves that nothing was copied.
    offset += kHeaderSize;
    EXPECT_EQ(r.payload.data(), begin + offset) << "the payload is a slice of the input";
    offset += payloads[i].size();
  }
}

TEST(RecordFrame, LargeFramesGoThroughATemporaryFile) {
  // 100 KiB is well over the 64 KiB limit for frames held in memory.
  const std::string big(100 * 1024, 'q');
  auto frame = Record{payload::Bytes::copy_of(big), 12}.encode();
  ASSERT_TRUE(frame) << frame.error().to_string();
  ASSERT_NE(frame->file_path(), nullptr) << "a frame over 64 KiB is spooled to a file";
  EXPECT_TRUE(std::filesystem::exists(*frame->file_path()));
  EXPECT_EQ(frame->size(), kHeaderSize + big.size());
  auto records = decode(*frame);
  ASSERT_TRUE(records) << records.error().to_string();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].payload.view(), big);
  // Compares the pointers, not the path text, so both must share the same file object.
  EXPECT_EQ((*records)[0].payload.file_path(), frame->file_path()) << "decoded from the mapping itself";

  auto small = Record{payload::Bytes::copy_of("small"), 1}.encode();
  ASSERT_TRUE(small);
  EXPECT_EQ(small->file_path(), nullptr) << "small frames stay in memory";
}

}  // namespace frame_test
}  // namespace
}  // namespace ostrel::bucket::rapid::frame
