#include "bucket/bucket.hpp"

namespace ostrel::bucket {

namespace {

// A write that returned false or failed, settled by reading the object
// back: identical bytes count as written. A failing read returns the
// read's error.
asio::awaitable<Result<bool>> settle_by_content(std::shared_ptr<const Bucket> bucket, std::string key, Bytes bytes,
                                                Result<bool> written) {
  Result<std::optional<BucketObject>> current = co_await bucket->get(std::move(key));
  if (!current) co_return std::unexpected(std::move(current).error());
  if (current->has_value() && (*current)->bytes.view() == bytes.view()) co_return true;
  co_return written;
}

}  // namespace

asio::awaitable<Result<bool>> compare_and_swap_or_match(std::shared_ptr<const Bucket> bucket, std::string key,
                                                        std::optional<std::int64_t> expected, Bytes bytes) {
  Result<bool> written = co_await bucket->compare_and_swap(key, expected, bytes);
  if (written && *written) co_return true;
  co_return co_await settle_by_content(std::move(bucket), std::move(key), std::move(bytes), std::move(written));
}

asio::awaitable<Result<bool>> Bucket::read_then_compare_and_swap(std::string read, Judge judge, std::string key,
                                                                 std::optional<std::int64_t> expected,
                                                                 Bytes bytes) const {
  CO_TRY(std::optional<BucketObject> found, co_await get(std::move(read)));
  CO_TRY_VOID(judge(found));
  co_return co_await compare_and_swap(std::move(key), expected, std::move(bytes));
}

asio::awaitable<Result<bool>> compare_and_swap_or_match_after(std::shared_ptr<const Bucket> bucket,
                                                              std::string read, Bucket::Judge judge,
                                                              std::string key,
                                                              std::optional<std::int64_t> expected, Bytes bytes) {
  // Whether the write was tried: until then an error is the read's or the
  // judge's, and there is nothing to read back.
  bool judged = false;
  Bucket::Judge judging = [&judged, judge = std::move(judge)](const std::optional<BucketObject>& found) -> Status {
    TRY(judge(found));
    judged = true;
    return {};
  };
  Result<bool> written =
      co_await bucket->read_then_compare_and_swap(std::move(read), std::move(judging), key, expected, bytes);
  if (!judged || (written && *written)) co_return written;
  co_return co_await settle_by_content(std::move(bucket), std::move(key), std::move(bytes), std::move(written));
}

}  // namespace ostrel::bucket
