// The socket gateway as the command service uses it: its ID, authority,
// room owners, registry and HTTP client, behind the service's own interface.
// Each call reads the keeper's current gateway.
//
//   service.set_gateway(std::make_shared<GatewayAccess>(keeper));
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control_plane/service/service.hpp"
#include "control_plane/socket_gateway/gateway_keeper.hpp"
#include "control_plane/socket_gateway/socket_gateway.hpp"

namespace ostrel::control_plane::socket_gateway {

class GatewayAccess final : public service::SocketGatewayAccess {
 public:
  explicit GatewayAccess(std::shared_ptr<GatewayKeeper> gateway);

  std::string gateway_id() const override { return gateway_->current()->owner().id; }
  Status ensure_authority() const override { return gateway_->ensure_authority(); }
  boost::asio::awaitable<Result<service::RoomOwner>> room_owner(actor::ActorKey actor) const override;
  sockets::SocketRegistry registry() const override { return gateway_->current()->registry(); }
  std::shared_ptr<const http::HttpClient> http_client() const override { return gateway_->current()->client(); }

 private:
  std::shared_ptr<GatewayKeeper> gateway_;
};

}  // namespace ostrel::control_plane::socket_gateway
