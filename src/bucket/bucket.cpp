#include "bucket/bucket.hpp"

namespace ostrel::bucket {

asio::awaitable<Result<bool>> compare_and_swap_or_match(std::shared_ptr<const Bucket> bucket, std::string key,
                                                        std::optional<std::int64_t> expected, Bytes bytes) {
  Result<bool> written = co_await bucket->compare_and_swap(key, expected, bytes);
  if (written && *written) co_return true;
  Result<std::optional<BucketObject>> current = co_await bucket->get(std::move(key));
  if (!current) co_return std::unexpected(std::move(current).error());
  if (current->has_value() && (*current)->bytes.view() == bytes.view()) co_return true;
  co_return written;
}

}  // namespace ostrel::bucket
