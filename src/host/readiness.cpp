/*
 * Runs the two steps that bring a host into service: the executor connection is marked ready, then
 * the assigned actor, if there is one, is activated. activate_host fixes that order against the
 * HostActivation interface, and ExecutorActivation carries the steps out on the real executor and
 * actor host.
 */
#include "host/readiness.hpp"

#include <utility>

namespace ostrel::host::process {

namespace asio = boost::asio;
namespace ec = actor::executor_connection;

namespace {

class ExecutorActivation final : public HostActivation {
 public:
  ExecutorActivation(std::shared_ptr<SupervisedExecutor> executor, std::shared_ptr<ec::SqliteCommitHandler> commits,
                     std::shared_ptr<HostSockets> sockets, ActorHost host)
      : executor_(std::move(executor)),
        commits_(std::move(commits)),
        sockets_(std::move(sockets)),
        host_(std::move(host)) {}

  // The handler and the sockets are handed over here, before any activation, and this object keeps
  // its own references to both.
  asio::awaitable<Status> mark_ready() override { return executor_->mark_ready(commits_, sockets_); }
  asio::awaitable<Result<std::uint64_t>> activate(actor::ActorKey actor) override {
    return host_.activate(std::move(actor));
  }

 private:
  std::shared_ptr<SupervisedExecutor> executor_;
  std::shared_ptr<ec::SqliteCommitHandler> commits_;
  std::shared_ptr<HostSockets> sockets_;
  ActorHost host_;
};

}  // namespace

asio::awaitable<Result<std::uint64_t>> activate_host(std::optional<actor::ActorKey> assigned_actor,
                                                     HostActivation& host) {
  // An error returns at once, so no actor is activated over a connection that did not become
  // ready.
  CO_TRY_VOID(co_await host.mark_ready());
  // A host without an assigned actor is ready at this point and reports epoch 0.
  if (!assigned_actor) co_return std::uint64_t{0};
  co_return co_await host.activate(std::move(*assigned_actor));
}

std::unique_ptr<HostActivation> executor_activation(std::shared_ptr<SupervisedExecutor> executor,
                                                    std::shared_ptr<ec::SqliteCommitHandler> commits,
                                                    std::shared_ptr<HostSockets> sockets, ActorHost host) {
  return std::make_unique<ExecutorActivation>(std::move(executor), std::move(commits), std::move(sockets),
                                              std::move(host));
}

}  // namespace ostrel::host::process
