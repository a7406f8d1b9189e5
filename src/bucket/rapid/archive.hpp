// Segment markers: objects beside a segment's manifest in the archive bucket
// that tell every process how far the segment has come.
//
//   "closed"      ClosedSegment JSON: the segment ends at `end_offset` with
//                 version `last_version`; nothing will be added to it.
//   "replicated"  the same JSON: every record is in the archive; the zonal
//                 objects may go.
//   "cleaned"     "{}": the zonal objects are deleted.
//
// A marker never changes once written: writes are create-only, and an
// existing marker with exactly the same bytes counts as written, so a step
// repeated after a lost reply is harmless.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "bucket/bucket.hpp"
#include "bucket/rapid/frame.hpp"
#include "bucket/rapid/manifest.hpp"
#include "core/error.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "payload/spool.hpp"

namespace ostrel::bucket::rapid::archive {

inline constexpr std::string_view kClosedMarker = "closed";
inline constexpr std::string_view kReplicatedMarker = "replicated";
inline constexpr std::string_view kCleanedMarker = "cleaned";
// The body of the "cleaned" marker.
inline constexpr std::string_view kCleanedBody = "{}";

// The body of the "closed" and "replicated" markers. JSON
// {"last_version":N,"end_offset":M}; read in any member order (unknown
// members ignored) or as [last_version, end_offset].
struct ClosedSegment {
  // The version of the segment's last record; for a segment without records
  // the version before its first possible one.
  std::uint64_t last_version = 0;
  // The segment's length: the offset just past its last frame.
  std::uint64_t end_offset = 0;

  // Whether the archive (as the archived-batch reader returns it: its end
  // offset and its records in offset order) holds exactly the closed
  // segment: the same end, a `last_version` no lower than the manifest's
  // first version - 1, and a last record (if any) of `last_version`.
  // Otherwise "incomplete replicated segment".
  Status validate(const Manifest& manifest, std::uint64_t archived_end,
                  std::span<const frame::Record> archived) const;

  friend bool operator==(const ClosedSegment&, const ClosedSegment&) = default;
};

bool read_json(json::Decoder& d, ClosedSegment& out);
void write_json(json::Writer& w, const ClosedSegment& closed);

// The marker body, written through a payload spool (the spool's errors).
Result<payload::Bytes> encode_closed_segment(const ClosedSegment& closed);
// Reads a marker body (the JSON reader's errors).
Result<ClosedSegment> decode_closed_segment(std::string_view text);

// Write the "closed" / "replicated" marker of the segment, each under the
// log's 10 s bound ("log operation timed out"). An existing marker with
// other bytes is left as it is: "conflicting closed segment" /
// "conflicting replication coverage".
boost::asio::awaitable<Status> mark_closed(std::shared_ptr<const Bucket> bucket, Manifest manifest,
                                           ClosedSegment closed);
boost::asio::awaitable<Status> mark_replicated(std::shared_ptr<const Bucket> bucket, Manifest manifest,
                                               ClosedSegment closed);

}  // namespace ostrel::bucket::rapid::archive
