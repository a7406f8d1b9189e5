// A bucket that forwards every call to an inner bucket, for tests that
// override one operation (a reader that loses an object, a writer that
// races another). Thread-safe when the inner bucket is.
#pragma once

#include <memory>

#include "bucket/bucket.hpp"

namespace ostrel::testing {

class ForwardingBucket : public bucket::Bucket {
 public:
  explicit ForwardingBucket(std::shared_ptr<const bucket::Bucket> inner) : inner_(std::move(inner)) {}

  boost::asio::awaitable<Result<std::optional<bucket::BucketObject>>> get(std::string key) const override {
    co_return co_await inner_->get(std::move(key));
  }
  boost::asio::awaitable<Result<std::optional<bucket::BucketObject>>> range(std::string key, std::uint64_t offset,
                                                                            std::uint64_t length) const override {
    co_return co_await inner_->range(std::move(key), offset, length);
  }
  boost::asio::awaitable<Result<bool>> compare_and_swap(std::string key, std::optional<std::int64_t> expected,
                                                        bucket::Bytes bytes) const override {
    co_return co_await inner_->compare_and_swap(std::move(key), expected, std::move(bytes));
  }
  boost::asio::awaitable<Result<std::vector<std::string>>> list(std::string prefix) const override {
    co_return co_await inner_->list(std::move(prefix));
  }

 protected:
  const std::shared_ptr<const bucket::Bucket>& inner() const { return inner_; }

 private:
  std::shared_ptr<const bucket::Bucket> inner_;
};

}  // namespace ostrel::testing
