/*
 * Keeps, per actor, a room of connection records and turns socket effects into items on
 * byte-limited outbound queues that sessions drain. An effect passes from publish() through the
 * private apply(), which visits it, looks up its targets in the shared table and pushes through
 * their senders; the receiver wakes and pops. Two kinds of lock are involved, the table's
 * reader-writer lock and one mutex per queue, and where both are held the table's is taken first.
 * A connection is registered, then accepted, and is counted, listed and reached by broadcasts only
 * from then on. Dropping an entry drops its sender, which is how a session learns that its
 * connection is gone.
 */
#include "sockets.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "async/channel.hpp"
#include "json/value.hpp"

namespace ostrel::sockets {

// ---- Outbound queues ---------------------------------------------------------

std::size_t SocketOutbound::charged_bytes() const {
  // A null buffer counts as an empty payload. The result must stay the same while an item is
  // queued, because push() adds it and pop_front() subtracts it: a 10-byte message counts 74 both
  // times.
  struct Payload {
    std::size_t operator()(const Message& m) const { return m.message ? m.message->data.size() : 0; }
    std::size_t operator()(const Json& j) const { return j.text ? j.text->size() : 0; }
    std::size_t operator()(const Close& c) const { return c.reason.size(); }
  };
  return outbound_item_charge + std::visit(Payload{}, value);
}

namespace detail {

// A deque behind a mutex; the one-slot channel wakes the receiver after a
// push or the last producer's departure (several wake-ups fold into one).
struct OutboundState {
  // Both ends of the wake-up channel live in this state, so departing producers do not close it.
  // The end of the queue is therefore told by `producers` or `receiver_closed`, together with an
  // explicit wake().
  explicit OutboundState(std::size_t limit) : limit(limit) {
    auto [tx, rx] = async::channel<char>(1);
    wake_tx = std::move(tx);
    wake_rx = std::move(rx);
  }

  // A failed send is ignored on purpose: a full slot means a wake-up is already pending, and the
  // receiver looks at the whole queue when it takes it.
  void wake() const { (void)wake_tx.try_send('w'); }

  // Takes the front item. REQUIRES: mu held, buffer not empty.
  SocketOutbound pop_front() {
    SocketOutbound item = std::move(buffer.front());
    buffer.pop_front();
    // The charge is read from the moved-out item, since the front slot no longer exists. Leaving
    // this out would let queued_bytes grow until a queue that is being drained overflowed.
    queued_bytes -= item.charged_bytes();
    return item;
  }

  std::mutex mu;
  const std::size_t limit;
  std::deque<SocketOutbound> buffer;  // GUARDED_BY(mu)
  // Sum of charged_bytes() over `buffer`; every change to the buffer must adjust it under the same
  // lock.
  std::size_t queued_bytes = 0;       // GUARDED_BY(mu)
  // Starts at 1 for the sender that outbound_queue() hands out, whose constructor does not count
  // itself; only copying adds to it.
  std::size_t producers = 1;          // GUARDED_BY(mu)
  bool receiver_closed = false;       // GUARDED_BY(mu)
  // Never reset once set, so later pushes fail even after the receiver has read the close item.
  bool overflowed = false;            // GUARDED_BY(mu)
  async::Sender<char> wake_tx;
  async::Receiver<char> wake_rx;
};

}  // namespace detail

std::pair<OutboundSender, OutboundReceiver> outbound_queue(std::size_t limit_bytes) {
  auto state = std::make_shared<detail::OutboundState>(limit_bytes);
  return {OutboundSender(state), OutboundReceiver(state)};
}

OutboundSender::OutboundSender(std::shared_ptr<detail::OutboundState> state) : state_(std::move(state)) {}

// A copy is a new producer and must be counted before it can be released. A move leaves the source
// without state, so the defaulted move constructor leaves the count alone.
OutboundSender::OutboundSender(const OutboundSender& other) : state_(other.state_) {
  if (state_) {
    std::lock_guard lock(state_->mu);
    ++state_->producers;
  }
}

// Taking the argument by value covers copy and move alike: the swap hands the old state to
// `other`, whose destructor then releases it. Self-assignment works because the copy is counted
// first.
OutboundSender& OutboundSender::operator=(OutboundSender other) noexcept {
  std::swap(state_, other.state_);
  return *this;
}

OutboundSender::~OutboundSender() { release(); }

// The decrement and the test for zero share one lock, so exactly one producer sees itself as the
// last. The wake-up follows after unlocking, so the woken receiver does not run into a mutex still
// held here.
void OutboundSender::release() {
  if (!state_) return;
  bool last = false;
  {
    std::lock_guard lock(state_->mu);
    last = --state_->producers == 0;
  }
  if (last) state_->wake();
  state_.reset();
}

bool OutboundSender::push(SocketOutbound item) const {
  if (!state_) return false;
  // Measured before the item is moved into the buffer, as a moved-from item would no longer report
  // its payload.
  const std::size_t charge = item.charged_bytes();
  bool taken = true;
  {
    std::lock_guard lock(state_->mu);
    if (state_->receiver_closed || state_->overflowed) return false;
    // The empty-buffer exception lets a single item larger than the limit through. With a limit of
    // 100, a 200-byte message (charge 264) enters an empty queue, but even an empty message after
    // it would make 328 and overflow.
    if (!state_->buffer.empty() && state_->queued_bytes + charge > state_->limit) {
      taken = false;
      // The browser does not keep up: drop its backlog and end the socket.
      state_->overflowed = true;
      state_->buffer.clear();
      SocketOutbound close{SocketOutbound::Close{outbound_overflow_code, std::string(outbound_overflow_reason)}};
      // Replaces the dropped backlog's total with the charge of the close alone, 64 plus the 27
      // bytes of the reason, so popping it brings the count back to 0.
      state_->queued_bytes = close.charged_bytes();
      state_->buffer.push_back(std::move(close));
    } else {
      state_->queued_bytes += charge;
      state_->buffer.push_back(std::move(item));
    }
  }
  // Also reached after an overflow: the rejected item returns false, but the receiver must still
  // wake to read the close.
  state_->wake();
  return taken;
}

OutboundReceiver::OutboundReceiver(std::shared_ptr<detail::OutboundState> state) : state_(std::move(state)) {}

// The old queue is closed first so that its producers' pushes fail instead of filling a queue
// nobody reads. The self check keeps an assignment to itself from closing the live queue.
OutboundReceiver& OutboundReceiver::operator=(OutboundReceiver&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

OutboundReceiver::~OutboundReceiver() { close(); }

// state_ is kept, so a second call finds an empty buffer and finished() goes on reporting true.
// Swapping the buffer out lets large payloads be freed without holding up producers.
void OutboundReceiver::close() {
  if (!state_) return;
  std::deque<SocketOutbound> dropped;  // released outside the lock
  {
    std::lock_guard lock(state_->mu);
    state_->receiver_closed = true;
    dropped.swap(state_->buffer);
    state_->queued_bytes = 0;
  }
  state_->wake();  // a recv() waiting elsewhere ends
}

std::optional<SocketOutbound> OutboundReceiver::try_recv() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (state_->buffer.empty()) return std::nullopt;
  return state_->pop_front();
}

bool OutboundReceiver::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->buffer.empty() && (state_->producers == 0 || state_->receiver_closed);
}

// The two optional layers differ in meaning: an empty outer one means nothing is ready yet, while
// a filled outer one with an empty inner one means the queue has ended. Queued items come before
// the end, so a backlog is still delivered after the last producer leaves.
std::optional<OutboundReceiver::SelectItem> OutboundReceiver::poll_ready() const {
  if (!state_) return SelectItem{};
  // Empty the wake-up slot first: a push after the check below leaves a new
  // wake-up that wakes the select again, so none is lost.
  (void)state_->wake_rx.poll_ready();
  std::lock_guard lock(state_->mu);
  if (!state_->buffer.empty()) return SelectItem(state_->pop_front());
  if (state_->producers == 0 || state_->receiver_closed) return SelectItem{};
  return std::nullopt;
}

void OutboundReceiver::watch(const std::shared_ptr<async::detail::Notify>& n) const {
  if (state_) state_->wake_rx.watch(n);
}

void OutboundReceiver::unwatch(const async::detail::Notify* n) const {
  if (state_) state_->wake_rx.unwatch(n);
}

bool OutboundReceiver::overflowed() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->overflowed;
}

std::optional<std::monostate> OutboundReceiver::Overflow::poll_ready() const {
  // The wake-up is taken as poll_ready() takes it: the receiver's own poll
  // looks at the queue itself, so it misses nothing.
  if (rx_->state_) (void)rx_->state_->wake_rx.poll_ready();
  // Stays ready on every later poll, because the flag is not cleared and the close item is left
  // for the receiver to take.
  if (rx_->overflowed()) return std::monostate{};
  return std::nullopt;
}

boost::asio::awaitable<std::optional<SocketOutbound>> OutboundReceiver::recv() const {
  // The coroutine holds its own reference, so the queue state outlives a suspension even if the
  // receiver object is moved from or destroyed meanwhile.
  const std::shared_ptr<detail::OutboundState> state = state_;
  if (!state) co_return std::nullopt;
  // A wake-up is only a hint: its item may already have been taken by try_recv() or an earlier
  // pass, so the queue is checked again each time. The lock's scope ends before the wait, since
  // holding it across the suspension would block producers.
  for (;;) {
    {
      std::lock_guard lock(state->mu);
      if (!state->buffer.empty()) co_return state->pop_front();
      if (state->producers == 0 || state->receiver_closed) co_return std::nullopt;
    }
    // A push or the last producer's departure after the check above leaves
    // its wake-up in the slot, so this wait cannot miss it.
    (void)co_await state->wake_rx.recv();
  }
}

// ---- State messages ------------------------------------------------------------

std::string state_snapshot_message(const nlohmann::json& state, std::uint64_t version) {
  // For a state of {"n":1} and version 7 the text is {"state":{"n":1},"type":"state","version":7}.
  // The member order comes from the JSON object's sorted keys, not from the order of these
  // assignments.
  nlohmann::json message = nlohmann::json::object();
  message["state"] = state;
  message["type"] = "state";
  message["version"] = version;
  return json::dump(message);
}

std::string state_update_message(const nlohmann::json& changes, const std::vector<std::string>& removed,
                                 std::uint64_t version) {
  nlohmann::json message = nlohmann::json::object();
  message["changes"] = changes;
  message["removed"] = removed;
  message["type"] = "state_update";
  message["version"] = version;
  return json::dump(message);
}

// ---- The registry ------------------------------------------------------------

namespace detail {

// Lookups by string_view into maps keyed by std::string.
struct RegistryTextHash {
  using is_transparent = void;
  // Stored std::string keys convert to string_view too, so both forms of an ID hash alike.
  // Together with std::equal_to<> this lets find() work without building a temporary string.
  std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
};

struct RegistryEntry {
  actor::ActorSocketConnection connection;
  OutboundSender outbound;  // the queue's only lasting producer
  bool accepted = false;
  // Set by a versioned state snapshot and required for state updates; it is independent of
  // `accepted`.
  bool synced = false;
};

struct RegistryRoom {
  std::optional<AutoResponse> auto_response;
  std::unordered_map<std::string, RegistryEntry, RegistryTextHash, std::equal_to<>> connections;
  // Equals the number of entries whose `accepted` is true. accept() raises it, while unregister()
  // and a replacement in register_() lower it, each under the exclusive lock.
  std::uint64_t accepted = 0;

  bool empty() const { return connections.empty() && !auto_response; }

  // The pointer holds only until the entry is erased, so callers use it while they still hold the
  // table lock.
  RegistryEntry* find(std::string_view id) {
    auto it = connections.find(id);
    return it == connections.end() ? nullptr : &it->second;
  }
};

}  // namespace detail

using detail::RegistryEntry;
using detail::RegistryRoom;

namespace {

bool has_tag(const std::vector<std::string>& tags, std::string_view tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

bool tags_match(const actor::ActorSocketEffect::Broadcast& broadcast, const std::vector<std::string>& tags) {
  // A broadcast without tags reaches everyone, including untagged connections. Otherwise, for
  // broadcast tags {a, b} and a connection tagged {a, c}, `any` matches and the other mode does
  // not, as b is missing.
  if (broadcast.tags.empty()) return true;
  if (tags.empty()) return false;
  const auto carried = [&tags](const std::string& tag) { return has_tag(tags, tag); };
  if (broadcast.tag_match == actor::ActorSocketTagMatch::any) {
    return std::any_of(broadcast.tags.begin(), broadcast.tags.end(), carried);
  }
  return std::all_of(broadcast.tags.begin(), broadcast.tags.end(), carried);
}

// The IDs an effect leaves out, for lookups.
std::unordered_set<std::string_view> excepted_ids(const std::vector<std::string>& ids) {
  // The set holds views into `ids`, so the effect's list must stay unchanged while the set is in
  // use; moving the message out of the same effect does not touch it.
  return std::unordered_set<std::string_view>(ids.begin(), ids.end());
}

}  // namespace

struct SocketRegistry::Table {
  std::shared_mutex mu;
  std::unordered_map<actor::ActorKey, RegistryRoom> rooms;  // GUARDED_BY(mu)

  // Neither find() locks; the caller holds `mu`, shared for reading or exclusive for changing what
  // it gets back.
  RegistryRoom* find(const actor::ActorKey& actor) {
    auto it = rooms.find(actor);
    return it == rooms.end() ? nullptr : &it->second;
  }
  RegistryEntry* find(const actor::ActorKey& actor, std::string_view id) {
    RegistryRoom* room = find(actor);
    return room ? room->find(id) : nullptr;
  }
};

SocketRegistry SocketRegistry::with_max_connections(std::uint32_t max_connections) {
  return SocketRegistry(std::make_shared<Table>(), max_connections);
}

bool SocketRegistry::register_(const actor::ActorKey& actor, actor::ActorSocketConnection connection,
                               OutboundSender outbound) const {
  std::optional<RegistryEntry> replaced;  // its queue closes outside the lock
  {
    std::unique_lock lock(table_->mu);
    auto [it, created] = table_->rooms.try_emplace(actor);
    RegistryRoom& room = it->second;
    if (room.connections.size() >= max_connections_) {
      // Only a limit of 0 can refuse the first connection of a new room.
      if (created) table_->rooms.erase(it);
      lock.unlock();
      return false;
    }
    // Copied before `connection` is moved into the entry below, since the map key and the record
    // each need the ID.
    std::string id = connection.id;
    auto [entry, inserted] = room.connections.try_emplace(std::move(id));
    if (!inserted) {
      // The new entry starts unaccepted, so an accepted predecessor must leave the count, or
      // count() would stay one too high.
      if (entry->second.accepted) --room.accepted;
      replaced.emplace(std::move(entry->second));
    }
    entry->second = RegistryEntry{std::move(connection), std::move(outbound), false, false};
  }
  return true;
}

std::optional<actor::ActorSocketConnection> SocketRegistry::unregister(const actor::ActorKey& actor,
                                                                       std::string_view connection_id) const {
  std::optional<RegistryEntry> removed;  // its queue closes outside the lock
  {
    std::unique_lock lock(table_->mu);
    auto room = table_->rooms.find(actor);
    if (room == table_->rooms.end()) return std::nullopt;
    auto entry = room->second.connections.find(connection_id);
    if (entry == room->second.connections.end()) return std::nullopt;
    if (entry->second.accepted) --room->second.accepted;
    // Moved out before the erase, so that the sender's release and its wake-up run when `removed`
    // is destroyed, after the lock is gone.
    removed.emplace(std::move(entry->second));
    room->second.connections.erase(entry);
    if (room->second.empty()) table_->rooms.erase(room);
  }
  return std::move(removed->connection);
}

void SocketRegistry::accept(const actor::ActorKey& actor, std::string_view connection_id) const {
  std::unique_lock lock(table_->mu);
  RegistryRoom* room = table_->find(actor);
  if (!room) return;
  RegistryEntry* entry = room->find(connection_id);
  // The check for an earlier acceptance keeps a repeated call from counting the same connection
  // twice.
  if (!entry || entry->accepted) return;
  entry->accepted = true;
  ++room->accepted;
}

EventConnections SocketRegistry::event_connections(const actor::ActorKey& actor,
                                                   actor::ActorSocketEvent event) const {
  // The event is moved into the result first, so the branches below read and change the copy that
  // is returned.
  EventConnections out{std::move(event), {}};
  if (auto* connect = std::get_if<actor::ActorSocketEvent::Connect>(&out.event.value)) {
    out.connections.push_back(connect->connection);
  } else if (auto* message = std::get_if<actor::ActorSocketEvent::Message>(&out.event.value)) {
    // This shared lock is confined to its branch. The disconnect branch calls unregister(), which
    // takes the same lock exclusively and would deadlock if it were held here.
    std::shared_lock lock(table_->mu);
    if (const RegistryEntry* entry = table_->find(actor, message->connection_id)) {
      out.connections.push_back(entry->connection);
    }
  } else {
    auto& disconnect = std::get<actor::ActorSocketEvent::Disconnect>(out.event.value);
    // If the connection is already gone, the event keeps the record it came with.
    if (auto removed = unregister(actor, disconnect.connection.id)) disconnect.connection = std::move(*removed);
  }
  return out;
}

std::vector<actor::ActorSocketConnection> SocketRegistry::connections(const actor::ActorKey& actor,
                                                                      const std::optional<std::string>& tag) const {
  std::vector<actor::ActorSocketConnection> out;
  std::shared_lock lock(table_->mu);
  const RegistryRoom* room = table_->find(actor);
  if (!room) return out;
  for (const auto& [id, entry] : room->connections) {
    if (entry.accepted && (!tag || has_tag(entry.connection.tags, *tag))) out.push_back(entry.connection);
  }
  return out;
}

std::uint64_t SocketRegistry::count(const actor::ActorKey& actor) const {
  std::shared_lock lock(table_->mu);
  const RegistryRoom* room = table_->find(actor);
  return room ? room->accepted : 0;
}

std::optional<std::string> SocketRegistry::auto_response(const actor::ActorKey& actor, std::string_view text) const {
  std::shared_lock lock(table_->mu);
  const RegistryRoom* room = table_->find(actor);
  if (!room || !room->auto_response || room->auto_response->request != text) return std::nullopt;
  return room->auto_response->response;
}

std::optional<OutboundSender> SocketRegistry::sender(const actor::ActorKey& actor,
                                                     std::string_view connection_id) const {
  std::shared_lock lock(table_->mu);
  const RegistryEntry* entry = table_->find(actor, connection_id);
  if (!entry) return std::nullopt;
  // The returned copy counts as a producer: while it lives, the queue does not end for its
  // receiver, even if the connection is unregistered. Holders should let go of it soon.
  return entry->outbound;
}

void SocketRegistry::publish(const actor::ActorKey& actor, std::vector<actor::ActorSocketEffect> effects) const {
  // Order matters, as each effect sees the results of those before it: a SetTags followed by a
  // Broadcast selects by the new tags.
  for (auto& effect : effects) apply(actor, std::move(effect));
}

void SocketRegistry::apply(const actor::ActorKey& actor, actor::ActorSocketEffect effect) const {
  using Effect = actor::ActorSocketEffect;
  // The handlers take their effect by mutable reference because apply() owns it and lets them move
  // messages and reasons out. The lock is not held on entry; each handler takes the mode it needs.
  struct Apply {
    const actor::ActorKey& actor;
    const SocketRegistry& registry;
    Table& table;

    // The message as one shared buffer, moved out of the effect.
    static SocketOutbound message_item(actor::ActorSocketMessage& message) {
      return {SocketOutbound::Message{std::make_shared<const actor::ActorSocketMessage>(std::move(message))}};
    }

    void push_to(std::string_view connection_id, SocketOutbound item) const {
      // sender() has released the table lock by the time of the push. The result is ignored, so an
      // item for a closed or overflowed queue is dropped silently.
      if (auto outbound = registry.sender(actor, connection_id)) outbound->push(std::move(item));
    }

    void operator()(Effect::Send& send) const { push_to(send.connection_id, message_item(send.message)); }
    // Only queues the close, behind items already waiting; the entry stays registered until
    // unregister() is called.
    void operator()(Effect::Close& close) const {
      push_to(close.connection_id, {SocketOutbound::Close{close.code, std::move(close.reason)}});
    }
    void operator()(Effect::Reject& reject) const {
      push_to(reject.connection_id, {SocketOutbound::Close{reject.code, std::move(reject.reason)}});
    }

    void operator()(Effect::Broadcast& broadcast) const {
      const auto except = excepted_ids(broadcast.except_connection_ids);
      // Senders are copied under the shared lock and pushed to after it, so a wide broadcast does
      // not hold up changes to the table. A connection unregistered in between may still be sent
      // the message.
      std::vector<OutboundSender> targets;
      {
        std::shared_lock lock(table.mu);
        const RegistryRoom* room = table.find(actor);
        if (!room) return;
        for (const auto& [id, entry] : room->connections) {
          if (entry.accepted && !except.contains(id) && tags_match(broadcast, entry.connection.tags)) {
            targets.push_back(entry.outbound);
          }
        }
      }
      if (targets.empty()) return;
      const SocketOutbound item = message_item(broadcast.message);
      for (const auto& target : targets) target.push(item);
    }

    void operator()(Effect::SetMetadata& set) const {
      std::unique_lock lock(table.mu);
      if (RegistryEntry* entry = table.find(actor, set.connection_id)) {
        entry->connection.metadata = std::move(set.metadata);
      }
    }
    void operator()(Effect::SetTags& set) const {
      std::unique_lock lock(table.mu);
      if (RegistryEntry* entry = table.find(actor, set.connection_id)) entry->connection.tags = std::move(set.tags);
    }

    void operator()(Effect::SetAutoResponse& set) const {
      std::optional<AutoResponse> value;
      if (set.request && set.response) value = AutoResponse{std::move(*set.request), std::move(*set.response)};
      std::unique_lock lock(table.mu);
      if (value) {
        // Creates the room if needed, so a response can be set before any connection arrives; such
        // a room stays until the response is cleared and no connection is left.
        table.rooms[actor].auto_response = std::move(value);
        return;
      }
      // A clear: a room left with nothing in it goes at once.
      auto room = table.rooms.find(actor);
      if (room == table.rooms.end()) return;
      room->second.auto_response.reset();
      if (room->second.empty()) table.rooms.erase(room);
    }

    void operator()(Effect::StateSnapshot& snapshot) const {
      if (!snapshot.version) return;
      SocketOutbound item{SocketOutbound::Json{
          std::make_shared<const std::string>(state_snapshot_message(snapshot.state, *snapshot.version))}};
      // Marking the entry and queueing the snapshot happen under one exclusive lock. A state
      // update, which pushes under the shared lock, thus either comes before and skips this entry
      // or is queued after its snapshot. The JSON text is built beforehand to keep the lock short.
      std::unique_lock lock(table.mu);
      RegistryEntry* entry = table.find(actor, snapshot.connection_id);
      if (!entry) return;
      entry->synced = true;
      entry->outbound.push(std::move(item));
    }

    void operator()(Effect::StateUpdate& update) const {
      if (!update.version) return;
      const auto except = excepted_ids(update.except_connection_ids);
      const SocketOutbound item{SocketOutbound::Json{
          std::make_shared<const std::string>(state_update_message(update.changes, update.removed, *update.version))}};
      // Held through the pushes, unlike in Broadcast: with copied senders, a new snapshot could be
      // queued between the selection and the push, and an older update would then follow it.
      std::shared_lock lock(table.mu);
      const RegistryRoom* room = table.find(actor);
      if (!room) return;
      for (const auto& [id, entry] : room->connections) {
        if (entry.synced && !except.contains(id)) entry.outbound.push(item);
      }
    }
  };
  std::visit(Apply{actor, *this, *table_}, effect.value);
}

std::vector<host_leases::ActorSocketInventory> SocketRegistry::inventory(std::string_view project_id) const {
  std::vector<host_leases::ActorSocketInventory> out;
  {
    std::shared_lock lock(table_->mu);
    for (const auto& [key, room] : table_->rooms) {
      if (key.project_id != project_id || room.accepted == 0) continue;
      host_leases::ActorSocketInventory item{key, {}};
      item.connections.reserve(room.accepted);
      for (const auto& [id, entry] : room.connections) {
        if (entry.accepted) item.connections.push_back(entry.connection);
      }
      out.push_back(std::move(item));
    }
  }
  // Sorting works on copies after the lock is released. The project is the same in every item, so
  // the room order leaves it out.
  for (auto& item : out) {
    std::sort(item.connections.begin(), item.connections.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.actor.actor_name, a.actor.actor_id) < std::tie(b.actor.actor_name, b.actor.actor_id);
  });
  return out;
}

Result<SocketOperationReply> SocketRegistry::apply(const actor::ActorKey& actor, SocketOperation operation) const {
  SocketOperationReply reply;
  if (auto* publish = std::get_if<SocketOperation::Publish>(&operation.value)) {
    // Validation covers the whole list before anything is applied, so a bad third effect does not
    // leave the first two published.
    TRY(actor::validate_socket_effects(publish->effects));
    // The explicit `this->` is needed because the local variable `publish` hides the method of
    // that name.
    this->publish(actor, std::move(publish->effects));
    reply.value = SocketOperationReply::Published{};
  } else if (auto* list = std::get_if<SocketOperation::Connections>(&operation.value)) {
    reply.value = SocketOperationReply::Connections{connections(actor, list->tag)};
  } else {
    reply.value = SocketOperationReply::Count{count(actor)};
  }
  return reply;
}

}  // namespace ostrel::sockets
