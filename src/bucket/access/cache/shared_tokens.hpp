// Down-scoped storage tokens shared by control-plane replicas through
// PostgreSQL (table ostrel_storage_tokens): one row per scope, a 30 s
// refresh lease so at most one attempt in the cluster exchanges a scope's
// token at a time, background refresh of tokens in use, purge of expired
// rows.
//
// Tokens are stored encrypted (AES-256-GCM, key from OSTREL_SECRET by
// HKDF-SHA256, the scope key as associated data); a row that does not
// decrypt counts as holding no token and is refreshed. Without a secret
// nothing is written to the table: every call exchanges its own token.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "async/cancel.hpp"
#include "bucket/access/token_source.hpp"
#include "core/error.hpp"
#include "core/secret.hpp"
#include "postgres/database.hpp"

namespace ostrel::bucket::access {

struct SharedTokensTiming {
  std::chrono::milliseconds overall{std::chrono::seconds(65)};
  std::chrono::milliseconds exchange{std::chrono::seconds(25)};
  std::chrono::milliseconds poll{50};
  std::chrono::milliseconds maintenance_period{std::chrono::seconds(30)};
};

// SHA-256 (64 lower-case hex digits) of the compact JSON [issuer, boundary].
Result<std::string> scope_key(std::string_view issuer, const nlohmann::json& boundary);

// OSTREL_SECRET, when set and not empty.
std::optional<Secret> cache_secret_from_env();

class SharedTokens {
 public:
  SharedTokens(std::string issuer, postgres::PostgresDatabase database, std::shared_ptr<const StorageTokenSource> source,
               std::optional<Secret> secret, SharedTokensTiming timing = {});

  // Starts the maintenance task on `executor` (detached; ends when `token`
  // is cancelled).
  void start(asio::any_io_executor executor, async::CancellationToken token) const;
  // A token with more than a minute left by the database's clock, or one
  // minted by this call; "scoped credential refresh timed out" after 65 s.
  asio::awaitable<Result<StorageToken>> token(nlohmann::json boundary) const;

  // One maintenance pass: purge, then refresh due scopes of this issuer.
  asio::awaitable<Status> maintain() const;
  // The maintenance loop.
  asio::awaitable<void> run(async::CancellationToken token) const;

  // One attempt: a token, or none (ask again later).
  asio::awaitable<Result<std::optional<StorageToken>>> obtain(nlohmann::json boundary, bool touch) const;

  struct State;

 private:
  std::shared_ptr<const State> state_;
};

}  // namespace ostrel::bucket::access
