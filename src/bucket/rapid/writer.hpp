// The writer session of one activated log stream, and the store's write and
// seal operations over it.
//
// Every commit is framed and appended to the current segment in both zones
// at once, under one 10 s bound, and counts as written only when both zones
// report exactly the expected persisted length. A write that fails or is
// abandoned once it has started changing state leaves the session uncertain
// for good: every later put and the seal refuse it, and only a new
// activation (which recovers the log) continues the stream. Segments are
// rotated once they have been in use for the log's rotation age (60 s): the
// next one is opened in the background and swapped in at a later put or
// maintenance tick. When the first segment cannot be opened in both zones,
// the session writes every snapshot to the standard store instead.
//
// `put`, `finish` and each maintenance tick hold the store's session lock
// for their whole duration.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "async/cancel.hpp"
#include "async/task.hpp"
#include "async/time.hpp"
#include "bucket/rapid/archiver.hpp"
#include "bucket/rapid/checkpoint.hpp"
#include "bucket/rapid/segment.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/rapid/session_slot.hpp"
#include "core/error.hpp"
#include "payload/spool.hpp"
#include "storage/stream.hpp"

namespace ostrel::bucket::rapid {

namespace writer {

inline constexpr std::string_view kWriterTarget = "ostrel::bucket::rapid::writer";
// The period of the maintenance task.
inline constexpr std::chrono::seconds kMaintenanceTick{1};

using SegmentOutcome = Result<std::optional<Segment>>;
using SegmentTask = async::OwnedTask<SegmentOutcome>;

// Opens a segment of `stream` starting at `first_version` as a task of its
// own.
SegmentTask spawn_segment(boost::asio::any_io_executor executor, std::shared_ptr<const LogStorage> log,
                          storage::StateStream stream, std::uint64_t first_version);

// Every tick until `cancel` fires or the slot is gone: rotation, then (when
// the session is certain) checkpoint collection and the checkpoint step.
boost::asio::awaitable<void> maintain(std::shared_ptr<const LogStorage> log, std::weak_ptr<SessionSlot> slot,
                                      async::CancellationToken cancel);

}  // namespace writer

class Session {
 public:
  // A session on `stream` whose first segment starts opening at once on
  // `executor`. "state version overflow" when the base is the largest one.
  static Result<std::shared_ptr<Session>> open(boost::asio::any_io_executor executor,
                                               std::shared_ptr<const LogStorage> log, storage::StateStream stream);

  // The cached bytes when `key` is the last snapshot written.
  std::optional<payload::Bytes> cached_bytes(std::string_view key) const;
  // Installs `segment` with a new archive worker, or records that none is
  // available (writes go to the standard store).
  void install(const boost::asio::any_io_executor& executor, const std::shared_ptr<const LogStorage>& log,
               std::optional<Segment> segment);
  // Retirement of a finished retired worker, then rotation when due. Never
  // fails; problems are logged.
  boost::asio::awaitable<void> rotate(std::shared_ptr<const LogStorage> log);
  // Waits for everything pending and writes the last snapshot to the
  // standard store. The caller bounds it.
  boost::asio::awaitable<Status> drain(std::shared_ptr<const LogStorage> log);
  // One write (the body of RapidSnapshots::put).
  boost::asio::awaitable<Status> put(std::shared_ptr<const LogStorage> log, std::string key, payload::Bytes bytes);
  // The seal (the body of RapidSnapshots::finish, up to emptying the slot).
  boost::asio::awaitable<Status> finish(std::shared_ptr<const LogStorage> log, const storage::StateStream& stream,
                                        async::SteadyClock::time_point deadline);

  storage::StateStream stream;
  std::optional<Segment> segment;
  std::optional<std::string> retirement_failure;
  std::optional<std::pair<std::string, payload::Bytes>> cached;
  async::SteadyClock::time_point opened_at{};
  checkpoint::Progress progress;
  std::optional<writer::SegmentTask> opening;
  std::optional<writer::SegmentTask> preparing;
  std::optional<archive::Archiver> archiver;
  std::optional<archive::Archiver> retiring;
  std::uint64_t version = 0;
  bool unavailable = false;
  bool certain = true;

 private:
  // Waits for an opening task: "Rapid preparation failed" for an abnormal
  // end, the open's own error, or its outcome.
  static boost::asio::awaitable<Result<std::optional<Segment>>> await_segment(writer::SegmentTask task);
  // Shuts a worker down, recording nothing.
  static boost::asio::awaitable<Status> shut_down(archive::Archiver archiver);
};

}  // namespace ostrel::bucket::rapid
