/*
 * Checks the rules of the host lease records: duration bounds, expiry, JSON reading and writing,
 * and how an activation's inventory is built from registration lists. The JSON tests are mostly
 * tables fed to round_trip, which reads a text as the given type and returns either the text
 * written back or "error: " with the message, so one string comparison covers success and failure.
 * Inputs and outputs differ on purpose where reading is more lenient than writing. The error texts
 * are compared word for word, so a change of wording in the parser shows up here.
 */
#include "host_leases/records.hpp"

#include <gtest/gtest.h>

#include "actor/json_test_util.hpp"
#include "host_leases/socket_inventory.hpp"
#include "json/text.hpp"

namespace ostrel::host_leases {
namespace {

using testing::JsonCase;
using testing::round_trip;

// Both edges are tried from each side: 0 fails and 1 passes, 60000 passes and 60001 fails. A good
// status has no error to print, so the table writes it as "ok".
TEST(HostLeaseRequestTest, DurationBounds) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "host lease duration must be positive"},
      {1, "ok"},
      {60000, "ok"},
      {60001, "host lease duration must not exceed 60000ms"},
  };
  for (const auto& [duration, expected] : cases) {
    HostLeaseRequest request{"h", "s", "r", duration};
    auto status = request.validate_duration();
    EXPECT_EQ(status ? std::string("ok") : status.error().to_string(), expected) << duration;
  }
}

// The expiry itself is outside the lease: with an expiry of 1000 the lease is live at 999 and no
// longer at 1000.
TEST(HostLeaseTest, LiveUntilItsExpiry) {
  HostLease lease{"h1", "s1", "r1", 1000};
  EXPECT_TRUE(lease.is_live(999));
  EXPECT_FALSE(lease.is_live(1000));
}

// Fields may come in any order but are written in one fixed order, and unknown ones are dropped,
// however deeply nested. With `id` and `route` both missing, `id` is the one reported. The largest
// u64 must come back digit for digit, which a detour through a double would not give. An array is
// read by position and needs all four elements.
TEST(HostLeaseJsonTest, Cases) {
  const std::string written = R"({"id":"h1","session_id":"s1","route":"r1","expires_at_ms":5})";
  const std::vector<JsonCase> cases = {
      {R"({"route":"r1","expires_at_ms":5,"session_id":"s1","id":"h1"})", written},
      {R"({"id":"h1","session_id":"s1","route":"r1","expires_at_ms":5,"note":{"deep":[1,{"x":null}]}})", written},
      {R"({"session_id":"s1","expires_at_ms":5})", "error: missing field `id`"},
      {R"({"id":"h1","session_id":"s1","route":"r1"})", "error: missing field `expires_at_ms`"},
      {R"({"id":"h1","id":"h2","session_id":"s1","route":"r1","expires_at_ms":5})", "error: duplicate field `id`"},
      {R"({"id":"h1","session_id":"s1","route":"r1","expires_at_ms":-1})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"id":"h1","session_id":"s1","route":"r1","expires_at_ms":1.5})",
       "error: invalid type: floating point `1.5`, expected u64"},
      {R"({"id":"h1","session_id":"s1","route":"r1","expires_at_ms":18446744073709551615})",
       R"({"id":"h1","session_id":"s1","route":"r1","expires_at_ms":18446744073709551615})"},
      {R"(["h1","s1","r1",5])", written},
      {R"(["h1","s1","r1"])", "error: invalid length 3, expected struct HostLease with 4 elements"},
      {R"({"id":"","session_id":"","route":"","expires_at_ms":0})", R"({"id":"","session_id":"","route":"","expires_at_ms":0})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<HostLease>(c.input), c.expected) << c.input;
  // Only the start of the text is checked for an array that is too long: rfind from position 0 can
  // match nowhere else, so it gives 0 for an error and npos otherwise.
  EXPECT_EQ(round_trip<HostLease>(R"(["h1","s1","r1",5,6])").rfind("error: ", 0), 0u);
}

// Reads the lease from a JSON value that is already parsed, under the same leniency towards
// unknown fields. The error is the bare message, without the "error: " that the tables show.
TEST(HostLeaseJsonTest, FromAParsedValue) {
  auto lease = host_lease_from_value(
      json::parse_value(R"({"id":"h1","session_id":"s1","route":"r1","expires_at_ms":5,"x":null})"));
  ASSERT_TRUE(lease);
  EXPECT_EQ(*lease, (HostLease{"h1", "s1", "r1", 5}));
  auto bad = host_lease_from_value(nlohmann::json("lease"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "invalid type: string \"lease\", expected struct HostLease");
}

// Both fields may be absent, and absent and null read the same and are written as null. False and
// an empty list are kept apart from that: they say that the answer is known. Inside a waiting
// operation, `id` and `operation` are required and unknown fields are dropped.
TEST(ActivationInventoryJsonTest, Cases) {
  const std::vector<JsonCase> cases = {
      {"{}", R"({"resident":null,"waiting":null})"},
      {R"({"resident":false,"waiting":[]})", R"({"resident":false,"waiting":[]})"},
      {R"({"resident":true,"waiting":[{"id":"w1","operation":"increment"}]})",
       R"({"resident":true,"waiting":[{"id":"w1","operation":"increment"}]})"},
      {"[true]", "error: invalid length 1, expected struct ActivationInventory with 2 elements"},
      {"[null,null]", R"({"resident":null,"waiting":null})"},
      {R"({"resident":true,"resident":false})", "error: duplicate field `resident`"},
      {R"({"waiting":[{"id":"w1","operation":"m","extra":[1,2]}]})",
       R"({"resident":null,"waiting":[{"id":"w1","operation":"m"}]})"},
      {R"({"waiting":[{"id":"w1","operation":"m"},{"operation":"m"}]})", "error: missing field `id`"},
      // A running operation is marked; the mark is left out for the others.
      {R"({"waiting":[{"id":"w1","operation":"m","running":true},{"id":"w2","operation":"n","running":false}]})",
       R"({"resident":null,"waiting":[{"id":"w1","operation":"m","running":true},{"id":"w2","operation":"n"}]})"},
      {R"({"resident":1})", "error: invalid type: integer `1`, expected a boolean"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ActivationInventory>(c.input), c.expected) << c.input;
  EXPECT_EQ(round_trip<WaitingOperation>(R"({"id":"w1"})"), "error: missing field `operation`");
  EXPECT_EQ(round_trip<WaitingOperation>(R"(["w1"])"),
            "error: invalid length 1, expected struct WaitingOperation with 2 elements");
  // The running mark has no place in the array form.
  EXPECT_EQ(round_trip<WaitingOperation>(R"(["w1","m"])"), R"({"id":"w1","operation":"m"})");
  // A third element is an error even though it would be a valid running mark by name.
  EXPECT_EQ(round_trip<WaitingOperation>(R"(["w1","m",true])").rfind("error: ", 0), 0u);
}

// The two levels differ in strictness: an unknown field beside `actor` is dropped, as `gateway`
// is, while one inside the actor key is an error. `connections` must be present, unlike the lists
// of an activation inventory.
TEST(ActorSocketInventoryJsonTest, Cases) {
  const std::string key = R"({"project_id":"p","actor_name":"n","actor_id":"i"})";
  const std::vector<JsonCase> cases = {
      {R"({"actor":)" + key + R"(,"connections":[{"id":"c","metadata":null,"tags":[]}],"gateway":"g"})",
       R"({"actor":)" + key + R"(,"connections":[{"id":"c","metadata":null,"tags":[]}]})"},
      {R"({"actor":{"project_id":"p","actor_name":"n","actor_id":"i","x":1},"connections":[]})",
       "error: unknown field `x`, expected one of `project_id`, `actor_name`, `actor_id`"},
      {R"([)" + key + "]", "error: invalid length 1, expected struct ActorSocketInventory with 2 elements"},
      {R"({"actor":)" + key + "}", "error: missing field `connections`"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip<ActorSocketInventory>(c.input), c.expected) << c.input;
  // The list form reuses the first case inside brackets, so its `gateway` must vanish here too.
  auto list = actor_socket_inventories_from_json("[" + cases[0].input + "]");
  ASSERT_TRUE(list);
  EXPECT_EQ(to_json(*list), "[" + cases[0].expected + "]");
}

// Absent lists give nulls, empty lists give false and an empty list.
TEST(ActivationInventoryTest, FilledFromTheRegistrationLists) {
  const actor::ActorKey mine{"p", "n", "i"};
  const actor::ActorKey other{"p", "n", "j"};
  EXPECT_EQ(to_json(activation_inventory_for(mine, std::nullopt, std::nullopt)), R"({"resident":null,"waiting":null})");
  EXPECT_EQ(to_json(activation_inventory_for(mine, std::vector<actor::ActorKey>{}, std::vector<ActorQueueInventory>{})),
            R"({"resident":false,"waiting":[]})");
  // Residency is looked up by key, but the queues are not filtered by it: w1 is queued under the
  // other actor and still comes first in the result, followed by w2 and w3 from the second entry.
  std::vector<ActorQueueInventory> queues = {{other, {{"w1", "a"}}}, {mine, {{"w2", "b"}, {"w3", "c"}}}};
  EXPECT_EQ(to_json(activation_inventory_for(mine, std::vector<actor::ActorKey>{other, mine}, queues)),
            R"({"resident":true,"waiting":[{"id":"w1","operation":"a"},{"id":"w2","operation":"b"},{"id":"w3","operation":"c"}]})");
}

}  // namespace
}  // namespace ostrel::host_leases
