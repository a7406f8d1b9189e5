// The production sandbox provider: actor hosts and spares as Kubernetes
// pods under gVisor.
//
// A claimed spare (or, without one, a pod made for this host alone) becomes
// the host of one actor: the provider checks its region, resolves the
// deployment's customer secrets, posts the host's whole environment to the
// spare and accepts only the exact identity it asked for. A pod that fails
// any step after it was obtained is retired at once.
#pragma once

#include <memory>

#include "clock.hpp"
#include "sandbox/gke/cluster.hpp"
#include "sandbox/provider.hpp"

namespace ostrel::sandbox::gke {

inline constexpr std::string_view kLogTarget = "ostrel::sandbox::gke";
inline constexpr std::string_view kDirectHostPrefix = "qo-actor-";

class GkeSandboxProvider final : public SandboxProvider {
 public:
  GkeSandboxProvider(std::shared_ptr<SandboxCluster> cluster, std::shared_ptr<HostAssignment> assignment,
                     std::shared_ptr<const clock::Clock> clock);

  // The image must be pinned by digest (validate_image); then the cluster's.
  boost::asio::awaitable<Result<SpareHandle>> create_spare(SpareRequest request) override;
  boost::asio::awaitable<Status> retire_spare(SpareHandle spare) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> stopped_spares(std::vector<SpareHandle> spares) override;
  boost::asio::awaitable<Result<ActorHostHandle>> ensure_host(ActorHostRequest request) override;
  // Always fails: these hosts are retired only by the spare pool.
  boost::asio::awaitable<Result<HostTermination>> terminate_hosts(HostTerminationRequest request) override;
  // The cluster's stop().
  boost::asio::awaitable<void> stop() override;

 private:
  boost::asio::awaitable<Result<ActorHostHandle>> assign_spare(const ActorHostRequest& request,
                                                               const SpareHandle& spare);

  std::shared_ptr<SandboxCluster> cluster_;
  std::shared_ptr<HostAssignment> assignment_;
  std::shared_ptr<const clock::Clock> clock_;
};

}  // namespace ostrel::sandbox::gke
