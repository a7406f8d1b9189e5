/*
 * Checks the syntax rule for region names and the get_owner that ObjectPlacementStore provides on
 * top of get_owner_with_hint. FixedStore supplies a canned answer to the latter, and run_get_owner
 * drives the coroutine to its end on a private io_context.
 */
#include "placement/placement.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "clock.hpp"

namespace ostrel::bucket::runtime {
// Gives make_shared a complete type to build, so that a placement can carry a real hint.
struct OwnershipHint {
  std::uint64_t generation = 0;
};
}  // namespace ostrel::bucket::runtime

namespace ostrel::placement {
namespace {

TEST(ValidateRegionTest, Syntax) {
  // Covers the length limit on both sides, 64 and 65, and shows that upper case, blanks, slashes
  // and non-ASCII bytes are refused.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"north-america-central", true}, {"", false},          {std::string(64, 'a'), true},
      {std::string(65, 'a'), false},   {"North", false},     {"a b", false},
      {"a/b", false},                  {"0.-_9", true},      {"eu\xc3\xa9", false},
  };
  for (const auto& [region, valid] : cases) {
    auto status = validate_region(region);
    EXPECT_EQ(status.has_value(), valid) << region;
    if (!status) {
      EXPECT_EQ(status.error().to_string(), "sandbox region is invalid");
    }
  }
}

// A store that answers get_owner_with_hint from a fixed value.
class FixedStore final : public ObjectPlacementStore {
 public:
  explicit FixedStore(Result<std::optional<PlacementWithHint>> answer) : answer_(std::move(answer)) {}
  boost::asio::awaitable<Result<std::optional<PlacementWithHint>>> get_owner_with_hint(actor::ActorKey) override {
    co_return answer_;
  }

 private:
  Result<std::optional<PlacementWithHint>> answer_;
};

// The future is ready once io.run() returns, because the coroutine is the context's only work;
// get() rethrows an exception that escaped it.
Result<std::optional<ObjectPlacement>> run_get_owner(ObjectPlacementStore& store) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, store.get_owner(actor::ActorKey{"p", "n", "i"}), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(ObjectPlacementStoreTest, GetOwnerDropsTheHint) {
  ObjectPlacement placement;
  placement.owner_epoch = 7;
  placement.region = "r1";
  FixedStore present(std::optional<PlacementWithHint>(
      PlacementWithHint{placement, std::make_shared<bucket::runtime::OwnershipHint>()}));
  auto owner = run_get_owner(present);
  ASSERT_TRUE(owner);
  ASSERT_TRUE(owner->has_value());
  EXPECT_EQ(**owner, placement);

  // No owner is a success holding an empty optional, distinct from the store failure below, whose
  // message must come through unchanged.
  FixedStore absent(std::optional<PlacementWithHint>{});
  auto none = run_get_owner(absent);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  FixedStore failing(fail("bucket unavailable"));
  auto error = run_get_owner(failing);
  ASSERT_FALSE(error);
  EXPECT_EQ(error.error().to_string(), "bucket unavailable");
}

}  // namespace
}  // namespace ostrel::placement
