// In-process stand-ins for the host's storage fence, the control plane's
// socket operations and the actor host's dispatcher.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "host/http.hpp"
#include "host/sockets.hpp"

namespace ostrel::testing {

// Each check answers with whatever the test last put in fence or ownership, and records that it
// was asked.
class FakeAuthority final : public host::SocketAuthority {
 public:
  Status ensure_authority() const override {
    std::lock_guard lock(mu);
    ++fence_checks;
    return fence;
  }
  boost::asio::awaitable<Status> verify_actor_ownership(actor::ActorKey, std::string host_id,
                                                        std::uint64_t owner_epoch) const override {
    std::lock_guard lock(mu);
    // The actor key is dropped, so a test can assert the host id and epoch but not which actor was
    // checked.
    ownership_checks.emplace_back(std::move(host_id), owner_epoch);
    co_return ownership;
  }

  // Mutable because the overrides are const. A test reading these fields while calls may still run
  // must take the lock itself.
  mutable std::mutex mu;
  Status fence;
  Status ownership;
  mutable int fence_checks = 0;
  mutable std::vector<std::pair<std::string, std::uint64_t>> ownership_checks;
};

class FakeOperations final : public sockets::SocketOperations {
 public:
  boost::asio::awaitable<Result<sockets::SocketOperationReply>> execute(
      actor::ActorKey actor, sockets::SocketOperation op) override {
    // Runs only once the coroutine is awaited. No suspension happens under the lock, so it is
    // never held across a co_await.
    std::lock_guard lock(mu);
    calls.emplace_back(std::move(actor), std::move(op));
    co_return reply;
  }

  std::mutex mu;
  std::vector<std::pair<actor::ActorKey, sockets::SocketOperation>> calls;
  Result<sockets::SocketOperationReply> reply =
      sockets::SocketOperationReply{sockets::SocketOperationReply::Published{}};
};

class FakeInvoker final : public host::HostInvoker {
 public:
  explicit FakeInvoker(std::string id) : id_(std::move(id)) {}
  const std::string& host_id() const override { return id_; }
  boost::asio::awaitable<host::SubmitResult> submit(host::Submission submission) const override {
    std::lock_guard lock(mu);
    submissions.push_back(std::move(submission));
    co_return next;
  }

  mutable std::mutex mu;
  mutable std::vector<host::Submission> submissions;
  // Copied out, not consumed: two submits without a change in between get the same result.
  host::SubmitResult next;

 private:
  std::string id_;
};

// Runs a coroutine to its end on a private io_context.
template <class T>
T run_sync(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  // co_spawn has only queued the task, so without this run the get below would block forever. An
  // exception from the task is rethrown by get.
  io.run();
  return future.get();
}

}  // namespace ostrel::testing
