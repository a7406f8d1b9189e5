#include "support/storage_safety.hpp"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "bucket/file/file_bucket.hpp"
#include "core/hex.hpp"
#include "core/sha256.hpp"
#include "state_log.hpp"
#include "storage/names.hpp"
#include "storage_paths.hpp"

namespace ostrel::testing {

namespace {

std::string line_of(const SessionEvent& e) { return e.origin + ": " + e.text; }

std::string hash_text(std::string_view text) { return to_hex(sha256(text)); }

// The registrations and acknowledgements of every session, in time order
// (file order within a session breaks ties).
std::vector<const SessionEvent*> in_time_order(const std::vector<std::vector<SessionEvent>>& logs,
                                               std::string_view event) {
  std::vector<const SessionEvent*> out;
  for (const auto& log : logs) {
    for (const SessionEvent& e : log) {
      if (e.event == event) out.push_back(&e);
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SessionEvent* a, const SessionEvent* b) { return a->mono_ns < b->mono_ns; });
  return out;
}

}  // namespace

std::string SessionEvent::encode() const {
  nlohmann::ordered_json j{{"session", session}, {"epoch", epoch},     {"event", event},
                           {"version", version}, {"wall_ms", wall_ms}, {"mono_ns", mono_ns}};
  if (!digest.empty()) j["digest"] = digest;
  return j.dump();
}

Result<std::vector<SessionEvent>> parse_session_log(std::string_view text, const std::string& name) {
  std::vector<SessionEvent> out;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    ++number;
    if (line.empty()) continue;
    const std::string origin = name + ":" + std::to_string(number);
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object()) return fail(origin + ": not a JSON object", ErrorKind::invalid_input);
    try {
      SessionEvent e;
      e.session = j.at("session").get<std::string>();
      e.epoch = j.at("epoch").get<std::uint64_t>();
      e.event = j.at("event").get<std::string>();
      e.version = j.at("version").get<std::uint64_t>();
      e.wall_ms = j.at("wall_ms").get<std::uint64_t>();
      e.mono_ns = j.at("mono_ns").get<std::int64_t>();
      if (j.contains("digest")) e.digest = j.at("digest").get<std::string>();
      e.origin = origin;
      e.text = std::string(line);
      out.push_back(std::move(e));
    } catch (const nlohmann::json::exception& ex) {
      return fail(origin + ": " + ex.what(), ErrorKind::invalid_input);
    }
  }
  return out;
}

Result<std::string> snapshot_digest(std::string_view bytes) {
  state_log::StateSnapshot s = TRY(state_log::StateSnapshot::decode(bytes));
  return hash_text(s.request_id + "\n" + std::to_string(s.state_version) + "\n" + std::to_string(s.sqlite.txid) +
                   "\n" + s.result.dump());
}

std::string Violation::to_string() const {
  std::string out = invariant + ": " + message;
  for (const std::string& line : lines) out += "\n  " + line;
  return out;
}

std::vector<Violation> check_invariants(const std::vector<std::vector<SessionEvent>>& logs, const StoredDigest& stored,
                                        CheckOptions options) {
  std::vector<Violation> out;
  const std::vector<const SessionEvent*> registrations = in_time_order(logs, "registered");
  const std::vector<const SessionEvent*> acks = in_time_order(logs, "acked");

  // I1: each registration's epoch is the previous one's plus 1.
  for (std::size_t i = 1; i < registrations.size(); ++i) {
    const SessionEvent& prev = *registrations[i - 1];
    const SessionEvent& next = *registrations[i];
    if (next.epoch != prev.epoch + 1) {
      out.push_back({"I1",
                     "registration of epoch " + std::to_string(next.epoch) + " follows epoch " +
                         std::to_string(prev.epoch),
                     {line_of(prev), line_of(next)}});
    }
  }

  for (const SessionEvent* reg : registrations) {
    // I2: nothing of a lower epoch is acknowledged after this registration.
    for (const SessionEvent* ack : acks) {
      if (ack->epoch < reg->epoch && ack->mono_ns > reg->mono_ns + options.overlap_allowance_ns) {
        out.push_back({"I2",
                       "epoch " + std::to_string(ack->epoch) + " acknowledged version " +
                           std::to_string(ack->version) + " after epoch " + std::to_string(reg->epoch) +
                           " registered",
                       {line_of(*reg), line_of(*ack)}});
      }
    }
    // I3: the acquired version is at least every version acknowledged before.
    const SessionEvent* highest = nullptr;
    for (const SessionEvent* ack : acks) {
      if (ack->mono_ns < reg->mono_ns && (!highest || ack->version > highest->version)) highest = ack;
    }
    if (highest && highest->version > reg->version) {
      out.push_back({"I3",
                     "epoch " + std::to_string(reg->epoch) + " acquired version " + std::to_string(reg->version) +
                         " below the acknowledged version " + std::to_string(highest->version),
                     {line_of(*highest), line_of(*reg)}});
    }
  }

  // I4: per session, increasing versions whose stored snapshots match.
  for (const auto& log : logs) {
    const SessionEvent* prev = nullptr;
    for (const SessionEvent& e : log) {
      if (e.event != "acked") continue;
      if (prev && prev->session == e.session && e.version <= prev->version) {
        out.push_back({"I4", "session " + e.session + " acknowledged version " + std::to_string(e.version) +
                                 " after version " + std::to_string(prev->version),
                       {line_of(*prev), line_of(e)}});
      }
      prev = &e;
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

StoredDigest directory_digests(const std::string& root, const actor::ActorKey& actor, std::uint64_t max_epoch) {
  const std::string base = storage_paths::snapshots(actor).value_or("");
  return [root, base, max_epoch](std::uint64_t version) -> std::optional<std::string> {
    for (std::uint64_t epoch = max_epoch; epoch >= 1; --epoch) {
      const std::string key = base + storage::owner_nonce(epoch) + "/" + std::to_string(version) + ".json";
      auto object = bucket::file_bucket::get(root, key);
      if (!object) return "unreadable: " + object.error().to_string();
      if (!*object) continue;
      auto digest = snapshot_digest((*object)->bytes.view());
      return digest ? *digest : "undecodable: " + digest.error().to_string();
    }
    return std::nullopt;
  };
}

std::vector<Violation> check_files(const std::vector<std::string>& log_paths, const std::string& bucket_root,
                                   const actor::ActorKey& actor, CheckOptions options) {
  std::vector<std::vector<SessionEvent>> logs;
  std::uint64_t max_epoch = 0;
  for (const std::string& path : log_paths) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return {{"log", "cannot read " + path, {}}};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto events = parse_session_log(text, path.substr(path.find_last_of('/') + 1));
    if (!events) return {{"log", events.error().to_string(), {}}};
    for (const SessionEvent& e : *events) max_epoch = std::max(max_epoch, e.epoch);
    logs.push_back(std::move(*events));
  }
  // A put that landed unacknowledged may sit one epoch above every log line.
  return check_invariants(logs, directory_digests(bucket_root, actor, max_epoch + 1), options);
}

}  // namespace ostrel::testing
