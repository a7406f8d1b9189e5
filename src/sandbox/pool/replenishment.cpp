// A replenishment pass: brings the spare rows in line with the current
// deployments and settings, and plans new 'starting' rows up to the limits.
//
// The pools are the pairs (image, zone) of every image of a deployment with
// a code snapshot (ascending byte order) and every configured zone (in
// settings order). Expired, foreign and disabled spares are retired and the
// back-off rows of vanished pools dropped, in autocommit; then each pool runs
// one step in a transaction of its own under a cluster-wide advisory lock,
// so the counts of every step include what any earlier step of any replica
// committed, and fleet_max and max_starting hold across replicas. The wait
// for that lock and every statement of a step are bounded: a session that
// holds the lock and hangs fails the steps of other replicas (each reported
// and retried on the next pass) instead of stopping them.
//
// The pass creates no sandbox: it returns the planned spares, for which the
// maintenance loop starts one creation each.
#include <algorithm>
#include <limits>
#include <set>

#include "core/hex.hpp"
#include "sandbox/pool/pool.hpp"
#include "sys/uuid.hpp"

namespace ostrel::sandbox::pool {

namespace asio = boost::asio;
using postgres::Param;

namespace {

constexpr std::string_view kRetireStale = R"sql(
UPDATE ostrel_spares SET status = 'retiring'
WHERE kind = $3 AND ((expires_at <= clock_timestamp() AND status != 'active')
                     OR (status = 'ready' AND (NOT (pool_key = ANY($1)) OR NOT $2)))
)sql";

constexpr std::string_view kDropBackOffs =
    "DELETE FROM ostrel_pool_backoffs WHERE kind = $2 AND NOT (pool_key = ANY($1))";

constexpr std::string_view kCapacityLock = "SELECT pg_advisory_xact_lock(hashtext('ostrel'), hashtext('spare-capacity'))";

constexpr std::string_view kEnsureBackOff =
    "INSERT INTO ostrel_pool_backoffs (pool_key, kind) VALUES ($1, $2) ON CONFLICT DO NOTHING";

constexpr std::string_view kCanBuild =
    "SELECT retry_after <= clock_timestamp() AS can_build FROM ostrel_pool_backoffs WHERE pool_key = $1";

constexpr std::string_view kTrim = R"sql(
UPDATE ostrel_spares SET status = 'retiring'
WHERE status = 'ready' AND name IN (
  SELECT name FROM (SELECT name, row_number() OVER (ORDER BY expires_at DESC, name) AS rank
                    FROM ostrel_spares WHERE pool_key = $1 AND status = 'ready') spares
  WHERE rank > $2)
)sql";

constexpr std::string_view kCounts = R"sql(
SELECT count(*) FILTER (WHERE pool_key = $1 AND expires_at > clock_timestamp()
                          AND (status = 'starting'
                               OR (status = 'ready' AND expires_at > clock_timestamp() + make_interval(secs => $2))))
         AS available,
       count(*) FILTER (WHERE pool_key = $1) AS occupied,
       count(*) AS fleet,
       count(*) FILTER (WHERE status = 'starting') AS starting
FROM ostrel_spares
WHERE status IN ('ready', 'starting') OR (status = 'retiring' AND host_id IS NULL AND handle IS NOT NULL)
)sql";

constexpr std::string_view kInsertStarting = R"sql(
INSERT INTO ostrel_spares (name, pool_key, kind, status, expires_at)
SELECT unnest($1::text[]), $2, $3, 'starting', clock_timestamp() + interval '120 seconds'
)sql";

struct Pool {
  std::string image;
  std::string zone;
  std::string key;
};

constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();

}  // namespace

std::uint32_t remaining_capacity(const SpareCounts& counts, std::uint32_t limit, std::string_view column) {
  std::int64_t count = column == "available" ? counts.available
                       : column == "occupied" ? counts.occupied
                       : column == "fleet"    ? counts.fleet
                                              : counts.starting;
  const auto capped = static_cast<std::uint32_t>(std::clamp<std::int64_t>(count, 0, kMax32));
  return capped >= limit ? 0 : limit - capped;
}

std::vector<std::string> spare_names(std::size_t n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (std::size_t i = 0; i < n; ++i) names.push_back("qo-spare-" + to_hex(sys::random_uuid()));
  return names;
}

asio::awaitable<Result<std::vector<PlannedSpare>>> SparePool::replenish(const LaunchSpecSource& registry) const {
  CO_TRY(auto specs, co_await registry.launch_specs());
  std::set<std::string> images;  // ascending byte order
  for (auto& spec : specs) {
    if (spec.has_code_snapshot) images.insert(std::move(spec.image));
  }
  std::vector<Pool> pools;
  std::vector<std::string> keys;
  for (const auto& image : images) {
    for (const auto& zone : settings_.zones) {
      pools.push_back({image, zone, key(image, zone)});
      keys.push_back(pools.back().key);
    }
  }
  const bool enabled = settings_.idle != 0;
  const auto count = std::max<std::size_t>(pools.size(), 1);
  const auto cap = std::max<std::uint32_t>(static_cast<std::uint32_t>(settings_.max_starting / count), 1);

  postgres::Params stale = {Param::text_array(keys), Param::boolean(enabled), Param::text(std::string(kSpareKind))};
  CO_TRY_VOID(co_await database_.execute(std::string(kRetireStale), std::move(stale)));
  postgres::Params backoffs = {Param::text_array(keys), Param::text(std::string(kSpareKind))};
  CO_TRY_VOID(co_await database_.execute(std::string(kDropBackOffs), std::move(backoffs)));

  std::vector<PlannedSpare> planned;
  for (const auto& pool : pools) {
    auto names = co_await pool_step(pool.key, cap);
    if (!names) {
      report(std::move(names).error());
      continue;
    }
    for (auto& name : *names) planned.push_back({pool.key, pool.image, pool.zone, std::move(name)});
  }
  co_return planned;
}

asio::awaitable<Result<std::vector<std::string>>> SparePool::pool_step(const std::string& key,
                                                                       std::uint32_t cap) const {
  CO_TRY(auto conn, co_await database_.client());
  // Dropping the connection in an open transaction rolls it back.
  CO_TRY_VOID(co_await conn->batch("BEGIN; SET LOCAL lock_timeout = '" + std::to_string(timing_.lock_timeout.count()) +
                                   "ms'; SET LOCAL statement_timeout = '" +
                                   std::to_string(timing_.statement_timeout.count()) + "ms'"));
  CO_TRY_VOID(co_await conn->query(std::string(kCapacityLock), {}));
  postgres::Params ensure = {Param::text(key), Param::text(std::string(kSpareKind))};
  CO_TRY_VOID(co_await conn->execute(std::string(kEnsureBackOff), std::move(ensure)));
  postgres::Params can_build_params = {Param::text(key)};
  CO_TRY(auto can_build_row, co_await conn->query_opt(std::string(kCanBuild), std::move(can_build_params)));
  if (!can_build_row) co_return fail("the pool's back-off row is missing");
  CO_TRY(auto can_build, can_build_row->boolean(0));
  postgres::Params trim = {Param::text(key), Param::int64(settings_.idle)};
  CO_TRY_VOID(co_await conn->execute(std::string(kTrim), std::move(trim)));

  std::uint32_t build = 0;
  if (can_build) {
    const double margin = std::min<std::uint32_t>(settings_.ttl_seconds / 2, 120);
    postgres::Params counts_params = {Param::text(key), Param::float64(margin)};
    CO_TRY(auto row, co_await conn->query_opt(std::string(kCounts), std::move(counts_params)));
    if (!row) co_return fail("the spare counts returned no row");
    SpareCounts counts;
    CO_TRY(counts.available, row->int64(0));
    CO_TRY(counts.occupied, row->int64(1));
    CO_TRY(counts.fleet, row->int64(2));
    CO_TRY(counts.starting, row->int64(3));
    const std::uint64_t twice_idle = 2ull * settings_.idle;
    build = std::min({remaining_capacity(counts, settings_.idle, "available"),
                      remaining_capacity(counts, static_cast<std::uint32_t>(std::min<std::uint64_t>(twice_idle, kMax32)),
                                         "occupied"),
                      remaining_capacity(counts, settings_.fleet_max, "fleet"),
                      remaining_capacity(counts, settings_.max_starting, "starting"), cap});
  }
  auto names = spare_names(build);
  if (!names.empty()) {
    postgres::Params insert = {Param::text_array(names), Param::text(key), Param::text(std::string(kSpareKind))};
    CO_TRY_VOID(co_await conn->execute(std::string(kInsertStarting), std::move(insert)));
  }
  CO_TRY_VOID(co_await conn->batch("COMMIT"));
  co_return names;
}

}  // namespace ostrel::sandbox::pool
