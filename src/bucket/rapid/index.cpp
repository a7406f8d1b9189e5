/*
 * Names archive batches and their indexes, checks a stored index against the segment it must
 * belong to, and turns batch bytes back into snapshots. A reader goes through it in steps:
 * index_segment picks an index by name, decode_index parses it, Index::validate checks it,
 * Index::range chooses the bytes to fetch and decode_records sorts them by snapshot key.
 * Validation must come before range, which searches and subtracts without checks of its own.
 */
#include "bucket/rapid/index.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

#include "bucket/rapid/frame.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/snapshots/snapshot_store.hpp"
#include "core/env_config.hpp"
#include "json/record.hpp"
#include "state_log.hpp"
#include "storage/names.hpp"

namespace ostrel::bucket::rapid::index {

namespace {

// The field order matters as well as the names, because a reader also accepts an entry as an array
// of values in this order; moving a field would change the meaning of such arrays.
const json::Record<Entry>& index_entry_json() {
  static const auto record = json::Record<Entry>("Entry")
                                 .field("version", &Entry::version)
                                 .field("start", &Entry::start)
                                 .field("length", &Entry::length)
                                 .ignore_unknown();
  return record;
}

const json::Record<Index>& index_record_json() {
  static const auto record = json::Record<Index>("Index")
                                 .field("batch", &Index::batch)
                                 .field("records", &Index::records)
                                 .ignore_unknown();
  return record;
}

constexpr std::string_view kBatchSuffix = ".batch";

bool frame_length_in_bounds(std::uint64_t length) {
  return length >= kMinFrameLength && length <= kMaxFrameLength;
}

}  // namespace

std::string fixed_digits(std::uint64_t value) {
  std::string digits = std::to_string(value);
  // The largest 64-bit value, 18446744073709551615, has 20 digits, so the subtraction cannot wrap;
  // 42 becomes eighteen zeros followed by 42.
  return std::string(20 - digits.size(), '0') + digits;
}

Result<std::string> segment_stem(const Manifest& manifest) {
  constexpr std::string_view kManifestSuffix = ".manifest";
  std::string stem = TRY(manifest.key());
  while (std::string_view(stem).ends_with(kManifestSuffix)) stem.resize(stem.size() - kManifestSuffix.size());
  return stem;
}

Result<std::string> batch_prefix(const Manifest& manifest) { return TRY(segment_stem(manifest)) + "~"; }

Result<std::string> batch_name(const Manifest& manifest, std::uint64_t start, std::uint64_t end) {
  return TRY(batch_prefix(manifest)) + fixed_digits(start) + "~" + fixed_digits(end) + std::string(kBatchSuffix);
}

// The id goes last and the parts are joined by tildes because index_segment splits the name there
// and expects exactly three parts.
Result<std::string> index_name(const Manifest& manifest, std::uint64_t first, std::uint64_t last) {
  return TRY(object_name(manifest.stream.prefix)) + "index~" + fixed_digits(first) + "~" + fixed_digits(last) + "~" +
         manifest.id + ".idx";
}

Status Index::validate(std::string_view prefix) const {
  const std::string_view name = batch;
  // The length test rules out a name in which prefix and suffix overlap, and so keeps the substr
  // length below from wrapping.
  if (name.size() < prefix.size() + kBatchSuffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(kBatchSuffix))
    return fail("archive index escaped its segment", ErrorKind::invalid_data);
  const std::string_view span = name.substr(prefix.size(), name.size() - prefix.size() - kBatchSuffix.size());
  const std::size_t tilde = span.find('~');
  if (tilde == std::string_view::npos) return fail("invalid indexed batch range", ErrorKind::invalid_data);
  const std::uint64_t a = TRY(config::parse_u64(span.substr(0, tilde)));
  const std::uint64_t b = TRY(config::parse_u64(span.substr(tilde + 1)));
  if (b < a) return fail("invalid indexed batch boundary", ErrorKind::invalid_data);
  if (records.empty()) return fail("incomplete archive index", ErrorKind::invalid_data);

  const auto broken = [] { return fail("invalid archive index entry", ErrorKind::invalid_data); };
  // Entry offsets count from the start of the batch, not of the segment, so the first is 0
  // whatever a is.
  if (records.front().start != 0 || !frame_length_in_bounds(records.front().length)) return broken();
  std::uint64_t end = records.front().length;
  // Each record must start where the one before it ended and carry the next version. With lengths
  // 100 and 60 the second must start at 100 and end becomes 160, which fits a batch named 1000 to
  // 1160.
  for (std::size_t i = 1; i < records.size(); ++i) {
    const Entry& previous = records[i - 1];
    const Entry& entry = records[i];
    if (entry.start != end || previous.version == std::numeric_limits<std::uint64_t>::max() ||
        entry.version != previous.version + 1 || !frame_length_in_bounds(entry.length))
      return broken();
    // Comparing against the room left, rather than adding first, keeps the test itself from
    // wrapping.
    if (entry.length > std::numeric_limits<std::uint64_t>::max() - end)
      return fail("indexed offset overflow", ErrorKind::invalid_data);
    end += entry.length;
  }
  if (end != b - a) return fail("incomplete archive index", ErrorKind::invalid_data);
  return {};
}

Result<BatchRange> Index::range(std::uint64_t lowest, std::uint64_t version, std::uint64_t max_bytes) const {
  // The binary search relies on ascending versions, which validate guarantees.
  const auto found = std::lower_bound(records.begin(), records.end(), version,
                                      [](const Entry& entry, std::uint64_t wanted) { return entry.version < wanted; });
  if (found == records.end() || found->version != version)
    return fail("archive index record missing", ErrorKind::not_found);
  const std::uint64_t end = found->start + found->length;
  std::uint64_t start = found->start;
  // The reverse iterator starts at the record just below the wanted one. For three 100-byte
  // records, versions 5 to 7, asking for 7 with lowest 5 and a 250-byte limit takes in 6 (200
  // bytes) and stops at 5 (300 bytes), giving start 100 and length 200.
  for (auto earlier = std::make_reverse_iterator(found); earlier != records.rend(); ++earlier) {
    if (earlier->version < lowest || end - earlier->start > max_bytes) break;
    start = earlier->start;
  }
  return BatchRange{start, end - start};
}

Result<payload::Bytes> Index::encode() const { return payload::Spool::from_json(*this); }

bool read_json(json::Decoder& d, Entry& out) { return index_entry_json().read(d, out); }
void write_json(json::Writer& w, const Entry& entry) { index_entry_json().write(w, entry); }
bool read_json(json::Decoder& d, Index& out) { return index_record_json().read(d, out); }
void write_json(json::Writer& w, const Index& index) { index_record_json().write(w, index); }

Result<Index> decode_index(std::string_view text) { return json::read<Index>(text, index_record_json()); }

Result<RecordMap> decode_records(std::string_view directory, const payload::Bytes& bytes) {
  std::vector<frame::Record> records = TRY(frame::decode(bytes));
  const std::size_t slash = directory.rfind('/');
  const std::string_view epoch_component = slash == std::string_view::npos ? directory : directory.substr(slash + 1);
  RecordMap map;
  std::uint64_t covered = 0;
  for (frame::Record& record : records) {
    std::string key = std::string(directory) + "/" + std::to_string(record.version) + ".json";
    state_log::StateSnapshot snapshot = TRY(state_log::StateSnapshot::decode(record.payload));
    TRY(snapshot.validate_object(key));
    // Key, frame and snapshot must agree on the version. A key without a readable version gives an
    // empty optional, which equals no number and so fails too.
    if (bucket::version(key) != record.version || snapshot.state_version != record.version)
      return fail("indexed record identity mismatch", ErrorKind::invalid_data);
    if (epoch_component != storage::owner_nonce(snapshot.owner_epoch))
      return fail("indexed record epoch mismatch", ErrorKind::invalid_data);
    // Counted before the payload is moved into the map, after which its size cannot be relied on.
    covered += frame::kHeaderSize + record.payload.size();
    if (!map.try_emplace(std::move(key), std::move(record.payload)).second)
      return fail("duplicate indexed record", ErrorKind::invalid_data);
  }
  // Bytes left outside the decoded frames make the totals differ.
  if (covered != bytes.size()) return fail("incomplete indexed range", ErrorKind::invalid_data);
  return map;
}

Result<std::optional<std::string>> index_segment(std::string_view name, std::string_view flat,
                                                 std::uint64_t version) {
  constexpr std::string_view kIndexWord = "index~";
  constexpr std::string_view kIndexSuffix = ".idx";
  const std::size_t head = flat.size() + kIndexWord.size();
  // The prefix test comes first because substr throws when flat is longer than name; the length
  // test keeps the size of the middle from wrapping.
  if (!name.starts_with(flat) || !name.substr(flat.size()).starts_with(kIndexWord) ||
      name.size() < head + kIndexSuffix.size() || !name.ends_with(kIndexSuffix))
    return std::optional<std::string>();
  const std::string_view middle = name.substr(head, name.size() - head - kIndexSuffix.size());
  std::vector<std::string_view> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t tilde = middle.find('~', from);
    parts.push_back(middle.substr(from, tilde == std::string_view::npos ? std::string_view::npos : tilde - from));
    if (tilde == std::string_view::npos) break;
    from = tilde + 1;
  }
  if (parts.size() != 3) return fail("invalid archive index name", ErrorKind::invalid_data);
  const std::uint64_t first = TRY(config::parse_u64(parts[0]));
  const std::uint64_t last = TRY(config::parse_u64(parts[1]));
  if (last < first) return fail("invalid archive index range", ErrorKind::invalid_data);
  // Both ends are inclusive: an index of versions 10 to 19 answers for 19 but not for 20.
  if (version < first || version > last) return std::optional<std::string>();
  return std::optional<std::string>(std::string(parts[2]));
}

}  // namespace ostrel::bucket::rapid::index
