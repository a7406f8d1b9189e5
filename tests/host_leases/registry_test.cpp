#include "host_leases/records.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace ostrel::host_leases {
namespace {

// A registry that records what reached register_with_inventory.
class RecordingRegistry final : public HostLeaseRegistry {
 public:
  boost::asio::awaitable<Result<HostLease>> register_with_inventory(
      HostLeaseRequest request, std::optional<std::vector<actor::ActorKey>> residents,
      std::optional<std::vector<ActorQueueInventory>> inventory) override {
    if (auto valid = request.validate_duration(); !valid) co_return std::unexpected(std::move(valid).error());
    written = activation_inventory_for(actor::ActorKey{"p", "n", "i"}, residents, inventory);
    co_return HostLease{request.id, request.session_id, request.route, 1000 + request.duration_ms};
  }
  boost::asio::awaitable<Status> unregister(std::string, std::string) override { co_return Status{}; }
  ActivationInventory written;
};

template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(HostLeaseRegistryTest, RegisterChainsToTheInventoryForm) {
  RecordingRegistry registry;
  auto lease = run(registry.register_lease(HostLeaseRequest{"h", "s", "r", 500}));
  ASSERT_TRUE(lease);
  EXPECT_EQ(*lease, (HostLease{"h", "s", "r", 1500}));
  EXPECT_EQ(to_json(registry.written), R"({"resident":null,"waiting":null})");

  auto with_residents = run(registry.register_with_residents(HostLeaseRequest{"h", "s", "r", 500},
                                                             std::vector<actor::ActorKey>{{"p", "n", "i"}}));
  ASSERT_TRUE(with_residents);
  EXPECT_EQ(to_json(registry.written), R"({"resident":true,"waiting":null})");

  auto refused = run(registry.register_lease(HostLeaseRequest{"h", "s", "r", 0}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "host lease duration must be positive");
}

}  // namespace
}  // namespace ostrel::host_leases
