// ChangeFeed: content-free "something changed" signals between the writers
// and the waiting readers of shared state, within a process and, with
// PostgreSQL, across control-plane replicas.
//
// A feed is a version counter that every change raises, waking every
// receiver waiting for a newer version; a receiver that was busy sees any
// number of changes as one. A PostgreSQL-backed feed also sends NOTIFY on the
// channel "ostrel_changes" through the pool, and keeps one dedicated
// connection (outside the pool) LISTENing on it, which turns every
// notification, from any replica, into a local change. That listener
// reconnects 1 s after each failure until its cancellation token is cancelled.
// Failures are logged and never reach callers: readers keep their own
// polling, the feed only shortens their waits.
//
// ChangeFeed and ChangeReceiver are cheap clonable values; notify and
// subscribe may be called from any thread. A receiver is used by one task.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "async/cancel.hpp"
#include "core/error.hpp"
#include "postgres/database.hpp"

namespace ostrel::postgres {

inline constexpr std::string_view kChangeChannel = "ostrel_changes";

namespace internal {
struct ChangeWatch;
}

class ChangeReceiver {
 public:
  explicit ChangeReceiver(std::shared_ptr<internal::ChangeWatch> watch);

  // Completes once the feed's version is newer than the one this receiver
  // saw last, and remembers the new version. Returns false when the wait was
  // cancelled (through the awaiting coroutine's cancellation slot) first.
  boost::asio::awaitable<bool> changed();
  // Whether a change is pending, without waiting or consuming it.
  bool has_changed() const;

 private:
  std::shared_ptr<internal::ChangeWatch> watch_;
  std::uint64_t seen_;
};

struct ChangeFeedOptions {
  // How long `postgres` waits for the listener's first subscription.
  std::chrono::milliseconds startup_timeout{10000};
  // The pause between a listener failure and the next connection.
  std::chrono::milliseconds reconnect_delay{1000};
};

class ChangeFeed {
 public:
  // A feed without PostgreSQL: notify only wakes this process's receivers.
  static ChangeFeed local();

  // A PostgreSQL-backed feed. Parses `url` (a parse error is returned as is),
  // starts the listener task, and completes once the listener has
  // subscribed. Fails with "PostgreSQL change listener startup timed out"
  // when that takes longer than the start-up timeout, and with "channel
  // closed" when `cancel` ends the listener first; either failure (and a
  // cancellation of this call) stops the listener. Otherwise the listener
  // runs until `cancel` is cancelled, and then closes its connection.
  static boost::asio::awaitable<Result<ChangeFeed>> postgres(PostgresDatabase database, std::string url,
                                                             async::CancellationToken cancel,
                                                             ChangeFeedOptions options = {});

  // Announces one change: wakes local receivers at once, then (with a
  // database) sends the PostgreSQL notification. Never fails; a failed
  // notification is logged as "change notification failed; polling remains
  // active".
  boost::asio::awaitable<void> notify() const;

  // A receiver positioned at the current version: only later changes wake it.
  ChangeReceiver subscribe() const;

  // Completes once the listener has ended and closed its connection, which
  // follows the cancellation of the token given to `postgres`; at once for a
  // local feed. Returns early when the awaiting coroutine is cancelled.
  boost::asio::awaitable<void> listener_ended() const;

  // How many listener tasks of this process are running, those of failed
  // start-ups included until they have ended.
  static std::size_t running_listeners();

  const std::optional<PostgresDatabase>& database() const { return database_; }

 private:
  ChangeFeed(std::shared_ptr<internal::ChangeWatch> watch, std::optional<PostgresDatabase> database,
             std::shared_ptr<internal::ChangeWatch> ended)
      : watch_(std::move(watch)), database_(std::move(database)), ended_(std::move(ended)) {}
  std::shared_ptr<internal::ChangeWatch> watch_;
  std::optional<PostgresDatabase> database_;
  // Raised once when the listener ends; none for a local feed.
  std::shared_ptr<internal::ChangeWatch> ended_;
};

}  // namespace ostrel::postgres
