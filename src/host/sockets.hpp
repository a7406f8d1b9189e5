// The host side of sockets: forwards the actor's connection lookups and
// socket effects to the control plane, behind the host's lease fence, and
// delivers the effects of completed operations after confirming ownership.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor/executor_connection/services.hpp"
#include "actor/protocol.hpp"
#include "actor/socket.hpp"
#include "core/error.hpp"
#include "sockets/operations.hpp"

namespace ostrel::host {

// What the host sockets use of the host storage: the lease fence and the
// ownership check.
class SocketAuthority {
 public:
  virtual ~SocketAuthority() = default;
  virtual Status ensure_authority() const = 0;
  virtual boost::asio::awaitable<Status> verify_actor_ownership(actor::ActorKey actor, std::string host_id,
                                                                std::uint64_t owner_epoch) const = 0;
};

// The executor connection takes it as its socket source and publisher, the
// dispatcher as its publisher, and the HTTP endpoints for deliveries.
class HostSockets final : public actor::executor_connection::HostSockets {
 public:
  HostSockets(std::shared_ptr<const SocketAuthority> storage,
              std::shared_ptr<sockets::SocketOperations> operations)
      : storage_(std::move(storage)), operations_(std::move(operations)) {}

  // `count` when count_only (the tag is then not sent), else `connections`.
  // A `published` reply fails with "unexpected connection lookup reply".
  boost::asio::awaitable<Result<actor::SocketQueryResult>> query(actor::ActorKey actor,
                                                                 actor::SocketQuery query) override;
  // Fence, then validation; an empty list sends nothing. Any reply counts
  // as delivered.
  boost::asio::awaitable<Status> publish(actor::ActorKey actor,
                                         std::vector<actor::ActorSocketEffect> effects) override;
  // Fence, ownership at `owner_epoch`, then publish.
  boost::asio::awaitable<Status> deliver_effects(std::vector<actor::ActorSocketEffect> effects,
                                                 actor::ActorKey actor, std::string host_id,
                                                 std::uint64_t owner_epoch);

 private:
  std::shared_ptr<const SocketAuthority> storage_;
  std::shared_ptr<sockets::SocketOperations> operations_;
};

}  // namespace ostrel::host
