// The writer's handle on the archive worker of one installed segment.
//
// The writer feeds it every record both zones acknowledged (`append`), marks
// the segment complete (`close`) and waits for the worker (`shutdown`).
// Once closed, the worker archives what the segment holds as one batch with
// its index, writes the "closed" and "replicated" markers, deletes the
// zonal objects and writes "cleaned". Every step is create-only or
// idempotent, so a worker that is cut off leaves a state the segment sweep
// and activation recovery complete.
//
// This worker keeps the segment's frames in memory until the close (a
// segment lives about one rotation period); archiving in batches while the
// segment is written replaces it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

#include "async/task.hpp"
#include "bucket/rapid/manifest.hpp"
#include "bucket/rapid/storage.hpp"
#include "core/error.hpp"
#include "payload/spool.hpp"

namespace ostrel::bucket::rapid::archive {

inline constexpr std::string_view kArchiverTarget = "ostrel::bucket::rapid::archive";

// Deletes a replicated segment's zonal objects (each under the bound; an
// object already gone counts as deleted) and writes the "cleaned" marker.
boost::asio::awaitable<Status> cleanup_segment(std::shared_ptr<const LogStorage> log, Manifest manifest);

class Archiver {
 public:
  // Starts the worker of the segment `manifest`; `version` is the last
  // version written before the segment's first record.
  Archiver(boost::asio::any_io_executor executor, std::shared_ptr<const LogStorage> log, Manifest manifest,
           std::uint64_t version);
  Archiver(Archiver&&) noexcept = default;
  Archiver& operator=(Archiver&&) noexcept = default;
  // Dropping the handle aborts the worker wherever it is.
  ~Archiver() = default;

  // The record frame `framed` of `version` now ends the segment in every
  // zone. Never waits, never fails.
  void append(payload::Bytes framed, std::uint64_t version);
  // Nothing more will be appended; the worker completes the segment.
  void close();
  // Whether the worker has ended.
  bool finished() const;
  // Closes and waits for the worker under the log's bound: its own outcome,
  // "archive worker failed" for an abnormal end, or "log operation timed
  // out" (the worker is then aborted).
  boost::asio::awaitable<Status> shutdown();

  struct State;

 private:
  std::shared_ptr<State> state_;
  async::OwnedTask<Status> task_;
  async::SteadyClock::duration bound_;
};

}  // namespace ostrel::bucket::rapid::archive
