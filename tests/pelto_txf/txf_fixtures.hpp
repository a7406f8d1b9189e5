// Test fixtures for TXF files: a byte-level builder that follows the file
// layout independently of the library's encoder, and a real SQLite database
// whose pages the tests and the benchmark read.
#pragma once

#include <lz4.h>
#include <sqlite3.h>

#include <boost/crc.hpp>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "pelto_txf/format.hpp"

namespace pelto::txf::testing {

using Bytes = std::vector<std::uint8_t>;
using Crc = boost::crc_optimal<64, 0x1B, ~0ULL, ~0ULL, true, true>;

// Writes the lowest `width` bytes of `v`, most significant first; higher bits are dropped. 0x0102
// with width 4 becomes 00 00 01 02.
inline void append_be(Bytes& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Seven bits go into each byte, low group first, and the high bit marks that more follow: 300
// becomes AC 02. The do-while makes zero still produce one 00 byte, which build() relies on for
// its end marker.
inline void append_varint(Bytes& out, std::uint64_t v) {
  do {
    std::uint8_t b = v & 0x7F;
    v >>= 7;
    if (v != 0) b |= 0x80;
    out.push_back(b);
  } while (v != 0);
}

// The big-endian page number is hashed ahead of the content, so equal pages at different positions
// get different sums. The top bit is forced on, so the result is never zero.
inline std::uint64_t ref_page_checksum(std::uint32_t pgno, const Bytes& page) {
  Crc crc;
  Bytes number;
  append_be(number, pgno, 4);
  crc.process_bytes(number.data(), 4);
  crc.process_bytes(page.data(), page.size());
  return crc.checksum() | 0x8000000000000000ULL;
}

// XOR makes the result independent of page order. Both operands carry the top bit, so XOR clears
// it and it has to be set again after each step; an empty map yields the top bit alone.
inline std::uint64_t ref_database_checksum(const std::map<std::uint32_t, Bytes>& pages) {
  std::uint64_t acc = 0x8000000000000000ULL;
  for (const auto& [pgno, page] : pages) acc = (acc ^ ref_page_checksum(pgno, page)) | 0x8000000000000000ULL;
  return acc;
}

// The buffer starts at LZ4's worst-case size and is then cut to the bytes used. The result is a
// bare block that does not record its decompressed size.
inline Bytes lz4_block(const Bytes& page) {
  Bytes out(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(page.size()))));
  const int n = LZ4_compress_default(reinterpret_cast<const char*>(page.data()), reinterpret_cast<char*>(out.data()),
                                     static_cast<int>(page.size()), static_cast<int>(out.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// One frame as it will be laid out; the fields may be made wrong on purpose.
struct FrameSpec {
  std::uint32_t pgno = 0;
  // With 1, build() writes a four-byte size after the flags; with another value it leaves that
  // field out and the data follows directly.
  std::uint16_t flags = 1;
  Bytes page;                    // the decompressed page, fed to the file CRC
  Bytes data;                    // the stored bytes (block or frame)
  std::optional<std::uint32_t> size_field;  // overrides the compressed size
};

// Builds a TXF file from its parts, computing index and checksums itself.
struct FileBuilder {
  Header header;
  std::vector<FrameSpec> frames;
  // Copied into the trailer as given: build() does not derive it from the pages.
  std::uint64_t post_apply = 0;
  // Hooks to damage particular parts.
  std::function<void(Bytes& index)> edit_index;
  // Changes only the recorded length, not the index bytes, so the two can be made to disagree.
  std::optional<std::uint64_t> index_size_override;

  // Frames keep the order of the calls, without sorting or a check for duplicates.
  FileBuilder& page(std::uint32_t pgno, const Bytes& page) {
    frames.push_back({pgno, 1, page, lz4_block(page), std::nullopt});
    return *this;
  }

  Bytes build() const {
    Bytes out;
    Crc crc;
    const auto hb = header.bytes();
    out.insert(out.end(), hb.begin(), hb.end());
    crc.process_bytes(hb.data(), hb.size());
    Bytes index;
    for (const auto& f : frames) {
      const std::size_t offset = out.size();
      Bytes head;
      append_be(head, f.pgno, 4);
      append_be(head, f.flags, 2);
      if (f.flags == 1) append_be(head, f.size_field.value_or(static_cast<std::uint32_t>(f.data.size())), 4);
      crc.process_bytes(head.data(), head.size());
      // The CRC takes the decompressed page while the file gets `data`, so changing the stored
      // bytes alone leaves the file CRC as it was.
      crc.process_bytes(f.page.data(), f.page.size());
      out.insert(out.end(), head.begin(), head.end());
      out.insert(out.end(), f.data.begin(), f.data.end());
      // An index entry holds page number, absolute file offset and whole frame length: a 10-byte
      // head with a 50-byte block records 60.
      append_varint(index, f.pgno);
      append_varint(index, offset);
      append_varint(index, out.size() - offset);
    }
    // A zero where the next page number would stand ends the index.
    index.push_back(0);
    // The hook runs before the length is taken and the CRC computed, so both match the edited
    // index and only the intended damage remains.
    if (edit_index) edit_index(index);
    // Six zero bytes are as wide as a page number plus flags, so they end the frames like a head
    // for page 0.
    Bytes tail(6, 0);
    tail.insert(tail.end(), index.begin(), index.end());
    append_be(tail, index_size_override.value_or(index.size()), 8);
    append_be(tail, post_apply, 8);
    crc.process_bytes(tail.data(), tail.size());
    out.insert(out.end(), tail.begin(), tail.end());
    // The last eight bytes cannot cover themselves, so they are added after the CRC is complete.
    append_be(out, crc.checksum() | 0x8000000000000000ULL, 8);
    return out;
  }
};

inline Header snapshot_header(std::uint32_t page_size, std::uint32_t commit, std::uint64_t max_txid = 1,
                              bool checksums = false) {
  Header h;
  h.flags = checksums ? 0 : kNoChecksumFlag;
  h.page_size = page_size;
  h.commit = commit;
  h.min_txid = 1;
  h.max_txid = max_txid;
  return h;
}

// Every seventh byte is random and the rest change only each 64 bytes, so a page compresses
// without being uniform. The same seed gives the same page.
inline Bytes patterned_page(std::uint32_t page_size, std::uint32_t seed) {
  Bytes page(page_size);
  std::mt19937 rng(seed);
  for (std::size_t i = 0; i < page.size(); ++i)
    page[i] = (i % 7 == 0) ? static_cast<std::uint8_t>(rng()) : static_cast<std::uint8_t>(i / 64 + seed);
  return page;
}

// A real SQLite database in a temporary directory, written in rollback-journal
// mode so that the file itself always holds the committed pages.
class SqliteFile {
 public:
  explicit SqliteFile(const std::string& name) {
    // The process id and the counter keep parallel test runs, and several fixtures within one run,
    // out of each other's directories.
    dir_ = std::filesystem::temp_directory_path() /
           ("pelto_txf_" + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter()++));
    std::filesystem::create_directories(dir_);
    path_ = dir_ / "db.sqlite";
    if (sqlite3_open(path_.c_str(), &db_) != SQLITE_OK) throw std::runtime_error("cannot open test database");
    // The page size must be set before the first table is created, and pages() depends on its
    // being 4096.
    exec("PRAGMA page_size=4096; PRAGMA journal_mode=DELETE; PRAGMA synchronous=OFF;");
  }
  // A copy would close the same handle twice and delete the directory under the other object.
  SqliteFile(const SqliteFile&) = delete;
  SqliteFile& operator=(const SqliteFile&) = delete;
  ~SqliteFile() {
    // The database is closed before its directory goes, and the error_code overload keeps the
    // removal from throwing out of a destructor.
    sqlite3_close(db_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      // The text is copied first because sqlite3_free() releases it before the throw.
      std::string message = err ? err : "sqlite error";
      sqlite3_free(err);
      throw std::runtime_error(message + " in: " + sql);
    }
  }

  // Inserts `rows` rows of mixed text and numbers in one transaction.
  void insert_rows(int rows, int seed) {
    exec("CREATE TABLE IF NOT EXISTS items(id INTEGER PRIMARY KEY, name TEXT, score REAL, body TEXT);"
         "CREATE INDEX IF NOT EXISTS items_name ON items(name);");
    exec("BEGIN");
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db_, "INSERT INTO items(name, score, body) VALUES(?, ?, ?)", -1, &stmt, nullptr);
    std::mt19937 rng(static_cast<std::uint32_t>(seed));
    static const char* words[] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel",
                                  "india", "juliet", "kilo", "lima", "mike", "november", "oscar", "papa"};
    for (int i = 0; i < rows; ++i) {
      std::string name = std::string(words[rng() % 16]) + "-" + std::to_string(rng() % 100000);
      std::string body;
      const int n = 3 + static_cast<int>(rng() % 20);
      for (int w = 0; w < n; ++w) body += std::string(words[rng() % 16]) + " ";
      // SQLITE_TRANSIENT makes SQLite take its own copy, so the binding does not depend on the
      // lifetime of the local string.
      sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_double(stmt, 2, static_cast<double>(rng() % 1000000) / 7.0);
      sqlite3_bind_text(stmt, 3, body.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(stmt);
      // A statement must be reset before it can be bound again; all three parameters are then
      // overwritten.
      sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    exec("COMMIT");
  }

  // The committed pages, page 1 first (the file is small: no lock page).
  std::map<std::uint32_t, Bytes> pages() const {
    // Reads the file itself, not through SQLite, so call it between transactions. A trailing piece
    // shorter than 4096 bytes is ignored.
    std::ifstream in(path_, std::ios::binary);
    Bytes all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::map<std::uint32_t, Bytes> result;
    for (std::size_t off = 0, pgno = 1; off + 4096 <= all.size(); off += 4096, ++pgno)
      result[static_cast<std::uint32_t>(pgno)] = Bytes(all.begin() + off, all.begin() + off + 4096);
    return result;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::filesystem::path dir_;
  std::filesystem::path path_;
  sqlite3* db_ = nullptr;
};

}  // namespace pelto::txf::testing
