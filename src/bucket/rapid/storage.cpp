#include "bucket/rapid/storage.hpp"

#include <utility>

namespace ostrel::bucket::rapid {

LogStorage::LogStorage(LogStorageParts parts)
    : zones(std::move(parts.zones)),
      bucket(std::move(parts.bucket)),
      standard(std::move(parts.standard)),
      compactor(std::move(parts.compactor)),
      batch_bytes(parts.batch_bytes),
      batch_interval_ms(parts.batch_interval_ms),
      operation_bound(parts.operation_bound) {}

LogStorage::~LogStorage() = default;

std::shared_ptr<Prepared> LogStorage::take_prepared() const {
  std::lock_guard lock(prepared_mutex_);
  return std::exchange(prepared_, nullptr);
}

void LogStorage::put_prepared(std::shared_ptr<Prepared> prepared) const {
  std::shared_ptr<Prepared> replaced;
  {
    std::lock_guard lock(prepared_mutex_);
    replaced = std::exchange(prepared_, std::move(prepared));
  }
  // `replaced` goes here, outside the lock.
}

void LogStorage::remember_position(std::uint64_t version, LivePosition position) const {
  std::lock_guard lock(positions_mutex_);
  positions_.insert_or_assign(version, std::move(position));
  while (positions_.size() > kPositionsLimit) positions_.erase(positions_.begin());
}

std::optional<LivePosition> LogStorage::position(std::uint64_t version) const {
  std::lock_guard lock(positions_mutex_);
  const auto found = positions_.find(version);
  if (found == positions_.end()) return std::nullopt;
  return found->second;
}

std::map<std::uint64_t, LivePosition> LogStorage::positions() const {
  std::lock_guard lock(positions_mutex_);
  return positions_;
}

}  // namespace ostrel::bucket::rapid
