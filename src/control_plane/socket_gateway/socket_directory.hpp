// The socket directory: which socket gateways are alive and which gateway
// owns which actor's room.
//
// A gateway registers itself once, under an ID it never reuses, with a lease
// of 30 s that each renewal restarts; only a live gateway owns rooms. A room
// goes to the first gateway that claims it, or, when the claiming gateway
// does not take rooms, to another live gateway that does; it stays with its
// owner while the owner's lease lives and moves only at a claim made after
// that lease ended. Nothing is ever deleted: a gateway that stops renewing
// stays, dead, and can never renew again.
//
// Two implementations: MemorySocketDirectory, for the gateways of one
// process (the development mode), on the process's monotonic time; and
// PostgresSocketDirectory, shared by the control-plane replicas through the
// tables `socket_gateways` and `socket_rooms`, on the database's clock.
//
// Thread safety: both may be used from any number of tasks at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "actor/protocol.hpp"
#include "core/error.hpp"
#include "postgres/database.hpp"

namespace ostrel::control_plane::socket_directory {

// One start of a gateway: its ID and the origin others reach it under. Two
// owners are one gateway only when both fields are equal.
struct GatewayOwner {
  std::string id;
  std::string route;
  friend bool operator==(const GatewayOwner&, const GatewayOwner&) = default;
};

// How long a registration or a renewal keeps a gateway live.
inline constexpr std::chrono::seconds kGatewayLease{30};

class SocketDirectory {
 public:
  virtual ~SocketDirectory() = default;

  // The distinct live gateways owning at least one room of the project, in
  // no particular order.
  virtual boost::asio::awaitable<Result<std::vector<GatewayOwner>>> owners(std::string project_id) = 0;
  // Registers a new gateway, live for one lease; `accepts_rooms` decides
  // for good whether claims may give it rooms.
  virtual boost::asio::awaitable<Status> register_(GatewayOwner owner, bool accepts_rooms) = 0;
  // Extends the lease of a live gateway registered as exactly `owner`;
  // otherwise fails with "gateway lease expired".
  virtual boost::asio::awaitable<Status> renew(GatewayOwner owner) = 0;
  // The room's owner after the call: its live owner, else a live gateway
  // that accepts rooms, `preferred` first.
  virtual boost::asio::awaitable<Result<GatewayOwner>> claim(actor::ActorKey actor, GatewayOwner preferred) = 0;
  // The room's owner while it is live; nothing otherwise. Changes nothing.
  virtual boost::asio::awaitable<Result<std::optional<GatewayOwner>>> lookup(actor::ActorKey actor) = 0;
};

// The directory of one process, behind one mutex held for each whole
// operation. Candidates for a room other than the preferred gateway are
// ranked by their ID, the greatest first. Errors: "gateway already
// registered" (an ID seen before, live or not), "gateway lease expired" (a
// renewal or claim by a gateway that is unknown, dead or registered under
// another route), "no socket gateway is available".
class MemorySocketDirectory final : public SocketDirectory {
 public:
  using MonotonicSource = std::function<std::chrono::steady_clock::time_point()>;

  // `now` is the monotonic source of the leases; when empty, each operation
  // reads the runtime's time of its caller's executor (async/time.hpp).
  explicit MemorySocketDirectory(MonotonicSource now = {},
                                 std::chrono::steady_clock::duration lease = kGatewayLease);

  boost::asio::awaitable<Result<std::vector<GatewayOwner>>> owners(std::string project_id) override;
  boost::asio::awaitable<Status> register_(GatewayOwner owner, bool accepts_rooms) override;
  boost::asio::awaitable<Status> renew(GatewayOwner owner) override;
  boost::asio::awaitable<Result<GatewayOwner>> claim(actor::ActorKey actor, GatewayOwner preferred) override;
  boost::asio::awaitable<Result<std::optional<GatewayOwner>>> lookup(actor::ActorKey actor) override;

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  struct Gateway {
    GatewayOwner owner;
    TimePoint expires_at;
    bool accepts_rooms = false;
  };

  boost::asio::awaitable<TimePoint> current_instant() const;
  // The gateway's owner while it is live. REQUIRES: mu_ held.
  std::optional<GatewayOwner> live_gateway(const std::string& id, TimePoint now) const;
  // Whether `owner` is live and registered exactly so. REQUIRES: mu_ held.
  bool live_as(const GatewayOwner& owner, TimePoint now) const;

  MonotonicSource now_;
  std::chrono::steady_clock::duration lease_;
  std::mutex mu_;
  std::unordered_map<std::string, Gateway> gateways_;       // by ID; GUARDED_BY(mu_)
  std::unordered_map<actor::ActorKey, std::string> rooms_;  // owner's ID; GUARDED_BY(mu_)
};

// The directory shared by every control-plane replica. Each operation is one
// or two statements on pooled connections, without a transaction; leases
// run on the database's clock_timestamp(). Candidates other than the
// preferred gateway are ranked by md5(room key || gateway ID), the greatest
// first, so every replica places a room alike. Unlike the memory directory,
// a claim does not check the caller's own lease, a second registration of
// an ID fails with the database's primary-key violation, and a claim that
// leaves the room without a live owner fails with "gateway ownership
// unavailable". Database errors come back as the handle gives them.
class PostgresSocketDirectory final : public SocketDirectory {
 public:
  explicit PostgresSocketDirectory(postgres::PostgresDatabase database);

  boost::asio::awaitable<Result<std::vector<GatewayOwner>>> owners(std::string project_id) override;
  boost::asio::awaitable<Status> register_(GatewayOwner owner, bool accepts_rooms) override;
  boost::asio::awaitable<Status> renew(GatewayOwner owner) override;
  boost::asio::awaitable<Result<GatewayOwner>> claim(actor::ActorKey actor, GatewayOwner preferred) override;
  boost::asio::awaitable<Result<std::optional<GatewayOwner>>> lookup(actor::ActorKey actor) override;

 private:
  postgres::PostgresDatabase database_;
};

}  // namespace ostrel::control_plane::socket_directory
