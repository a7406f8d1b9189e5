/*
 * Divides, rounding down, then clamps: 5000 entries give 4 shards.
 */
#include "async/cache.hpp"

namespace ostrel::async::detail {

std::size_t cache_shard_count(std::size_t max_entries) {
  return std::clamp<std::size_t>(max_entries / 1024, 1, 16);
}

}  // namespace ostrel::async::detail
