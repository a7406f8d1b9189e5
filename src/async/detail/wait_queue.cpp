#include "async/detail/wait_queue.hpp"

#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/query.hpp>

#include <unordered_map>

namespace ostrel::async::detail {
namespace {

// Per execution context: the waiters parked by the primitives on behalf of
// handlers that belong to it. At context shutdown their handlers are
// destroyed, as Asio does with its own pending operations.
class ParkedRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkedRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<ParkedBase>& waiter) {
    std::lock_guard lock(mu_);
    parked_[waiter.get()] = waiter;
  }

  void remove(ParkedBase* waiter) {
    std::lock_guard lock(mu_);
    parked_.erase(waiter);
  }

 private:
  void shutdown() override {
    std::unordered_map<ParkedBase*, std::weak_ptr<ParkedBase>> taken;
    {
      std::lock_guard lock(mu_);
      taken.swap(parked_);
    }
    std::vector<std::shared_ptr<void>> handlers;
    for (auto& [raw, weak] : taken) {
      if (auto waiter = weak.lock()) handlers.push_back(waiter->abandon());
    }
    // Destroying the handlers destroys the coroutine frames they own, which
    // may in turn park or complete other waiters: done outside every lock.
    handlers.clear();
  }

  std::mutex mu_;
  std::unordered_map<ParkedBase*, std::weak_ptr<ParkedBase>> parked_;
};

asio::execution_context::id ParkedRegistry::id;

ParkedRegistry& registry_of(asio::any_io_executor& work) {
  return asio::use_service<ParkedRegistry>(asio::query(work, asio::execution::context));
}

}  // namespace

void register_parked(asio::any_io_executor& work, const std::shared_ptr<ParkedBase>& waiter) {
  registry_of(work).add(waiter);
}

void unregister_parked(asio::any_io_executor& work, ParkedBase* waiter) { registry_of(work).remove(waiter); }

asio::awaitable<bool> wait_notified(std::shared_ptr<Notify> notify) {
  return park<bool>(
      std::move(notify), std::monostate{},
      [](Notify& n, std::monostate&) -> std::optional<bool> {
        if (n.flagged) return true;
        return std::nullopt;
      },
      [](Notify& n) -> WaitQueue<bool>& { return n.waiters; }, NoCancelHook{});
}

}  // namespace ostrel::async::detail
