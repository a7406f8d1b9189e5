/*
 * Serves storage tokens from a PostgreSQL row per scope and mints a new one through the token
 * source when the row has none fit to use. token() loops over obtain(), which claims or reads the
 * row in one statement, then returns the stored token, refreshes it under a lease, or reports none
 * so that the loop asks again. run() repeats maintain(), which purges old rows and feeds due
 * scopes back through obtain(). The coroutines share one immutable State, and replicas coordinate
 * through the lease columns. Without a sealing key, token() goes straight to the source and
 * maintain() does nothing.
 */
#include "bucket/access/cache/shared_tokens.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>

#include "async/interval.hpp"
#include "async/time.hpp"
#include "async/timeout.hpp"
#include "core/hex.hpp"
#include "core/log.hpp"
#include "core/sha256.hpp"
#include "crypto/sealing.hpp"
#include "json/text.hpp"
#include "sys/uuid.hpp"

namespace ostrel::bucket::access {

namespace {

constexpr std::string_view kLogTarget = "ostrel::bucket::access::cache";
constexpr std::string_view kSealedPrefix = "v1:";

using postgres::Param;

// One clock reading per statement (CTE `n`): a lease owner is never set
// without its end.
constexpr std::string_view kClaim = R"sql(
WITH n AS (SELECT clock_timestamp() AS t)
INSERT INTO ostrel_storage_tokens AS s (scope_key, issuer, boundary, refresh_owner, refresh_until, last_used_at)
SELECT $1, $2, $3, $4, n.t + interval '30 seconds', n.t FROM n
ON CONFLICT (scope_key) DO UPDATE SET
  last_used_at = CASE WHEN $5 THEN EXCLUDED.last_used_at ELSE s.last_used_at END,
  refresh_owner = CASE WHEN s.expires_at < EXCLUDED.last_used_at + interval '5 minutes'
                        AND s.refresh_until <= EXCLUDED.last_used_at
                       THEN EXCLUDED.refresh_owner ELSE s.refresh_owner END,
  refresh_until = CASE WHEN s.expires_at < EXCLUDED.last_used_at + interval '5 minutes'
                        AND s.refresh_until <= EXCLUDED.last_used_at
                       THEN EXCLUDED.refresh_until ELSE s.refresh_until END
RETURNING s.token,
          round(extract(epoch FROM s.expires_at) * 1000)::bigint,
          (s.token IS NOT NULL AND s.expires_at > (SELECT t FROM n) + interval '1 minute'),
          s.refresh_owner
)sql";

// Takes a free lease whatever the expiry (for a row whose token does not
// decrypt here).
constexpr std::string_view kForceClaim = R"sql(
WITH n AS (SELECT clock_timestamp() AS t)
UPDATE ostrel_storage_tokens SET refresh_owner = $2, refresh_until = (SELECT t FROM n) + interval '30 seconds'
WHERE scope_key = $1 AND refresh_until <= (SELECT t FROM n)
)sql";

// Writes the token and frees the lease at once (an end at the epoch is in the past). It matches
// only while this owner's lease still runs, so an attempt that outlived its 30 seconds changes no
// row and cannot overwrite a newer holder's token.
constexpr std::string_view kStore = R"sql(
UPDATE ostrel_storage_tokens
SET token = $3, expires_at = to_timestamp($4 / 1000.0), refresh_owner = NULL, refresh_until = to_timestamp(0)
WHERE scope_key = $1 AND refresh_owner = $2 AND refresh_until > clock_timestamp()
)sql";

// Used after a failed exchange. The owner is cleared but the lease end moves 10 seconds ahead, and
// claims need an end that has passed, so the cluster pauses before it tries this scope again. If
// another attempt has taken the lease, the owner differs and nothing changes.
constexpr std::string_view kRelease = R"sql(
UPDATE ostrel_storage_tokens SET refresh_owner = NULL, refresh_until = clock_timestamp() + interval '10 seconds'
WHERE scope_key = $1 AND refresh_owner = $2
)sql";

// Covers the rows of all issuers. An expired row stays while its lease end lies ahead, because the
// holder's store is an UPDATE and needs the row, and because deleting it would also drop the pause
// set by a release.
constexpr std::string_view kPurge = R"sql(
WITH n AS (SELECT clock_timestamp() AS t)
DELETE FROM ostrel_storage_tokens WHERE expires_at <= (SELECT t FROM n) AND refresh_until <= (SELECT t FROM n)
)sql";

// Selects with the same 5-minute window and free-lease test as the claim, so a scope listed here
// can normally be claimed by obtain(). The one-hour limit lets idle scopes lapse: a token last
// asked for 70 minutes ago is not renewed.
constexpr std::string_view kDue = R"sql(
WITH n AS (SELECT clock_timestamp() AS t)
SELECT s.boundary::text FROM ostrel_storage_tokens s, n
WHERE s.issuer = $1 AND s.expires_at < n.t + interval '5 minutes' AND s.refresh_until <= n.t
  AND s.last_used_at > n.t - interval '1 hour'
)sql";

// The storage-token cache's own key, derived from the cluster secret.
constexpr std::string_view kKeyLabel = "ostrel storage token cache v1";

// Compares the text as well as the kind, so a timeout that already has a more precise message,
// such as the exchange timeout set in refresh(), keeps it on the way up through token().
bool is_overall_timeout(const Error& e) { return e.is(ErrorKind::timed_out) && e.message() == "timed out"; }

}  // namespace

// Filled in by the constructor and read-only from then on. Coroutines copy the shared pointer, so
// a detached refresh can outlive the SharedTokens it came from.
struct SharedTokens::State {
  std::string issuer;
  postgres::PostgresDatabase database;
  std::shared_ptr<const StorageTokenSource> source;
  std::optional<crypto::SealingKey> key;  // none: no shared storage
  SharedTokensTiming timing;
};

// The hash is the row's primary lookup and also the data bound into the sealed token, so a change
// to this text makes existing rows unreachable. The array keeps issuer and boundary apart: issuer
// "a" with an empty object hashes ["a",{}]. nlohmann::json sorts object keys, so the order in
// which a boundary was built does not matter.
Result<std::string> scope_key(std::string_view issuer, const nlohmann::json& boundary) {
  std::string text;
  try {
    text = json::dump_value(nlohmann::json::array({std::string(issuer), boundary}));
  } catch (const std::exception& e) {
    return fail(std::string("serialize the credential boundary: ") + e.what(), ErrorKind::invalid_input);
  }
  return to_hex(sha256(text));
}

std::optional<Secret> cache_secret_from_env() {
  const char* value = std::getenv("OSTREL_SECRET");
  if (!value || !*value) return std::nullopt;
  return Secret(value);
}

SharedTokens::SharedTokens(std::string issuer, postgres::PostgresDatabase database,
                           std::shared_ptr<const StorageTokenSource> source, std::optional<Secret> secret,
                           SharedTokensTiming timing) {
  auto state = std::make_shared<State>(State{std::move(issuer), std::move(database), std::move(source), {}, timing});
  if (secret) {
    // The key stays empty if derivation yields none, which has the same effect as passing no
    // secret: tokens are not shared.
    auto key = crypto::SealingKey::derive(*secret, kKeyLabel);
    if (key) state->key = std::move(*key);
  }
  state_ = std::move(state);
}

namespace {

using StatePtr = std::shared_ptr<const SharedTokens::State>;

// The exchange (bounded), then store or release under the lease.
asio::awaitable<Result<std::optional<StorageToken>>> refresh(StatePtr state, std::string key, nlohmann::json boundary,
                                                            std::string owner) {
  // The caller must hold the lease under `owner`, and the sealing key must be present. The default
  // limit of 25 seconds is shorter than the 30-second lease, which leaves about 5 seconds to seal
  // and store the result before the lease runs out.
  auto minted = co_await async::with_timeout(state->timing.exchange, state->source->exchange(std::move(boundary)));
  if (!minted) {
    Error error = std::move(minted).error();
    if (is_overall_timeout(error)) error = Error("GCS credential exchange timed out", ErrorKind::timed_out);
    postgres::Params release_params = {Param::text(key), Param::text(owner)};
    // Release before reporting, so that other attempts wait 10 seconds and not the rest of the
    // lease. If the release fails too, its error is the one returned.
    auto released = co_await state->database.execute(std::string(kRelease), std::move(release_params));
    if (!released) co_return fail(std::move(released).error());
    co_return fail(std::move(error));
  }
  // "v1:" + base64url(nonce ‖ ciphertext ‖ tag); the scope key is bound in.
  auto sealed = state->key->seal(kSealedPrefix, key, minted->access_token.reveal());
  if (!sealed) co_return fail("encrypt the storage token");
  // (Parameter lists are built before co_await: g++ 12 mishandles braced
  // lists in coroutine call arguments.)
  postgres::Params store_params = {Param::text(key), Param::text(owner), Param::text(std::move(*sealed)),
                                   Param::float64(static_cast<double>(minted->expires_at_ms))};
  auto changed = co_await state->database.execute(std::string(kStore), std::move(store_params));
  if (!changed) co_return fail(std::move(changed).error());
  // No row changed means the lease ran out or passed to someone else. The minted token is dropped
  // and the caller gets none, so a polling caller reads the row again.
  if (*changed != 1) co_return std::nullopt;
  co_return std::move(*minted);
}

// Takes its arguments by value because obtain() returns without waiting for it. Nobody receives
// the outcome, so a failure is logged here; a lost lease counts as no failure.
asio::awaitable<void> background_refresh(StatePtr state, std::string key, nlohmann::json boundary, std::string owner) {
  auto outcome = co_await refresh(state, std::move(key), std::move(boundary), std::move(owner));
  if (!outcome) log::warn(kLogTarget, "scoped credential refresh failed", {{"error", outcome.error()}});
}

}  // namespace

// One claim statement decides among three cases by the time left on the stored token. With 20
// minutes left it is returned as it is; with 3 minutes left it is returned and, if the lease was
// won, renewed in the background; with 40 seconds left it is unusable, so the lease winner mints a
// new one and the others get none. Callers must check first that the sealing key exists, as
// token() and maintain() do. `touch` records a real use; maintenance passes false so that its own
// visits do not keep a scope alive.
asio::awaitable<Result<std::optional<StorageToken>>> SharedTokens::obtain(nlohmann::json boundary, bool touch) const {
  auto state = state_;
  auto key = scope_key(state->issuer, boundary);
  if (!key) co_return fail(std::move(key).error());
  // A new owner for each attempt, so that two calls in one process compete for the lease just as
  // two replicas do.
  const std::string owner = sys::random_uuid_text();
  auto client = co_await state->database.client();
  if (!client) co_return fail(std::move(client).error());
  postgres::Params claim_params = {Param::text(*key), Param::text(state->issuer),
                                   Param::jsonb(json::dump_value(boundary)), Param::text(owner),
                                   Param::boolean(touch)};
  auto rows = co_await (*client)->query(std::string(kClaim), std::move(claim_params));
  if (!rows) co_return fail(std::move(rows).error());
  // The upsert has no filter on its update, so it returns the row whether it was inserted, claimed
  // or left to another holder.
  if (rows->size() != 1) co_return fail("token claim returned " + std::to_string(rows->size()) + " rows");
  const auto& row = (*rows)[0];
  auto sealed = row.optional_text(0);
  auto expires_ms = row.int64(1);
  auto usable = row.boolean(2);
  auto holder = row.optional_text(3);
  // These test whether the columns could be read. A NULL token or owner is a valid value and is
  // handled below: a newly inserted row has no token yet.
  if (!sealed || !expires_ms || !usable || !holder) co_return fail("token claim returned a malformed row");
  // The statement returns the owner after the update, so finding our own id there is the proof
  // that this attempt won the lease.
  const bool ours = *holder && **holder == owner;
  std::optional<std::string> plain;
  if (*usable && *sealed) plain = state->key->open(kSealedPrefix, *key, **sealed);
  // The claim looks at expiry and not at whether the token can be opened, so a token with 40
  // minutes left leaves the lease untaken and needs the forced claim. With 3 minutes left the
  // lease may already be ours, and the forced claim is skipped.
  if (*usable && !plain) {
    // Sealed under another secret, or damaged: no token. Take the lease if
    // it is free and mint a new one.
    if (!ours) {
      postgres::Params force_params = {Param::text(*key), Param::text(owner)};
      auto forced = co_await state->database.execute(std::string(kForceClaim), std::move(force_params));
      if (!forced) co_return fail(std::move(forced).error());
      // Another attempt holds the lease and may be replacing this token now.
      if (*forced != 1) co_return std::nullopt;
    }
    co_return co_await refresh(state, *key, std::move(boundary), owner);
  }
  if (*usable) {
    // A negative expiry becomes 0 before the cast, which would otherwise turn it into a huge
    // unsigned time.
    StorageToken token{Secret(std::move(*plain)), static_cast<std::uint64_t>(std::max<std::int64_t>(*expires_ms, 0))};
    if (ours) {
      // Detached, so the caller gets the still valid token without waiting for the exchange.
      asio::co_spawn(co_await asio::this_coro::executor, background_refresh(state, *key, std::move(boundary), owner),
                     asio::detached);
    }
    co_return token;
  }
  // Here the row has no token with more than a minute left, so the winner has to wait for the
  // exchange itself.
  if (ours) co_return co_await refresh(state, *key, std::move(boundary), owner);
  co_return std::nullopt;
}

namespace {

asio::awaitable<Result<StorageToken>> poll_for_token(SharedTokens tokens, nlohmann::json boundary,
                                                     std::chrono::milliseconds poll);

}  // namespace

asio::awaitable<Result<StorageToken>> SharedTokens::token(nlohmann::json boundary) const {
  if (!state_->key) {
    // No secret to seal with: nothing shared, every call mints its own.
    co_return co_await state_->source->exchange(std::move(boundary));
  }
  // The default 65 seconds exceed two 30-second leases, so a caller can outwait a holder that died
  // and still take over the scope. The poll receives a copy of this object and does not depend on
  // the handle's lifetime.
  auto outcome = co_await async::with_timeout(state_->timing.overall, poll_for_token(*this, std::move(boundary),
                                                                                     state_->timing.poll));
  if (!outcome && is_overall_timeout(outcome.error()))
    co_return fail(Error("scoped credential refresh timed out", ErrorKind::timed_out));
  co_return outcome;
}

namespace {

asio::awaitable<Result<StorageToken>> poll_for_token(SharedTokens tokens, nlohmann::json boundary,
                                                     std::chrono::milliseconds poll) {
  for (;;) {
    // The boundary is copied on each round because obtain() consumes its argument. An error ends
    // the loop at once; only "none" leads to another try after the pause.
    auto got = co_await tokens.obtain(boundary, true);
    if (!got) co_return fail(std::move(got).error());
    if (*got) co_return std::move(**got);
    co_await async::sleep_for(poll);
  }
}

}  // namespace

// The purge runs first, so expired rows with a free lease are not refreshed. The first error ends
// the pass, and the scopes not yet reached wait for a later one.
asio::awaitable<Status> SharedTokens::maintain() const {
  auto state = state_;
  if (!state->key) co_return Status{};
  auto purged = co_await state->database.execute(std::string(kPurge), postgres::Params{});
  if (!purged) co_return fail(std::move(purged).error());
  auto client = co_await state->database.client();
  if (!client) co_return fail(std::move(client).error());
  postgres::Params due_params = {Param::text(state->issuer)};
  auto rows = co_await (*client)->query(std::string(kDue), std::move(due_params));
  if (!rows) co_return fail(std::move(rows).error());
  client = fail("released");  // give the connection back before the exchanges
  for (const auto& row : *rows) {
    auto text = row.text(0);
    if (!text) co_return fail(std::move(text).error());
    auto boundary = json::parse_value_or_discarded(*text);
    if (boundary.is_discarded()) co_return fail("stored credential boundary is not JSON", ErrorKind::invalid_data);
    // An empty result is fine here: another replica took the lease after the query listed the
    // scope.
    auto got = co_await obtain(std::move(boundary), false);
    if (!got) co_return fail(std::move(got).error());
  }
  co_return Status{};
}

// A failed pass is logged and the loop goes on. With the default 30-second period, a token spends
// about eight ticks between 5 minutes and 1 minute left, so a few failed passes need not make
// callers wait.
asio::awaitable<void> SharedTokens::run(async::CancellationToken token) const {
  // First tick at once; missed ticks skipped.
  async::Interval interval(co_await asio::this_coro::executor, state_->timing.maintenance_period,
                           async::MissedTicks::skip);
  while (!token.is_cancelled()) {
    auto woke = co_await async::with_cancel(token, interval.tick());
    if (!woke) co_return;
    auto pass = co_await async::with_cancel(token, maintain());
    // Both tests are needed: a cancelled error while our own token is still live came from
    // elsewhere, and is logged like other failures.
    if (!pass && pass.error().is(ErrorKind::cancelled) && token.is_cancelled()) co_return;
    if (!pass) log::warn(kLogTarget, "credential cache maintenance deferred", {{"error", pass.error()}});
  }
}

namespace {

// The task keeps its own copy of the cache: the handle start() is called on
// may be gone (moved into its owner) long before the task ends.
asio::awaitable<void> run_shared_tokens(SharedTokens tokens, async::CancellationToken token) {
  co_await tokens.run(std::move(token));
}

}  // namespace

// Each call starts another independent loop, so call it once per cache.
void SharedTokens::start(asio::any_io_executor executor, async::CancellationToken token) const {
  asio::co_spawn(std::move(executor), run_shared_tokens(*this, std::move(token)), asio::detached);
}

}  // namespace ostrel::bucket::access
