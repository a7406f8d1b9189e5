/*
 * Translates hierarchical snapshot keys into flat object names for one bucket and turns listed
 * names back into keys. Each call derives its name first, so a naming error returns before the
 * bucket is asked. `latest` is built on `list`: it hands the listed keys to
 * `read_highest_version`, which gets this same store to read from.
 */
#include "bucket/rapid/standard.hpp"

#include "bucket/rapid/names.hpp"
#include "bucket/snapshots/latest.hpp"

namespace ostrel::bucket::rapid::standard {

boost::asio::awaitable<Result<std::optional<payload::Bytes>>> GcsSnapshots::get(std::string key) const {
  CO_TRY(std::string name, object_name(key));
  CO_TRY(std::optional<BucketObject> object, co_await bucket_->get(std::move(name)));
  if (!object) co_return std::optional<payload::Bytes>();
  co_return std::optional<payload::Bytes>(std::move(object->bytes));
}

boost::asio::awaitable<Result<std::vector<std::string>>> GcsSnapshots::list(std::string prefix) const {
  CO_TRY(std::string name_prefix, object_name(prefix));
  CO_TRY(std::vector<std::string> names, co_await bucket_->list(name_prefix));
  std::vector<std::string> keys;
  keys.reserve(names.size());
  for (const std::string& name : names) {
    // This check also keeps the `substr` below valid, since that would throw for a name shorter
    // than the prefix.
    if (!std::string_view(name).starts_with(name_prefix))
      co_return fail("snapshot list escaped its prefix", ErrorKind::invalid_data);
    std::string key = prefix;
    // Only the part behind the prefix is translated back: a rest of "a~7.json" is appended as
    // "a/7.json".
    for (char c : std::string_view(name).substr(name_prefix.size())) key.push_back(c == '~' ? '/' : c);
    keys.push_back(std::move(key));
  }
  co_return keys;
}

boost::asio::awaitable<Result<std::optional<StoredSnapshot>>> GcsSnapshots::latest(std::string prefix) const {
  CO_TRY(std::vector<std::string> keys, co_await list(std::move(prefix)));
  co_return co_await read_highest_version(*this, std::move(keys));
}

boost::asio::awaitable<Status> GcsSnapshots::put(std::string key, payload::Bytes bytes) const {
  CO_TRY(std::string name, object_name(key));
  CO_TRY(bool written, co_await compare_and_swap_or_match(bucket_, std::move(name), std::nullopt, std::move(bytes)));
  if (!written) co_return fail("conflicting immutable checkpoint", ErrorKind::conflict);
  co_return Status{};
}

}  // namespace ostrel::bucket::rapid::standard
