// The socket inventory across gateways: which browser connections each
// actor of a project has, wherever its room lives.
//
//   auto reader = std::make_shared<GatewayInventoryReader>(storage, gateway, api_secret);
//   Result<placement::ActorInventory> actors = co_await reader->actor_inventory("p");
//
// A gateway asks every live owner of the project's rooms for its part
// (SocketGateway::inventory, which calls fetch_gateway_inventory per owner:
// itself from its own registry, the others with POST
// "/internal/socket-inventory"); the reader writes the connections into the
// storage-side inventory and reports the inventory incomplete when a
// gateway could not answer.
//
// Thread safety: every function here may be called from any task at once;
// the reader holds nothing that changes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "control_plane/admin_service.hpp"
#include "control_plane/socket_gateway/gateway_keeper.hpp"
#include "control_plane/socket_gateway/socket_gateway.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "host_leases/records.hpp"
#include "host_leases/socket_inventory.hpp"
#include "http/router.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "placement/placement.hpp"

namespace ostrel::control_plane::socket_inventory {

using socket_gateway::GatewayInventory;
using socket_gateway::GatewayKeeper;
using socket_gateway::GatewayOwner;
using socket_gateway::SocketGateway;

inline constexpr std::string_view kInventoryPath = "/internal/socket-inventory";

// The body of an inventory request: the project, and the ID of the gateway
// asked, as the socket directory lists it. Written compactly in this order;
// read with both members required, other members ignored, or as the array
// [project, gateway_id].
struct InventoryRequest {
  std::string project;
  std::string gateway_id;
  friend bool operator==(const InventoryRequest&, const InventoryRequest&) = default;
};
bool read_json(json::Decoder& d, InventoryRequest& out);
void write_json(json::Writer& w, const InventoryRequest& request);

// The address an owner is asked at: its route without trailing "/", then
// "/internal/socket-inventory".
std::string inventory_url(std::string_view route);

// One gateway's part of the project's inventory. This gateway's own part is
// its registry's answer, without HTTP. Any other owner is sent, with the
// gateway's shared client, a POST with `authorization` as the Authorization
// value (a secret header, so never logged; sent empty when empty) and the
// JSON InventoryRequest, all within the gateway's inventory timeout (5 s) of
// the runtime's monotonic time. A status outside 2xx is an error carrying
// it (Error::upstream_status); a body that is not a JSON array of inventories is
// an error. Every error names the request URL and nothing of the headers.
boost::asio::awaitable<Result<std::vector<host_leases::ActorSocketInventory>>> fetch_gateway_inventory(
    const SocketGateway& gateway, GatewayOwner owner, std::string project, std::string authorization);

// POST "/internal/socket-inventory", on a route that defers its body: the
// first failure answers, in plain text. A content type that is not JSON
// gets the JSON layer's 415; then `admin.authenticate` on the Authorization
// value (absent or not visible ASCII: the empty text) → 403, before any
// byte of the body is read; then the body, at most 2 MiB (413 "length limit
// exceeded" past it), and the JSON body reader's rejections (400, 422); the
// project ID → 400; the gateway's authority → 503; a "gateway_id" other than
// this gateway's → 503 "gateway ownership changed". Otherwise 200 with the
// JSON array of the registry's inventory of the project. The gateway is the
// keeper's current one when the request arrives.
http::Handler inventory_handler(std::shared_ptr<GatewayKeeper> gateway,
                                std::shared_ptr<const admin::AdminService> admin);

// A router with the single route POST "/internal/socket-inventory" (its body
// deferred to the handler, at most 2 MiB), for the gateway's router to
// merge.
http::Router router(std::shared_ptr<GatewayKeeper> gateway, std::shared_ptr<const admin::AdminService> admin);

// The storage side's inventory with the gateways' connections written in.
// Each call reads both anew, at once; the first failure of either fails the
// call and abandons the other.
class GatewayInventoryReader final : public placement::ActorInventoryReader {
 public:
  // The Authorization value sent to other gateways is "Bearer " and the
  // secret, or empty without one. Each call asks the keeper's current
  // gateway.
  GatewayInventoryReader(std::shared_ptr<placement::ActorInventoryReader> storage_reader,
                         std::shared_ptr<GatewayKeeper> gateway, std::optional<Secret> secret);

  // Actors by name in byte order. Each gateway entry replaces the
  // connections (reduced to ID and metadata) of its instance; an instance
  // storage does not know is added as dormant (a new summary when its name
  // is new, its `dormant` count raised). Nothing else of storage's answer
  // changes but `connections_complete`, which is storage's flag and the
  // gateways' completeness.
  boost::asio::awaitable<Result<placement::ActorInventory>> actor_inventory(std::string project_id) override;

 private:
  const Secret authorization_;
  const std::shared_ptr<placement::ActorInventoryReader> storage_reader_;
  const std::shared_ptr<GatewayKeeper> gateway_;
};

// The merge itself, as the reader does it.
placement::ActorInventory merge_socket_inventory(placement::ActorInventory storage,
                                                 const GatewayInventory& sockets);

}  // namespace ostrel::control_plane::socket_inventory
