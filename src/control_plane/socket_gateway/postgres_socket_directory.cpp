/*
 * Keeps gateways and room ownership in two PostgreSQL tables: socket_gateways, whose rows carry an
 * expiry, and socket_rooms, which maps an actor key to a gateway. A gateway registers, then has to
 * renew within 30 seconds each time. Reads and claims count only unexpired gateways, so a room
 * whose gateway lapsed is unowned without its row being removed. claim() writes first and then
 * asks lookup() who holds the room. Expiry is set and compared by the database's clock, so the
 * gateways' clocks need not agree.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

#include "control_plane/socket_gateway/socket_directory.hpp"
#include "postgres/types.hpp"

namespace ostrel::control_plane::socket_directory {

namespace asio = boost::asio;
using postgres::Param;

namespace {

// DISTINCT because the join yields one row per room, and a gateway may own several rooms of the
// project.
constexpr std::string_view kOwnersSql =
    "SELECT DISTINCT g.id, g.route FROM socket_rooms r JOIN socket_gateways g ON g.id = r.gateway_id "
    "WHERE split_part(r.actor_key, ':', 1) = $1 AND g.expires_at > clock_timestamp()";
constexpr std::string_view kRegisterSql =
    "INSERT INTO socket_gateways (id, route, accepts_rooms, expires_at) "
    "VALUES ($1, $2, $3, clock_timestamp() + INTERVAL '30 seconds')";
// An expired row does not match, so a lapsed lease cannot be revived; renew() sees that as a count
// of zero.
constexpr std::string_view kRenewSql =
    "UPDATE socket_gateways SET expires_at = clock_timestamp() + INTERVAL '30 seconds' "
    "WHERE id = $1 AND route = $2 AND expires_at > clock_timestamp()";
// The preferred gateway sorts first if it is live and accepts rooms; otherwise the hash of key and
// ID picks, giving the same choice for the same set of gateways. An existing row is overwritten
// only when its gateway is gone or expired, so a live owner keeps the room.
constexpr std::string_view kClaimSql =
    "INSERT INTO socket_rooms (actor_key, gateway_id) SELECT $1, id FROM socket_gateways "
    "WHERE accepts_rooms AND expires_at > clock_timestamp() "
    "ORDER BY (id = $2) DESC, md5($1 || id) DESC LIMIT 1 "
    "ON CONFLICT (actor_key) DO UPDATE SET gateway_id = EXCLUDED.gateway_id "
    "WHERE NOT EXISTS (SELECT 1 FROM socket_gateways g WHERE g.id = socket_rooms.gateway_id "
    "AND g.expires_at > clock_timestamp())";
constexpr std::string_view kLookupSql =
    "SELECT g.id, g.route FROM socket_rooms r JOIN socket_gateways g ON g.id = r.gateway_id "
    "WHERE r.actor_key = $1 AND g.expires_at > clock_timestamp()";

// Relies on both SELECTs that return owners listing the ID first and the route second.
Result<GatewayOwner> owner_of_row(const postgres::Row& row) {
  std::string id = TRY(row.text(0));
  std::string route = TRY(row.text(1));
  return GatewayOwner{std::move(id), std::move(route)};
}

}  // namespace

PostgresSocketDirectory::PostgresSocketDirectory(postgres::PostgresDatabase database)
    : database_(std::move(database)) {}

asio::awaitable<Result<std::vector<GatewayOwner>>> PostgresSocketDirectory::owners(std::string project_id) {
  CO_TRY(auto client, co_await database_.client());
  // Compared with the part of the actor key before its first colon; for project p1 that part is
  // object.v4.p1.
  postgres::Params params{Param::text("object.v4." + project_id)};
  CO_TRY(std::vector<postgres::Row> rows, co_await client->query(std::string(kOwnersSql), std::move(params)));
  std::vector<GatewayOwner> out;
  out.reserve(rows.size());
  for (const postgres::Row& row : rows) {
    CO_TRY(GatewayOwner owner, owner_of_row(row));
    out.push_back(std::move(owner));
  }
  co_return out;
}

asio::awaitable<Status> PostgresSocketDirectory::register_(GatewayOwner owner, bool accepts_rooms) {
  postgres::Params params{Param::text(std::move(owner.id)), Param::text(std::move(owner.route)),
                          Param::boolean(accepts_rooms)};
  CO_TRY_VOID(co_await database_.execute(std::string(kRegisterSql), std::move(params)));
  co_return Status{};
}

asio::awaitable<Status> PostgresSocketDirectory::renew(GatewayOwner owner) {
  postgres::Params params{Param::text(std::move(owner.id)), Param::text(std::move(owner.route))};
  CO_TRY(std::uint64_t updated, co_await database_.execute(std::string(kRenewSql), std::move(params)));
  if (updated != 1) co_return fail("gateway lease expired", ErrorKind::conflict);
  co_return Status{};
}

asio::awaitable<Result<GatewayOwner>> PostgresSocketDirectory::claim(actor::ActorKey actor, GatewayOwner preferred) {
  // The affected-row count tells nothing: the read-back decides.
  postgres::Params params{Param::text(actor.storage_key()), Param::text(std::move(preferred.id))};
  CO_TRY_VOID(co_await database_.execute(std::string(kClaimSql), std::move(params)));
  CO_TRY(std::optional<GatewayOwner> owner, co_await lookup(std::move(actor)));
  // Either no accepting gateway was live at the claim, or the room's owner lapsed between the two
  // statements.
  if (!owner) co_return fail("gateway ownership unavailable", ErrorKind::unavailable);
  co_return std::move(*owner);
}

asio::awaitable<Result<std::optional<GatewayOwner>>> PostgresSocketDirectory::lookup(actor::ActorKey actor) {
  postgres::Params params{Param::text(actor.storage_key())};
  CO_TRY(std::optional<postgres::Row> row, co_await database_.query_opt(std::string(kLookupSql), std::move(params)));
  // An unclaimed room and one whose gateway has expired look the same here.
  if (!row) co_return std::optional<GatewayOwner>{};
  CO_TRY(GatewayOwner owner, owner_of_row(*row));
  co_return std::optional<GatewayOwner>(std::move(owner));
}

}  // namespace ostrel::control_plane::socket_directory
