#include "control_plane/socket_gateway/gateway_access.hpp"

#include <utility>

namespace ostrel::control_plane::socket_gateway {

namespace asio = boost::asio;

GatewayAccess::GatewayAccess(std::shared_ptr<SocketGateway> gateway)
    : gateway_(std::move(gateway)), registry_(gateway_->registry()) {}

asio::awaitable<Result<service::RoomOwner>> GatewayAccess::room_owner(actor::ActorKey actor) const {
  CO_TRY(GatewayOwner owner, co_await gateway_->room_owner(std::move(actor)));
  co_return service::RoomOwner{std::move(owner.id), std::move(owner.route)};
}

}  // namespace ostrel::control_plane::socket_gateway
