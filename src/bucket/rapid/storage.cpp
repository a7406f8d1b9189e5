/*
 * Keeps the log's in-memory state: one prepared segment, the positions of recent records and the
 * decoded archive indexes. Each cache has its own mutex and no method here takes two, so they
 * cannot block one another. The methods are const over mutable members, so holders of a pointer to
 * const can fill the caches too.
 */
#include "bucket/rapid/storage.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::bucket::rapid {

LogStorage::LogStorage(LogStorageParts parts)
    : zones(std::move(parts.zones)),
      bucket(std::move(parts.bucket)),
      standard(std::move(parts.standard)),
      compactor(std::move(parts.compactor)),
      batch_bytes(parts.batch_bytes),
      batch_interval_ms(parts.batch_interval_ms),
      operation_bound(parts.operation_bound),
      rotation_age(parts.rotation_age) {}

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
  // A version remembered again replaces its position without growing the map. When the map is
  // full, a new version below all the others is itself the one evicted.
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

std::shared_ptr<const index::Index> LogStorage::cached_index(std::string_view name) const {
  std::lock_guard lock(indexes_mutex_);
  const auto found = indexes_.find(name);
  return found == indexes_.end() ? nullptr : found->second;
}

void LogStorage::cache_index(std::string name, std::shared_ptr<const index::Index> decoded) const {
  // An index larger than the whole cache is not kept.
  if (decoded->records.size() > kIndexCacheRecords) return;
  std::vector<std::shared_ptr<const index::Index>> dropped;  // released outside the lock
  std::lock_guard lock(indexes_mutex_);
  // The first index under a name stays. Going on would count its records twice and queue the name
  // twice, and a later eviction would then look up a name already gone.
  if (indexes_.contains(name)) return;
  index_records_ += decoded->records.size();
  index_order_.push_back(name);
  indexes_.emplace(std::move(name), std::move(decoded));
  // The new entry alone fits, so the loop ends before reaching it. With 60000 records held and
  // 10000 added, the sum is 70000; dropping an oldest index of 5000 leaves 65000, which is within
  // 65536.
  while (index_records_ > kIndexCacheRecords) {
    const auto oldest = indexes_.find(index_order_.front());
    index_records_ -= oldest->second->records.size();
    dropped.push_back(std::move(oldest->second));
    indexes_.erase(oldest);
    index_order_.pop_front();
  }
}

}  // namespace ostrel::bucket::rapid
