// The four bucket operations over the Cloud Storage JSON API.
#include <nlohmann/json.hpp>

#include <charconv>
#include <limits>

#include "async/semaphore.hpp"
#include "bucket/gcs.hpp"
#include "http/client.hpp"
#include "json/text.hpp"

namespace ostrel::bucket {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The whole text must be a number: "", "12x" and "+5" give none, as does a value beyond 64 bits.
std::optional<std::int64_t> parse_i64(std::string_view text) {
  std::int64_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return value;
}

// As parse_i64, but a minus sign is refused as well.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
  std::uint64_t value = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return value;
}

bool has_status(const Error& error, int status) { return error.upstream_status() == status; }

Error incomplete_range() { return Error("incomplete object range", ErrorKind::invalid_input); }

// No permit for transfers of at most 64 KiB.
asio::awaitable<std::optional<async::Semaphore::Permit>> permit(const GcsClients& clients, std::uint64_t size) {
  // Callers keep the result in a local until their transfer is over. None means that no permit was
  // needed, not that acquiring one failed.
  if (size <= GcsBucket::kPermitFree) co_return std::nullopt;
  co_return co_await clients.permits->acquire();
}

Error bad_answer(std::string what) { return Error(std::move(what), ErrorKind::invalid_data); }

}  // namespace

// Serves both `get` (no range) and `range`. A 404 becomes none, so an absent object is not an
// error; other failures are passed on, except for the 416 case below.
asio::awaitable<Result<std::optional<BucketObject>>> GcsBucket::read(std::string key,
                                                                     std::optional<Range> range) const {
  const std::string object_path = "/storage/v1/b/" + http::percent_encode(bare_) + "/o/" + http::percent_encode(key);
  // This must come before the general path, where length - 1 would wrap around for a length of 0.
  if (range && range->length == 0) {
    // An empty range cannot be asked for with Range: the metadata gives the
    // generation.
    auto response = co_await clients_.storage->call("GET", object_path + "?fields=generation%2Csize", Headers{}, std::nullopt);
    if (!response) {
      if (has_status(response.error(), 404)) co_return std::nullopt;
      co_return fail(std::move(response).error());
    }
    auto text = co_await response->read_text();
    if (!text) co_return fail(std::move(text).error());
    auto j = json::parse_value_or_discarded(*text);
    // The JSON API writes 64-bit integers as strings, so a generation given as a JSON number is
    // not accepted.
    std::optional<std::int64_t> generation;
    if (j.is_object() && j.contains("generation") && j["generation"].is_string())
      generation = parse_i64(j["generation"].get<std::string>());
    if (!generation) co_return fail(bad_answer("object metadata without a generation"));
    co_return BucketObject{Bytes(), *generation};
  }
  Headers headers;
  if (range) {
    // Range bounds are inclusive: offset 100 with length 50 asks for bytes=100-149. Offset and
    // length are capped at the largest signed 64-bit value, and the comparison is arranged so that
    // the sum cannot overflow: 10 below that maximum, length 50 gives 49 > 10, so the range ends
    // at the maximum.
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    const std::uint64_t first = std::min(range->offset, kMax);
    const std::uint64_t length = std::min(range->length, kMax);
    const std::uint64_t last = length - 1 > kMax - first ? kMax : first + length - 1;
    headers.emplace_back("Range", "bytes=" + std::to_string(first) + "-" + std::to_string(last));
  }
  auto response = co_await clients_.storage->call("GET", object_path + "?alt=media", std::move(headers), std::nullopt);
  if (!response) {
    if (has_status(response.error(), 404)) co_return std::nullopt;
    // 416 means that the range starts at or past the end of the object, which is the same shortage
    // that `range` reports for a body that is too short.
    if (range && has_status(response.error(), 416)) co_return fail(incomplete_range());
    co_return fail(std::move(response).error());
  }
  // Sizes the permit: the requested length for a range, otherwise the stored length if its header
  // parses, otherwise the content length. With none of these the size stays 0 and no permit is
  // taken.
  std::uint64_t size = 0;
  if (range) {
    size = range->length;
  } else if (auto stored = response->header("x-goog-stored-content-length"); stored && parse_u64(*stored)) {
    size = *parse_u64(*stored);
  } else {
    size = response->content_length().value_or(0);
  }
  // Taken only after the headers have arrived, since the size of a whole object is not known
  // before. It stays in scope until the body has been read.
  auto held = co_await permit(clients_, size);
  // The generation comes from the same answer as the body, so the two belong together; a separate
  // metadata request could see a newer write.
  auto generation_text = response->header("x-goog-generation");
  auto generation = generation_text ? parse_i64(*generation_text) : std::nullopt;
  if (!generation) co_return fail(bad_answer("object read without an x-goog-generation header"));
  auto body = co_await response->read_body();
  if (!body) co_return fail(std::move(body).error());
  co_return BucketObject{std::move(*body), *generation};
}

asio::awaitable<Result<std::optional<BucketObject>>> GcsBucket::get(std::string key) const {
  co_return co_await read(std::move(key), std::nullopt);
}

asio::awaitable<Result<std::optional<BucketObject>>> GcsBucket::range(std::string key, std::uint64_t offset,
                                                                      std::uint64_t length) const {
  auto object = co_await read(std::move(key), Range{offset, length});
  // An error or an absent object goes back unchanged; only found content has a length to check.
  if (!object || !*object) co_return object;
  // A range that runs over the end is answered with what there is: from a 120-byte object, offset
  // 100 with length 50 yields 20 bytes, which must not pass for a full range.
  if ((*object)->bytes.size() != length) co_return fail(incomplete_range());
  co_return object;
}

asio::awaitable<Result<bool>> GcsBucket::compare_and_swap(std::string key, std::optional<std::int64_t> expected,
                                                          Bytes bytes) const {
  // The size is known up front here, so the permit is taken before the request. It also covers a
  // resumable upload, which is awaited while `held` is in scope.
  auto held = co_await permit(clients_, bytes.size());
  // Cloud Storage reads ifGenerationMatch=0 as "the object must not exist", which is what an
  // absent expectation means.
  const std::int64_t if_generation_match = expected.value_or(0);
  if (bytes.size() > clients_.storage->options().resumable_threshold)
    co_return co_await upload_resumable(std::move(key), if_generation_match, std::move(bytes));
  const std::string target = "/upload/storage/v1/b/" + http::percent_encode(bare_) +
                             "/o?uploadType=media&name=" + http::percent_encode(key) +
                             "&ifGenerationMatch=" + std::to_string(if_generation_match);
  Headers headers = {{"Content-Type", "application/octet-stream"}};
  auto response = co_await clients_.storage->call("POST", target, std::move(headers), std::move(bytes));
  if (!response) {
    // 412 is the failed precondition, an ordinary outcome of a compare and swap, so it becomes
    // false. Other failures remain errors.
    if (has_status(response.error(), 412)) co_return false;
    co_return fail(std::move(response).error());
  }
  // The call has already succeeded at this point, so a failure to read the rest of the answer does
  // not change the result.
  auto drained = co_await response->read_body();  // the object resource is not examined
  (void)drained;
  co_return true;
}

// Opens a session with a POST that carries the name, the size and the precondition, then sends the
// content in order with PUTs to the session's target. The precondition can fail at the start or at
// a later chunk, so a 412 gives false in both places.
asio::awaitable<Result<bool>> GcsBucket::upload_resumable(std::string key, std::int64_t if_generation_match,
                                                          Bytes bytes) const {
  const auto& storage = *clients_.storage;
  const std::string target = "/upload/storage/v1/b/" + http::percent_encode(bare_) +
                             "/o?uploadType=resumable&name=" + http::percent_encode(key) +
                             "&ifGenerationMatch=" + std::to_string(if_generation_match);
  // (Headers built before co_await: g++ 12 mishandles braced lists in
  // coroutine call arguments.)
  Headers start_headers = {{"Content-Type", "application/json; charset=UTF-8"},
                           {"X-Upload-Content-Type", "application/octet-stream"},
                           {"X-Upload-Content-Length", std::to_string(bytes.size())}};
  Bytes metadata = Bytes::copy_of(json::dump_value(nlohmann::json{{"name", key}}));
  auto session = co_await storage.call("POST", target, std::move(start_headers), std::move(metadata));
  if (!session) {
    if (has_status(session.error(), 412)) co_return false;
    co_return fail(std::move(session).error());
  }
  auto location = session->header("location");
  if (!location) co_return fail(bad_answer("resumable upload started without a Location"));
  auto drained = co_await session->read_body();
  (void)drained;
  // The session URI names our endpoint; only its target is used.
  std::string upload_target = *location;
  // Reduces an absolute URI to its path and query. Searching from scheme + 3 skips the two slashes
  // after the colon, so the first slash found begins the path; a URI without a path becomes "/",
  // and a value without a scheme is kept as it is.
  if (auto scheme = upload_target.find("://"); scheme != std::string::npos) {
    auto path = upload_target.find('/', scheme + 3);
    upload_target = path == std::string::npos ? "/" : upload_target.substr(path);
  }
  const std::uint64_t total = bytes.size();
  // The floor of 262144 bytes also guarantees progress: with a chunk of 0 the offset would never
  // move.
  const std::uint64_t chunk = std::max<std::uint64_t>(storage.options().resumable_chunk, 262144);
  std::uint64_t offset = 0;
  do {
    const std::uint64_t n = std::min(chunk, total - offset);
    const bool last = offset + n == total;
    std::string content_range = n == 0 ? "bytes */" + std::to_string(total)
                                       : "bytes " + std::to_string(offset) + "-" + std::to_string(offset + n - 1) +
                                             "/" + (last ? std::to_string(total) : std::string("*"));
    Headers chunk_headers = {{"Content-Range", content_range}};
    auto response = co_await storage.call("PUT", upload_target, std::move(chunk_headers), bytes.slice(offset, n));
    if (!response) {
      if (has_status(response.error(), 412)) co_return false;
      co_return fail(std::move(response).error());
    }
    const int status = response->status();
    auto body = co_await response->read_body();
    (void)body;
    offset += n;
    if (last) {
      // 308 means that the session expects more data. It is required after each chunk but the
      // last, and an error after the last.
      if (status == 308) co_return fail(bad_answer("resumable upload not finished after its last chunk"));
      co_return true;
    }
    if (status != 308) co_return fail(bad_answer("resumable upload ended early with HTTP " + std::to_string(status)));
  } while (offset < total);
  co_return true;
}

asio::awaitable<Result<std::vector<std::string>>> GcsBucket::list(std::string prefix) const {
  std::vector<std::string> keys;
  std::string page_token;
  // Gathers the pages in the order received, repeating the same prefix with each page token. An
  // error on a later page discards the keys of the earlier ones, so a caller never takes a partial
  // listing for a complete one.
  for (;;) {
    std::string target = "/storage/v1/b/" + http::percent_encode(bare_) + "/o?prefix=" + http::percent_encode(prefix);
    if (!page_token.empty()) target += "&pageToken=" + http::percent_encode(page_token);
    auto response = co_await clients_.control->call("GET", target, Headers{}, std::nullopt);
    if (!response) co_return fail(std::move(response).error());
    auto text = co_await response->read_text(64 << 20);
    if (!text) co_return fail(std::move(text).error());
    auto j = json::parse_value_or_discarded(*text);
    if (!j.is_object()) co_return fail(bad_answer("object listing is not a JSON object"));
    // A page without "items" is valid and adds nothing; it may still carry a token for the next
    // page.
    if (auto items = j.find("items"); items != j.end() && items->is_array()) {
      for (const auto& item : *items) {
        if (!item.is_object() || !item.contains("name") || !item["name"].is_string())
          co_return fail(bad_answer("object listing item without a name"));
        keys.push_back(item["name"].get<std::string>());
      }
    }
    auto next = j.find("nextPageToken");
    // An absent, non-string or empty token ends the listing. An empty one must not be followed,
    // since the request would then carry no pageToken and start again at the first page.
    if (next == j.end() || !next->is_string() || next->get<std::string>().empty()) break;
    page_token = next->get<std::string>();
  }
  co_return keys;
}

namespace {

// `member` only names the place in the error text. One element of another type fails the whole
// list.
Result<std::vector<std::string>> string_list(const nlohmann::json& value, std::string_view member) {
  if (!value.is_array()) return fail(bad_answer("bucket metadata member " + std::string(member) + " is not a list"));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string())
      return fail(bad_answer("bucket metadata member " + std::string(member) + " holds a non-string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Missing members leave the rule's defaults, while members of the wrong type are errors. A null
// condition counts as missing, but a null action is refused.
Result<LifecycleRule> lifecycle_rule(const nlohmann::json& value) {
  if (!value.is_object()) return fail(bad_answer("bucket lifecycle rule is not a JSON object"));
  LifecycleRule rule;
  if (auto action = value.find("action"); action != value.end()) {
    if (!action->is_object()) return fail(bad_answer("bucket lifecycle rule action is not a JSON object"));
    if (auto type = action->find("type"); type != action->end()) {
      if (!type->is_string()) return fail(bad_answer("bucket lifecycle rule action type is not a string"));
      rule.action_type = type->get<std::string>();
    }
  }
  if (auto condition = value.find("condition"); condition != value.end() && !condition->is_null()) {
    if (!condition->is_object()) return fail(bad_answer("bucket lifecycle rule condition is not a JSON object"));
    LifecycleCondition parsed;
    // Of the condition, only matchesPrefix is kept. rule.condition is assigned even when that
    // member is absent, so a rule limited by other criteria does not look like one without a
    // condition.
    if (auto prefixes = condition->find("matchesPrefix"); prefixes != condition->end() && !prefixes->is_null())
      parsed.matches_prefix = TRY(string_list(*prefixes, "lifecycle.rule.condition.matchesPrefix"));
    rule.condition = std::move(parsed);
  }
  return rule;
}

}  // namespace

// Works on text alone, without a request. Members that are not looked up here are ignored, so
// additions to the resource do not break it.
Result<BucketMetadata> parse_bucket_metadata(std::string_view text) {
  auto j = json::parse_value_or_discarded(text);
  if (!j.is_object()) return fail(bad_answer("bucket metadata is not a JSON object"));
  BucketMetadata metadata;
  if (auto storage_class = j.find("storageClass"); storage_class != j.end()) {
    if (!storage_class->is_string()) return fail(bad_answer("bucket metadata member storageClass is not a string"));
    metadata.storage_class = storage_class->get<std::string>();
  }
  if (auto placement = j.find("customPlacementConfig"); placement != j.end() && !placement->is_null()) {
    if (!placement->is_object())
      return fail(bad_answer("bucket metadata member customPlacementConfig is not a JSON object"));
    auto locations = placement->find("dataLocations");
    // A placement object without locations stores an empty list, whereas a missing or null
    // placement leaves data_locations at its default.
    metadata.data_locations = locations == placement->end() || locations->is_null()
                                  ? std::vector<std::string>{}
                                  : TRY(string_list(*locations, "customPlacementConfig.dataLocations"));
  }
  if (auto lifecycle = j.find("lifecycle"); lifecycle != j.end() && !lifecycle->is_null()) {
    if (!lifecycle->is_object()) return fail(bad_answer("bucket metadata member lifecycle is not a JSON object"));
    // Likewise, a lifecycle object without rules stores an empty list, and a missing or null one
    // leaves lifecycle_rules untouched. A single malformed rule fails the whole parse.
    std::vector<LifecycleRule> rules;
    if (auto list = lifecycle->find("rule"); list != lifecycle->end() && !list->is_null()) {
      if (!list->is_array()) return fail(bad_answer("bucket metadata member lifecycle.rule is not a list"));
      for (const auto& item : *list) rules.push_back(TRY(lifecycle_rule(item)));
    }
    metadata.lifecycle_rules = std::move(rules);
  }
  return metadata;
}

// Unlike an object read, a 404 here is an error, since it concerns the bucket itself.
asio::awaitable<Result<BucketMetadata>> GcsBucket::metadata() const {
  const std::string target = "/storage/v1/b/" + http::percent_encode(bare_);
  auto response = co_await clients_.control->call("GET", target, Headers{}, std::nullopt);
  if (!response) co_return fail(std::move(response).error());
  auto text = co_await response->read_text();
  if (!text) co_return fail(std::move(text).error());
  co_return parse_bucket_metadata(*text);
}

}  // namespace ostrel::bucket
