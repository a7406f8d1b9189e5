// The pool's background jobs on single spares: creation of a planned spare
// with the pool's back-off, cleanup of stopped spares, and retirement.
//
// None of them takes the capacity lock: every change of status names the
// status it expects in its WHERE clause, so a row that another job or
// replica moved meanwhile is left alone. No job retries within itself; the
// maintenance loop reports its error and the next run takes the rows up
// again.
#include <boost/asio/this_coro.hpp>

#include "async/semaphore.hpp"
#include "async/task.hpp"
#include "sandbox/pool/internal/bounded.hpp"
#include "sandbox/pool/pool.hpp"

namespace ostrel::sandbox::pool {

namespace asio = boost::asio;
using postgres::Param;

namespace {

// At most this many provider retirements are open at once in one retirement.
constexpr std::size_t kRetirementsAtOnce = 8;

constexpr std::string_view kBackOff = R"sql(
WITH backoff AS (UPDATE ostrel_pool_backoffs SET failures = least(failures + 1, 6),
                   retry_after = clock_timestamp() + make_interval(secs => power(2, least(failures, 5)))
                 WHERE pool_key = $1 RETURNING pool_key)
UPDATE ostrel_spares SET status = 'retiring'
WHERE name = $2 AND status = 'starting' AND pool_key IN (SELECT pool_key FROM backoff)
)sql";

constexpr std::string_view kMarkReady = R"sql(
UPDATE ostrel_spares SET status = 'ready', handle = $3, expires_at = clock_timestamp() + make_interval(secs => $4)
WHERE name = $1 AND pool_key = $2 AND status = 'starting' AND expires_at > clock_timestamp()
)sql";

constexpr std::string_view kResetBackOff =
    "UPDATE ostrel_pool_backoffs SET failures = 0, retry_after = clock_timestamp() WHERE pool_key = $1";

constexpr std::string_view kRunningSpares =
    "SELECT name, handle FROM ostrel_spares WHERE status IN ('ready', 'active') AND kind = $1";

constexpr std::string_view kDeleteStopped =
    "DELETE FROM ostrel_spares WHERE status IN ('ready', 'active') AND kind = $1 "
    "AND handle::json->>'resourceId' = ANY($2)";

constexpr std::string_view kRetiringSpares =
    "SELECT name, handle FROM ostrel_spares WHERE status = 'retiring' AND kind = $1";

constexpr std::string_view kDeleteRetired = "DELETE FROM ostrel_spares WHERE name = $1 AND status = 'retiring'";

bool accepted(const SpareHandle& spare, const SpareRequest& request) {
  return spare.name == request.name && spare.canonical_region == request.zone && !spare.resource_id.empty() &&
         !spare.route.empty() && !spare.control_route.empty() && !spare.control_token.empty();
}

}  // namespace

asio::awaitable<Result<std::vector<SpareHandle>>> SparePool::read_spares(std::string_view sql) const {
  CO_TRY(auto conn, co_await database_.client());
  postgres::Params params = {Param::text(std::string(kSpareKind))};
  CO_TRY(auto rows, co_await conn->query(std::string(sql), std::move(params)));
  std::vector<SpareHandle> spares;
  spares.reserve(rows.size());
  for (const auto& row : rows) {
    CO_TRY(auto name, row.text(0));
    CO_TRY(auto handle, row.optional_text(1));
    CO_TRY(auto spare, decode_handle(name, handle));
    spares.push_back(std::move(spare));
  }
  co_return spares;
}

asio::awaitable<Status> SparePool::create_spare(PlannedSpare planned) const {
  SpareRequest request{planned.name, planned.image, planned.zone, settings_.control_plane_url, settings_.limits};
  auto created = co_await internal::bounded(timing_.create_bound, provider_->create_spare(request),
                                            "spare creation timed out");
  if (created && !accepted(*created, request)) created = fail("provider returned an invalid spare");
  if (!created) {
    // Back the pool off and give up the row, unless its back-off row is gone.
    postgres::Params params = {Param::text(planned.key), Param::text(planned.name)};
    CO_TRY_VOID(co_await database_.execute(std::string(kBackOff), std::move(params)));
    co_return fail(std::move(created).error());
  }

  CO_TRY(auto stored, codec_.encode(*created));
  postgres::Params params = {Param::text(created->name), Param::text(planned.key), Param::text(std::move(stored)),
                             Param::float64(static_cast<double>(settings_.ttl_seconds))};
  CO_TRY(auto changed, co_await database_.execute(std::string(kMarkReady), std::move(params)));
  if (changed == 1) {
    postgres::Params reset = {Param::text(planned.key)};
    CO_TRY_VOID(co_await database_.execute(std::string(kResetBackOff), std::move(reset)));
    co_return Status{};
  }
  // The row's start window ended or it left 'starting' while the provider
  // worked: nobody can claim the new sandbox, so it goes at once.
  co_return co_await internal::bounded(timing_.retire_bound, provider_->retire_spare(std::move(*created)),
                                       "spare retirement timed out");
}

asio::awaitable<Status> SparePool::remove_stopped() const {
  CO_TRY(auto spares, co_await read_spares(kRunningSpares));
  if (spares.empty()) co_return Status{};
  CO_TRY(auto stopped, co_await internal::bounded(timing_.inspect_bound, provider_->stopped_spares(std::move(spares)),
                                                  "sandbox inspection timed out"));
  postgres::Params params = {Param::text(std::string(kSpareKind)), Param::text_array(stopped)};
  CO_TRY_VOID(co_await database_.execute(std::string(kDeleteStopped), std::move(params)));
  co_return Status{};
}

asio::awaitable<Status> SparePool::retire_spares() const {
  CO_TRY(auto spares, co_await read_spares(kRetiringSpares));
  if (spares.empty()) co_return Status{};
  auto executor = co_await asio::this_coro::executor;
  async::Semaphore slots(kRetirementsAtOnce);
  async::TaskSet<Status> retirements;
  // The FIFO semaphore starts the retirements in row order as slots free up.
  for (auto& spare : spares) {
    retirements.spawn(executor, [](std::shared_ptr<const SparePool> self, async::Semaphore slots,
                                   SpareHandle spare) -> asio::awaitable<Status> {
      auto slot = co_await slots.acquire();
      co_return co_await self->retire_spare(std::move(spare));
    }(shared_from_this(), slots, std::move(spare)));
  }
  std::optional<Error> first;
  while (auto outcome = co_await retirements.join_next()) {
    if (first) continue;
    if (!*outcome) {
      first = std::move(*outcome).error();  // ended abnormally
    } else if (!**outcome) {
      first = std::move(**outcome).error();
    }
  }
  if (first) co_return fail(std::move(*first));
  co_return Status{};
}

asio::awaitable<Status> SparePool::retire_spare(SpareHandle spare) const {
  auto name = spare.name;
  CO_TRY_VOID(co_await internal::bounded(timing_.retire_bound, provider_->retire_spare(std::move(spare)),
                                         "spare retirement timed out"));
  postgres::Params params = {Param::text(std::move(name))};
  CO_TRY_VOID(co_await database_.execute(std::string(kDeleteRetired), std::move(params)));
  co_return Status{};
}

}  // namespace ostrel::sandbox::pool
