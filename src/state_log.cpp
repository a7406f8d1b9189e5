/*
 * Turns one committed actor state into its stored JSON bytes and back, checking it on both paths:
 * encode() validates before it writes, decode() after it parses. The checks nest, from the
 * snapshot's own fields to the SQLite chain and then to each replication file. For bytes arriving
 * on a stream, accept() decodes them, derives the object name, checks the parent's actor and the
 * stream, and only then makes the reference. The record declarations fix the order of the keys,
 * and encode() depends on that order.
 */
#include "state_log.hpp"

#include <limits>

#include "json/record.hpp"
#include "json/value.hpp"
#include "storage_paths.hpp"

namespace ostrel::state_log {

namespace {

const json::Record<StateAttribution>& attribution_json() {
  // "connectionId" has no omit_if, so an absent one is still written, as null; "parent" and
  // "attribution" below are dropped instead.
  static const auto record = json::Record<StateAttribution>("StateAttribution")
                                 .field("operation", &StateAttribution::operation)
                                 .field("connectionId", &StateAttribution::connection_id)
                                 .field("committedAtMs", &StateAttribution::committed_at_ms)
                                 .field("interleaved", &StateAttribution::interleaved)
                                 .ignore_unknown();
  return record;
}

const json::Record<SqliteSnapshot>& sqlite_json() {
  // omit_if belongs to the field declared just before it, here "parent".
  static const auto record = json::Record<SqliteSnapshot>("SqliteSnapshot")
                                 .field("txid", &SqliteSnapshot::txid)
                                 .field("parent", &SqliteSnapshot::parent)
                                 .omit_if([](const SqliteSnapshot& s) { return !s.parent.has_value(); })
                                 .field("files", &SqliteSnapshot::files)
                                 .ignore_unknown();
  return record;
}

const json::Record<StateSnapshot>& snapshot_json() {
  // "sqlite" must stay ahead of "result". encode() searches for the files' placeholders from the
  // front, and a result that itself holds an empty "data" string would otherwise be taken for a
  // file.
  static const auto record = json::Record<StateSnapshot>("StateSnapshot")
                                 .field("attribution", &StateSnapshot::attribution)
                                 .omit_if([](const StateSnapshot& s) { return !s.attribution.has_value(); })
                                 .field("stateVersion", &StateSnapshot::state_version)
                                 .field("ownerEpoch", &StateSnapshot::owner_epoch)
                                 .field("requestId", &StateSnapshot::request_id)
                                 .field("sqlite", &StateSnapshot::sqlite)
                                 .field("result", &StateSnapshot::result)
                                 .ignore_unknown();
  return record;
}

// The exact text of an empty "data" member, without a space after the colon. It must change
// together with the writer's spacing or the member's name, or encode() no longer finds the files.
constexpr std::string_view kDataPlaceholder = "\"data\":\"\"";

}  // namespace

// nlohmann::json sorts object keys by default, so dumping this value puts "committedAtMs" first,
// unlike the order write_json gives.
nlohmann::json StateAttribution::to_json() const {
  nlohmann::json value = nlohmann::json::object();
  value["operation"] = operation;
  value["connectionId"] = connection_id ? nlohmann::json(*connection_id) : nlohmann::json(nullptr);
  value["committedAtMs"] = committed_at_ms;
  value["interleaved"] = interleaved;
  return value;
}

bool read_json(json::Decoder& d, StateAttribution& out) { return attribution_json().read(d, out); }
void write_json(json::Writer& w, const StateAttribution& a) { attribution_json().write(w, a); }
bool read_json(json::Decoder& d, SqliteSnapshot& out) { return sqlite_json().read(d, out); }
void write_json(json::Writer& w, const SqliteSnapshot& s) { sqlite_json().write(w, s); }
bool read_json(json::Decoder& d, StateSnapshot& out) { return snapshot_json().read(d, out); }
void write_json(json::Writer& w, const StateSnapshot& s) { snapshot_json().write(w, s); }

Status SqliteSnapshot::validate(std::uint64_t state_version) const {
  if (txid == 0) return fail("SQLite transaction must be positive", ErrorKind::invalid_input);
  // Has to come before front() below, which is undefined on an empty vector.
  if (files.empty()) return fail("SQLite commit has no replication files", ErrorKind::invalid_input);
  const walship::TxfFile& head = files.front();
  // Files that start at transaction 1 stand alone and must have no parent; files that start later
  // must have one. So a commit starting at 5 without a parent fails, and so does one starting at 1
  // with a parent.
  if (parent.has_value() == (head.first == 1)) return fail("SQLite dependency mismatch", ErrorKind::invalid_input);
  // The parent must be strictly older: state 3 can depend on state 2 but not on another state 3.
  if (parent && parent->state_version >= state_version) {
    return fail("SQLite dependency must precede its commit", ErrorKind::invalid_input);
  }
  // Each file must begin right after the one before it ends. Files 5-7 and 8-8 move expected from
  // 5 to 8 to 9 and fit txid 8. A second file starting at 9 leaves a gap and one starting at 7
  // overlaps; both fail as a gap.
  std::uint64_t expected = head.first;
  for (const walship::TxfFile& file : files) {
    TRY(file.validate());
    if (file.first != expected) return fail("SQLite transaction gap", ErrorKind::invalid_input);
    // Tested before the addition, which would wrap to 0. It also refuses the last file of the list
    // if that ends at the maximum.
    if (file.last == std::numeric_limits<std::uint64_t>::max()) {
      return fail("SQLite transaction overflow", ErrorKind::invalid_input);
    }
    expected = file.last + 1;
  }
  if (files.back().last != txid) return fail("SQLite transaction mismatch", ErrorKind::invalid_input);
  return {};
}

Result<StateSnapshot> StateSnapshot::make(std::uint64_t state_version, std::uint64_t owner_epoch,
                                          std::string request_id, SqliteSnapshot sqlite, nlohmann::json result) {
  StateSnapshot snapshot{std::nullopt, state_version, owner_epoch, std::move(request_id), std::move(sqlite),
                         std::move(result)};
  TRY(snapshot.validate());
  return snapshot;
}

Status StateSnapshot::validate() const {
  if (state_version == 0) return fail("actor state version must be positive", ErrorKind::invalid_input);
  if (owner_epoch == 0) return fail("owner epoch must be positive", ErrorKind::invalid_input);
  if (request_id.empty() || request_id.size() > 255) {
    return fail("actor state request ID is invalid", ErrorKind::invalid_input);
  }
  return sqlite.validate(state_version);
}

Result<payload::Bytes> StateSnapshot::encode() const {
  TRY(validate());
  // The record is written with every file's data left empty; the data is
  // then copied into the spool where each placeholder stands. No key or
  // string before the last file's data can contain the placeholder's raw
  // text (strings are written escaped), and "result" comes after the files,
  // so the first placeholders found are the files'.
  StateSnapshot skeleton;
  skeleton.attribution = attribution;
  skeleton.state_version = state_version;
  skeleton.owner_epoch = owner_epoch;
  skeleton.request_id = request_id;
  skeleton.sqlite.txid = sqlite.txid;
  skeleton.sqlite.parent = sqlite.parent;
  // The copies keep level and range but no data, so the files' contents never pass through the
  // JSON text.
  for (const walship::TxfFile& file : sqlite.files) skeleton.sqlite.files.push_back({file.level, file.first, file.last, {}});
  skeleton.result = result;
  std::string text;
  json::Writer w(text);
  snapshot_json().write(w, skeleton);

  payload::Spool spool;
  // The first position in text that has not been written to the spool yet.
  std::size_t from = 0;
  for (const walship::TxfFile& file : sqlite.files) {
    const std::size_t at = text.find(kDataPlaceholder, from);
    // The placeholder has 9 characters, so one found at 100 gives split 108, its closing quote.
    // The text through the opening quote goes out, then the data, and the closing quote begins the
    // next piece.
    const std::size_t split = at + kDataPlaceholder.size() - 1;  // before the closing quote
    TRY(spool.write(std::string_view(text).substr(from, split - from)));
    TRY(spool.write(file.data.view()));
    from = split;
  }
  // Sends the last closing quote, the end of the "sqlite" object and "result".
  TRY(spool.write(std::string_view(text).substr(from)));
  return std::move(spool).finish();
}

Result<StateSnapshot> StateSnapshot::decode(std::string_view bytes) {
  auto decoded = json::read<StateSnapshot>(bytes);
  if (!decoded) return fail(std::move(decoded).error().context("decode actor SQLite commit"));
  TRY(decoded->validate());
  return std::move(*decoded);
}

Status StateSnapshot::validate_object(std::string_view object) const {
  if (!sqlite.parent) return {};
  // Compares only the actors that the two names give; that the parent has a lower version is
  // settled in SqliteSnapshot::validate.
  const actor::ActorKey own = TRY(storage_paths::actor_from_snapshot(object));
  const actor::ActorKey parent = TRY(storage_paths::actor_from_snapshot(sqlite.parent->object));
  if (own != parent) return fail("SQLite dependency belongs to another actor", ErrorKind::invalid_input);
  return {};
}

storage::SnapshotRef reference(std::string object, const StateSnapshot& snapshot, std::string_view bytes) {
  return storage::SnapshotRef::make(std::move(object), snapshot.state_version, snapshot.request_id, bytes);
}

Result<storage::SnapshotRef> accept(const storage::StateStream& stream, const payload::Bytes& bytes) {
  const StateSnapshot decoded = TRY(StateSnapshot::decode(bytes));
  return accept(stream, decoded, bytes);
}

// Neither validates decoded again nor compares it with bytes, so the caller must pass the snapshot
// that decode() gave for exactly these bytes.
Result<storage::SnapshotRef> accept(const storage::StateStream& stream, const StateSnapshot& decoded,
                                    const payload::Bytes& bytes) {
  std::string object = stream.prefix + std::to_string(decoded.state_version) + ".json";
  TRY(decoded.validate_object(object));
  // The version must exceed the base but need not follow it directly: with base 4, version 6
  // passes and 4 does not. A parent of another actor is reported before this conflict.
  if (decoded.owner_epoch != stream.owner_epoch || decoded.state_version <= stream.base_version) {
    return fail("snapshot belongs to another stream", ErrorKind::conflict);
  }
  return reference(std::move(object), decoded, bytes);
}

}  // namespace ostrel::state_log
