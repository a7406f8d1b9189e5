/*
 * Adapts the keeper's current gateway to the command service's interface, turning the directory's
 * owner record into the service's own type.
 */
#include "control_plane/socket_gateway/gateway_access.hpp"

#include <utility>

namespace ostrel::control_plane::socket_gateway {

namespace asio = boost::asio;

GatewayAccess::GatewayAccess(std::shared_ptr<GatewayKeeper> gateway) : gateway_(std::move(gateway)) {}

asio::awaitable<Result<service::RoomOwner>> GatewayAccess::room_owner(actor::ActorKey actor) const {
  // This shared pointer keeps the gateway alive across the await even if the keeper replaces it
  // meanwhile.
  const std::shared_ptr<SocketGateway> gateway = gateway_->current();
  CO_TRY(GatewayOwner owner, co_await gateway->room_owner(std::move(actor)));
  co_return service::RoomOwner{std::move(owner.id), std::move(owner.route)};
}

}  // namespace ostrel::control_plane::socket_gateway
