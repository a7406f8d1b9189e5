/*
 * Exercises SocketRegistry from a single thread: effects published to a room, automatic replies,
 * the connection limit, queries, and the steps from registering to unregistering. Short builder
 * functions make the effects, and Room bundles a registry, a default actor key and the receiving
 * end of each joined connection's queue. A typical test joins connections, publishes effects, then
 * drains the queues into readable lines and compares them with literals. Draining consumes the
 * items, so a later check sees only what arrived since.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "host_leases/socket_inventory.hpp"
#include "json/text.hpp"
#include "sockets.hpp"

namespace ostrel::sockets {
namespace {
namespace registry_test {

using actor::ActorKey;
using actor::ActorSocketConnection;
using actor::ActorSocketEffect;
using actor::ActorSocketEvent;
using actor::ActorSocketMessage;
using actor::ActorSocketTagMatch;
using Effect = ActorSocketEffect;
using Strings = std::vector<std::string>;

const ActorKey room_key{"p", "chat", "1"};

// ---- Effects in short ----------------------------------------------------------

Effect send(std::string id, std::string data) {
  return {Effect::Send{std::move(id), ActorSocketMessage::text(std::move(data))}};
}
// The parameter order differs from the struct's: here the tags come before the excepted IDs, while
// Effect::Broadcast takes the excepted IDs first. Both are string lists, so a swap would still
// compile.
Effect broadcast(std::string data, Strings tags = {}, ActorSocketTagMatch match = ActorSocketTagMatch::any,
                 Strings except = {}) {
  return {Effect::Broadcast{ActorSocketMessage::text(std::move(data)), std::move(except), std::move(tags), match}};
}
Effect close(std::string id, std::uint16_t code, std::string reason) {
  return {Effect::Close{std::move(id), code, std::move(reason)}};
}
Effect reject(std::string id, std::uint16_t code, std::string reason) {
  return {Effect::Reject{std::move(id), code, std::move(reason)}};
}
Effect set_tags(std::string id, Strings tags) { return {Effect::SetTags{std::move(id), std::move(tags)}}; }
Effect set_metadata(std::string id, nlohmann::json metadata) {
  return {Effect::SetMetadata{std::move(id), std::move(metadata)}};
}
// A pair takes effect only when both halves are given. With either one missing, the effect clears
// the pair that was set.
Effect auto_reply(std::optional<std::string> request, std::optional<std::string> response) {
  return {Effect::SetAutoResponse{std::move(request), std::move(response)}};
}
// The state is given as JSON text and parsed here. Without a version the registry sends nothing
// and does not mark the connection as synced.
Effect snapshot(std::string id, const char* state, std::optional<std::uint64_t> version) {
  return {Effect::StateSnapshot{std::move(id), json::parse_value(state), version}};
}
// The removed keys and the excepted connections are both string lists, kept apart only by
// position, with the version between them.
Effect update(const char* changes, Strings removed, std::optional<std::uint64_t> version, Strings except = {}) {
  return {Effect::StateUpdate{json::parse_value(changes), std::move(removed), std::move(except), version}};
}

// ---- Connections with their queues ----------------------------------------------

// One line per item: "text:…", "binary:…", "json:…", "close:code:reason".
std::string show(const SocketOutbound& item) {
  // Data is printed as it is stored, so a binary message shows its encoded text, as in
  // "binary:aGk=".
  if (const auto* m = std::get_if<SocketOutbound::Message>(&item.value)) {
    return (m->message->kind == ActorSocketMessage::Kind::text ? "text:" : "binary:") + m->message->data;
  }
  if (const auto* j = std::get_if<SocketOutbound::Json>(&item.value)) return "json:" + *j->text;
  // Close is the last alternative handled. std::get would throw if the item held anything else.
  const auto& c = std::get<SocketOutbound::Close>(item.value);
  return "close:" + std::to_string(c.code) + ":" + c.reason;
}

// Takes items until none is ready, which does not tell an empty queue from an ended one. Tests
// that care ask finished() afterwards.
Strings drain(const OutboundReceiver& rx) {
  Strings out;
  while (auto item = rx.try_recv()) out.push_back(show(*item));
  return out;
}

// Keeps the receivers alive for the connections it joined. Destroying one, as a test does with
// queues.erase, stands for a session that has gone while its registry entry remains.
struct Room {
  explicit Room(std::uint32_t max = 32768, ActorKey key = room_key)
      : registry(SocketRegistry::with_max_connections(max)), key(std::move(key)) {}

  // Registers `id` with its metadata; accepted unless told otherwise.
  bool join(const std::string& id, bool accepted = true, nlohmann::json metadata = nullptr) {
    return join_to(registry, key, id, accepted, std::move(metadata));
  }
  // Receivers are stored by connection ID alone. Joining the same ID again, even for another
  // actor, destroys the earlier receiver unless the test has moved it out first.
  bool join_to(const SocketRegistry& r, const ActorKey& actor, const std::string& id, bool accepted,
               nlohmann::json metadata = nullptr) {
    auto [tx, rx] = outbound_queue();
    // On refusal the receiver goes away with this call and the map is left as it was.
    if (!r.register_(actor, ActorSocketConnection{id, std::move(metadata), {}}, std::move(tx))) return false;
    queues[id] = std::make_unique<OutboundReceiver>(std::move(rx));
    // Accepting must follow registering, because accepting an unknown ID does nothing.
    if (accepted) r.accept(actor, id);
    return true;
  }

  // Connections with no items are left out of the map, so expected tables need to name only those
  // that receive something. The queues are emptied on the way.
  std::map<std::string, Strings> received() {
    std::map<std::string, Strings> out;
    for (auto& [id, rx] : queues) {
      auto items = drain(*rx);
      if (!items.empty()) out[id] = std::move(items);
    }
    return out;
  }

  Strings listed(const std::optional<std::string>& tag = std::nullopt) const {
    Strings ids;
    for (const auto& c : registry.connections(key, tag)) ids.push_back(c.id);
    // Sorted so that callers need not depend on the order in which connections() lists them.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  SocketRegistry registry;
  ActorKey key;
  // Held by pointer so that a test can move a receiver out or drop it on its own.
  std::map<std::string, std::unique_ptr<OutboundReceiver>> queues;
};

// ---- The effects ---------------------------------------------------------------

struct Peer {
  std::string id;
  Strings tags;
  bool accepted = true;
};

// One row of the table test: who is in the room, what is published in a single call, and what each
// connection must then hold.
struct EffectCase {
  const char* name;
  std::vector<Peer> peers;
  std::vector<Effect> effects;
  std::map<std::string, Strings> received;  // connections left out receive nothing
};

TEST(SocketRegistryTest, Effects) {
  // The state cases turn on who is synced. In the state_update case "synced" gets snapshot 3 and
  // update 4, "fresh" never had a snapshot and gets nothing, "excepted" stops at its snapshot, and
  // "pending" gets both although it was not accepted. In the case without versions, "a" stays
  // unsynced because its snapshot had none, so update 2 reaches "b" alone.
  const std::vector<EffectCase> cases = {
      {"broadcast without tags reaches every accepted connection",
       {{"a", {}}, {"b", {"x"}}, {"pending", {}, false}},
       {broadcast("hi")},
       {{"a", {"text:hi"}}, {"b", {"text:hi"}}}},
      {"broadcast any: one shared tag is enough; untagged and other-case never match",
       {{"only-b", {"b"}}, {"a-x", {"a", "x"}}, {"none", {}}, {"upper", {"A"}}, {"c", {"c"}}},
       {broadcast("m", {"a", "b"}, ActorSocketTagMatch::any)},
       {{"only-b", {"text:m"}}, {"a-x", {"text:m"}}}},
      {"broadcast all: every tag must be carried",
       {{"abc", {"b", "c", "a"}}, {"a", {"a"}}, {"none", {}}, {"ab", {"a", "b"}}},
       {broadcast("m", {"a", "b"}, ActorSocketTagMatch::all)},
       {{"abc", {"text:m"}}, {"ab", {"text:m"}}}},
      {"broadcast except leaves out the listed connections, whatever their tags",
       {{"a", {"t"}}, {"b", {"t"}}, {"c", {"t"}}},
       {broadcast("m", {}, ActorSocketTagMatch::any, {"b"}), broadcast("n", {"t"}, ActorSocketTagMatch::all, {"a", "c"})},
       {{"a", {"text:m"}}, {"b", {"text:n"}}, {"c", {"text:m"}}}},
      {"a broadcast keeps its binary kind",
       {{"a", {}}},
       {Effect{Effect::Broadcast{ActorSocketMessage::binary("aGk="), {}, {}, ActorSocketTagMatch::all}}},
       {{"a", {"binary:aGk="}}}},
      {"send reaches a connection not yet accepted; unknown IDs do nothing",
       {{"pending", {}, false}, {"a", {}}},
       {send("pending", "welcome"), send("nobody", "lost"), send("a", "x")},
       {{"pending", {"text:welcome"}}, {"a", {"text:x"}}}},
      {"reject closes exactly like close, accepted or not",
       {{"a", {}}, {"pending", {}, false}},
       {close("a", 4000, "bye"), reject("pending", 4000, "bye"), close("nobody", 1000, "")},
       {{"a", {"close:4000:bye"}}, {"pending", {"close:4000:bye"}}}},
      {"the effects of one publish arrive in list order",
       {{"a", {}}},
       {send("a", "1"), broadcast("2"), snapshot("a", R"({"k":1})", 1), close("a", 1000, "done"), send("a", "3")},
       {{"a", {"text:1", "text:2", R"(json:{"state":{"k":1},"type":"state","version":1})", "close:1000:done",
               "text:3"}}}},
      {"state_update reaches only synced connections, not the excepted ones; acceptance is not consulted",
       {{"synced", {}}, {"fresh", {}}, {"excepted", {}}, {"pending", {}, false}},
       {snapshot("synced", "{}", 3), snapshot("excepted", "{}", 3), snapshot("pending", "{}", 3),
        update(R"({"n":4})", {"gone"}, 4, {"excepted"})},
       {{"synced",
         {R"(json:{"state":{},"type":"state","version":3})",
          R"(json:{"changes":{"n":4},"removed":["gone"],"type":"state_update","version":4})"}},
        {"excepted", {R"(json:{"state":{},"type":"state","version":3})"}},
        {"pending",
         {R"(json:{"state":{},"type":"state","version":3})",
          R"(json:{"changes":{"n":4},"removed":["gone"],"type":"state_update","version":4})"}}}},
      {"state effects without a version change and send nothing",
       {{"a", {}}, {"b", {}}},
       {snapshot("a", "{}", std::nullopt), update("{}", {}, std::nullopt), snapshot("b", "{}", 1),
        update("{}", {}, std::nullopt), update("{}", {}, 2)},
       {{"b",
         {R"(json:{"state":{},"type":"state","version":1})",
          R"(json:{"changes":{},"removed":[],"type":"state_update","version":2})"}}}},
      {"a snapshot for an unknown connection syncs nobody",
       {{"a", {}}},
       {snapshot("nobody", "{}", 1), update("{}", {}, 2)},
       {}},
      {"set_tags replaces the tags broadcasts match",
       {{"a", {"old"}}},
       {set_tags("a", {"new"}), broadcast("old", {"old"}), broadcast("new", {"new"})},
       {{"a", {"text:new"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh room for each case keeps tags and sync state from leaking into the next.
    Room room;
    for (const auto& peer : c.peers) {
      ASSERT_TRUE(room.join(peer.id, peer.accepted));
      // join() registers with no tags, so they are added by an effect before the effects under
      // test.
      if (!peer.tags.empty()) room.registry.publish(room.key, {set_tags(peer.id, peer.tags)});
    }
    // The whole list goes in one publish, because several cases depend on the effects being
    // applied in list order.
    room.registry.publish(room.key, c.effects);
    // The full maps are compared, so a message to a connection that should be silent fails as
    // surely as a missing one.
    EXPECT_EQ(room.received(), c.received);
  }
}

// Clients get the same bytes for the same state, whatever order its members were given in. Sorting
// applies to objects, while arrays keep their order.
TEST(SocketRegistryTest, StateMessagesOrderMembersByteWiseAtEveryLevel) {
  EXPECT_EQ(state_snapshot_message(json::parse_value(R"({"b":1,"a":2})"), 7),
            R"({"state":{"a":2,"b":1},"type":"state","version":7})");
  // By byte value "B" comes before "y" and "_" before "z", and the object inside the array is
  // sorted too. The version is the largest 64-bit value and must be written digit for digit, with
  // no rounding through a floating-point number.
  EXPECT_EQ(
      state_snapshot_message(json::parse_value(R"({"z":{"y":[{"b":true,"a":null}],"B":"x"},"_":1.5})"),
                             18446744073709551615u),
      R"({"state":{"_":1.5,"z":{"B":"x","y":[{"a":null,"b":true}]}},"type":"state","version":18446744073709551615})");
  // The removed keys are a list, so "r2" stays ahead of "r1".
  EXPECT_EQ(state_update_message(json::parse_value(R"({"k":{"d":1,"c":[]}})"), {"r2", "r1"}, 0),
            R"({"changes":{"k":{"c":[],"d":1}},"removed":["r2","r1"],"type":"state_update","version":0})");
}

TEST(SocketRegistryTest, ABroadcastIsOneBufferSharedByItsReceivers) {
  Room room;
  for (const char* id : {"a", "b", "c"}) ASSERT_TRUE(room.join(id));
  // Nobody has had a snapshot yet, so this update reaches no one and adds nothing to the counts
  // below.
  room.registry.publish(room.key, {broadcast(std::string(4096, 'x')), update("{}", {}, 1)});
  // Snapshots sync "a" and "b" but not "c", so the update must be queued exactly twice.
  room.registry.publish(room.key, {snapshot("a", "{}", 1), snapshot("b", "{}", 1), update(R"({"v":1})", {}, 2)});
  std::vector<const void*> messages;
  std::vector<const void*> updates;
  // Everything was queued before the first item is taken, so separate copies would all have
  // existed at once with different addresses. Comparing addresses is therefore sound even though
  // each item is dropped after its turn.
  for (auto& [id, rx] : room.queues) {
    while (auto item = rx->try_recv()) {
      if (auto* m = std::get_if<SocketOutbound::Message>(&item->value)) messages.push_back(m->message.get());
      // Snapshots are JSON items as well, so the type name in the text picks out the updates.
      if (auto* j = std::get_if<SocketOutbound::Json>(&item->value); j && j->text->find("state_update") != std::string::npos) {
        updates.push_back(j->text.get());
      }
    }
  }
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), messages[0]), 3);
  ASSERT_EQ(updates.size(), 2u);
  // The update's text is built once and shared, like the broadcast's message.
  EXPECT_EQ(updates[0], updates[1]);
}

// ---- Automatic responses ----------------------------------------------------------

TEST(SocketRegistryTest, AutomaticResponseIsSetAndCleared) {
  // reply_to_ping is what a lookup of "ping" must give once all effects are applied, or nothing
  // when no reply is due.
  struct Case {
    const char* name;
    std::vector<Effect> effects;
    std::optional<std::string> reply_to_ping;
  };
  const std::vector<Case> cases = {
      {"both set", {auto_reply("ping", "pong")}, "pong"},
      {"a later pair replaces the earlier", {auto_reply("ping", "pong"), auto_reply("ping", "PONG")}, "PONG"},
      {"another request", {auto_reply("hello", "pong")}, std::nullopt},
      {"neither clears", {auto_reply("ping", "pong"), auto_reply(std::nullopt, std::nullopt)}, std::nullopt},
      {"only the request clears", {auto_reply("ping", "pong"), auto_reply("ping", std::nullopt)}, std::nullopt},
      {"only the response clears", {auto_reply("ping", "pong"), auto_reply(std::nullopt, "pong")}, std::nullopt},
      {"a clear of nothing", {auto_reply(std::nullopt, std::nullopt)}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Room room;
    // Nobody has joined, so the reply pair by itself must be enough to bring the room into being.
    room.registry.publish(room.key, c.effects);
    EXPECT_EQ(room.registry.auto_response(room.key, "ping"), c.reply_to_ping);
    EXPECT_EQ(room.registry.auto_response(room.key, "Ping"), std::nullopt) << "the request matches exactly";
    // A pair belongs to one actor's room and must not show up in that of another.
    EXPECT_EQ(room.registry.auto_response(ActorKey{"p", "chat", "2"}, "ping"), std::nullopt);
  }
}

TEST(SocketRegistryTest, ARoomWithAnAutomaticResponseOutlivesItsConnections) {
  Room room;
  ASSERT_TRUE(room.join("a"));
  room.registry.publish(room.key, {auto_reply("ping", "pong")});
  // The last connection leaves here. Without a reply pair the room would go too, but the pair has
  // to survive for whoever joins next.
  EXPECT_TRUE(room.registry.unregister(room.key, "a"));
  EXPECT_EQ(room.registry.auto_response(room.key, "ping"), "pong") << "the empty room stays";
  EXPECT_TRUE(room.registry.inventory("p").empty()) << "a room without accepted connections is not listed";
  // A newcomer finds the pair set before it joined, so the actor need not set it again.
  ASSERT_TRUE(room.join("b"));
  EXPECT_EQ(room.registry.auto_response(room.key, "ping"), "pong");
  EXPECT_EQ(room.registry.count(room.key), 1u);

  // Cleared, the room goes with its last connection; a new one starts bare.
  room.registry.publish(room.key, {auto_reply(std::nullopt, std::nullopt)});
  EXPECT_TRUE(room.registry.unregister(room.key, "b"));
  ASSERT_TRUE(room.join("c"));
  EXPECT_EQ(room.registry.auto_response(room.key, "ping"), std::nullopt);
}

// ---- The connection limit -------------------------------------------------------

TEST(SocketRegistryTest, TheLimitHoldsPerRoomAndCountsConnectionsNotYetAccepted) {
  // With a limit of one, a single connection fills the room.
  Room room(1);
  const ActorKey other{"p", "chat", "2"};
  // Not accepting it shows that the slot is taken at registration. Otherwise pending connections
  // could pile up beyond the limit.
  ASSERT_TRUE(room.join("first", /*accepted=*/false));

  auto [tx, rx] = outbound_queue();
  EXPECT_FALSE(room.registry.register_(room.key, {"second", nullptr, {}}, std::move(tx)));
  // The producer was moved into the refused call and is dropped there, which lets the waiting side
  // see the end instead of hanging.
  EXPECT_TRUE(rx.finished()) << "a refused connection's queue ends";
  // A refusal leaves no entry behind that a later send could find.
  EXPECT_EQ(room.registry.sender(room.key, "second"), std::nullopt);

  EXPECT_TRUE(room.join_to(room.registry, other, "elsewhere", true)) << "another actor's room has its own limit";
  EXPECT_TRUE(room.registry.unregister(room.key, "first"));
  // Unregistering "first" gave its slot back, though it was never accepted. "third" takes the
  // slot, so "fourth" is refused.
  EXPECT_TRUE(room.join("third"));
  EXPECT_FALSE(room.join("fourth"));
  EXPECT_EQ(room.registry.count(room.key), 1u);

  // A limit of zero refuses the very first connection, and the failed attempt leaves no room in
  // the inventory.
  Room shut(0);
  EXPECT_FALSE(shut.join("a"));
  EXPECT_TRUE(shut.registry.inventory("p").empty());
}

// ---- Queries and the connection life ----------------------------------------------

TEST(SocketRegistryTest, CountAndConnectionsSkipConnectionsNotYetAccepted) {
  // The accepted count is followed through the test: 0 with no room, 2 once "a" and "b" are in,
  // still 2 after "pending" leaves, and 1 after "a" leaves.
  Room room;
  EXPECT_EQ(room.registry.count(room.key), 0u) << "no room";
  EXPECT_TRUE(room.listed().empty());
  ASSERT_TRUE(room.join("a"));
  ASSERT_TRUE(room.join("b"));
  ASSERT_TRUE(room.join("pending", false));
  room.registry.accept(room.key, "a");  // a second accept counts once
  // Accepting an unknown ID, or a known ID in another actor's room, must change nothing and create
  // nothing.
  room.registry.accept(room.key, "nobody");
  room.registry.accept(ActorKey{"p", "chat", "2"}, "a");
  // "b" carries "A" and "pending" carries "a", so a query for "a" must leave out the first for its
  // case and the second for not being accepted.
  room.registry.publish(room.key, {set_tags("a", {"a", "b"}), set_tags("b", {"A"}), set_tags("pending", {"a"})});
  EXPECT_EQ(room.registry.count(room.key), 2u);
  EXPECT_EQ(room.listed(), (Strings{"a", "b"}));
  EXPECT_EQ(room.listed("a"), Strings{"a"}) << "tags match exactly, case included";
  EXPECT_EQ(room.listed("c"), Strings{});

  EXPECT_TRUE(room.registry.unregister(room.key, "pending"));
  EXPECT_EQ(room.registry.count(room.key), 2u) << "removing an unaccepted connection leaves the count";
  EXPECT_TRUE(room.registry.unregister(room.key, "a"));
  EXPECT_EQ(room.registry.count(room.key), 1u);
  // A second removal and a removal from an unknown room both return nothing, and neither may lower
  // the count again.
  EXPECT_EQ(room.registry.unregister(room.key, "a"), std::nullopt);
  EXPECT_EQ(room.registry.unregister(ActorKey{"p", "chat", "9"}, "b"), std::nullopt);
  EXPECT_EQ(room.registry.count(room.key), 1u);
}

TEST(SocketRegistryTest, UnregisterReturnsTheLatestRecordAndEndsTheQueue) {
  Room room;
  ASSERT_TRUE(room.join("a", true, nlohmann::json{{"user", "u1"}}));
  // Metadata is replaced as a whole. The effect aimed at "nobody" is skipped without disturbing
  // those after it in the list.
  room.registry.publish(room.key, {set_metadata("a", nlohmann::json{{"user", "u2"}}), set_tags("a", {"t"}),
                                   set_metadata("nobody", 1), send("a", "last")});
  // This is a second producer for the same queue, so removing the entry is not enough to end it.
  auto sender = room.registry.sender(room.key, "a");
  ASSERT_TRUE(sender);
  auto removed = room.registry.unregister(room.key, "a");
  ASSERT_TRUE(removed);
  // The record carries the metadata and tags set by effects, not the values given at registration.
  EXPECT_EQ(*removed, (ActorSocketConnection{"a", nlohmann::json{{"user", "u2"}}, {"t"}}));
  EXPECT_FALSE(room.queues["a"]->finished()) << "a producer taken by sender() still holds the queue";
  sender.reset();
  // A message queued before the removal can still be read after the last producer is gone.
  EXPECT_EQ(drain(*room.queues["a"]), Strings{"text:last"});
  EXPECT_TRUE(room.queues["a"]->finished());
  // Once unregistered, the ID is unknown again, so neither a direct send nor a broadcast reaches
  // the old queue.
  room.registry.publish(room.key, {send("a", "after"), broadcast("after")});
  EXPECT_TRUE(room.received().empty());
}

TEST(SocketRegistryTest, EffectsForAnEndedSessionOrAnUnknownRoomDoNothing) {
  Room room;
  ASSERT_TRUE(room.join("a"));
  room.queues.erase("a");  // the session is gone; its entry stays until unregistered
  // The receiver no longer exists, so these items have nowhere to go. Publishing must carry on
  // without failing and must leave the entry in place.
  room.registry.publish(room.key, {send("a", "x"), broadcast("y"), snapshot("a", "{}", 1), update("{}", {}, 2),
                                   close("a", 1000, "")});
  const ActorKey unknown{"p", "nobody", "1"};
  // No effect in this list may create a room for an actor that has none.
  room.registry.publish(unknown, {send("a", "x"), broadcast("y"), snapshot("a", "{}", 1), update("{}", {}, 2),
                                  close("a", 1000, ""), set_tags("a", {"t"}), set_metadata("a", 1)});
  EXPECT_EQ(room.registry.count(unknown), 0u);
  // The one room listed is that of "a", which shows both that its entry survived and that the
  // unknown actor gained none.
  EXPECT_TRUE(room.registry.inventory("p").size() == 1);
}

TEST(SocketRegistryTest, RegisteringAnIdAgainReplacesTheEntryAndClosesItsQueue) {
  Room room;
  ASSERT_TRUE(room.join("a"));
  // Moved out first, because the next join would otherwise destroy this receiver and leave nothing
  // to check.
  auto old_queue = std::move(room.queues["a"]);
  ASSERT_TRUE(room.join("a", /*accepted=*/false));
  // The replaced entry held the old queue's producer, so the earlier session learns that it has
  // been displaced.
  EXPECT_TRUE(old_queue->finished());
  EXPECT_EQ(room.registry.count(room.key), 0u) << "the replaced entry's acceptance goes with it";
  // The new entry has to be accepted in its own right before it counts.
  room.registry.accept(room.key, "a");
  EXPECT_EQ(room.registry.count(room.key), 1u);
}

TEST(SocketRegistryTest, EventConnections) {
  Room room;
  ASSERT_TRUE(room.join("a", true, "meta"));
  room.registry.publish(room.key, {set_tags("a", {"t"})});
  // The tags were set after joining, so this record can match only if it is read from the registry
  // when the event arrives.
  const ActorSocketConnection current{"a", "meta", {"t"}};

  // Connect: the event's own record, whatever is registered.
  const ActorSocketConnection fresh{"new", nullptr, {}};
  // "new" is not registered, so its record can come only from the event itself.
  auto connect = room.registry.event_connections(room.key, {ActorSocketEvent::Connect{fresh}});
  EXPECT_EQ(connect.connections, std::vector<ActorSocketConnection>{fresh});
  EXPECT_EQ(connect.event, ActorSocketEvent{ActorSocketEvent::Connect{fresh}});

  // Message: the sender's current record, or nothing once it is gone.
  const ActorSocketEvent message{ActorSocketEvent::Message{"a", ActorSocketMessage::text("hi")}};
  // A message event names its sender by ID alone, so the registry supplies the record and passes
  // the event on unchanged.
  auto registered = room.registry.event_connections(room.key, message);
  EXPECT_EQ(registered.connections, std::vector<ActorSocketConnection>{current});
  EXPECT_EQ(registered.event, message);
  ASSERT_TRUE(room.join("pending", false));
  auto unaccepted = room.registry.event_connections(
      room.key, {ActorSocketEvent::Message{"pending", ActorSocketMessage::text("hi")}});
  EXPECT_EQ(unaccepted.connections.size(), 1u) << "acceptance is not needed";

  // Disconnect: unregistered, the latest record in the event, no list.
  auto disconnect = room.registry.event_connections(
      room.key, {ActorSocketEvent::Disconnect{ActorSocketConnection{"a", nullptr, {}}, 1001, "away", true}});
  EXPECT_TRUE(disconnect.connections.empty());
  // The event went in with null metadata and no tags and comes back with the registered ones. Its
  // code, reason and flag are kept.
  EXPECT_EQ(disconnect.event, (ActorSocketEvent{ActorSocketEvent::Disconnect{current, 1001, "away", true}}));
  // Handling the disconnect also removed the entry. "pending" is still registered but does not
  // count.
  EXPECT_EQ(room.registry.count(room.key), 0u);
  // The same message that found its sender above now finds nobody.
  EXPECT_TRUE(room.registry.event_connections(room.key, message).connections.empty());

  // A disconnect of a connection already gone keeps the event's record.
  const ActorSocketEvent again{ActorSocketEvent::Disconnect{fresh, 1006, "", false}};
  // This ID was never registered, so there is no later record to put in the event's place.
  EXPECT_EQ(room.registry.event_connections(room.key, again).event, again);
}

TEST(SocketRegistryTest, InventoryListsAcceptedConnectionsInOrder) {
  Room room;
  const SocketRegistry& registry = room.registry;
  // The rows are deliberately out of order, so a sorted result cannot come from insertion order.
  // Several actors share the ID "x", so their earlier receivers are dropped on the way, yet their
  // entries must still be listed.
  for (const auto& [key, id, accepted] : std::vector<std::tuple<ActorKey, std::string, bool>>{
           {{"p", "b", "2"}, "z", true},
           {{"p", "b", "2"}, "m", true},
           {{"p", "b", "2"}, "n", false},
           {{"p", "a", "9"}, "c2", true},
           {{"p", "a", "9"}, "c1", true},
           {{"p", "a", "10"}, "x", true},
           {{"p", "B", "1"}, "x", true},
           {{"p", "c", "1"}, "pending", false},
           {{"q", "a", "1"}, "x", true},
           {{"pp", "a", "1"}, "x", true},
       }) {
    ASSERT_TRUE(room.join_to(registry, key, id, accepted));
  }
  // Builds the expected entry with null metadata and no tags, which is what join_to registers by
  // default.
  auto with_ids = [](ActorKey key, Strings ids) {
    host_leases::ActorSocketInventory item{std::move(key), {}};
    for (auto& id : ids) item.connections.push_back({std::move(id), nullptr, {}});
    return item;
  };
  // Keys sort as text by byte value: "B" before "a", and "10" before "9". Actor "c" is missing
  // because its only connection is pending, and "n" is left out of "b" for the same reason. The
  // projects "q" and "pp" stay out, as the name must match in full.
  EXPECT_EQ(registry.inventory("p"), (std::vector<host_leases::ActorSocketInventory>{
                                         with_ids({"p", "B", "1"}, {"x"}),
                                         with_ids({"p", "a", "10"}, {"x"}),
                                         with_ids({"p", "a", "9"}, {"c1", "c2"}),
                                         with_ids({"p", "b", "2"}, {"m", "z"}),
                                     }));
  EXPECT_TRUE(registry.inventory("P").empty());
  EXPECT_TRUE(registry.inventory("").empty());
}

}  // namespace registry_test
}  // namespace
}  // namespace ostrel::sockets
