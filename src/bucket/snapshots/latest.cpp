// The newest-snapshot rule shared by the stores that list whole objects,
// and the directory or Cloud Storage store's `latest` built on it.
#include "bucket/snapshots/latest.hpp"

namespace ostrel::bucket {

// Versions are compared as numbers, so of "s/9.json" and "s/10.json" the second wins although it
// sorts first as text. The returned pointer refers to an element of `keys` and is valid only while
// that vector is alive and unmodified.
const std::string* highest_version_key(const std::vector<std::string>& keys) {
  const std::string* chosen = nullptr;
  std::uint64_t highest = 0;
  for (const std::string& key : keys) {
    const std::optional<std::uint64_t> v = version(key);
    if (!v) continue;
    // `>=` lets a later key replace an equal one: "7.json" and "007.json" both parse to 7.
    if (chosen == nullptr || *v >= highest) {
      chosen = &key;
      highest = *v;
    }
  }
  return chosen;
}

asio::awaitable<Result<std::optional<StoredSnapshot>>> read_highest_version(const SnapshotStore& store,
                                                                            std::vector<std::string> keys) {
  const std::string* chosen = highest_version_key(keys);
  if (chosen == nullptr) co_return std::optional<StoredSnapshot>();
  // This copy goes into the result together with the bytes, since `get` takes its key by value.
  std::string key = *chosen;
  CO_TRY(std::optional<payload::Bytes> bytes, co_await store.get(key));
  if (!bytes) co_return std::optional<StoredSnapshot>();
  co_return std::optional<StoredSnapshot>(StoredSnapshot{std::move(key), std::move(*bytes)});
}

asio::awaitable<Result<std::optional<StoredSnapshot>>> BucketSnapshots::latest(std::string prefix) const {
  CO_TRY(std::vector<std::string> keys, co_await list(std::move(prefix)));
  co_return co_await read_highest_version(*this, std::move(keys));
}

}  // namespace ostrel::bucket
