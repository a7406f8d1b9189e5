/*
 * Follows a storage location and an actor through to the configuration text handed to a host. For
 * GCS, an encoded manifest is decoded, turned into an access boundary and exchanged for a token,
 * which ends up in the JSON. For a directory there is nothing to exchange and the token is null. A
 * recording token source stands at the end of that path, so the tests can compare the boundary it
 * received with one built directly.
 */
#include "bucket/access/runtime_access.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>

#include "async/runtime.hpp"
#include "bucket/access/boundary.hpp"
#include "json/text.hpp"

namespace ostrel::bucket::access {
namespace {
namespace runtime_access_test {

class RecordingSource final : public StorageTokenSource {
 public:
  asio::awaitable<Result<StorageToken>> exchange(nlohmann::json boundary) const override {
    // No await happens while the lock is held, so the coroutine cannot suspend with the mutex
    // locked.
    std::lock_guard lock(mu);
    seen.push_back(json::dump_value(boundary));
    co_return StorageToken{Secret("scoped-secret"), 1234};
  }
  mutable std::mutex mu;
  mutable std::vector<std::string> seen;
};

const actor::ActorKey kActor{"demo", "counter", "a1"};

// Goes through the real encoder, since scoped_token and host_storage_config take the manifest as
// text; a failed encode gives an empty string.
std::string encoded_manifest(const std::string& bucket) {
  artifacts::ArtifactManifest m;
  m.bucket = bucket;
  m.files.push_back({"actors.mjs", "ostrel/v3/artifacts/936da01f-9abd-4d9d-80c7-02af85c822a8/actors.mjs", 1,
                     std::string(43, 'A')});
  auto text = m.encode();
  EXPECT_TRUE(text) << text.error().to_string();
  return text ? *text : "";
}

TEST(RuntimeAccess, FileLocationHasNoToken) {
  async::Runtime rt({.io_threads = 1});
  auto access = RuntimeAccess::create(FileLocation{"/data/objects"}, PersistenceConfig{LocalPersistence{}});
  ASSERT_TRUE(access);
  auto token = rt.block_on(access->scoped_token(kActor, std::nullopt));
  ASSERT_TRUE(token);
  // The call succeeds and the optional inside it is empty, which the configuration below writes as
  // null.
  EXPECT_FALSE(*token);
  auto text = rt.block_on(access->host_storage_config("eu-west1", kActor, std::nullopt));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"bucket":{"type":"file","directory":"/data/objects"},"persistence":{"type":"local"},"region":"eu-west1","token":null})");
  EXPECT_EQ(access->check_artifact_bucket(*artifacts::ArtifactManifest::decode(encoded_manifest("art"))).error().message(),
            "compiled GCS bundles require GCS storage");
  auto bad = RuntimeAccess::create(FileLocation{"/data/\xff"}, PersistenceConfig{LocalPersistence{}});
  // The byte 0xff cannot occur in UTF-8. Creation accepts the path, and the error appears when the
  // configuration text is built.
  auto bad_text = rt.block_on(bad->host_storage_config("r", kActor, std::nullopt));
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().message(), "path contains invalid UTF-8 characters");
}

TEST(RuntimeAccess, GcsLocationExchangesTheActorsBoundary) {
  async::Runtime rt({.io_threads = 1});
  auto source = std::make_shared<RecordingSource>();
  auto access = RuntimeAccess::create(GcsLocation{"state", "art"}, PersistenceConfig{LocalPersistence{}}, source);
  ASSERT_TRUE(access);
  auto text = rt.block_on(access->host_storage_config("us", kActor, encoded_manifest("art")));
  ASSERT_TRUE(text) << text.error().to_string();
  EXPECT_EQ(*text,
            R"({"bucket":{"type":"gcs","bucket":"state","artifact_bucket":"art"},"persistence":{"type":"local"},"region":"us","token":{"accessToken":"scoped-secret","expiresAtMs":1234}})");
  // Building one configuration costs exactly one exchange.
  ASSERT_EQ(source->seen.size(), 1u);
  auto manifest = artifacts::ArtifactManifest::decode(encoded_manifest("art"));
  EXPECT_EQ(source->seen[0], json::dump_value(*boundary("state", PersistenceConfig{LocalPersistence{}},
                                                        std::string("art"), kActor, *manifest)));
  // A manifest of another bucket is refused both ways.
  auto other = encoded_manifest("elsewhere");
  EXPECT_EQ(access->check_artifact_bucket(*artifacts::ArtifactManifest::decode(other)).error().message(),
            "code artifact belongs to another bucket");
  // The same mismatch is caught when the manifest arrives encoded with a token request.
  auto refused = rt.block_on(access->scoped_token(kActor, other));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "code artifact belongs to another bucket");
  EXPECT_EQ(refused.error().to_string().find("scoped-secret"), std::string::npos);
  EXPECT_TRUE(access->check_artifact_bucket(*manifest));
}

}  // namespace runtime_access_test
}  // namespace
}  // namespace ostrel::bucket::access
