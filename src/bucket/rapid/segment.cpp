/*
 * Opens a log segment for writing and appends framed bytes to its zonal copies. Opening takes a
 * segment prepared earlier, or starts one on the spot, waits for its objects and then publishes a
 * manifest that names them. Appending sends the same bytes to every writer at once and hands back
 * each outcome, leaving it to the caller to judge how many must succeed.
 */
#include "bucket/rapid/segment.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <string>
#include <utility>

#include "async/task.hpp"
#include "async/time.hpp"
#include "bucket/bucket.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/prepared.hpp"
#include "core/log.hpp"
#include "storage_paths.hpp"

namespace ostrel::bucket::rapid {

namespace {

double segment_ms(async::SteadyClock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

boost::asio::awaitable<Result<std::uint64_t>> append_one(std::shared_ptr<LogWriter> writer, payload::Bytes framed) {
  co_return co_await writer->append_and_flush(std::move(framed));
}

}  // namespace

boost::asio::awaitable<Result<std::optional<Segment>>> Segment::open(std::shared_ptr<const LogStorage> log,
                                                                     storage::StateStream stream,
                                                                     std::uint64_t first_version) {
  const auto executor = co_await boost::asio::this_coro::executor;
  const auto began = async::now(executor);
  // The actor is derived from a full snapshot key, so the key of the first version is built just
  // for this; the actor then gives the log prefix.
  const std::string first_key = stream.prefix + std::to_string(first_version) + ".json";
  CO_TRY(actor::ActorKey actor, storage_paths::actor_from_snapshot(first_key));
  CO_TRY(std::string prefix, log_prefix(actor));

  std::shared_ptr<Prepared> prepared = log->take_prepared();
  // The prepared object names already contain their actor's prefix, so a mismatch cannot be
  // repaired here and ends the open.
  if (prepared && prepared->prefix() != prefix)
    co_return fail("prepared log belongs to another actor", ErrorKind::invalid_input);
  // With nothing prepared, creation starts now and the join below waits for the whole of it.
  if (!prepared) prepared = std::make_shared<Prepared>(executor, prefix, log->zones, log->operation_bound);

  Segment segment;
  segment.manifest.format = Manifest::kFormat;
  segment.manifest.id = prepared->id();
  segment.manifest.stream = std::move(stream);
  segment.manifest.first_version = first_version;

  Result<prepared::Objects> objects = co_await prepared->task().join();
  prepared.reset();
  if (!objects) co_return fail("Rapid connection preparation failed", ErrorKind::unavailable);
  // Three outcomes are kept apart: a failed task is an error, an unavailable zone gives success
  // without a segment, and otherwise there is one object per zone.
  if (!*objects) co_return std::optional<Segment>();
  for (OpenedReplica& object : **objects) {
    // Replicas and writers are filled in step, so the same index in both means the same zone.
    segment.manifest.replicas.push_back(std::move(object.replica));
    segment.writers.push_back(std::move(object.writer));
  }

  CO_TRY(std::string key, segment.manifest.key());
  const double open_ms = segment_ms(async::now(executor) - began);
  CO_TRY(payload::Bytes bytes, segment.manifest.encode());
  // The manifest comes last because it records the replicas just created. Until it is stored,
  // LogStorage::records, which looks for manifests, does not see the segment.
  CO_TRY(bool written, co_await with_timeout(compare_and_swap_or_match(log->bucket, std::move(key), std::nullopt,
                                                                        std::move(bytes)),
                                              log->operation_bound));
  // The name is already taken by other content, so this segment must not be used.
  if (!written) co_return fail("conflicting log manifest", ErrorKind::conflict);
  const double elapsed = segment_ms(async::now(executor) - began);
  log::info(kSegmentTarget, "rapid_log_open",
            {{"event", "rapid_log_open"},
             {"owner_epoch", segment.manifest.stream.owner_epoch},
             {"open_ms", open_ms},
             {"manifest_ms", elapsed - open_ms},
             {"duration_ms", elapsed}});
  co_return std::optional<Segment>(std::move(segment));
}

boost::asio::awaitable<std::vector<Result<std::uint64_t>>> Segment::append(
    std::vector<std::shared_ptr<LogWriter>> writers, payload::Bytes framed) {
  const auto executor = co_await boost::asio::this_coro::executor;
  std::vector<async::OwnedTask<Result<std::uint64_t>>> appends;
  appends.reserve(writers.size());
  // The writers are moved into their tasks, while framed is passed to each task separately because
  // all of them need it.
  for (auto& writer : writers) appends.push_back(async::spawn_owned(executor, append_one(std::move(writer), framed)));
  std::vector<Result<std::uint64_t>> outcomes;
  outcomes.reserve(appends.size());
  // Joined in writer order, so outcome i belongs to writer i even if a later one finished first. A
  // failure fills its own slot and does not stop the other appends.
  for (auto& append : appends) {
    Result<Result<std::uint64_t>> joined = co_await append.join();
    outcomes.push_back(joined ? std::move(*joined) : Result<std::uint64_t>(std::unexpect, joined.error()));
  }
  co_return outcomes;
}

}  // namespace ostrel::bucket::rapid
