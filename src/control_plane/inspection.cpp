/*
 * Reads and checks the query strings of the observe pages. The read functions decode through a
 * record per query type, which settles the known keys; range checks come later, when
 * StateQuery::actor builds the key. replay_request then turns a stream query and an optional
 * header value into a cursor request.
 */
#include "control_plane/inspection.hpp"

#include <algorithm>
#include <utility>

#include "control_plane/admin.hpp"
#include "json/http_body.hpp"
#include "json/record.hpp"
#include "request_traces/query_error.hpp"

namespace ostrel::control_plane::inspection {
namespace {

// The static is built once, on the first call, and C++ makes that initialisation safe when several
// threads arrive together.
const json::Record<StateQuery>& state_query_json() {
  static const auto record = json::Record<StateQuery>("StateQuery")
                                 .field("actorName", &StateQuery::actor_name)
                                 .field("actorId", &StateQuery::actor_id)
                                 .field("version", &StateQuery::version)
                                 .field("before", &StateQuery::before)
                                 .field("limit", &StateQuery::limit)
                                 .no_positional();
  return record;
}

const json::Record<StreamQuery>& stream_query_json() {
  static const auto record =
      json::Record<StreamQuery>("StreamQuery").field("after", &StreamQuery::after).ignore_unknown().no_positional();
  return record;
}

Error bad_state_query(std::string message) {
  return std::move(Error(std::move(message), ErrorKind::invalid_input).with_http_status(json::kStatusBadRequest));
}

// The cast matters where char is signed: byte 0xC3 would be negative there, but as unsigned it is
// 195 and plainly above 0x7E. An empty value passes, since all_of over nothing is true.
bool is_event_id_text(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
}

}  // namespace

Status check_project_id(std::string_view project_id) {
  Status checked = admin::validate_component("project ID", project_id, kMaxProjectIdBytes);
  if (!checked)
    return fail(request_traces::persistence::invalid_trace_query(std::move(checked.error()))
                    .with_http_status(json::kStatusBadRequest));
  return {};
}

Result<actor::ActorKey> StateQuery::actor(std::string_view project_id) const {
  actor::ActorKey key{std::string(project_id), actor_name, actor_id};
  if (Status checked = key.validate(); !checked) return fail(bad_state_query(checked.error().message()));
  // An absent optional never equals 0, so leaving out version or before passes while giving 0
  // fails. A limit of 100 passes, 101 does not.
  if (version == 0u || before == 0u || (limit && (*limit < 1 || *limit > kMaxStateHistoryLimit)))
    return fail(bad_state_query("invalid state version or history limit"));
  return key;
}

bool read_json(json::Decoder& d, StateQuery& out) { return state_query_json().read(d, out); }
bool read_json(json::Decoder& d, StreamQuery& out) { return stream_query_json().read(d, out); }

Result<StateQuery> read_state_query(std::string_view query) { return json::read_query<StateQuery>(query); }
Result<StreamQuery> read_stream_query(std::string_view query) { return json::read_query<StreamQuery>(query); }

request_traces::persistence::cursor::ReplayRequest replay_request(const StreamQuery& query,
                                                                  std::optional<std::string_view> last_event_id) {
  request_traces::persistence::cursor::ReplayRequest request;
  // Presence decides here, not content, so an empty "after" still keeps the header from being
  // used. A header value with other bytes is dropped without an error.
  if (query.after) {
    request.cursor = query.after;
  } else if (last_event_id && is_event_id_text(*last_event_id)) {
    request.cursor = std::string(*last_event_id);
  }
  return request;
}

}  // namespace ostrel::control_plane::inspection
