// The two seams the GKE sandbox provider stands on: the Kubernetes side
// (spare pods and customer Secrets) and the assignment of an actor to a
// waiting spare.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/error.hpp"
#include "sandbox/records.hpp"

namespace ostrel::sandbox::gke {

// Variable name to value. It holds credentials (the host token, customer
// secrets): never log it or put it in an error.
using Environment = std::map<std::string, std::string>;

class SandboxCluster {
 public:
  virtual ~SandboxCluster() = default;

  // The resource IDs of those spares whose pod is gone, was replaced, or has
  // finished or failed, in the order given.
  virtual boost::asio::awaitable<Result<std::vector<std::string>>> stopped_spares(std::vector<SpareHandle> spares) = 0;
  // A new pod named `request.name`, ready to take an assignment; the
  // handle's canonical region is `request.zone`.
  virtual boost::asio::awaitable<Result<SpareHandle>> create_spare(SpareRequest request) = 0;
  // On success the spare's pod is gone.
  virtual boost::asio::awaitable<Status> retire_spare(SpareHandle spare) = 0;
  // The customer environment of the named Secrets.
  virtual boost::asio::awaitable<Result<Environment>> secrets(std::vector<std::string> names) = 0;
  // The provider's stop(): the cluster's background work ended, bounded.
  // Default: nothing to wait for.
  virtual boost::asio::awaitable<void> stop() { co_return; }
};

class HostAssignment {
 public:
  virtual ~HostAssignment() = default;

  // Hands the environment to the spare; the host handle it answers with.
  virtual boost::asio::awaitable<Result<ActorHostHandle>> assign(SpareHandle spare, Environment environment) = 0;
};

}  // namespace ostrel::sandbox::gke
