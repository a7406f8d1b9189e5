// The sandbox provider of development mode: every actor host it hands out is
// a child process supervised by the local runtime and recorded in the local
// host store.
//
// A host's own report of readiness is never trusted alone: before a ready
// host is handed out, the actor's ownership record must show this host's
// lease as its current, unexpired owner lease. A host that fails that check
// is retired and another one is started, at most kHostStartsPerEnsure hosts
// in all for one ensure_host.
//
// Thread safety: a LocalSandboxProvider is a shared handle; any number of its
// operations may run at once from any tasks. It keeps no state of its own:
// every host's state is its store row.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "clock.hpp"
#include "placement/placement.hpp"
#include "sandbox/local/runtime.hpp"
#include "sandbox/provider.hpp"

namespace ostrel::sandbox::local {

inline constexpr std::string_view kOwnRegistry = "local hosts use their own process registry";
// How many hosts one ensure_host starts before it gives up on a ready host
// that the ownership record does not confirm.
inline constexpr int kHostStartsPerEnsure = 3;

class LocalSandboxProvider final : public SandboxProvider {
 public:
  LocalSandboxProvider(LocalRuntime runtime, std::filesystem::path project_dir,
                       std::shared_ptr<placement::ObjectPlacementStore> placement,
                       std::shared_ptr<const clock::Clock> clock);

  boost::asio::awaitable<Status> wait_ready(std::string host_id) override;
  boost::asio::awaitable<Result<std::vector<std::string>>> stopped_spares(
      std::vector<SpareHandle> spares) override;
  boost::asio::awaitable<Result<ActorHostHandle>> ensure_host(ActorHostRequest request) override;
  boost::asio::awaitable<Result<HostTermination>> terminate_hosts(HostTerminationRequest request) override;

  // Development mode stops: cancels the runtime, then retires every host row
  // in the store (a failure is logged and otherwise ignored).
  boost::asio::awaitable<void> shutdown();

  const LocalRuntime& runtime() const { return runtime_; }

 private:
  LocalRuntime runtime_;
  local_store::LocalHostStore store_;
  std::filesystem::path project_dir_;
  std::shared_ptr<placement::ObjectPlacementStore> placement_;
  std::shared_ptr<const clock::Clock> clock_;
};

// Whether two paths name the same components, whatever separators they are
// written with ("/a//b/" and "/a/b" do).
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace ostrel::sandbox::local
