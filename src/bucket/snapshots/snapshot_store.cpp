/*
 * Snapshots are written once per key: a put expects no object there, accepts one that already
 * holds the same bytes, and reports a conflict for different bytes. The base class builds restore,
 * recovery and dependent puts from the virtual get, latest and put, so a store supplies those and
 * overrides the rest only where it can do better. The bucket store does so for dependent puts,
 * handing both steps to the bucket in one call.
 */
#include "bucket/snapshots/snapshot_store.hpp"

#include "core/env_config.hpp"

namespace ostrel::bucket {

std::optional<std::uint64_t> version(std::string_view key) {
  std::size_t slash = key.rfind('/');
  std::string_view name = slash == std::string_view::npos ? key : key.substr(slash + 1);
  constexpr std::string_view kSuffix = ".json";
  // `<=` also rejects a bare ".json", which has no digits. For "s/42.json" the name is "42.json"
  // and "42" is parsed.
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  Result<std::uint64_t> parsed = config::parse_u64(name.substr(0, name.size() - kSuffix.size()));
  if (!parsed) return std::nullopt;
  return *parsed;
}

asio::awaitable<Result<RestoredHistory>> SnapshotStore::restore(std::string key, payload::Bytes bytes) const {
  // `history` holds a reference to this store and lives in the coroutine frame. Awaiting here,
  // instead of returning the inner awaitable, keeps it alive until the walk ends.
  StoreHistory history(*this);
  co_return co_await verify_chain(history, std::move(key), std::move(bytes));
}

asio::awaitable<Status> SnapshotStore::start(storage::StateStream) const { co_return Status{}; }

asio::awaitable<Result<std::optional<StoredSnapshot>>> SnapshotStore::recover(storage::StateStream stream) const {
  CO_TRY(std::optional<StoredSnapshot> found, co_await latest(std::move(stream.prefix)));
  if (!found) co_return std::optional<StoredSnapshot>();
  // A failed put fails the recovery, so a caller never receives a snapshot whose put did not
  // succeed.
  CO_TRY_VOID(co_await put(found->key, found->bytes));
  co_return found;
}

asio::awaitable<Status> SnapshotStore::finish(storage::StateStream,
                                              std::chrono::steady_clock::time_point) const {
  co_return Status{};
}

asio::awaitable<Result<std::optional<payload::Bytes>>> BucketSnapshots::get(std::string key) const {
  CO_TRY(std::optional<BucketObject> object, co_await bucket_->get(std::move(key)));
  if (!object) co_return std::optional<payload::Bytes>();
  co_return std::optional<payload::Bytes>(std::move(object->bytes));
}

asio::awaitable<Result<std::vector<std::string>>> BucketSnapshots::list(std::string prefix) const {
  co_return co_await bucket_->list(std::move(prefix));
}

asio::awaitable<Status> BucketSnapshots::put(std::string key, payload::Bytes bytes) const {
  // `std::nullopt` is the expected generation: the object must not exist yet. False therefore
  // means that other bytes hold the key.
  CO_TRY(bool written, co_await compare_and_swap_or_match(bucket_, std::move(key), std::nullopt, std::move(bytes)));
  if (!written) co_return fail("conflicting immutable snapshot", ErrorKind::conflict);
  co_return Status{};
}

asio::awaitable<Status> SnapshotStore::put_after(std::string dependency, Accept accept, std::string key,
                                                 payload::Bytes bytes) const {
  CO_TRY(std::optional<payload::Bytes> found, co_await get(std::move(dependency)));
  // `accept` runs for a missing dependency too, and it alone decides whether that is an error.
  CO_TRY_VOID(accept(found));
  co_return co_await put(std::move(key), std::move(bytes));
}

asio::awaitable<Status> BucketSnapshots::put_after(std::string dependency, Accept accept, std::string key,
                                                   payload::Bytes bytes) const {
  // The judge owns `accept` and copies the found bytes, because it sees the bucket object only
  // through a const reference.
  Bucket::Judge judge = [accept = std::move(accept)](const std::optional<BucketObject>& found) -> Status {
    return accept(found ? std::optional<payload::Bytes>(found->bytes) : std::nullopt);
  };
  CO_TRY(bool written, co_await compare_and_swap_or_match_after(bucket_, std::move(dependency), std::move(judge),
                                                                std::move(key), std::nullopt, std::move(bytes)));
  if (!written) co_return fail("conflicting immutable snapshot", ErrorKind::conflict);
  co_return Status{};
}

asio::awaitable<Result<payload::Bytes>> StoreHistory::read(std::string key) const {
  CO_TRY(std::optional<payload::Bytes> bytes, co_await store_.get(std::move(key)));
  // A chain cannot be verified past a missing link, so absence becomes an error here, while an
  // absent checkpoint stays an empty value.
  if (!bytes) co_return fail("SQLite dependency missing", ErrorKind::not_found);
  co_return std::move(*bytes);
}

asio::awaitable<Result<std::optional<payload::Bytes>>> StoreHistory::checkpoint(std::string key) const {
  co_return co_await store_.get(checkpoint_key(key));
}

}  // namespace ostrel::bucket
