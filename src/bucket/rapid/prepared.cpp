/*
 * Creates one segment object in several zones at once and keeps the result only if all of them
 * succeed. The constructor starts the work as an owned task, so the caller can hold the segment
 * while the requests run and join them later. A zone's failure is not passed on as an error: it
 * ends in a log line, a cleanup and an empty result.
 */
#include "bucket/rapid/prepared.hpp"

#include <boost/asio/this_coro.hpp>

#include <utility>

#include "core/log.hpp"
#include "sys/uuid.hpp"

namespace ostrel::bucket::rapid {

namespace prepared {

namespace {

boost::asio::awaitable<Result<OpenedReplica>> open_in_zone(std::shared_ptr<LogZone> zone, std::string name,
                                                           async::SteadyClock::duration bound) {
  co_return co_await with_timeout(zone->open(std::move(name)), bound);
}

}  // namespace

boost::asio::awaitable<Objects> open(std::vector<std::shared_ptr<LogZone>> zones, std::string name,
                                     async::SteadyClock::duration bound) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<async::OwnedTask<Result<OpenedReplica>>> creations;
  creations.reserve(zones.size());
  for (const auto& zone : zones) creations.push_back(async::spawn_owned(executor, open_in_zone(zone, name, bound)));

  std::vector<OpenedReplica> created;
  bool complete = true;
  // Joining every task, even after a failure, leaves no creation running when the cleanup below
  // starts.
  for (auto& creation : creations) {
    Result<Result<OpenedReplica>> joined = co_await creation.join();
    Result<OpenedReplica> outcome = joined ? std::move(*joined) : Result<OpenedReplica>(std::unexpect, joined.error());
    if (!outcome) {
      log::warn(kPreparedTarget, "Rapid log unavailable; activation will use Standard", {{"error", outcome.error()}});
      complete = false;
      continue;
    }
    created.push_back(std::move(*outcome));
  }
  if (complete) co_return Objects(std::move(created));

  for (OpenedReplica& object : created) {
    object.writer.reset();
    // created skips the failed zones, so its positions need not match those of zones. If the first
    // of two zones failed, created[0] belongs to zones[1], and the bucket name finds it.
    for (const auto& zone : zones) {
      if (zone->bucket() != object.replica.bucket) continue;
      (void)co_await with_timeout(zone->remove(object.replica), bound);
      break;
    }
  }
  co_return Objects();
}

}  // namespace prepared

Prepared::Prepared(boost::asio::any_io_executor executor, std::string prefix,
                   std::vector<std::shared_ptr<LogZone>> zones, async::SteadyClock::duration bound)
    : id_(sys::random_uuid_text()), prefix_(std::move(prefix)) {
  // id_ and prefix_ are already set at this point, as object_name() needs both.
  task_ = async::spawn_owned(std::move(executor), prepared::open(std::move(zones), object_name(), bound));
}

std::string Prepared::object_name() const { return prefix_ + id_ + ".segment"; }

}  // namespace ostrel::bucket::rapid
