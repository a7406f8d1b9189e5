// The observe API's inspection of a project: the query records of its state
// pages and its request event stream, and the project ID check every observe
// path makes after reading its query string and before checking the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "actor/protocol.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "request_traces/persistence/cursor.hpp"

namespace ostrel::control_plane::inspection {

inline constexpr std::size_t kMaxProjectIdBytes = 64;
inline constexpr std::uint64_t kMaxStateHistoryLimit = 100;

// The project ID of an observe path: 1 to 64 bytes of ASCII letters, digits,
// '.', '-' and '_' (admin::validate_component with the label "project ID").
// The error is answered 400 and marked as an invalid trace query.
Status check_project_id(std::string_view project_id);

// The query of the state and state history pages. Keys "actorName" and
// "actorId" (required), "version", "before", "limit"; no others.
struct StateQuery {
  std::string actor_name;
  std::string actor_id;
  std::optional<std::uint64_t> version;
  std::optional<std::uint64_t> before;
  std::optional<std::uint64_t> limit;  // the history page's size; 25 when absent

  // The key of the page's actor: the actor key rules' message, then
  // "invalid state version or history limit" (version or before given as 0,
  // or limit outside 1..100). Errors are answered 400 (kind invalid_input).
  Result<actor::ActorKey> actor(std::string_view project_id) const;

  friend bool operator==(const StateQuery&, const StateQuery&) = default;
};

// The query of the request event stream: only "after" is read, every other
// key is ignored.
struct StreamQuery {
  std::optional<std::string> after;

  friend bool operator==(const StreamQuery&, const StreamQuery&) = default;
};

bool read_json(json::Decoder& d, StateQuery& out);
bool read_json(json::Decoder& d, StreamQuery& out);

// Read a query string (without "?").
Result<StateQuery> read_state_query(std::string_view query);
Result<StreamQuery> read_stream_query(std::string_view query);

// The replay the event stream asks for: the cursor is "after" when the key
// is given (even empty), else the Last-Event-ID header's value when it holds
// only visible ASCII and tabs, else none (a fresh start); 500 events a page.
request_traces::persistence::cursor::ReplayRequest replay_request(const StreamQuery& query,
                                                                  std::optional<std::string_view> last_event_id);

}  // namespace ostrel::control_plane::inspection
