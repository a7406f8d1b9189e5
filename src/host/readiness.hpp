// The host's readiness and first activation: mark the executor connection
// ready (handing it the commit capture and the host's socket service), then
// activate the assigned actor through the actor host.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "actor/executor_connection/executor.hpp"
#include "actor/protocol.hpp"
#include "core/error.hpp"
#include "host/actor_host.hpp"
#include "host/executor_supervisor.hpp"
#include "host/sockets.hpp"

namespace ostrel::host::process {

// What readiness uses of the executor connection and the actor host.
class HostActivation {
 public:
  virtual ~HostActivation() = default;
  // The connection's mark_ready: "actor executor stopped", "actor executor
  // disconnected before readiness" or the connection's error.
  virtual boost::asio::awaitable<Status> mark_ready() = 0;
  // The activation of `actor`; its owner epoch.
  virtual boost::asio::awaitable<Result<std::uint64_t>> activate(actor::ActorKey actor) = 0;
};

// mark_ready, then, for a host with an assigned actor, its activation. The
// owner epoch of the activation; 0 without an assigned actor.
boost::asio::awaitable<Result<std::uint64_t>> activate_host(std::optional<actor::ActorKey> assigned_actor,
                                                            HostActivation& host);

// The production activation over a started executor connection (borrowed: it
// must outlive the object) and the actor host.
std::unique_ptr<HostActivation> executor_activation(
    std::shared_ptr<SupervisedExecutor> executor,
    std::shared_ptr<actor::executor_connection::SqliteCommitHandler> commits, std::shared_ptr<HostSockets> sockets,
    ActorHost host);

}  // namespace ostrel::host::process
