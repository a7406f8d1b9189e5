/*
 * Checks that the TXF encoder and decoder agree with each other, with files assembled by hand
 * through FileBuilder, and with fixed checksum values. Pages go through encode_all into a byte
 * vector, and decode_all pulls them back out one next_page call at a time until the decoder
 * reports the end or an error. Damaged files come from build_with, or from changing finished
 * bytes, and are judged by the text of the decoder's error. The encoder must refuse a bad call
 * without spoiling output already written. The last test repeats the round trip with SQLite pages
 * through a file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <lz4frame.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "pelto_txf/decode.hpp"
#include "pelto_txf/encode.hpp"
#include "pelto_txf/txf_fixtures.hpp"

namespace pelto::txf {
namespace {

using testing::Bytes;
using testing::FileBuilder;

// On failure error is set, pages keeps what was decoded before it, and post_apply stays 0, so a
// test has to look at error before it relies on the rest.
struct Decoded {
  std::map<std::uint32_t, Bytes> pages;
  std::optional<Error> error;
  std::uint64_t post_apply = 0;
};

// A failure in the header and a failure in a later page land in the same error field, so callers
// need not know which step objected.
Decoded decode_all(const Bytes& file) {
  Decoded out;
  MemoryReader reader(file);
  auto decoder = Decoder::create(reader);
  if (!decoder) {
    out.error = decoder.error();
    return out;
  }
  for (;;) {
    auto page = decoder->next_page();
    // The result has two layers: a failed result is an error, while a successful one holding
    // nothing marks the end of the file. Testing them in this order keeps the dereference below
    // valid.
    if (!page) {
      out.error = page.error();
      return out;
    }
    if (!*page) break;
    out.pages[(*page)->pgno] = Bytes((*page)->data.begin(), (*page)->data.end());
  }
  // Read after the end marker, because the checksum is stored behind the pages and the index.
  out.post_apply = decoder->post_apply_checksum().value();
  return out;
}

std::string decode_error(const Bytes& file) {
  auto d = decode_all(file);
  return d.error ? d.error->to_string() : "no error";
}

// The map hands pages over in ascending page number, the order write_page insists on. EXPECT is
// used in place of ASSERT because ASSERT can only return from a void function, and this one
// returns bytes.
Bytes encode_all(const Header& header, const std::map<std::uint32_t, Bytes>& pages, std::uint64_t post_apply) {
  VectorWriter out;
  auto encoder = Encoder::create(out, header);
  // The streamed text is evaluated only when the check fails, so error() is not called on a good
  // encoder.
  EXPECT_TRUE(encoder) << encoder.error().to_string();
  for (const auto& [pgno, page] : pages) {
    auto s = encoder->write_page(pgno, page);
    EXPECT_TRUE(s) << s.error().to_string();
  }
  auto s = encoder->finish(post_apply);
  EXPECT_TRUE(s) << s.error().to_string();
  return out.bytes();
}

// Builds a self-contained LZ4 frame, the form carried by pages with flags 0, while pages with
// flags 1 carry a bare block. The two switches let tests cover frames with and without the
// optional content checksum and content size.
Bytes lz4_frame(const Bytes& content, bool content_checksum, bool content_size) {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.contentChecksumFlag = content_checksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  // LZ4 takes a contentSize of 0 as unknown and then leaves the size out of the frame header.
  prefs.frameInfo.contentSize = content_size ? content.size() : 0;
  prefs.frameInfo.blockSizeID = LZ4F_max64KB;
  // The bound is computed with the same preferences as the compression, because the checksum and
  // size fields add to the frame. The buffer is cut to the real length afterwards.
  Bytes out(LZ4F_compressFrameBound(content.size(), &prefs));
  const std::size_t n = LZ4F_compressFrame(out.data(), out.size(), content.data(), content.size(), &prefs);
  EXPECT_FALSE(LZ4F_isError(n));
  out.resize(n);
  return out;
}

// Page 3 is all zeros, so the set includes a block made of long repeated matches. The numbers run
// from 1 without a gap, as a snapshot needs.
std::map<std::uint32_t, Bytes> three_pages() {
  return {{1, testing::patterned_page(4096, 1)}, {2, testing::patterned_page(4096, 2)}, {3, Bytes(4096, 0)}};
}

TEST(Codec, EmptyFilesMatchKnownBytes) {
  Header h = testing::snapshot_header(4096, 0);
  const Bytes no_checksums = encode_all(h, {}, 0);
  // The 131 bytes are the 100-byte header, a 6-byte zero page head that ends the pages, 1 index
  // byte, the 8-byte index size and a 16-byte trailer: 100 + 6 + 1 + 8 + 16. The file checksum
  // fills the last 8 bytes, from offset 123.
  ASSERT_EQ(no_checksums.size(), 131u);
  // Agreement here matters beyond this test, since the damaged files below start from what
  // FileBuilder produces.
  EXPECT_EQ(no_checksums, FileBuilder{h}.build());
  EXPECT_EQ(get_be64(&no_checksums[123]), 0xc92f9dd9dcf3a812ULL);
  EXPECT_EQ(get_be64(&no_checksums[106 + 1]), 1u);  // index size: only the terminating 0

  // Clearing the flag turns checksums on. A snapshot of no pages then has to carry
  // kEmptyDatabaseChecksum as its post-apply value, where the file without checksums carries 0.
  h.flags = 0;
  const Bytes with_checksums = encode_all(h, {}, kEmptyDatabaseChecksum);
  ASSERT_EQ(with_checksums.size(), 131u);
  EXPECT_EQ(get_be64(&with_checksums[123]), 0xe92d9dd852c8c57cULL);
  const auto decoded = decode_all(with_checksums);
  EXPECT_FALSE(decoded.error);
  EXPECT_TRUE(decoded.pages.empty());
  EXPECT_EQ(decoded.post_apply, kEmptyDatabaseChecksum);
}

TEST(Codec, EncoderOutputFollowsLayoutByteForByte) {
  const auto pages = three_pages();
  // A snapshot with checksums on, and an incremental file from a log.
  Header snap = testing::snapshot_header(4096, 3, 9, true);
  snap.timestamp = 1700000000123;
  Header incremental;
  incremental.flags = kNoChecksumFlag;
  incremental.page_size = 4096;
  incremental.commit = 40;
  incremental.min_txid = 10;
  incremental.max_txid = 12;
  // The log position follows SQLite's WAL layout: 32 is the length of the WAL header, and a frame
  // is a 24-byte head plus a 4096-byte page, so three frames take 3 * 4120 = 12360 bytes.
  incremental.wal_offset = 32;
  incremental.wal_size = 3 * 4120;
  incremental.wal_salt1 = 11;
  incremental.wal_salt2 = 22;
  // The snapshot needs the true checksum of its pages or finish would refuse it, while the
  // incremental file has checksums off and must pass 0.
  for (const auto& [header, post] : {std::pair{snap, std::uint64_t{testing::ref_database_checksum(pages)}}, std::pair{incremental, std::uint64_t{0}}}) {
    const Bytes encoded = encode_all(header, pages, post);
    // The compressor's bytes are its own choice: take them from the output,
    // check they are one LZ4 block of the page, and build the rest by hand.
    FileBuilder expected{header};
    std::size_t off = kHeaderSize;
    for (const auto& [pgno, page] : pages) {
      // The compressed size occupies bytes 6 to 9 of a frame, after 4 bytes of page number and 2
      // of flags, so 10 bytes must exist before it is read.
      ASSERT_LT(off + 10, encoded.size());
      const std::size_t size = get_be32(&encoded[off + 6]);
      Bytes block(encoded.begin() + off + 10, encoded.begin() + off + 10 + size);
      Bytes out(4096);
      // LZ4_decompress_safe returns the decoded length, or a negative value on bad input or when
      // the output would pass 4096, so one comparison covers both.
      EXPECT_EQ(LZ4_decompress_safe(reinterpret_cast<const char*>(block.data()), reinterpret_cast<char*>(out.data()),
                                    static_cast<int>(size), 4096),
                4096);
      EXPECT_EQ(out, page);
      // The empty last field leaves the size to the builder; some corruption cases below set it to
      // force a wrong one.
      expected.frames.push_back({pgno, 1, page, block, std::nullopt});
      off += 10 + size;
    }
    expected.post_apply = post;
    const Bytes built = expected.build();
    EXPECT_EQ(encoded, built);
    const auto decoded = decode_all(built);
    ASSERT_FALSE(decoded.error) << decoded.error->to_string();
    EXPECT_EQ(decoded.pages, pages);
    EXPECT_EQ(decoded.post_apply, post);
  }
}

TEST(Codec, HandBuiltFramesOfBothKindsDecode) {
  // Frame pages in the middle prove the frame reader stops at the frame's end.
  const Bytes p1 = testing::patterned_page(4096, 5), p2 = testing::patterned_page(4096, 6),
              p3 = testing::patterned_page(4096, 7), p4 = Bytes(4096, 0xAB);
  FileBuilder b{testing::snapshot_header(4096, 4)};
  b.page(1, p1);
  // Page 2 ends with a content checksum and page 3 states its content size, so the decoder meets
  // each optional field on its own.
  b.frames.push_back({2, 0, p2, lz4_frame(p2, true, false), std::nullopt});
  b.frames.push_back({3, 0, p3, lz4_frame(p3, false, true), std::nullopt});
  b.page(4, p4);
  const auto decoded = decode_all(b.build());
  ASSERT_FALSE(decoded.error) << decoded.error->to_string();
  EXPECT_EQ(decoded.pages, (std::map<std::uint32_t, Bytes>{{1, p1}, {2, p2}, {3, p3}, {4, p4}}));
}

// The file member is a function, so a damaged file is built only when its case runs.
struct Corruption {
  const char* name;
  std::function<Bytes()> file;
  const char* message;
};

// Edits go in before build(), so the rest of the file is produced around the damage and the
// decoder gets as far as the rule under test.
Bytes build_with(const std::function<void(FileBuilder&)>& edit) {
  FileBuilder b{testing::snapshot_header(4096, 3)};
  for (const auto& [pgno, page] : three_pages()) b.page(pgno, page);
  edit(b);
  return b.build();
}

TEST(Codec, EveryMalformedConditionHasItsMessage) {
  const Bytes good = build_with([](FileBuilder&) {});
  const Bytes page = testing::patterned_page(4096, 9);
  // The lambdas hold good and page by reference, which works because the loop below runs them
  // inside this function. In the invalid header case byte 11 is the low byte of the big-endian
  // page size, so 4096 (0x1000) becomes 4097 (0x1001), no longer a power of two. Swapping frames 1
  // and 2 gives the order 1, 3, 2, and the gap before page 3 is met before the step back to 2.
  const Corruption cases[] = {
      {"truncated header", [&] { return Bytes(good.begin(), good.begin() + 99); }, "failed to fill whole buffer"},
      {"wrong magic", [&] { Bytes f = good; f[3] = '2'; return f; }, "invalid TXF magic"},
      {"invalid header", [&] { Bytes f = good; f[11] = 1; return f; }, "invalid page size"},
      {"bad file checksum", [&] { Bytes f = good; f.back() ^= 1; return f; }, "file checksum mismatch"},
      {"trailing bytes", [&] { Bytes f = good; f.push_back(0); return f; }, "trailing bytes after TXF trailer"},
      {"page out of order",
       [&] { return build_with([](FileBuilder& b) { std::swap(b.frames[1], b.frames[2]); }); },
       "snapshot has a missing page"},
      {"page repeated", [&] { return build_with([](FileBuilder& b) { b.frames[1].pgno = 1; }); },
       "invalid page order or number"},
      {"page beyond commit", [&] { return build_with([](FileBuilder& b) { b.header.commit = 2; }); },
       "invalid page order or number"},
      {"lock page present",
       [&] {
         // The commit of 262146 lies above the lock page 262145, so the page does not fail on the
         // upper bound.
         Header h = testing::snapshot_header(4096, 262146, 4);
         h.min_txid = 2;  // an incremental file: only the lock page rule can object
         FileBuilder b{h};
         b.page(262145, page);
         return b.build();
       },
       "invalid page order or number"},
      {"missing page in snapshot", [&] { return build_with([](FileBuilder& b) { b.frames.erase(b.frames.begin() + 1); }); },
       "snapshot has a missing page"},
      {"incomplete snapshot", [&] { return build_with([](FileBuilder& b) { b.header.commit = 4; }); },
       "incomplete snapshot"},
      {"unknown page flags", [&] { return build_with([](FileBuilder& b) { b.frames[0].flags = 2; }); },
       "unknown page flags"},
      {"compressed size 0", [&] { return build_with([](FileBuilder& b) { b.frames[0].size_field = 0; }); },
       "invalid compressed page size"},
      {"compressed size 4526", [&] { return build_with([](FileBuilder& b) { b.frames[0].size_field = 4526; }); },
       "invalid compressed page size"},
      {"short block",
       [&] {
         // The two size cases above use 0 and 4526, one more than max_compressed_size gives for
         // 4096-byte pages. The block here is well formed but yields 2048 bytes, so it fails on
         // its length after decompression.
         return build_with([](FileBuilder& b) {
           Bytes half(b.frames[0].page.begin(), b.frames[0].page.begin() + 2048);
           b.frames[0].data = testing::lz4_block(half);
         });
       },
       "incorrect decompressed page size"},
      {"block that overflows the page",
       [&] {
         // With 8192 bytes in the block, LZ4 gives up once the 4096-byte output is full and
         // reports no length, so the message is about the block and not the page size.
         return build_with([](FileBuilder& b) { b.frames[0].data = testing::lz4_block(Bytes(8192, 1)); });
       },
       "malformed LZ4 block"},
      {"oversized LZ4 frame",
       [&] {
         return build_with([](FileBuilder& b) {
           b.frames[0].flags = 0;
           // Content past 4096 bytes shows up as an oversized frame, while the 100-byte frame in
           // the next case ends before the page is full and reads like a truncated file.
           b.frames[0].data = lz4_frame(Bytes(8192, 3), true, false);
         });
       },
       "oversized LZ4 frame"},
      {"short LZ4 frame",
       [&] {
         return build_with([](FileBuilder& b) {
           b.frames[0].flags = 0;
           b.frames[0].data = lz4_frame(Bytes(100, 3), false, false);
         });
       },
       "failed to fill whole buffer"},
      {"LZ4 frame content checksum",
       [&] {
         return build_with([](FileBuilder& b) {
           b.frames[0].flags = 0;
           b.frames[0].data = lz4_frame(b.frames[0].page, true, false);
           // The content checksum is the last 4 bytes of an LZ4 frame, so the second byte from the
           // end lies inside it and the compressed data stays intact.
           b.frames[0].data[b.frames[0].data.size() - 2] ^= 0xFF;
         });
       },
       "ERROR_contentChecksum_invalid"},
      {"index number", [&] { return build_with([](FileBuilder& b) { b.edit_index = [](Bytes& i) { i[0] = 9; }; }); },
       "page index number mismatch"},
      {"index offset", [&] { return build_with([](FileBuilder& b) { b.edit_index = [](Bytes& i) { i[1] = 101; }; }); },
       "page index offset mismatch"},
      {"index length",
       [&] { return build_with([](FileBuilder& b) { b.edit_index = [](Bytes& i) { i[2] ^= 1; }; }); },
       "page index length mismatch"},
      {"extra index entry",
       [&] { return build_with([](FileBuilder& b) { b.edit_index = [](Bytes& i) { i.back() = 4; i.push_back(0); }; }); },
       "extra page index entry"},
      {"index varint overflow",
       [&] {
         // The index begins with the entry of page 1, its number, offset 100 and length as
         // varints, and the whole index ends with a single 0. The first three index cases change
         // those bytes in turn; this one replaces the 0. Nine 0x80 bytes carry 63 zero bits, so a
         // tenth byte has room for bit 63 alone, and 0x02 would set bit 64.
         return build_with([](FileBuilder& b) {
           b.edit_index = [](Bytes& i) {
             i.pop_back();
             for (int k = 0; k < 9; ++k) i.push_back(0x80);
             i.push_back(0x02);
           };
         });
       },
       "page index varint overflow"},
      {"index size", [&] { return build_with([](FileBuilder& b) { b.index_size_override = 3; }); },
       "page index size mismatch"},
      {"unexpected post-apply", [&] { return build_with([](FileBuilder& b) { b.post_apply = kChecksumFlag; }); },
       "unexpected post-apply checksum"},
      {"snapshot checksum",
       [&] {
         return build_with([](FileBuilder& b) {
           b.header.flags = 0;
           // The value has its top bit set, so it counts as a present checksum and fails on the
           // comparison with the pages.
           b.post_apply = 0x8000000000000001ULL;
         });
       },
       "snapshot checksum mismatch"},
      {"altered block, same length",
       [&] {
         return build_with([](FileBuilder& b) {
           // Same decompressed length, other bytes: the file checksum catches it.
           Bytes other = b.frames[2].page;
           other[100] = 1;
           // The frame's page member keeps the zero page while data decodes to the altered one, so
           // the checksum written by build() describes other bytes than the decoder sees.
           b.frames[2].data = testing::lz4_block(other);
         });
       },
       "file checksum mismatch"},
  };
  // The whole message is compared, so a case rejected by a different rule than intended fails too,
  // as does one that decodes.
  for (const auto& c : cases) EXPECT_EQ(decode_error(c.file()), c.message) << c.name;
  // Every error is of the invalid-data kind, except the stream's end of file.
  const auto d = decode_all(cases[1].file());
  EXPECT_TRUE(d.error->is(ostrel::ErrorKind::invalid_data));
}

TEST(Codec, EveryBitFlipAndTruncationIsCaught) {
  const auto pages = three_pages();
  const Bytes good = encode_all(testing::snapshot_header(4096, 3), pages, 0);
  // Bytes outside the file checksum: the reserved header bytes and the
  // compressed page data.
  std::vector<bool> unchecked(good.size(), false);
  for (std::size_t i = 80; i < 100; ++i) unchecked[i] = true;
  // Walks the frames by their size fields and stops at the zero page number that ends them. The
  // 10-byte frame heads are left unmarked, so a flip in one of them has to be noticed.
  for (std::size_t off = 100; get_be32(&good[off]) != 0;) {
    const std::size_t size = get_be32(&good[off + 6]);
    for (std::size_t i = off + 10; i < off + 10 + size; ++i) unchecked[i] = true;
    off += 10 + size;
  }
  for (std::size_t i = 0; i < good.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes f = good;
      f[i] ^= static_cast<std::uint8_t>(1 << bit);
      const auto d = decode_all(f);
      // An unnoticed flip is accepted only in an unchecked byte and only if the pages come out the
      // same. That can happen in compressed data, since LZ4 has more than one encoding for the
      // same content: in a run of zeros, a different match offset copies the same bytes.
      if (d.error) continue;
      EXPECT_TRUE(unchecked[i]) << "flip of byte " << i << " bit " << bit << " went unnoticed";
      EXPECT_EQ(d.pages, pages) << "flip of byte " << i << " bit " << bit;
    }
  }
  // The full length is left out because that file is valid. Prefix 0 is the empty file.
  for (std::size_t n = 0; n < good.size(); ++n)
    EXPECT_TRUE(decode_all(Bytes(good.begin(), good.begin() + n)).error) << "prefix " << n;
}

TEST(Codec, ReaderThatStopsEarlyDoesNotVerifyTheRest) {
  Bytes f = encode_all(testing::snapshot_header(4096, 3), three_pages(), 0);
  f.push_back(7);
  MemoryReader reader(f);
  auto decoder = Decoder::create(reader);
  ASSERT_TRUE(decoder);
  // The three pages decode although a stray byte follows the trailer, because the end of the file
  // is examined by the call after the last page. Until then finished() stays false.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(decoder->next_page());
  EXPECT_FALSE(decoder->finished());
  auto end = decoder->next_page();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "trailing bytes after TXF trailer");
  // A failed decoder refuses further use.
  EXPECT_FALSE(decoder->next_page());
}

TEST(Codec, EncoderRefusesBadPagesAndIncompleteFiles) {
  VectorWriter out;
  Header h = testing::snapshot_header(4096, 5, 1, false);
  // Starting at transaction 2 makes this an incremental file, so it may open with page 5 and leave
  // out the others.
  h.min_txid = 2;
  h.max_txid = 2;
  auto encoder = Encoder::create(out, h);
  ASSERT_TRUE(encoder);
  ASSERT_TRUE(encoder->write_page(5, Bytes(4096, 1)));
  const std::size_t before = out.bytes().size();
  // A refused page must add no bytes. Page 6 then fails because it lies above the commit of 5, as
  // its order after page 5 is fine.
  EXPECT_EQ(encoder->write_page(3, Bytes(4096, 1)).error().message(), "invalid page order or number");
  EXPECT_EQ(out.bytes().size(), before);
  EXPECT_EQ(encoder->write_page(6, Bytes(4096, 1)).error().message(), "invalid page order or number");

  Header snap = testing::snapshot_header(4096, 3, 1, true);
  VectorWriter out2;
  auto e2 = Encoder::create(out2, snap);
  ASSERT_TRUE(e2);
  // Page 1 is accepted after its 4095-byte version was refused, so a failed call must not advance
  // the encoder's last page number.
  EXPECT_EQ(e2->write_page(1, Bytes(4095, 0)).error().message(), "incorrect page size");
  ASSERT_TRUE(e2->write_page(1, Bytes(4096, 0)));
  const std::size_t written = out2.bytes().size();
  // The refusal leaves the encoder open, and pages 2 and 3 can still be added.
  EXPECT_EQ(e2->finish(kChecksumFlag).error().message(), "incomplete snapshot");
  ASSERT_TRUE(e2->write_page(2, Bytes(4096, 0)));
  ASSERT_TRUE(e2->write_page(3, Bytes(4096, 0)));
  // A wrong checksum does not close the file either, so finish can be called again with the right
  // one. The decode below shows that the refusals left no stray bytes.
  EXPECT_EQ(e2->finish(kChecksumFlag | 1).error().message(), "snapshot checksum mismatch");
  EXPECT_GT(out2.bytes().size(), written);
  const std::size_t pages_only = out2.bytes().size();
  EXPECT_TRUE(e2->finish(e2->database_checksum()));
  EXPECT_GT(out2.bytes().size(), pages_only);
  EXPECT_FALSE(decode_all(out2.bytes()).error);

  VectorWriter out3;
  Header bad = h;
  bad.flags = 8;
  // The header is validated before it is written, so a refused one leaves the output empty.
  EXPECT_EQ(Encoder::create(out3, bad).error().message(), "unknown header flags");
  EXPECT_TRUE(out3.bytes().empty());
}

TEST(Codec, RoundTripOfRealSqlitePagesThroughFiles) {
  testing::SqliteFile db("roundtrip");
  db.insert_rows(4000, 1);
  const auto pages = db.pages();
  ASSERT_GT(pages.size(), 50u);
  const std::uint64_t expected_checksum = testing::ref_database_checksum(pages);

  for (bool checksums : {true, false}) {
    Header h = testing::snapshot_header(4096, static_cast<std::uint32_t>(pages.size()), 1, checksums);
    const std::string path = ::testing::TempDir() + "roundtrip.txf";
    {
      // O_TRUNC clears a file left by a run that stopped at an ASSERT before the unlink, as a
      // longer old tail would count as trailing bytes.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      FdWriter writer(fd);
      auto encoder = Encoder::create(writer, h);
      ASSERT_TRUE(encoder);
      for (const auto& [pgno, page] : pages) ASSERT_TRUE(encoder->write_page(pgno, page));
      if (checksums) {
        EXPECT_EQ(encoder->database_checksum(), expected_checksum);
      }
      ASSERT_TRUE(encoder->finish(checksums ? expected_checksum : 0));
      ::close(fd);
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    FdReader reader(fd);
    auto decoder = Decoder::create(reader);
    ASSERT_TRUE(decoder);
    EXPECT_EQ(decoder->header(), h);
    std::map<std::uint32_t, Bytes> decoded;
    // decode_all works from bytes in memory, so the loop is repeated here for the file reader.
    for (;;) {
      auto page = decoder->next_page();
      ASSERT_TRUE(page) << page.error().to_string();
      if (!*page) break;
      decoded[(*page)->pgno] = Bytes((*page)->data.begin(), (*page)->data.end());
    }
    ::close(fd);
    EXPECT_EQ(decoded, pages);
    EXPECT_EQ(decoder->post_apply_checksum(), checksums ? expected_checksum : 0);
    ::unlink(path.c_str());
  }
}

}  // namespace
}  // namespace pelto::txf
