/*
 * Moves rows of ostrel_spares through their states with single SQL statements whose WHERE clauses
 * carry the preconditions, so the returned row or the changed-row count tells whether a transition
 * happened. claim() or reserve_host() opens a claim, activate_host() closes it with a stored
 * handle, and host_status() polls the row until that shows. The retire methods mark rows that
 * retire_spares() then works through. start() and run() hand this same pool to the maintenance
 * loop through PoolJobs.
 */
#include "sandbox/pool/pool.hpp"

#include <boost/asio/this_coro.hpp>

#include "async/time.hpp"
#include "async/timeout.hpp"
#include "json/writer.hpp"

namespace ostrel::sandbox::pool {

namespace asio = boost::asio;
using postgres::Param;

namespace {

// SKIP LOCKED makes concurrent claims pass over a row that another one is taking instead of
// waiting for it. With ready rows A and B, A older, two simultaneous claims get A and B; with A
// alone, the second finds no row. expires_at changes meaning here: until now it limited the wait
// for a claim, from now on it is the 120 s activation window.
constexpr std::string_view kClaim = R"sql(
UPDATE ostrel_spares SET status = 'claimed', host_id = $2, host_config_key = $3,
  expires_at = clock_timestamp() + interval '120 seconds'
WHERE name = (SELECT name FROM ostrel_spares
              WHERE pool_key = $1 AND status = 'ready' AND expires_at > clock_timestamp()
              ORDER BY created_at FOR UPDATE SKIP LOCKED LIMIT 1)
RETURNING handle
)sql";

constexpr std::string_view kHostStatus = "SELECT status FROM ostrel_spares WHERE host_id = $1";

// The empty pool_key can never equal a result of key(), which is a JSON array, so such a row
// belongs to no pool. Its 'claimed' status lets host_status() and activate_host() treat it like a
// claimed spare.
constexpr std::string_view kReserveHost = R"sql(
INSERT INTO ostrel_spares (name, pool_key, status, host_id, host_config_key, expires_at)
VALUES ($1, '', 'claimed', $2, $3, clock_timestamp() + interval '120 seconds')
)sql";

// An activation 121 s after the claim changes no row, as does a second activation, since the
// status is then no longer 'claimed'.
constexpr std::string_view kActivateHost = R"sql(
UPDATE ostrel_spares SET status = 'active', handle = $2
WHERE name = $1 AND host_id = $3 AND host_config_key = $4 AND status = 'claimed'
  AND expires_at > clock_timestamp()
)sql";

constexpr std::string_view kRetireHostSpares = "UPDATE ostrel_spares SET status = 'retiring' WHERE host_id = $1";

// RETURNING reads the handles in the same statement that marks the rows, before a retirement can
// delete them.
constexpr std::string_view kRetireHostConfig =
    "UPDATE ostrel_spares SET status = 'retiring' WHERE host_config_key = $1 RETURNING name, handle";

// The pool's own jobs for its maintenance loop.
class PoolJobs final : public MaintenanceJobs {
 public:
  // Shared ownership matters here: maintenance tasks hold the jobs object, which in turn keeps the
  // pool and the registry alive until the last task has unwound.
  PoolJobs(std::shared_ptr<const SparePool> pool, std::shared_ptr<const LaunchSpecSource> registry)
      : pool_(std::move(pool)), registry_(std::move(registry)) {}
  asio::awaitable<Result<std::vector<PlannedSpare>>> replenish() override { return pool_->replenish(*registry_); }
  asio::awaitable<Status> create_spare(PlannedSpare planned) override { return pool_->create_spare(std::move(planned)); }
  asio::awaitable<Status> remove_stopped() override { return pool_->remove_stopped(); }
  asio::awaitable<Status> retire_spares() override { return pool_->retire_spares(); }

 private:
  std::shared_ptr<const SparePool> pool_;
  std::shared_ptr<const LaunchSpecSource> registry_;
};

}  // namespace

Result<std::shared_ptr<SparePool>> SparePool::create(postgres::PostgresDatabase database,
                                                     std::shared_ptr<SandboxProvider> provider,
                                                     SparePoolSettings settings, std::optional<Secret> handle_secret,
                                                     SparePoolTiming timing) {
  auto codec = TRY(HandleCodec::create(handle_secret));
  // The constructor is private, so std::make_shared cannot reach it. The shared_ptr made here is
  // also what shared_from_this() in start() and run() depends on.
  return std::shared_ptr<SparePool>(
      new SparePool(std::move(database), std::move(provider), std::move(settings), std::move(codec), timing));
}

SparePool::SparePool(postgres::PostgresDatabase database, std::shared_ptr<SandboxProvider> provider,
                     SparePoolSettings settings, HandleCodec codec, SparePoolTiming timing)
    : database_(std::move(database)),
      provider_(std::move(provider)),
      settings_(std::move(settings)),
      codec_(std::move(codec)),
      timing_(timing) {}

async::TaskHandle<void> SparePool::start(asio::any_io_executor executor,
                                         std::shared_ptr<const LaunchSpecSource> registry,
                                         async::CancellationToken token) {
  return async::spawn(std::move(executor), run_holding(shared_from_this(), std::move(registry), std::move(token)));
}

// Static, with the pool as a by-value parameter, because the coroutine frame then owns a
// reference; a member coroutine would keep just a raw `this`.
asio::awaitable<void> SparePool::run_holding(std::shared_ptr<SparePool> self,
                                             std::shared_ptr<const LaunchSpecSource> registry,
                                             async::CancellationToken token) {
  co_await self->run(std::move(registry), std::move(token));
}

asio::awaitable<void> SparePool::run(std::shared_ptr<const LaunchSpecSource> registry, async::CancellationToken token) {
  auto jobs = std::make_shared<PoolJobs>(shared_from_this(), std::move(registry));
  co_await run_maintenance(std::move(jobs), std::move(token), timing_.maintenance);
}

// Claims compare this text for equality in SQL, so the order and form of the elements must stay
// fixed. Image "a" and zone "z" with 1000 and 256 as limits give
// ["actor","a","z",{"cpuMillis":1000,"memoryMib":256}]. JSON quoting keeps the image and zone from
// running into each other.
std::string SparePool::key(std::string_view image, std::string_view zone) const {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  w.string(kSpareKind);
  w.string(image);
  w.string(zone);
  write_json(w, settings_.limits);
  w.end_array();
  return out;
}

// key() uses the pool's own limits, not the requested ones, so the comparison of limits must come
// first: without it a host could be placed on a spare of another size.
asio::awaitable<Result<std::optional<SpareHandle>>> SparePool::claim(SpareLaunchSpec spec, std::string zone,
                                                                     ResourceLimits limits,
                                                                     std::string host_id) const {
  // No pool exists for deployments without a code snapshot, nor for other limits.
  if (!spec.has_code_snapshot || limits != settings_.limits) co_return std::nullopt;
  postgres::Params params = {Param::text(key(spec.image, zone)), Param::text(std::move(host_id)),
                             Param::text(std::move(spec.host_config_key))};
  CO_TRY(auto row, co_await database_.query_opt(std::string(kClaim), std::move(params)));
  if (!row) co_return std::nullopt;
  auto text = row->text(0);
  if (!text) co_return fail(std::move(text).error().context("decode spare handle"));
  // Strict, because the caller needs the token itself; the lenient decode would hand out a handle
  // with an empty token.
  auto spare = codec_.decode_strict(*text);
  if (!spare) co_return fail(std::move(spare).error().context("decode spare handle"));
  co_return std::move(*spare);
}

asio::awaitable<Status> SparePool::host_status(std::string host_id) const {
  // The lambda captures nothing and takes its arguments by value, so the coroutine frame owns what
  // it uses even if the poll outlives the closure after a timeout.
  auto poll = [](postgres::PostgresDatabase database, std::string host_id,
                 std::chrono::steady_clock::duration interval) -> asio::awaitable<Status> {
    for (;;) {
      postgres::Params params = {Param::text(host_id)};
      CO_TRY(auto row, co_await database.query_opt(std::string(kHostStatus), std::move(params)));
      if (!row) co_return fail(host_not_ready());
      CO_TRY(auto status, row->text(0));
      if (status == "active") co_return Status{};
      if (status != "claimed") co_return fail(host_not_ready());
      // Reached only while the row is still 'claimed'. With the default 20 ms interval and 60 s
      // bound, that is at most about 3000 queries per wait.
      co_await async::sleep_for(interval);
    }
  };
  auto executor = co_await asio::this_coro::executor;
  // Taken before the timeout starts, so once the bound has passed the clock has reached this
  // deadline too. A failure before it, such as a database error, is passed on unchanged; a success
  // is kept even if it arrives late.
  const auto deadline = async::now(executor) + timing_.status_bound;
  auto outcome = co_await async::with_timeout(timing_.status_bound,
                                              poll(database_, std::move(host_id), timing_.status_poll));
  // Whatever the abandoned poll was doing when the bound passed, the host
  // did not become ready in time.
  if (!outcome && async::now(executor) >= deadline) co_return fail(host_not_ready());
  co_return outcome;
}

asio::awaitable<Status> SparePool::reserve_host(std::string name, std::string host_id,
                                                std::string host_config_key) const {
  postgres::Params params = {Param::text(std::move(name)), Param::text(std::move(host_id)),
                             Param::text(std::move(host_config_key))};
  CO_TRY_VOID(co_await database_.execute(std::string(kReserveHost), std::move(params)));
  co_return Status{};
}

asio::awaitable<Status> SparePool::activate_host(std::string name, SpareHandle handle, std::string host_id,
                                                 std::string host_config_key) const {
  // Encoding comes before the update, so a sealing failure leaves the claim untouched and open for
  // another attempt within its window.
  CO_TRY(auto stored, codec_.encode(handle));
  postgres::Params params = {Param::text(std::move(name)), Param::text(std::move(stored)),
                             Param::text(std::move(host_id)), Param::text(std::move(host_config_key))};
  CO_TRY(auto changed, co_await database_.execute(std::string(kActivateHost), std::move(params)));
  // Zero rows covers an expired claim, a retired row and a host or configuration that does not
  // match; the caller cannot tell them apart.
  if (changed != 1) co_return fail(std::string(kClaimExpired), ErrorKind::conflict);
  co_return Status{};
}

asio::awaitable<Status> SparePool::retire_host_spares(std::string host_id) const {
  postgres::Params params = {Param::text(std::move(host_id))};
  // The row count is ignored, so a host without rows is a success and the call can be repeated.
  CO_TRY_VOID(co_await database_.execute(std::string(kRetireHostSpares), std::move(params)));
  co_return Status{};
}

asio::awaitable<Result<std::vector<std::string>>> SparePool::retire_host_config(std::string host_config_key) const {
  std::vector<std::string> retired;
  {
    // `conn` ends with this block, so it is not held while retire_spares() does its own work
    // below.
    CO_TRY(auto conn, co_await database_.client());
    postgres::Params params = {Param::text(std::move(host_config_key))};
    CO_TRY(auto rows, co_await conn->query(std::string(kRetireHostConfig), std::move(params)));
    for (const auto& row : rows) {
      // A reserved host that was never activated has no handle: its row is marked but adds no
      // resource ID. Three marked rows, one without a handle, give two IDs.
      if (row.is_null(1)) continue;
      CO_TRY(auto name, row.text(0));
      CO_TRY(auto handle, row.optional_text(1));
      // The lenient reader suffices, since just the resource ID is used: a token sealed under an
      // earlier secret does not stop the retirement. Text that is not a readable handle still
      // fails the call before retire_spares() runs.
      CO_TRY(auto spare, decode_handle(name, handle));
      retired.push_back(std::move(spare.resource_id));
    }
  }
  // An error here replaces the collected IDs, so a returned list means that the retirement pass
  // also succeeded.
  CO_TRY_VOID(co_await retire_spares());
  co_return retired;
}

Result<SpareHandle> SparePool::decode_handle(std::string_view name, const std::optional<std::string>& handle) const {
  return codec_.decode(name, handle);
}

}  // namespace ostrel::sandbox::pool
