/*
 * Turns the snapshot records into JSON and back, checks them, and maps actor keys to snapshot
 * object names and back. Each record type has one field table, and its read_json and write_json
 * both go through it, so the two directions agree on member names. StateSnapshot::decode parses
 * bytes and then validates from the outside in: the state, its SQLite commit, then each TXF file.
 * Encoding runs the same checks before writing. SnapshotRef ties an object name to the hash of its
 * bytes, and validate_object uses the path functions to keep a parent within one actor.
 */
#include "bucket/state_refs.hpp"

#include <openssl/evp.h>

#include <limits>

#include "core/utf8.hpp"
#include "json/base64.hpp"
#include "json/record.hpp"

namespace ostrel::bucket {

namespace {

// Reads a JSON string into a temporary first, so `out` is unchanged when reading fails. The text
// stays base64 here; TxfFile::validate decodes it later.
bool read_bytes_text(json::Decoder& d, payload::Bytes& out) {
  std::string text;
  if (!d.read_string(text)) return false;
  out = payload::Bytes::copy_of(text);
  return true;
}

// Keeps a member's value as its JSON text instead of parsing it into a type. The assignment copies
// the characters, so `out` does not depend on the captured view.
bool read_raw_value(json::Decoder& d, std::string& out) {
  std::string_view text;
  if (!d.capture(text)) return false;
  out.assign(text);
  return true;
}

// The table is built on the first call and shared afterwards, as in the functions below;
// initialisation of a function-local static is thread-safe. `data` needs its own reader and writer
// because it is held as payload::Bytes but appears in JSON as a string.
const json::Record<TxfFile>& txf_file_json() {
  static const auto record = json::Record<TxfFile>("TxfFile")
                                 .field("level", &TxfFile::level)
                                 .field("first", &TxfFile::first)
                                 .field("last", &TxfFile::last)
                                 .field("data", &TxfFile::data, read_bytes_text)
                                 .written_by([](json::Writer& w, const TxfFile& f) { w.string(f.data.view()); })
                                 .ignore_unknown();
  return record;
}

// The member names belong to the stored form. They use underscores here, while state_snapshot_json
// spells the same kind of member "stateVersion", so the two cannot be unified without losing the
// ability to read stored records.
const json::Record<SnapshotRef>& snapshot_ref_json() {
  static const auto record = json::Record<SnapshotRef>("SnapshotRef")
                                 .field("object", &SnapshotRef::object)
                                 .field("state_version", &SnapshotRef::state_version)
                                 .field("request_id", &SnapshotRef::request_id)
                                 .field("digest", &SnapshotRef::digest)
                                 .ignore_unknown();
  return record;
}

// A commit without a parent is written with no "parent" member at all, rather than with a null.
const json::Record<SqliteSnapshot>& sqlite_snapshot_json() {
  static const auto record = json::Record<SqliteSnapshot>("SqliteSnapshot")
                                 .field("txid", &SqliteSnapshot::txid)
                                 .field("parent", &SqliteSnapshot::parent)
                                 .omit_if([](const SqliteSnapshot& s) { return !s.parent.has_value(); })
                                 .field("files", &SqliteSnapshot::files)
                                 .ignore_unknown();
  return record;
}

const json::Record<StateAttribution>& attribution_json() {
  static const auto record = json::Record<StateAttribution>("StateAttribution")
                                 .field("operation", &StateAttribution::operation)
                                 .field("connectionId", &StateAttribution::connection_id)
                                 .field("committedAtMs", &StateAttribution::committed_at_ms)
                                 .field("interleaved", &StateAttribution::interleaved)
                                 .ignore_unknown();
  return record;
}

// `result` is written raw, without quoting or escaping, so it must already hold one complete JSON
// value. The struct's default, the text null, satisfies this.
const json::Record<StateSnapshot>& state_snapshot_json() {
  static const auto record = json::Record<StateSnapshot>("StateSnapshot")
                                 .field("attribution", &StateSnapshot::attribution)
                                 .omit_if([](const StateSnapshot& s) { return !s.attribution.has_value(); })
                                 .field("stateVersion", &StateSnapshot::state_version)
                                 .field("ownerEpoch", &StateSnapshot::owner_epoch)
                                 .field("requestId", &StateSnapshot::request_id)
                                 .field("sqlite", &StateSnapshot::sqlite)
                                 .field("result", &StateSnapshot::result, read_raw_value)
                                 .written_by([](json::Writer& w, const StateSnapshot& s) { w.raw(s.result); })
                                 .ignore_unknown();
  return record;
}

const json::Record<StateStream>& state_stream_json() {
  static const auto record = json::Record<StateStream>("StateStream")
                                 .field("session", &StateStream::session)
                                 .field("prefix", &StateStream::prefix)
                                 .field("owner_epoch", &StateStream::owner_epoch)
                                 .field("base_version", &StateStream::base_version)
                                 .ignore_unknown();
  return record;
}

// Shared by the function that builds snapshot names and the one that parses them, so both always
// use the same root.
constexpr std::string_view kRoot = "ostrel/v3/";

// Base64 can carry arbitrary bytes, so the decoded text is checked for UTF-8 before it becomes
// part of an actor key.
Result<std::string> decode_part(std::string_view text) {
  std::string decoded = TRY(json::base64_decode(text, json::kBase64Url));
  if (!is_valid_utf8(decoded)) return fail("invalid utf-8 sequence in actor key part", ErrorKind::invalid_data);
  return decoded;
}

}  // namespace

bool read_json(json::Decoder& d, TxfFile& out) { return txf_file_json().read(d, out); }
void write_json(json::Writer& w, const TxfFile& file) { txf_file_json().write(w, file); }
bool read_json(json::Decoder& d, SnapshotRef& out) { return snapshot_ref_json().read(d, out); }
void write_json(json::Writer& w, const SnapshotRef& ref) { snapshot_ref_json().write(w, ref); }
bool read_json(json::Decoder& d, SqliteSnapshot& out) { return sqlite_snapshot_json().read(d, out); }
void write_json(json::Writer& w, const SqliteSnapshot& snapshot) { sqlite_snapshot_json().write(w, snapshot); }
bool read_json(json::Decoder& d, StateAttribution& out) { return attribution_json().read(d, out); }
void write_json(json::Writer& w, const StateAttribution& a) { attribution_json().write(w, a); }
bool read_json(json::Decoder& d, StateSnapshot& out) { return state_snapshot_json().read(d, out); }
void write_json(json::Writer& w, const StateSnapshot& snapshot) { state_snapshot_json().write(w, snapshot); }
bool read_json(json::Decoder& d, StateStream& out) { return state_stream_json().read(d, out); }
void write_json(json::Writer& w, const StateStream& stream) { state_stream_json().write(w, stream); }

// EVP_Digest sets `size` to 32 for SHA-256, and only those bytes of the larger buffer are encoded.
std::string sha256_base64url(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return json::base64_encode(std::string_view(reinterpret_cast<const char*>(digest), size), json::kBase64Url);
}

Status TxfFile::validate() const {
  if (level != 0 && level != 9) return fail("invalid TXF level", ErrorKind::invalid_data);
  // Transaction numbers start at 1 and the range includes both ends, so a file with a single
  // transaction has first equal to last.
  if (first == 0 || last < first) return fail("invalid TXF transaction range", ErrorKind::invalid_data);
  // A level 9 file has to cover the history from its start: 1 to 40 passes, 5 to 40 does not.
  if (level == 9 && first != 1) return fail("invalid TXF snapshot", ErrorKind::invalid_data);
  // The base64 text is decoded only to check it and count its bytes. The decoder carries its state
  // from chunk to chunk, and clearing `scratch` each time keeps memory use near one chunk however
  // large the file is.
  json::Base64Decoder decoder(json::kBase64Standard);
  std::string scratch;
  std::uint64_t count = 0;
  std::string_view text = data.view();
  constexpr std::size_t kChunk = 16384;
  // substr shortens the last chunk by itself: 40000 characters are taken as 16384, 16384 and 7232.
  for (std::size_t at = 0; at < text.size(); at += kChunk) {
    scratch.clear();
    if (Status s = decoder.update(text.substr(at, kChunk), scratch); !s) return fail(std::move(s).error().with_kind(ErrorKind::invalid_data));
    count += scratch.size();
  }
  scratch.clear();
  // An error that shows only at the end of the text surfaces here, and bytes released by finish
  // still count towards the total.
  if (Status s = decoder.finish(scratch); !s) return fail(std::move(s).error().with_kind(ErrorKind::invalid_data));
  count += scratch.size();
  if (count == 0) return fail("empty TXF file", ErrorKind::invalid_data);
  return {};
}

// `bytes` must be the exact bytes stored under `object`, because verify later hashes what was
// loaded and compares it with this digest.
SnapshotRef SnapshotRef::make(std::string object, const StateSnapshot& snapshot, const payload::Bytes& bytes) {
  return SnapshotRef{std::move(object), snapshot.state_version, snapshot.request_id, sha256_base64url(bytes.view())};
}

Status SnapshotRef::verify(const payload::Bytes& bytes) const {
  if (sha256_base64url(bytes.view()) != digest) return fail("snapshot checksum mismatch", ErrorKind::invalid_data);
  return {};
}

// Checks that the files form one unbroken run of transactions ending at `txid`, and that a parent
// is present exactly when the run does not start at 1.
Status SqliteSnapshot::validate(std::uint64_t state_version) const {
  auto invalid = [](const char* message) { return fail(message, ErrorKind::invalid_data); };
  if (txid == 0) return invalid("SQLite transaction must be positive");
  if (files.empty()) return invalid("SQLite commit has no replication files");
  const bool starts_at_one = files.front().first == 1;
  // The two flags must differ. Files starting at 1 without a parent pass, as do files starting at
  // 8 with one; starting at 8 without a parent, or at 1 with one, is refused.
  if (parent.has_value() == starts_at_one) return invalid("SQLite dependency mismatch");
  // The version must be strictly lower, so following parents always moves to smaller versions and
  // cannot loop.
  if (parent && parent->state_version >= state_version) return invalid("SQLite dependency must precede its commit");
  std::uint64_t next = files.front().first;
  for (const TxfFile& file : files) {
    // The file's own checks come first, so the range arithmetic below can rely on first being at
    // least 1 and last not being below it.
    TRY(file.validate());
    // After a file covering 8 to 10 the next must start at 11; 12 leaves a gap and 10 overlaps,
    // and both fail here. The first file always matches, since `next` starts from it.
    if (file.first != next) return invalid("SQLite transaction gap");
    // Adding one to the largest value would wrap `next` to 0. The test also covers the last file,
    // so `txid` can never be that value.
    if (file.last == std::numeric_limits<std::uint64_t>::max()) return invalid("SQLite transaction overflow");
    next = file.last + 1;
  }
  if (files.back().last != txid) return invalid("SQLite transaction mismatch");
  return {};
}

// The request ID limit counts bytes, not characters. The version is handed down because the parent
// rule compares against it.
Status StateSnapshot::validate() const {
  auto invalid = [](const char* message) { return fail(message, ErrorKind::invalid_data); };
  if (state_version == 0) return invalid("actor state version must be positive");
  if (owner_epoch == 0) return invalid("owner epoch must be positive");
  if (request_id.empty() || request_id.size() > 255) return invalid("actor state request ID is invalid");
  return sqlite.validate(state_version);
}

// The object name is not part of the bytes, so a parent's actor is not checked here; that takes a
// separate call to validate_object.
Result<StateSnapshot> StateSnapshot::decode(const payload::Bytes& bytes) {
  Result<StateSnapshot> snapshot = json::read<StateSnapshot>(bytes.view());
  if (!snapshot) return fail(std::move(snapshot).error().context("decode actor SQLite commit"));
  TRY(snapshot->validate());
  return snapshot;
}

// Validating first keeps a snapshot that decode would refuse from being written.
Result<payload::Bytes> StateSnapshot::encode() const {
  TRY(validate());
  return payload::Spool::from_json(*this);
}

// Without a parent there is nothing to compare, so `object` is accepted unparsed. Otherwise both
// names are parsed back into keys and the keys are compared.
Status StateSnapshot::validate_object(std::string_view object) const {
  if (!sqlite.parent) return {};
  actor::ActorKey own = TRY(storage_paths::actor_from_snapshot(object));
  actor::ActorKey parent = TRY(storage_paths::actor_from_snapshot(sqlite.parent->object));
  if (own != parent) return fail("SQLite dependency belongs to another actor", ErrorKind::invalid_data);
  return {};
}

namespace storage_paths {

std::string actor_segment(const actor::ActorKey& key) {
  std::string storage_key = key.storage_key();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(storage_key.data(), storage_key.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  // The shard is the first digest byte as two hex digits, so a byte of 0xA7 gives "a7" and there
  // are 256 possible shards.
  std::string segment{kHex[digest[0] >> 4], kHex[digest[0] & 0xF]};
  // The base64url alphabet has no slash, so each part stays a single path component whatever
  // characters it contains. actor_from_snapshot relies on this when it splits.
  for (const std::string* part : {&key.project_id, &key.actor_name, &key.actor_id}) {
    segment += '/';
    segment += json::base64_encode(*part, json::kBase64Url);
  }
  return segment;
}

// The closing slash makes a prefix match end at a whole component, so one actor's ID cannot match
// as the beginning of a longer one.
Result<std::string> snapshots(const actor::ActorKey& key) {
  TRY(key.validate());
  return std::string(kRoot) + "snapshots/" + actor_segment(key) + "/";
}

Result<actor::ActorKey> actor_from_snapshot(std::string_view object) {
  if (!object.starts_with(kRoot)) return fail("invalid snapshot root", ErrorKind::invalid_data);
  std::string_view rest = object.substr(kRoot.size());
  std::vector<std::string_view> parts;
  // Splits at every slash and keeps empty components, so a doubled slash raises the count instead
  // of being skipped.
  for (std::size_t start = 0;;) {
    std::size_t end = rest.find('/', start);
    parts.push_back(rest.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The seven parts are "snapshots", the shard, the three key parts and two more. For
  // "snapshots/a7/cA/bg/aQ/x/y" the key parts decode to "p", "n" and "i"; the last two are only
  // counted.
  if (parts.size() != 7 || parts[0] != "snapshots") return fail("invalid snapshot path", ErrorKind::invalid_data);
  actor::ActorKey key;
  key.project_id = TRY(decode_part(parts[2]));
  key.actor_name = TRY(decode_part(parts[3]));
  key.actor_id = TRY(decode_part(parts[4]));
  TRY(key.validate());
  // Rebuilding the directory from the decoded key checks the shard, which was not looked at until
  // now. It also refuses key parts whose spelling differs from what actor_segment would produce.
  std::string directory = TRY(snapshots(key));
  if (!object.starts_with(directory)) return fail("snapshot shard mismatch", ErrorKind::invalid_data);
  return key;
}

}  // namespace storage_paths

}  // namespace ostrel::bucket
