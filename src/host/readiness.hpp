// The host's readiness and first activation: tell the executor connection
// that the host is ready (handing it the host's socket handles), wait until
// the customer's executor has attached, then activate the assigned actor.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor/protocol.hpp"
#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "core/error.hpp"
#include "host/sockets.hpp"

namespace ostrel::host::process {

// The readiness request the executor connection takes over its bounded
// request channel. It answers with the actor names the attached executor
// announced, or an error; dropping the reply means it disconnected first.
struct ReadinessRequest {
  std::shared_ptr<actor::ActorSocketSource> source;  // the host sockets
  std::shared_ptr<HostSockets> publisher;            // the same object
  std::shared_ptr<HostSockets> sockets;              // a further handle
  async::OneshotSender<Result<std::vector<std::string>>> reply;
};

using ReadinessRequestBox = std::shared_ptr<ReadinessRequest>;
using ReadinessSender = async::Sender<ReadinessRequestBox>;

// What readiness uses of the actor host: the first activation.
class FirstActivation {
 public:
  virtual ~FirstActivation() = default;
  virtual boost::asio::awaitable<Status> activate(actor::ActorKey actor) const = 0;
};

// "actor executor stopped" (the channel is closed), "actor executor
// disconnected before readiness", or the connection's error. Logs the
// attached executor's actor names once on success.
boost::asio::awaitable<Status> mark_ready(const ReadinessSender& connection,
                                          std::shared_ptr<HostSockets> sockets);

// mark_ready, then, for a host with an assigned actor, its activation.
boost::asio::awaitable<Status> activate_host(std::optional<actor::ActorKey> assigned_actor,
                                             const ReadinessSender& connection, const FirstActivation& host,
                                             std::shared_ptr<HostSockets> sockets);

}  // namespace ostrel::host::process
