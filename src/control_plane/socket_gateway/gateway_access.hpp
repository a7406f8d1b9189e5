// The socket gateway as the command service uses it: its ID, authority,
// room owners, registry and HTTP client, behind the service's own interface.
//
//   service.set_gateway(std::make_shared<GatewayAccess>(gateway));
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "control_plane/service/service.hpp"
#include "control_plane/socket_gateway/socket_gateway.hpp"

namespace ostrel::control_plane::socket_gateway {

class GatewayAccess final : public service::SocketGatewayAccess {
 public:
  explicit GatewayAccess(std::shared_ptr<SocketGateway> gateway);

  const std::string& gateway_id() const override { return gateway_->owner().id; }
  Status ensure_authority() const override { return gateway_->ensure_authority(); }
  boost::asio::awaitable<Result<service::RoomOwner>> room_owner(actor::ActorKey actor) const override;
  const sockets::SocketRegistry& registry() const override { return registry_; }
  std::shared_ptr<const http::HttpClient> http_client() const override { return gateway_->client(); }

 private:
  std::shared_ptr<SocketGateway> gateway_;
  sockets::SocketRegistry registry_;
};

}  // namespace ostrel::control_plane::socket_gateway
