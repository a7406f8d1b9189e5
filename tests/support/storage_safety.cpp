/*
 * Checks what sessions logged against each other and against what storage holds, collecting every
 * breach as a Violation instead of stopping at the first. Log text is parsed into SessionEvents;
 * check_invariants merges them by time for I1 to I4 and asks a StoredDigest callback for stored
 * content, which check_files backs with a directory. check_rapid instead rebuilds records from
 * archive batches and zonal objects and runs R1 to R4 on them. Both judge content by
 * snapshot_digest, so logged digests must be computed the same way. The time-ordered lists point
 * into the caller's logs, which must stay unchanged meanwhile.
 */
#include "support/storage_safety.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <random>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bucket/file/file_bucket.hpp"
#include "bucket/rapid/archive.hpp"
#include "bucket/rapid/frame.hpp"
#include "bucket/rapid/index.hpp"
#include "bucket/rapid/manifest.hpp"
#include "bucket/rapid/names.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "json/text.hpp"
#include "state_log.hpp"
#include "storage/names.hpp"
#include "storage_paths.hpp"

namespace ostrel::testing {

namespace storage_safety_detail {

std::string line_of(const SessionEvent& e) { return e.origin + ": " + e.text; }

std::string hash_text(std::string_view text) { return to_hex(sha256(text)); }

// The registrations and acknowledgements of every session, in time order
// (file order within a session breaks ties).
std::vector<const SessionEvent*> in_time_order(const std::vector<std::vector<SessionEvent>>& logs,
                                               std::string_view event) {
  // The pointers refer to elements of `logs`, so the result is valid only while those vectors live
  // and are not resized.
  std::vector<const SessionEvent*> out;
  for (const auto& log : logs) {
    for (const SessionEvent& e : log) {
      if (e.event == event) out.push_back(&e);
    }
  }
  // Times of different sessions are compared directly, so `mono_ns` has to come from one clock
  // shared by all of them. Equal times keep the order in which the logs were passed.
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionEvent* a, const SessionEvent* b) { return a->mono_ns < b->mono_ns; });
  return out;
}

// The registrations added so far by epoch: the one of an epoch above a given
// one with the lowest version, in logarithmic time (a Fenwick tree over the
// epochs, highest first, keeping the minimum).
class EpochIndex {
 public:
  // Takes the registrations only to learn their epochs; the tree stays empty until add() is
  // called. A registration passed to add() later must have its epoch in this list, or position()
  // would file it under another epoch's slot.
  explicit EpochIndex(const std::vector<const SessionEvent*>& registrations) {
    for (const SessionEvent* reg : registrations) epochs_.push_back(reg->epoch);
    std::sort(epochs_.begin(), epochs_.end(), std::greater<>());
    epochs_.erase(std::unique(epochs_.begin(), epochs_.end()), epochs_.end());
    // One slot per distinct epoch plus the unused slot 0, since the bit steps below need indexes
    // from 1. A null slot means that nothing was added in its range yet.
    tree_.assign(epochs_.size() + 1, nullptr);
  }
  void add(const SessionEvent* reg) {
    // `i & (~i + 1)` is the lowest set bit of i, and adding it leads to the next slot whose range
    // includes this epoch. With 6 epochs and position 2 the walk visits slots 3 and 4, then stops
    // at 8, which is past the end.
    for (std::size_t i = position(reg->epoch) + 1; i < tree_.size(); i += i & (~i + 1)) {
      // The strict comparison keeps the registration added first when two have the same version.
      if (!tree_[i] || reg->version < tree_[i]->version) tree_[i] = reg;
    }
  }
  // Of the added registrations with an epoch above `epoch`, one with the
  // lowest version; none without one.
  const SessionEvent* lowest_version_above(std::uint64_t epoch) const {
    const SessionEvent* best = nullptr;
    // Slots 1 to position(epoch) are exactly the epochs above the given one, and removing the
    // lowest bit jumps between ranges that cover them without overlap. For epochs 9, 7, 4 a query
    // for 7 reads slot 1 only, and a query for 9 reads none and returns null.
    for (std::size_t i = position(epoch); i > 0; i -= i & (~i + 1)) {
      if (tree_[i] && (!best || tree_[i]->version < best->version)) best = tree_[i];
    }
    return best;
  }

 private:
  // How many known epochs lie above `epoch` (the index of `epoch` itself
  // when it is known).
  std::size_t position(std::uint64_t epoch) const {
    // In descending order, lower_bound with greater stops at the first epoch not above the given
    // one, so its index is the number of strictly higher epochs. An unknown epoch works too: 5
    // among 9, 7, 4 gives 2.
    return static_cast<std::size_t>(
        std::lower_bound(epochs_.begin(), epochs_.end(), epoch, std::greater<>()) - epochs_.begin());
  }

  std::vector<std::uint64_t> epochs_;      // descending, each once
  std::vector<const SessionEvent*> tree_;  // 1-based
};

}  // namespace storage_safety_detail

using storage_safety_detail::in_time_order;
using storage_safety_detail::line_of;
using storage_safety_detail::hash_text;

std::string SessionEvent::encode() const {
  // The ordered type writes members in this order. "session" has to stay first, because torn_line
  // recognises a cut line by that beginning.
  nlohmann::ordered_json j{{"session", session}, {"epoch", epoch},     {"event", event},
                           {"version", version}, {"wall_ms", wall_ms}, {"mono_ns", mono_ns}};
  // Empty digests and keys are left out, and parse_event accepts their absence, so an event
  // survives the round trip.
  if (!digest.empty()) j["digest"] = digest;
  if (!key.empty()) j["key"] = key;
  return json::dump_value(j);
}

namespace storage_safety_detail {

// One line as an event; `origin` goes into the event and the errors.
Result<SessionEvent> parse_event(std::string_view line, const std::string& origin) {
  nlohmann::json j = json::parse_value_or_discarded(line);
  // Text that is not JSON ends here too, because a discarded value is not an object.
  if (!j.is_object()) return fail(origin + ": not a JSON object", ErrorKind::invalid_input);
  // at() throws for a missing member and get() for one of an incompatible type; both exceptions
  // derive from the one caught below, so either becomes an error carrying the origin.
  try {
    SessionEvent e;
    e.session = j.at("session").get<std::string>();
    e.epoch = j.at("epoch").get<std::uint64_t>();
    e.event = j.at("event").get<std::string>();
    e.version = j.at("version").get<std::uint64_t>();
    e.wall_ms = j.at("wall_ms").get<std::uint64_t>();
    e.mono_ns = j.at("mono_ns").get<std::int64_t>();
    if (j.contains("digest")) e.digest = j.at("digest").get<std::string>();
    if (j.contains("key")) e.key = j.at("key").get<std::string>();
    e.origin = origin;
    e.text = std::string(line);
    return e;
  } catch (const nlohmann::json::exception& ex) {
    return fail(origin + ": " + ex.what(), ErrorKind::invalid_input);
  }
}

// Whether `text` is what a write cut short leaves of a log line: a proper
// prefix of one compact JSON object of string and integer members that
// begins with the "session" member, as SessionEvent::encode writes them.
bool torn_line(std::string_view text) {
  constexpr std::string_view kHead = "{\"session\":\"";
  // The text may be shorter or longer than the head, so the prefix test runs both ways. `{"ses`
  // passes the first half, `{"session":"a","ep` the second, and `{"epoch":1` fails both.
  if (!kHead.starts_with(text) && !text.starts_with(kHead)) return false;
  // The state names what the next character may be. The scan may end in any state except `closed`,
  // since a write can be cut at any byte.
  enum class At { open, first_key, key, colon, value, string, escape, unicode, number, after_value, closed };
  At at = At::open;
  // Keys and values share the string, escape and unicode states; this flag remembers which of them
  // the closing quote ends, and so whether a colon or a comma has to follow.
  bool in_key = false;
  int hex = 0;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  for (const char c : text) {
    switch (at) {
      case At::open:
        if (c != '{') return false;
        at = At::first_key;
        break;
      case At::first_key:
      case At::key:
        if (c == '}' && at == At::first_key) {
          at = At::closed;
        } else if (c == '"') {
          at = At::string;
          in_key = true;
        } else {
          return false;
        }
        break;
      case At::string:
        if (c == '"') {
          at = in_key ? At::colon : At::after_value;
        } else if (c == '\\') {
          at = At::escape;
        } else if (static_cast<unsigned char>(c) < 0x20) {
          // JSON escapes control characters inside strings, so a raw one was not written by the
          // encoder. The cast keeps bytes of multibyte UTF-8 characters from comparing as negative
          // numbers.
          return false;
        }
        break;
      case At::escape:
        if (c == 'u') {
          at = At::unicode;
          hex = 0;
        } else if (std::string_view("\"\\/bfnrt").find(c) != std::string_view::npos) {
          at = At::string;
        } else {
          return false;
        }
        break;
      case At::unicode:
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        if (++hex == 4) at = At::string;
        break;
      case At::colon:
        if (c != ':') return false;
        at = At::value;
        break;
      case At::value:
        if (c == '"') {
          at = At::string;
          in_key = false;
        } else if (c == '-' || digit(c)) {
          // Only strings and integers are accepted as values, as encode writes nothing else; true,
          // null, arrays and nested objects make the line damaged, not torn.
          at = At::number;
        } else {
          return false;
        }
        break;
      case At::number:
      case At::after_value:
        // Further digits stay in the number. In `"epoch":12,` the 2 is taken here, and the comma
        // then moves on to the next key.
        if (at == At::number && digit(c)) break;
        if (c == ',') {
          at = At::key;
        } else if (c == '}') {
          at = At::closed;
        } else {
          return false;
        }
        break;
      case At::closed:
        return false;
    }
  }
  // A closed object was written whole, so if it failed to parse as an event the cause is something
  // other than a cut, and the caller has to report it.
  return at != At::closed;
}

}  // namespace storage_safety_detail

Result<std::vector<SessionEvent>> parse_session_log(std::string_view text, const std::string& name, LogEnd end) {
  std::vector<SessionEvent> out;
  // Empty lines are counted before they are skipped, so the number in an event's origin matches
  // the line in the file.
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t stop = text.find('\n');
    const bool terminated = stop != std::string_view::npos;
    const std::string_view line = text.substr(0, stop);
    text = terminated ? text.substr(stop + 1) : std::string_view{};
    ++number;
    if (line.empty()) continue;
    const std::string origin = name + ":" + std::to_string(number);
    Result<SessionEvent> event = storage_safety_detail::parse_event(line, origin);
    if (!terminated) {
      // Only the last line of a killed writer may lack its end: whole, it
      // counts; cut short, it never happened.
      if (end != LogEnd::may_be_torn) return fail(origin + ": unterminated line", ErrorKind::invalid_input);
      // Leaving the loop drops the cut line and returns the events before it. A last line that
      // fails to parse but is no such prefix goes on to the error below, even for a killed writer.
      if (!event && storage_safety_detail::torn_line(line)) break;
    }
    if (!event) return std::unexpected(std::move(event).error());
    out.push_back(std::move(*event));
  }
  return out;
}

Result<std::string> snapshot_digest(std::string_view bytes) {
  state_log::StateSnapshot s = TRY(state_log::StateSnapshot::decode(bytes));
  // The digest covers these four decoded values, not the raw bytes, so two encodings of the same
  // values compare equal. Changing the order or the separators here would break every comparison
  // with digests already logged.
  return hash_text(s.request_id + "\n" + std::to_string(s.state_version) + "\n" +
                   std::to_string(s.sqlite.txid) + "\n" + json::dump_value(s.result));
}

std::string Violation::to_string() const {
  std::string out = invariant + ": " + message;
  for (const std::string& line : lines) out += "\n  " + line;
  return out;
}

// Reports are grouped by invariant, not by time, and one event can appear under several of them.
// Each violation quotes the log lines that prove it.
std::vector<Violation> check_invariants(const std::vector<std::vector<SessionEvent>>& logs, const StoredDigest& stored,
                                        CheckOptions options) {
  std::vector<Violation> out;
  const std::vector<const SessionEvent*> registrations = in_time_order(logs, "registered");
  const std::vector<const SessionEvent*> acks = in_time_order(logs, "acked");

  // I1: each registration's epoch is the previous one's plus 1.
  for (std::size_t i = 1; i < registrations.size(); ++i) {
    const SessionEvent& prev = *registrations[i - 1];
    const SessionEvent& next = *registrations[i];
    // Each registration is compared with its neighbour only, so epochs 1, 2, 4, 5 give one report,
    // at 4. Repeated and falling epochs are reported as well, while the first registration may
    // have any epoch.
    if (next.epoch != prev.epoch + 1) {
      out.push_back({"I1",
                     "registration of epoch " + std::to_string(next.epoch) + " follows epoch " +
                         std::to_string(prev.epoch),
                     {line_of(prev), line_of(next)}});
    }
  }

  // I2: nothing of a lower epoch is acknowledged after a registration. Per
  // acknowledgement, the registrations before it (less the allowance) are
  // in an index by epoch, which gives the one of a higher epoch with the
  // lowest recovered version.
  {
    storage_safety_detail::EpochIndex earlier(registrations);
    std::size_t next = 0;
    for (const SessionEvent* ack : acks) {
      // Both lists are in time order, so `next` only moves forward and each registration is added
      // once. With an allowance of 100, a registration at 1000 counts against acknowledgements
      // from 1101 on.
      while (next < registrations.size() &&
             registrations[next]->mono_ns + options.overlap_allowance_ns < ack->mono_ns) {
        earlier.add(registrations[next++]);
      }
      const SessionEvent* reg = earlier.lowest_version_above(ack->epoch);
      // The lowest recovered version is the strictest one to test against: version 12 passes a
      // registration that recovered 14 but not one that recovered 10. If the option is set, a late
      // acknowledgement of a version the new owner had already recovered is accepted.
      if (!reg || (options.late_acks_of_recovered_versions && ack->version <= reg->version)) continue;
      out.push_back({"I2",
                     "epoch " + std::to_string(ack->epoch) + " acknowledged version " +
                         std::to_string(ack->version) + " after epoch " + std::to_string(reg->epoch) +
                         " registered",
                     {line_of(*reg), line_of(*ack)}});
    }
  }
  // I3: each acquired version is at least every version acknowledged
  // before its registration (the first acknowledgement of the highest).
  {
    const SessionEvent* highest = nullptr;
    std::size_t next = 0;
    for (const SessionEvent* reg : registrations) {
      // Here too both lists advance together, and `highest` carries over from one registration to
      // the next. An acknowledgement at the very time of a registration does not count as before
      // it.
      for (; next < acks.size() && acks[next]->mono_ns < reg->mono_ns; ++next) {
        if (!highest || acks[next]->version > highest->version) highest = acks[next];
      }
      if (highest && highest->version > reg->version) {
        out.push_back({"I3",
                       "epoch " + std::to_string(reg->epoch) + " acquired version " + std::to_string(reg->version) +
                           " below the acknowledged version " + std::to_string(highest->version),
                       {line_of(*highest), line_of(*reg)}});
      }
    }
  }

  // I4: per session, increasing versions whose stored snapshots match.
  for (const auto& log : logs) {
    const SessionEvent* prev = nullptr;
    for (const SessionEvent& e : log) {
      if (e.event != "acked") continue;
      // A log may hold more than one session, and versions are compared only between neighbouring
      // acknowledgements of the same one. Repeating a version is reported as well as going back.
      if (prev && prev->session == e.session && e.version <= prev->version) {
        out.push_back({"I4", "session " + e.session + " acknowledged version " + std::to_string(e.version) +
                                 " after version " + std::to_string(prev->version),
                       {line_of(*prev), line_of(e)}});
      }
      // The step happens after a violation too, so each event is measured against its direct
      // predecessor: versions 5, 3, 4 give one report, for 3.
      prev = &e;
      // No value means the version is not stored. A stored object that could not be read or
      // decoded comes back as a description in place of a digest; it differs from the logged
      // digest and is reported as a mismatch with the cause in the message.
      const std::optional<std::string> digest = stored(e.version);
      if (!digest) {
        out.push_back({"I4", "acknowledged version " + std::to_string(e.version) + " is not stored", {line_of(e)}});
      } else if (*digest != e.digest) {
        out.push_back({"I4",
                       "stored version " + std::to_string(e.version) + " has digest " + *digest +
                           ", acknowledged " + e.digest,
                       {line_of(e)}});
      }
    }
  }
  return out;
}

// The listing is taken now, so objects written after this call are not seen. The returned callable
// shares the index through a shared pointer, so its copies use one cache.
StoredDigest directory_digests(const std::string& root, const actor::ActorKey& actor, std::uint64_t max_epoch) {
  // One listing: every version's object under the highest epoch up to
  // `max_epoch`; each object is read once, when its digest is first asked.
  struct Index {
    std::map<std::uint64_t, std::pair<std::uint64_t, std::string>> keys;  // version -> (epoch, key)
    std::map<std::uint64_t, std::string> digests;
    std::optional<std::string> failure;
  };
  auto index = std::make_shared<Index>();
  const std::string base = storage_paths::snapshots(actor).value_or("");
  auto listed = bucket::file_bucket::list(root, base);
  if (!listed) {
    // The failure is kept instead of returned, and every later lookup answers with it, so no
    // acknowledged version can pass as merely absent.
    index->failure = "unreadable: " + listed.error().to_string();
  } else {
    for (std::string& key : *listed) {
      // <base><32 hex digits of the epoch>/<version>.json
      const std::string_view rest = std::string_view(key).substr(base.size());
      const std::size_t slash = rest.find('/');
      if (slash == std::string_view::npos || !rest.ends_with(".json")) continue;
      const std::string nonce(rest.substr(0, slash));
      // Takes off the slash and the five characters of ".json": for "0a/12.json" that is 10 - 2 -
      // 1 - 5 = 2 characters, "12". The count cannot wrap, because the suffix holds no slash and
      // so lies wholly behind it.
      const std::string file(rest.substr(slash + 1, rest.size() - slash - 1 - 5));
      if (nonce.empty() || file.empty() || nonce.find_first_not_of("0123456789abcdef") != std::string::npos ||
          file.find_first_not_of("0123456789") != std::string::npos)
        continue;
      // A 64-bit epoch fills at most 16 hex digits, so only the last 16 are parsed; the leading
      // ones would overflow strtoull. The next line encodes the epoch again and compares the whole
      // name, which rejects a directory with anything else in the leading digits.
      const std::uint64_t epoch = std::strtoull(nonce.c_str() + (nonce.size() > 16 ? nonce.size() - 16 : 0), nullptr, 16);
      if (storage::owner_nonce(epoch) != nonce || epoch < 1 || epoch > max_epoch) continue;
      const std::uint64_t version = std::strtoull(file.c_str(), nullptr, 10);
      auto& slot = index->keys[version];
      // An empty key marks a slot that was just created; otherwise the higher epoch replaces the
      // lower one. `rest` views `key`, so it must not be used after this move.
      if (slot.second.empty() || epoch > slot.first) slot = {epoch, std::move(key)};
    }
  }
  return [root, index](std::uint64_t version) -> std::optional<std::string> {
    if (index->failure) return index->failure;
    const auto found = index->keys.find(version);
    if (found == index->keys.end()) return std::nullopt;
    if (auto known = index->digests.find(version); known != index->digests.end()) return known->second;
    auto object = bucket::file_bucket::get(root, found->second.second);
    std::string digest;
    if (!object) {
      digest = "unreadable: " + object.error().to_string();
    } else if (!*object) {
      digest = "unreadable: listed, then gone";
    } else {
      auto computed = snapshot_digest((*object)->bytes.view());
      digest = computed ? *computed : "undecodable: " + computed.error().to_string();
    }
    // Failures are cached like digests, so an object is read at most once and every question about
    // a version gets the same answer.
    return index->digests.emplace(version, std::move(digest)).first->second;
  };
}

Result<std::vector<std::vector<SessionEvent>>> read_session_logs(const std::vector<std::string>& log_paths,
                                                                   const std::set<std::string>& killed) {
  std::vector<std::vector<SessionEvent>> logs;
  for (const std::string& path : log_paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path, ErrorKind::not_found);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The path is looked up as the exact string given in `log_paths`; another spelling of the same
    // file would be treated as a complete log.
    const LogEnd end = killed.contains(path) ? LogEnd::may_be_torn : LogEnd::complete;
    // Events are labelled with the file name alone. Without a slash find_last_of gives npos, and
    // npos + 1 wraps to 0, which keeps the whole path.
    logs.push_back(TRY(parse_session_log(text, path.substr(path.find_last_of('/') + 1), end)));
  }
  return logs;
}

std::vector<Violation> check_files(const std::vector<std::string>& log_paths, const std::string& bucket_root,
                                   const actor::ActorKey& actor, CheckOptions options,
                                   const std::set<std::string>& killed) {
  auto logs = read_session_logs(log_paths, killed);
  // Logs that cannot be read or parsed give a single violation, so a broken log fails the check
  // instead of passing with no events.
  if (!logs) return {{"log", logs.error().to_string(), {}}};
  std::uint64_t max_epoch = 0;
  for (const auto& log : *logs) {
    for (const SessionEvent& e : log) max_epoch = std::max(max_epoch, e.epoch);
  }
  // A put that landed unacknowledged may sit one epoch above every log line.
  return check_invariants(*logs, directory_digests(bucket_root, actor, max_epoch + 1), options);
}

std::uint64_t scenario_seed() {
  const char* given = std::getenv("OSTREL_SAFETY_SEED");
  // A seed that is not a decimal number reads as 0. The seed in use is printed in either case, so
  // that a random run can be repeated.
  const std::uint64_t seed = given ? std::strtoull(given, nullptr, 10) : std::random_device{}();
  std::cout << "seed " << seed << " (replay with OSTREL_SAFETY_SEED=" << seed << ")\n";
  return seed;
}

int scenario_rounds(int ci) {
  const char* given = std::getenv("OSTREL_SAFETY_ROUNDS");
  return given ? std::atoi(given) : ci;
}

namespace rapid_check {

// One record of a segment's byte stream.
struct PlacedRecord {
  std::uint64_t offset = 0;
  std::uint64_t version = 0;
  std::string payload;
};

// The records of a zonal object or an archive, in offset order, each frame
// decoded on its own; a torn or damaged frame ends the list (the checker
// compares what is there).
std::vector<PlacedRecord> placed_records(const std::string& bytes) {
  namespace frame = bucket::rapid::frame;
  std::vector<PlacedRecord> out;
  std::uint64_t offset = 0;
  // `offset` never passes the end, so the subtraction cannot wrap. Fewer bytes left than a header
  // end the list.
  while (bytes.size() - offset >= frame::kHeaderSize) {
    std::uint32_t length = 0;
    // The payload length is little-endian in bytes 4 to 7 of the header, read from the highest
    // byte down: 05 01 00 00 gives 261. The cast to an unsigned byte prevents sign extension.
    for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<std::uint8_t>(bytes[offset + 4 + i]);
    if (bytes.size() - offset - frame::kHeaderSize < length) break;
    const std::size_t size = frame::kHeaderSize + length;
    // Decoding exactly one frame at a time ties each record to its offset, which check_zones
    // compares between replicas. A frame that holds anything but one record also ends the list.
    auto records = frame::decode(payload::Bytes::copy_of(std::string_view(bytes).substr(offset, size)));
    if (!records || records->size() != 1) break;
    out.push_back({offset, records->front().version, std::string(records->front().payload.view())});
    offset += size;
  }
  return out;
}

const PlacedRecord* find_version(const std::vector<PlacedRecord>& records, std::uint64_t version) {
  for (const PlacedRecord& r : records) {
    if (r.version == version) return &r;
  }
  return nullptr;
}

// An undecodable payload yields a text that differs from the logged digest, so the callers report
// it through their ordinary digest comparison.
std::string digest_of(const std::string& payload) {
  auto digest = snapshot_digest(payload);
  return digest ? *digest : "undecodable: " + digest.error().to_string();
}

struct SegmentView {
  std::string name;  // the manifest's object name
  bucket::rapid::Manifest manifest;
  // The contents of the marker objects; no value means that the archive holds no such marker.
  std::optional<std::string> closed, replicated, cleaned;
  std::vector<PlacedRecord> archived;  // from the batches, by offset
};

// The archive's records of a segment: every batch "<stem>~<start>~<end>.batch"
// laid at its start offset (overlapping batches agree or the later wins).
std::vector<PlacedRecord> archived_records(const std::map<std::string, std::string>& archive,
                                           const bucket::rapid::Manifest& manifest) {
  auto prefix = bucket::rapid::index::batch_prefix(manifest);
  if (!prefix) return {};
  std::string stream;
  // The map is sorted, so all names with the prefix lie together from here on. Placing the batches
  // relies on those names sorting by start offset.
  for (auto it = archive.lower_bound(*prefix); it != archive.end() && it->first.starts_with(*prefix); ++it) {
    if (!it->first.ends_with(".batch")) continue;
    const std::string range = it->first.substr(prefix->size());
    const std::uint64_t start = std::strtoull(range.c_str(), nullptr, 10);
    // For batches 0 to 100 and 100 to 250 the stream grows to 250 bytes; a next batch starting at
    // 300 ends the walk.
    if (start > stream.size()) break;  // a gap: what follows cannot be placed
    // The stream only grows, so a later batch lying inside it overwrites its own range and leaves
    // the bytes behind it alone.
    stream.resize(std::max<std::size_t>(stream.size(), start + it->second.size()));
    stream.replace(start, it->second.size(), it->second);
  }
  return placed_records(stream);
}

std::vector<SegmentView> segments_of(const std::map<std::string, std::string>& archive,
                                     std::vector<Violation>& out) {
  std::vector<SegmentView> segments;
  for (const auto& [name, bytes] : archive) {
    if (!name.ends_with(".manifest")) continue;
    auto manifest = bucket::rapid::decode_manifest(bytes);
    if (!manifest) {
      // The segment is left out after this report, so the later checks do not see it, and
      // acknowledgements that belong to it are not matched to it in check_r2.
      out.push_back({"R2", "manifest " + name + " does not decode: " + manifest.error().to_string(), {name}});
      continue;
    }
    SegmentView view{.name = name, .manifest = std::move(*manifest)};
    // The lambda reads `view.manifest`, so the markers have to be looked up before `view` is moved
    // into the list.
    const auto marker = [&](std::string_view word) -> std::optional<std::string> {
      auto key = view.manifest.marker(word);
      if (!key) return std::nullopt;
      auto it = archive.find(*key);
      return it == archive.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    view.closed = marker("closed");
    view.replicated = marker("replicated");
    view.cleaned = marker("cleaned");
    view.archived = archived_records(archive, view.manifest);
    segments.push_back(std::move(view));
  }
  return segments;
}

// The same "<bucket>/<object>" form is the key of ZonalRecords and of the `damaged` option, so all
// three have to change together.
std::string replica_label(const bucket::rapid::Replica& replica) { return replica.bucket + "/" + replica.object; }

// The records of every zonal object, each object decoded once, by
// "<bucket resource>/<object>".
using ZonalRecords = std::map<std::string, std::vector<PlacedRecord>>;

ZonalRecords zonal_records(const RapidState& state) {
  ZonalRecords out;
  for (const auto& [bucket, objects] : state.zonal) {
    for (const auto& [name, bytes] : objects) out.emplace(bucket + "/" + name, placed_records(bytes));
  }
  return out;
}

// A replica's records; none when the zone holds no such object.
const std::vector<PlacedRecord>* zonal_object(const ZonalRecords& zonal, const bucket::rapid::Replica& replica) {
  auto found = zonal.find(replica_label(replica));
  return found == zonal.end() ? nullptr : &found->second;
}

void check_r1(const std::vector<std::vector<SessionEvent>>& logs, const FetchSnapshot& fetch,
              const RapidCheckOptions& options, std::vector<Violation>& out) {
  const std::vector<const SessionEvent*> registrations = in_time_order(logs, "registered");
  for (const SessionEvent* ack : in_time_order(logs, "acked")) {
    // Finds the first registration strictly after the acknowledgement: for one at 50 and
    // registrations at 10, 50 and 80 it is the one at 80. Only this next owner is compared.
    const auto later = std::upper_bound(registrations.begin(), registrations.end(), ack->mono_ns,
                                        [](std::int64_t at, const SessionEvent* reg) { return at < reg->mono_ns; });
    const SessionEvent* next = later == registrations.end() ? nullptr : *later;
    if (next && next->version < ack->version) {
      out.push_back({"R1",
                     "acknowledged version " + std::to_string(ack->version) + " is above the version " +
                         std::to_string(next->version) + " the next owner recovered",
                     {line_of(*ack), line_of(*next)}});
    } else if (!next && options.final_recovered && *options.final_recovered < ack->version) {
      // After the last registration there is no next owner, so the finally recovered version takes
      // its place if the caller gave one.
      out.push_back({"R1",
                     "acknowledged version " + std::to_string(ack->version) + " is above the version " +
                         std::to_string(*options.final_recovered) + " finally recovered",
                     {line_of(*ack)}});
    }
    if (ack->key.empty()) {
      out.push_back({"R1", "acknowledgement without a snapshot key", {line_of(*ack)}});
      continue;
    }
    // The snapshot is fetched even when the version comparison above already failed, so one
    // acknowledgement can give two reports. A failed read and a missing object are told apart.
    auto bytes = fetch(ack->key);
    if (!bytes) {
      out.push_back({"R1", "reading " + ack->key + " failed: " + bytes.error().to_string(), {line_of(*ack)}});
    } else if (!*bytes) {
      out.push_back({"R1", "acknowledged snapshot " + ack->key + " is lost", {line_of(*ack)}});
    } else if (const std::string digest = digest_of(**bytes); digest != ack->digest) {
      out.push_back({"R1", "snapshot " + ack->key + " reads back with digest " + digest + ", acknowledged " +
                               ack->digest,
                     {line_of(*ack)}});
    }
  }
}

// Whether any copy of the segment (the archive, either zone) holds `version`.
bool holds(const ZonalRecords& zonal, const SegmentView& segment, std::uint64_t version) {
  if (find_version(segment.archived, version)) return true;
  for (const auto& replica : segment.manifest.replicas) {
    const std::vector<PlacedRecord>* records = zonal_object(zonal, replica);
    if (records && find_version(*records, version)) return true;
  }
  return false;
}

void check_replicated(const SessionEvent& ack, const SegmentView& segment, std::vector<Violation>& out) {
  // Once a segment is marked as replicated the archive alone has to hold the record; copies still
  // present in a zone do not make up for a missing one.
  const PlacedRecord* archived = find_version(segment.archived, ack.version);
  if (!archived) {
    out.push_back({"R2",
                   "acknowledged version " + std::to_string(ack.version) + " of replicated segment " + segment.name +
                       " is not in the archive",
                   {line_of(ack)}});
  } else if (digest_of(archived->payload) != ack.digest) {
    out.push_back({"R2",
                   "archived version " + std::to_string(ack.version) + " of segment " + segment.name +
                       " has digest " + digest_of(archived->payload) + ", acknowledged " + ack.digest,
                   {line_of(ack)}});
  }
}

void check_zones(const SessionEvent& ack, const ZonalRecords& zonal, const SegmentView& segment,
                 const RapidCheckOptions& options, std::vector<Violation>& out) {
  const PlacedRecord* first = nullptr;
  std::optional<PlacedRecord> first_copy;
  for (const auto& replica : segment.manifest.replicas) {
    // Replicas damaged on purpose are not expected to hold the record or to agree with the others.
    if (options.damaged.contains(replica_label(replica))) continue;
    const std::vector<PlacedRecord>* records = zonal_object(zonal, replica);
    std::optional<PlacedRecord> record;
    if (records) {
      if (const PlacedRecord* r = find_version(*records, ack.version)) record = *r;
    }
    if (!record) {
      out.push_back({"R2",
                     "acknowledged version " + std::to_string(ack.version) + " of segment " + segment.name +
                         " is missing from " + replica_label(replica),
                     {line_of(ack)}});
      continue;
    }
    if (digest_of(record->payload) != ack.digest) {
      out.push_back({"R2",
                     "version " + std::to_string(ack.version) + " in " + replica_label(replica) + " has digest " +
                         digest_of(record->payload) + ", acknowledged " + ack.digest,
                     {line_of(ack)}});
    }
    // The first replica that has the record becomes the reference for the rest. Moving `record` is
    // fine here because its digest has been compared already and this pass does not use it again.
    if (!first) {
      first_copy = std::move(record);
      first = &*first_copy;
    } else if (first->offset != record->offset || first->payload != record->payload) {
      // Offsets and raw payloads must match too, which is stricter than the digest: that covers
      // only some decoded values, so different bytes can share it.
      out.push_back({"R2",
                     "acknowledged version " + std::to_string(ack.version) + " of segment " + segment.name +
                         " lies at offset " + std::to_string(first->offset) + " in one zone and " +
                         std::to_string(record->offset) + " in " + replica_label(replica),
                     {line_of(ack)}});
    }
  }
}

// An acknowledged record belongs to the segment of its stream that holds it
// (rotation lets a new segment's first version sit below records of the old
// one). A record no segment holds is missing from a replicated segment
// whose marker's range covers it; otherwise it went to the Standard store.
void check_r2(const std::vector<std::vector<SessionEvent>>& logs, const RapidState& state,
              const std::vector<SegmentView>& segments, const RapidCheckOptions& options,
              std::vector<Violation>& out) {
  const ZonalRecords zonal = zonal_records(state);
  for (const SessionEvent* ack : in_time_order(logs, "acked")) {
    // Everything up to and including the last slash, so "a/b/12.json" gives "a/b/". It has to
    // equal the prefix of the segment's stream.
    const std::string prefix = ack->key.substr(0, ack->key.rfind('/') + 1);
    const SegmentView* holder = nullptr;
    const SegmentView* covering = nullptr;
    std::uint64_t covering_last = 0;
    for (const SegmentView& segment : segments) {
      if (segment.manifest.stream.prefix != prefix || ack->version < segment.manifest.first_version) continue;
      // A segment that really holds the version ends the search and takes precedence over a
      // covering one found earlier.
      if (holds(zonal, segment, ack->version)) {
        holder = &segment;
        break;
      }
      if (!segment.replicated) continue;
      auto closed = bucket::rapid::archive::decode_closed_segment(*segment.replicated);
      // Of several ranges that include the version the one ending first is kept: for version 15
      // and segments ending at 20 and 40 it is the one ending at 20.
      if (closed && ack->version <= closed->last_version && (!covering || closed->last_version < covering_last)) {
        covering = &segment;
        covering_last = closed->last_version;
      }
    }
    if (holder) {
      if (holder->replicated) {
        check_replicated(*ack, *holder, out);
      } else {
        check_zones(*ack, zonal, *holder, options, out);
      }
    } else if (covering) {
      // No copy of this segment holds the version, or it would have been the holder, so this call
      // reports it as missing from the archive.
      check_replicated(*ack, *covering, out);
    }
  }
}

void check_r3(const std::vector<ProcessLog>& process_logs, const RapidCheckOptions& options,
              std::vector<Violation>& out) {
  static const std::vector<std::string> kForbidden{"conflicting ", "incomplete replicated segment",
                                                   "divergent log replicas"};
  // A byte damaged inside a frame fails that frame's digest, so the
  // refusal is "corrupt log record" as often as "divergent log replicas".
  bool refused = false;
  for (const ProcessLog& log : process_logs) {
    std::size_t number = 0;
    std::string_view text = log.text;
    while (!text.empty()) {
      const std::size_t end = text.find('\n');
      const std::string_view line = text.substr(0, end);
      text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
      ++number;
      // This phrase is no violation in itself; it only counts as proof that damage was noticed.
      if (line.find("corrupt log record") != std::string_view::npos) refused = true;
      for (const std::string& word : kForbidden) {
        if (line.find(word) == std::string_view::npos) continue;
        // Divergence is expected only when the caller damaged a replica. It then counts as a
        // refusal; in any other run it is a violation.
        if (word == "divergent log replicas" && !options.damaged.empty()) {
          refused = true;
          continue;
        }
        out.push_back({"R3", "\"" + word + "\" in a process log",
                       {log.name + ":" + std::to_string(number) + ": " + std::string(line)}});
      }
    }
  }
  // With damage in place, silence in all the process logs is itself the failure, since nothing
  // shows that the damaged copy was turned down.
  if (!options.damaged.empty() && !refused) {
    std::vector<std::string> damaged(options.damaged.begin(), options.damaged.end());
    out.push_back({"R3", "a damaged replica was never refused (\"divergent log replicas\" or \"corrupt log record\")",
                   damaged});
  }
}

void check_r4(const RapidState& state, const std::vector<SegmentView>& segments, const RapidCheckOptions& options,
              std::vector<Violation>& out) {
  auto log_prefix = bucket::rapid::log_prefix(options.actor);
  auto snapshot_prefix = storage_paths::snapshots(options.actor);
  auto flat = snapshot_prefix ? bucket::rapid::object_name(*snapshot_prefix) : Result<std::string>(fail("no prefix"));
  // Without both prefixes nothing can be matched to the actor, so this is reported instead of
  // passing with nothing checked.
  if (!log_prefix || !flat) {
    out.push_back({"R4", "no log prefix for the actor", {}});
    return;
  }
  for (const auto& [bucket, objects] : state.zonal) {
    for (const auto& [name, bytes] : objects) {
      if (name.starts_with(*log_prefix)) {
        out.push_back({"R4", "zonal object remains after a clean end", {bucket + "/" + name}});
      }
    }
  }
  for (const SegmentView& segment : segments) {
    // Segments outside the actor's prefix are skipped, so other actors in the same archive do not
    // affect the result.
    if (!segment.name.starts_with(*flat)) continue;
    if (!segment.closed) out.push_back({"R4", "segment has no \"closed\" marker", {segment.name}});
    if (!segment.replicated) {
      out.push_back({"R4", "segment has no \"replicated\" marker", {segment.name}});
    } else if (segment.closed && *segment.closed != *segment.replicated) {
      // Compared only when both markers exist, as a missing one is reported separately; the
      // contents must be equal byte for byte.
      out.push_back({"R4",
                     "\"replicated\" " + *segment.replicated + " differs from \"closed\" " + *segment.closed,
                     {segment.name}});
    }
    if (!segment.cleaned) out.push_back({"R4", "segment has no \"cleaned\" marker", {segment.name}});
  }
}

}  // namespace rapid_check

std::vector<Violation> check_rapid(const std::vector<std::vector<SessionEvent>>& logs, const RapidState& state,
                                   const std::vector<ProcessLog>& process_logs, const FetchSnapshot& fetch,
                                   const RapidCheckOptions& options) {
  std::vector<Violation> out;
  // Runs first because R2 and R4 work on these segments; it also puts reports about undecodable
  // manifests ahead of all others.
  const std::vector<rapid_check::SegmentView> segments = rapid_check::segments_of(state.archive, out);
  rapid_check::check_r1(logs, fetch, options, out);
  rapid_check::check_r2(logs, state, segments, options, out);
  rapid_check::check_r3(process_logs, options, out);
  // Remaining zonal objects and missing markers are breaches only after a clean end, so other runs
  // skip this check.
  if (options.clean_end) rapid_check::check_r4(state, segments, options, out);
  return out;
}

}  // namespace ostrel::testing
