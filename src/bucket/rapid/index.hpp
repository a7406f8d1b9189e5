// Archive batches and their indexes: the names of both objects and the
// index record.
//
// A batch holds the bytes [start, end) of a segment (whole record frames,
// consecutive versions) under
//   <stem>~<start>~<end>.batch
// where the stem is the segment's manifest key without ".manifest", and the
// numbers have exactly 20 digits (so name order is numeric order). Beside
// it, under
//   <flat name of the stream prefix>index~<first>~<last>~<id>.idx
// (first and last: the batch's versions, 20 digits each), the index lists
// every record of the batch as compact JSON:
//   {"batch":"<batch name>","records":[{"version":V,"start":S,"length":L},...]}
// Readers take either record as an object (undeclared members ignored) or as
// an array of its values in member order.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bucket/rapid/manifest.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "payload/spool.hpp"

namespace ostrel::bucket::rapid {

// Snapshot object key -> the record's payload (a slice of the bytes read),
// ordered by the key's bytes.
using RecordMap = std::map<std::string, payload::Bytes, std::less<>>;

}  // namespace ostrel::bucket::rapid

namespace ostrel::bucket::rapid::index {

// `value` in decimal with leading zeros to exactly 20 digits.
std::string fixed_digits(std::uint64_t value);

// The segment's stem: its manifest key with every trailing ".manifest"
// removed (errors of the manifest key).
Result<std::string> segment_stem(const Manifest& manifest);
// The stem followed by "~": every batch name of the segment begins with it.
Result<std::string> batch_prefix(const Manifest& manifest);
// "<stem>~<start>~<end>.batch".
Result<std::string> batch_name(const Manifest& manifest, std::uint64_t start, std::uint64_t end);
// "<N>index~<first>~<last>~<id>.idx", N the flat name of the stream prefix.
Result<std::string> index_name(const Manifest& manifest, std::uint64_t first, std::uint64_t last);

// The smallest and largest size of one record frame.
inline constexpr std::uint64_t kMinFrameLength = 48;
inline constexpr std::uint64_t kMaxFrameLength = 48 + std::uint64_t{0xFFFFFFFF};

struct Entry {
  std::uint64_t version = 0;
  std::uint64_t start = 0;   // the frame's offset inside the batch
  std::uint64_t length = 0;  // the frame's size

  friend bool operator==(const Entry&, const Entry&) = default;
};

// A run of records inside a batch: [start, start + length).
struct BatchRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  friend bool operator==(const BatchRange&, const BatchRange&) = default;
};

struct Index {
  std::string batch;  // the batch object's full name
  std::vector<Entry> records;

  // Checks the index against its segment's batch prefix: "archive index
  // escaped its segment", "invalid indexed batch range", the integer parse
  // error of either offset, "invalid indexed batch boundary", "incomplete
  // archive index", "invalid archive index entry", "indexed offset overflow".
  Status validate(std::string_view batch_prefix) const;

  // The run of records ending at `version` that starts no lower than
  // `lowest` and spans at most `max_bytes`; the record itself is always in
  // it. "archive index record missing" when the index lacks `version`.
  // REQUIRES: the index is valid.
  Result<BatchRange> range(std::uint64_t lowest, std::uint64_t version, std::uint64_t max_bytes) const;

  // The compact JSON.
  Result<payload::Bytes> encode() const;

  friend bool operator==(const Index&, const Index&) = default;
};

bool read_json(json::Decoder& d, Entry& out);
void write_json(json::Writer& w, const Entry& entry);
bool read_json(json::Decoder& d, Index& out);
void write_json(json::Writer& w, const Index& index);

// The records of `bytes` (whole frames) as snapshots under `directory` (a
// key without its last "/" and file name), whose last component must be
// each snapshot's owner epoch in 32 hexadecimal digits. Errors: those of
// frame and snapshot decoding and of validate_object, "indexed record
// identity mismatch", "indexed record epoch mismatch", "duplicate indexed
// record", "incomplete indexed range".
Result<RecordMap> decode_records(std::string_view directory, const payload::Bytes& bytes);

// The segment id of the index `name` when it is an index of the stream
// whose flat name is `flat` and covers `version`; none otherwise. Errors:
// "invalid archive index name", the integer parse error, "invalid archive
// index range".
Result<std::optional<std::string>> index_segment(std::string_view name, std::string_view flat,
                                                 std::uint64_t version);

// Reads index bytes (the JSON reader's errors).
Result<Index> decode_index(std::string_view text);

}  // namespace ostrel::bucket::rapid::index
