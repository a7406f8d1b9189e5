// A connection's metadata at the deepest nesting a ticket may carry passes
// every record that carries it between gateways, hosts and the control
// plane, written and read as this system does; one level deeper is refused
// where metadata enters, and would fail the deepest of those records.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "actor/socket.hpp"
#include "control_plane/client/protocol.hpp"
#include "control_plane/socket_gateway/socket_operation.hpp"
#include "host_leases/socket_inventory.hpp"
#include "json/writer.hpp"
#include "sockets/events.hpp"
#include "sockets/operations.hpp"

namespace ostrel::control_plane::socket_gateway {
namespace {
namespace metadata_depth_test {

using actor::ActorSocketConnection;
using actor::ActorSocketEffect;
using actor::ActorSocketEvent;

// Arrays nested `depth` levels deep: [[...[]...]].
nlohmann::json nested(std::size_t depth) {
  // The innermost empty array is level one, so the loop starts at 1 and adds depth - 1 wrappers:
  // nested(3) gives [[[]]]. A depth of 0 also gives []. json::array wraps its one element
  // explicitly, where plain braces around a single json value may be taken as a copy.
  nlohmann::json value = nlohmann::json::array();
  for (std::size_t i = 1; i < depth; ++i) value = nlohmann::json::array({std::move(value)});
  return value;
}

// Writes the value, reads the text back and compares. The result is "ok", "changed" for a value
// that reads back differently, or the reader's error text, so a failing test names the cause.
// Callers must spell out T, because it can't be deduced from a lambda passed as a std::function.
template <class T>
std::string round_trip(const T& value, std::function<std::string(const T&)> write,
                       std::function<Result<T>(std::string_view)> read) {
  Result<T> back = read(write(value));
  if (!back) return back.error().to_string();
  return *back == value ? "ok" : "changed";
}

// Each carrier: its name and whether the metadata came through unchanged.
std::vector<std::pair<std::string, std::string>> carry(const nlohmann::json& metadata) {
  // One actor, one connection and one effect are shared by the carriers below, so each is measured
  // with the same metadata and they differ only in the layers they put around it. Those layers
  // count towards the nesting a reader sees, which is why the metadata limit has to leave room for
  // them.
  const actor::ActorKey actor{"p", "chat", "r1"};
  const ActorSocketConnection connection{"c1", metadata, {"t"}};
  const ActorSocketEffect set_metadata{ActorSocketEffect::SetMetadata{"c1", metadata}};
  std::vector<std::pair<std::string, std::string>> out;

  // The metadata travels twice here, in the Connect event and in the list of connections, and both
  // copies must survive. This entry has to stay first: the test takes front() as the carrier that
  // one more level breaks.
  sockets::SocketEventRequest event{request_tracking::HostState::warm, 0.5, 3,
                                    actor::ActorSocketInvocation{"r", actor, {ActorSocketEvent::Connect{connection}},
                                                                 {connection}}};
  out.emplace_back("socket event to the host",
                   round_trip<sockets::SocketEventRequest>(
                       event, [](const auto& v) { return sockets::to_json(v); }, sockets::socket_event_request_from_json));

  sockets::SocketEventReply reply{sockets::SocketEventReply::Completed{{set_metadata}}};
  out.emplace_back("socket event reply",
                   round_trip<sockets::SocketEventReply>(
                       reply, [](const auto& v) { return sockets::to_json(v); }, sockets::socket_event_reply_from_json));

  // Encoding a command may itself fail. value_or turns that into empty text, which can't read back
  // as the same command, so the failure still shows as something other than "ok".
  protocol::ControlPlaneCommand command{
      protocol::ControlPlaneCommand::SocketOperation{actor, {sockets::SocketOperation::Publish{{set_metadata}}}}};
  out.emplace_back("host's socket operation",
                   round_trip<protocol::ControlPlaneCommand>(
                       command, [](const auto& v) { return protocol::encode_command(v).value_or(""); },
                       protocol::decode_command));

  protocol::ControlPlaneCommandReply listed{protocol::ControlPlaneCommandReply::SocketOperation{
      {sockets::SocketOperationReply::Connections{{connection}}}}};
  out.emplace_back("connections answered to the host",
                   round_trip<protocol::ControlPlaneCommandReply>(
                       listed, [](const auto& v) { return protocol::encode_reply(v).value_or(""); },
                       protocol::decode_reply));

  socket_operation::GatewayOperationRequest forwarded{actor, "g1",
                                                      {sockets::SocketOperation::Publish{{set_metadata}}}};
  out.emplace_back("operation forwarded to the owning gateway",
                   round_trip<socket_operation::GatewayOperationRequest>(
                       forwarded,
                       [](const auto& v) {
                         // This request has only a write_json that appends to a Writer, so
                         // json::write supplies the writer and returns the finished text.
                         return json::write(v, [](json::Writer& w, const socket_operation::GatewayOperationRequest& r) {
                           socket_operation::write_json(w, r);
                         });
                       },
                       [](std::string_view text) { return json::read<socket_operation::GatewayOperationRequest>(text); }));

  std::vector<host_leases::ActorSocketInventory> inventory{{actor, {connection}}};
  out.emplace_back("socket inventory of another gateway",
                   round_trip<std::vector<host_leases::ActorSocketInventory>>(
                       inventory, [](const auto& v) { return host_leases::to_json(v); },
                       host_leases::actor_socket_inventories_from_json));
  return out;
}

TEST(SocketMetadataDepth, TheDeepestAcceptedMetadataPassesEveryCarrier) {
  // The number is pinned so that changing the constant fails here and leads to a look at the
  // carriers. The refusal text below repeats it and has to change along with it.
  EXPECT_EQ(actor::kMaxMetadataDepth, 123u);
  const nlohmann::json deepest = nested(actor::kMaxMetadataDepth);
  EXPECT_TRUE(actor::validate_metadata(deepest));
  for (const auto& [carrier, outcome] : carry(deepest)) EXPECT_EQ(outcome, "ok") << carrier;

  // One level deeper is refused, and the limit is exact: the socket event
  // to the host could not carry it.
  const nlohmann::json deeper = nested(actor::kMaxMetadataDepth + 1);
  const Status refused = actor::validate_metadata(deeper);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "socket metadata exceeds 123 levels of nesting");
  // carry does not validate, so it can push metadata past the limit through the records. Only the
  // first carrier is required to fail; the others wrap the metadata differently, and nothing is
  // claimed about them.
  const auto carried = carry(deeper);
  EXPECT_NE(carried.front().second, "ok") << carried.front().first;
}

}  // namespace metadata_depth_test
}  // namespace
}  // namespace ostrel::control_plane::socket_gateway
