// The one interface through which the control plane obtains actor hosts:
// development mode's local child processes, or Kubernetes sandboxes.
//
// A provider is created once at start-up, held as a shared handle for the
// process's whole life, and its operations may run concurrently from many
// tasks and threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "sandbox/records.hpp"

namespace ostrel::sandbox {

// What the default create_spare and retire_spare fail with.
inline constexpr std::string_view kNoGenericSpares = "provider does not support generic spares";

class SandboxProvider {
 public:
  virtual ~SandboxProvider() = default;

  // Success: the host with that ID is ready to take requests; otherwise a
  // failure (host_not_ready where the host is not). Default: ready at once.
  virtual boost::asio::awaitable<Status> wait_ready(std::string host_id);
  // Starts a spare. Its handle names the requested spare, reports the
  // requested zone as its canonical region and has non-empty resource ID,
  // route, control route and control token. Default: kNoGenericSpares.
  virtual boost::asio::awaitable<Result<SpareHandle>> create_spare(SpareRequest request);
  // After success the spare's sandbox is gone or going. Default: kNoGenericSpares.
  virtual boost::asio::awaitable<Status> retire_spare(SpareHandle spare);
  // The resource IDs of those of `spares` whose sandboxes have stopped.
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> stopped_spares(std::vector<SpareHandle> spares) = 0;
  // A running host for the request's actor: its host ID is the request's,
  // its owner epoch is not 0 and its lease is present and live.
  virtual boost::asio::awaitable<Result<ActorHostHandle>> ensure_host(ActorHostRequest request) = 0;
  // On success no host of the request's configuration serves any more.
  virtual boost::asio::awaitable<Result<HostTermination>> terminate_hosts(HostTerminationRequest request) = 0;
  // Called once at the role's shutdown, after the work that calls the
  // provider has ended: waits, bounded, for the work the provider started
  // in the background (a deletion begun when a start was cut short) and
  // cancels what cannot finish, so nothing it started outlives the role.
  // Default: nothing to wait for.
  virtual boost::asio::awaitable<void> stop();
};

}  // namespace ostrel::sandbox
