// The observe pages that look at actors rather than traces: one actor's
// persisted state (GET ".../observe/state"), its state history
// (".../observe/state/history") and the project's actor inventory
// (".../observe/actors").
//
// Each runs the common front (front.hpp) and bounds its main read by the
// inspector's read deadline (25 s): when it passes the read is cancelled and
// the page answers 503 "unavailable" with its own message. Validation errors
// are 400 "invalid_request" with their text; reader and contract failures
// 500 "internal" with the outermost message.
//
// Bodies:
//   state    {"schema": the actor class's socket schema in the published
//            contract or null, "snapshot": the state or null}, written as a
//            generic JSON value: members in ascending byte order at every
//            level.
//   history  {"records": [StateRecord...], "nextBefore": n | null}.
//   actors   Inventory: {"actors": [{"actorName", "live", "dormant",
//            "unknown", "instances": [{"actorId", "status", "connections":
//            [{"id", "metadata"}], "waiting": null | [{"id",
//            "operation"} (and "running": true on one that runs now)]}]}],
//            "connectionsComplete"}, in this order.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "control_plane/contracts.hpp"
#include "control_plane/inspection/inspector.hpp"
#include "http/message.hpp"
#include "json/exact_value.hpp"
#include "json/writer.hpp"
#include "placement/placement.hpp"

namespace ostrel::control_plane::inspection {

inline constexpr std::string_view kStateTimedOut = "State inspection timed out";
inline constexpr std::string_view kHistoryTimedOut = "State history timed out";
inline constexpr std::string_view kInventoryTimedOut = "Actor inventory timed out";
inline constexpr std::uint64_t kDefaultStateHistoryLimit = 25;

http::awaitable<http::Response> inspect_state(InspectionState state, http::Request request);
http::awaitable<http::Response> state_history(InspectionState state, http::Request request);
http::awaitable<http::Response> list_actors(InspectionState state, http::Request request);

// The socket schema the contract declares for `actor_name`: the "schema" of
// the "socket" of the first element of the document's "actors" array whose
// "actorName" is that name; null when any step finds nothing.
json::ExactValue socket_schema(const std::optional<contracts::PublishedContract>& contract,
                               std::string_view actor_name);

// The project's inventory as the actors page shows it: the reader's classes
// by name in byte order (a later class of the same name replacing an
// earlier one), with a class of no instances and zero counts for each name
// only the published contract declares. No deadline of its own.
http::awaitable<Result<placement::ActorInventory>> read_inventory(InspectionState state, std::string project_id);

void write_json(json::Writer& w, const placement::ActorInventory& inventory);
std::string inventory_json(const placement::ActorInventory& inventory);

}  // namespace ostrel::control_plane::inspection
