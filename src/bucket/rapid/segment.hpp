// An open segment of the append log: its manifest in the archive bucket,
// one writer per zone, the length persisted in every zone, and whether that
// length is certain.
//
// `open` turns the waiting prepared segment (or one prepared on the spot)
// into the segment of one state stream; `append` writes one framed record to
// every zone at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "bucket/rapid/manifest.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/rapid/zone.hpp"
#include "core/error.hpp"
#include "payload/spool.hpp"
#include "storage/stream.hpp"

namespace ostrel::bucket::rapid {

inline constexpr std::string_view kSegmentTarget = "ostrel::bucket::rapid::segment";

struct Segment {
  Manifest manifest;
  std::vector<std::shared_ptr<LogWriter>> writers;  // in the order of manifest.replicas
  std::uint64_t end = 0;                            // bytes persisted in every zone
  bool certain = true;                              // false while an append is in flight or after one failed

  // Opens the segment of `stream` whose first version is `first_version`:
  // takes the log's prepared segment (or prepares one now), waits for its
  // objects, writes the manifest create-only (an identical one counts as
  // written) and logs `rapid_log_open`. None: the objects could not be
  // created in every zone, and no manifest is written. Errors: "prepared log
  // belongs to another actor" (the prepared segment is dropped), "Rapid
  // connection preparation failed" (its task ended abnormally), "conflicting
  // log manifest", the manifest write's errors ("log operation timed out"),
  // and those of the key, the names and the encoding.
  static boost::asio::awaitable<Result<std::optional<Segment>>> open(std::shared_ptr<const LogStorage> log,
                                                                     storage::StateStream stream,
                                                                     std::uint64_t first_version);

  // Appends `framed` through every writer at once and waits for all; the
  // persisted size or the error of each, in zone order. No bound of its own:
  // the caller bounds the whole.
  static boost::asio::awaitable<std::vector<Result<std::uint64_t>>> append(
      std::vector<std::shared_ptr<LogWriter>> writers, payload::Bytes framed);
};

}  // namespace ostrel::bucket::rapid
