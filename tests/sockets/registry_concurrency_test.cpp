/*
 * Runs several publisher threads and churning connections against one room at once, then checks
 * that long-lived connections lost nothing and saw each publisher's messages in order. The stable
 * connections join before any writer starts, so nothing is missed at the front. Reader threads
 * drain their queues through the runtime while the writers work. The main thread joins the
 * writers, unregisters the stable connections so their queues end, joins the readers, and then
 * compares the results.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "sockets.hpp"

namespace ostrel::sockets {
namespace {
namespace registry_concurrency_test {

using actor::ActorSocketEffect;
using actor::ActorSocketMessage;

constexpr int kPublishers = 4;
constexpr int kPublishes = 400;  // per publisher
constexpr int kStable = 6;       // connections that stay for the whole run
constexpr int kChurners = 2;
constexpr int kChurns = 300;  // per churner

const actor::ActorKey room_key{"p", "chat", "1"};

std::string stable_id(int k) { return "stable-" + std::to_string(k); }

// "<publisher>:<kind>:<index>"
std::string label(int publisher, char kind, int index) {
  return std::to_string(publisher) + ":" + kind + ":" + std::to_string(index);
}

// What connection `k` must see of `publisher`, in this order: each publish
// sends to connection index % kStable, then broadcasts.
std::vector<std::string> expected_of(int publisher, int k) {
  // For k = 2 the list starts b:0, b:1, s:2, b:2, b:3, because index 2 is the first that sends to
  // that connection.
  std::vector<std::string> out;
  for (int i = 0; i < kPublishes; ++i) {
    if (i % kStable == k) out.push_back(label(publisher, 's', i));
    out.push_back(label(publisher, 'b', i));
  }
  return out;
}

// The items of one queue split by publisher, each in arrival order.
using ByPublisher = std::map<int, std::vector<std::string>>;

// std::get throws for a JSON or close item, so this accepts message items alone.
void sort_in(ByPublisher& by, const SocketOutbound& item) {
  const std::string& data = std::get<SocketOutbound::Message>(item.value).message->data;
  by[std::stoi(data.substr(0, data.find(':')))].push_back(data);
}

// The receiver is held by value so that it outlives each suspension. An empty recv() ends the
// loop.
boost::asio::awaitable<ByPublisher> collect(std::shared_ptr<OutboundReceiver> rx) {
  ByPublisher by;
  while (auto item = co_await rx->recv()) sort_in(by, *item);
  co_return by;
}

// The registry is taken by value. The test relies on copies acting on the same rooms, since the
// stable connections are registered through another copy.
void publish_all(SocketRegistry registry, int publisher) {
  for (int i = 0; i < kPublishes; ++i) {
    std::vector<ActorSocketEffect> effects;
    effects.push_back({ActorSocketEffect::Send{stable_id(i % kStable),
                                               ActorSocketMessage::text(label(publisher, 's', i))}});
    effects.push_back({ActorSocketEffect::Broadcast{ActorSocketMessage::text(label(publisher, 'b', i)), {}, {},
                                                    actor::ActorSocketTagMatch::any}});
    // Both effects go in one call, so the send must arrive ahead of the broadcast with the same
    // index.
    registry.publish(room_key, std::move(effects));
  }
}

// Connections that come and go in the same room while the publishers run;
// what each received must still be in publish order per publisher.
void churn(SocketRegistry registry, int churner, int* out_of_order) {
  for (int r = 0; r < kChurns; ++r) {
    const std::string id = "churn-" + std::to_string(churner) + "-" + std::to_string(r);
    auto [tx, rx] = outbound_queue();
    // A refused registration skips the round, as there is no queue to inspect.
    if (!registry.register_(room_key, {id, nullptr, {}}, std::move(tx))) continue;
    registry.accept(room_key, id);
    if (r % 3 == 0) std::this_thread::yield();
    registry.unregister(room_key, id);
    // try_recv does not wait, so a round that caught nothing passes.
    ByPublisher by;
    while (auto item = rx.try_recv()) sort_in(by, *item);
    for (const auto& [publisher, labels] : by) {
      // Starting at -1 lets index 0 pass. A repeat counts as out of order too, so 5, 7, 7 adds
      // one. Gaps are fine, as the connection joins midway.
      int last = -1;
      for (const auto& l : labels) {
        const int index = std::stoi(l.substr(l.rfind(':') + 1));
        if (index <= last) ++*out_of_order;
        last = index;
      }
    }
  }
}

TEST(SocketRegistryConcurrencyTest, ConcurrentPublishRegisterAndUnregisterLoseNothingAndKeepPublishOrder) {
  async::Runtime rt(async::RuntimeOptions{.io_threads = 4, .blocking_threads = 1});
  auto registry = SocketRegistry::with_max_connections(32768);

  std::vector<std::shared_ptr<OutboundReceiver>> queues;
  for (int k = 0; k < kStable; ++k) {
    auto [tx, rx] = outbound_queue();
    ASSERT_TRUE(registry.register_(room_key, {stable_id(k), nullptr, {}}, std::move(tx)));
    registry.accept(room_key, stable_id(k));
    queues.push_back(std::make_shared<OutboundReceiver>(std::move(rx)));
  }

  // The sessions read while everything else runs.
  std::vector<ByPublisher> received(kStable);
  std::vector<std::thread> readers;
  for (int k = 0; k < kStable; ++k) {
    // Each reader fills its own slot of a vector sized beforehand, so no lock is needed.
    readers.emplace_back([&rt, &received, &queues, k] { received[k] = rt.block_on(collect(queues[k])); });
  }

  std::vector<int> out_of_order(kChurners, 0);
  std::vector<std::thread> writers;
  for (int p = 0; p < kPublishers; ++p) writers.emplace_back(publish_all, registry, p);
  for (int c = 0; c < kChurners; ++c) writers.emplace_back(churn, registry, c, &out_of_order[c]);
  // Unregistering earlier would cut off publishes still on their way.
  for (auto& t : writers) t.join();

  // Their entries gone, the queues end once drained.
  for (int k = 0; k < kStable; ++k) ASSERT_TRUE(registry.unregister(room_key, stable_id(k)));
  for (auto& t : readers) t.join();

  for (int k = 0; k < kStable; ++k) {
    for (int p = 0; p < kPublishers; ++p) {
      SCOPED_TRACE("connection " + std::to_string(k) + ", publisher " + std::to_string(p));
      // Whole lists are compared, so a lost, doubled or swapped message fails.
      EXPECT_EQ(received[k][p], expected_of(p, k));
    }
  }
  for (int c = 0; c < kChurners; ++c) EXPECT_EQ(out_of_order[c], 0) << "churner " << c;
  EXPECT_EQ(registry.count(room_key), 0u);
  EXPECT_TRUE(registry.inventory("p").empty());
}

}  // namespace registry_concurrency_test
}  // namespace
}  // namespace ostrel::sockets
