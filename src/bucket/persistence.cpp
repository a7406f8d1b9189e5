/*
 * Checks a persistence configuration and decides whether two of them name the same storage.
 * Validation stops at the first broken rule: the archive batch limits come first, then the number
 * of buckets, the archive bucket, and each Rapid bucket in order. Nothing is changed or contacted,
 * but the interval check reads the steady clock.
 */
#include "bucket/persistence.hpp"

#include <chrono>
#include <limits>

#include "storage/validate.hpp"

namespace ostrel::bucket {

Status ArchiveBatchConfig::validate() const {
  constexpr std::uint64_t record_room = 8388608;
  // The upper bound lets one record of 8388608 bytes be added to the limit without overflow.
  if (bytes == 0 || bytes > std::numeric_limits<std::uint64_t>::max() - record_room) {
    return fail("archive batch bytes must be positive and leave room for one record", ErrorKind::invalid_input);
  }
  using Clock = std::chrono::steady_clock;
  std::uint64_t now_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count());
  constexpr std::uint64_t max_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::duration::max()).count());
  // Now plus the interval must still fit the steady clock. Comparing with the remaining room
  // avoids an overflowing sum.
  if (interval_ms == 0 || interval_ms > max_ms - now_ms) {
    return fail("archive batch interval must be positive and representable", ErrorKind::invalid_input);
  }
  return {};
}

namespace {

// "<region><digit>-<letter>": one lower-case letter after the last hyphen,
// a digit before it, and the hyphen not first.
bool zone_shaped(const std::string& zone) {
  std::size_t dash = zone.rfind('-');
  // In "us-east1-b" the last hyphen is at 8 and the size is 10, so exactly one character follows
  // it.
  if (dash == std::string::npos || dash == 0 || dash + 2 != zone.size()) return false;
  char letter = zone.back();
  char digit = zone[dash - 1];
  return letter >= 'a' && letter <= 'z' && digit >= '0' && digit <= '9';
}

}  // namespace

Status PersistenceConfig::validate() const {
  const RapidPersistence* rapid = std::get_if<RapidPersistence>(&value);
  if (rapid == nullptr) return {};
  TRY(rapid->archive_batch.validate());
  if (rapid->buckets.size() != 2) return fail("append logs require exactly two Rapid zones", ErrorKind::invalid_input);
  TRY(storage::validate_bucket(rapid->archive_bucket));
  const RapidBucket* previous = nullptr;
  for (const RapidBucket& entry : rapid->buckets) {
    TRY(storage::validate_bucket(entry.bucket));
    // A region such as "us-east1" passes this test and is refused by the next one.
    if (entry.zone.find('-') == std::string::npos) {
      return fail("Rapid placement must name a Google Cloud zone", ErrorKind::invalid_input);
    }
    if (!zone_shaped(entry.zone)) return fail("invalid Rapid zone", ErrorKind::invalid_input);
    // Comparing with the previous entry covers every pair, since there are exactly two.
    if (previous != nullptr && previous->zone == entry.zone) {
      return fail("Rapid buckets must occupy distinct zones", ErrorKind::invalid_input);
    }
    if ((previous != nullptr && previous->bucket == entry.bucket) || entry.bucket == rapid->archive_bucket) {
      return fail("Rapid and Standard buckets must be distinct", ErrorKind::invalid_input);
    }
    previous = &entry;
  }
  return {};
}

bool PersistenceConfig::same_backend(const PersistenceConfig& a, const PersistenceConfig& b) {
  const RapidPersistence* ra = std::get_if<RapidPersistence>(&a.value);
  const RapidPersistence* rb = std::get_if<RapidPersistence>(&b.value);
  // With at least one side Local, the pointers are equal only when both are null.
  if (ra == nullptr || rb == nullptr) return ra == rb;
  return ra->buckets == rb->buckets && ra->archive_bucket == rb->archive_bucket;
}

}  // namespace ostrel::bucket
