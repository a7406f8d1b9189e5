// Artifact fetching through the Cloud Storage reader against the loopback
// fake service.
#include "artifacts/fetch.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "async/cancel.hpp"
#include "async/oneshot.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "bucket/artifact_reader.hpp"
#include "bucket/gcs.hpp"
#include "http/client.hpp"
#include "storage/digest.hpp"
#include "support/fake_gcs.hpp"
#include "sys/uuid.hpp"

namespace ostrel::artifacts {
namespace {
namespace fetch_test {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The request targets checked in the first test spell this name out, so the two have to change
// together.
constexpr const char* kBucket = "artifacts";

// Opens in binary so that bytes compare exactly. A file that is missing or can't be opened reads
// as an empty string, the same as an empty file; tests that care about the difference check
// existence or size as well.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every file below `root` whose name begins ".tmp".
std::vector<fs::path> temporary_files(const fs::path& root) {
  std::vector<fs::path> out;
  // A fetch that fails early may leave no destination directory at all, and the recursive iterator
  // throws on a missing root.
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root))
    if (entry.path().filename().string().starts_with(".tmp")) out.push_back(entry.path());
  return out;
}

std::string content(std::size_t size, char seed) {
  std::string out(size, '\0');
  // The pattern repeats every 251 bytes, a prime length, so it doesn't line up with chunks of a
  // power-of-two size: a chunk lost, repeated or swapped changes the content. With seed 'a' (97)
  // the first values are 97, 128, 159, and at i = 9 the offset wraps, 279 % 251 = 28, giving 125.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + static_cast<char>(i * 31 % 251));
  return out;
}

// Forwards to a reader; the content of `object` hands over its first chunk,
// then tells the test and waits until the fetch is abandoned.
class ParkingReader final : public ArtifactReader {
 public:
  ParkingReader(std::shared_ptr<const ArtifactReader> inner, std::string object,
                async::OneshotSender<bool> parked)
      : inner_(std::move(inner)), object_(std::move(object)), parked_(std::move(parked)) {}

  asio::awaitable<Result<std::unique_ptr<ArtifactChunks>>> read_artifact_object(
      std::string bucket, std::string object, std::int64_t generation) const override {
    CO_TRY(std::unique_ptr<ArtifactChunks> chunks, co_await inner_->read_artifact_object(bucket, object, generation));
    if (object != object_) co_return chunks;
    // The wrapper keeps a plain pointer to this reader, so the reader must outlive the chunks it
    // hands out. The cancellation test holds it in a shared pointer until the task is joined.
    co_return std::make_unique<Parked>(std::move(chunks), this);
  }

 private:
  struct Parked final : ArtifactChunks {
    Parked(std::unique_ptr<ArtifactChunks> inner, const ParkingReader* reader)
        : inner(std::move(inner)), reader(reader) {}
    asio::awaitable<Result<std::optional<payload::Bytes>>> next() override {
      // The post-increment lets the first call alone through. The second call happens once the
      // fetch comes back for more, which is what makes the signal below mean that the first chunk
      // has been dealt with.
      if (calls++ == 0) co_return co_await inner->next();
      reader->parked_.send(true);
      co_await async::CancellationToken().cancelled();  // never cancelled: only abandoning ends this
      co_return fail("unreachable");
    }
    std::unique_ptr<ArtifactChunks> inner;
    const ParkingReader* reader;
    int calls = 0;
  };

  std::shared_ptr<const ArtifactReader> inner_;
  std::string object_;
  // Mutable because the signal is sent through the const pointer that the const read method passes
  // on.
  mutable async::OneshotSender<bool> parked_;
};

// Gives each test its own fake service, runtime, reader and destination path, so objects, recorded
// requests and files don't carry over between tests. The fake is declared first and therefore
// destroyed last, after the runtime and the reader that talk to it.
class FetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is chosen here; nothing is created, so a test can assert that a refused fetch
    // made no directory. The random parent keeps concurrent runs apart.
    dest = fs::temp_directory_path() / ("ostrel-fetch-" + sys::random_uuid_text()) / "customer";
    bucket::GcsClientOptions options;
    options.endpoint = fake.origin();
    // Short backoffs keep any retries down to milliseconds.
    options.initial_backoff = std::chrono::milliseconds(1);
    options.max_backoff = std::chrono::milliseconds(5);
    auto clients = rt.block_on(bucket::build_clients(google::anonymous_credentials(), options));
    ASSERT_TRUE(clients) << clients.error().to_string();
    reader = std::make_shared<bucket::GcsArtifactReader>(clients->storage);
  }
  // Removes the random parent, not just "customer". A path that was never created is no error for
  // remove_all.
  void TearDown() override { fs::remove_all(dest.parent_path()); }

  // Stores `bytes` as `object` and lists it at `path` with its generation
  // and digest.
  ArtifactFile put(std::string path, const std::string& object, const std::string& bytes) {
    fake.put(kBucket, object, bytes);
    // The generation is read after the store above, so the entry pins exactly the bytes just
    // stored. Storing to the same object again later leaves this entry pointing at the older
    // generation.
    return ArtifactFile{std::move(path), object, *fake.generation(kBucket, object), storage::sha256_base64url(bytes)};
  }

  Status fetch(std::vector<ArtifactFile> files, std::shared_ptr<const ArtifactReader> through = nullptr) {
    // Blocks the test thread until the fetch ends. Without a `through` reader, the fixture's own
    // one is used.
    return rt.block_on(fetch_artifacts(ArtifactManifest{kBucket, std::move(files)}, through ? through : reader, dest));
  }

  test::FakeGcs fake;
  async::Runtime rt{async::RuntimeOptions{.io_threads = 2}};
  std::shared_ptr<const ArtifactReader> reader;
  fs::path dest;
};

TEST_F(FetchTest, PlacesVerifiedFilesReplacingListedOnesAndKeepingOthers) {
  fs::create_directories(dest);
  // The temporary stream closes at the end of the statement, so the old content is on disk before
  // the fetch starts.
  std::ofstream(dest / "actors.mjs") << "previous bundle";
  std::ofstream(dest / "notes.txt") << "not listed";
  const std::string bundle = content(600 * 1024, 'a');  // several reads' worth
  const std::string helper = content(5000, 'h');
  const std::vector<ArtifactFile> files{put("actors.mjs", "bundles/1/actors.mjs", bundle),
                                        put("lib/deep/x.js", "bundles/1/x.js", helper),
                                        put("empty.txt", "bundles/1/empty", "")};
  const Status fetched = fetch(files);
  ASSERT_TRUE(fetched) << fetched.error().to_string();

  EXPECT_EQ(read_file(dest / "actors.mjs"), bundle);
  EXPECT_EQ(read_file(dest / "lib" / "deep" / "x.js"), helper);
  EXPECT_TRUE(fs::is_regular_file(dest / "empty.txt"));
  // The size is checked directly because read_file can't tell an empty file from a missing one.
  EXPECT_EQ(fs::file_size(dest / "empty.txt"), 0u);
  EXPECT_EQ(read_file(dest / "notes.txt"), "not listed");
  for (const char* path : {"actors.mjs", "lib/deep/x.js", "empty.txt"})
    EXPECT_EQ(fs::status(dest / path).permissions(), fs::perms::owner_read | fs::perms::owner_write) << path;
  EXPECT_TRUE(temporary_files(dest).empty());

  // Every read was one of the media at its listed generation.
  const auto requests = fake.requests();
  // Together with the count of one per target below, this rules out extra requests such as
  // metadata lookups or repeated reads.
  ASSERT_EQ(requests.size(), files.size());
  for (const ArtifactFile& file : files) {
    // An object name is a single path segment in the storage API, so its slashes have to be
    // encoded.
    const std::string target = "/storage/v1/b/artifacts/o/" + http::percent_encode(file.object) +
                               "?alt=media&generation=" + std::to_string(file.generation);
    EXPECT_EQ(std::count_if(requests.begin(), requests.end(), [&](const auto& r) { return r.target == target; }), 1)
        << target;
  }
}

TEST_F(FetchTest, RefusesBadManifestsBeforeAnyRead) {
  const ArtifactFile entry = put("actors.mjs", "o/actors.mjs", "bundle");
  // Copies the good entry under another path. Object, generation and digest stay valid, which
  // leaves the path as the only possible reason for a refusal.
  auto at = [&](std::string path) {
    ArtifactFile file = entry;
    file.path = std::move(path);
    return file;
  };
  struct Case {
    std::vector<ArtifactFile> files;
    const char* error;
  } cases[] = {
      {{entry, at("lib.js"), at("lib.js")}, "duplicate artifact path"},
      {{entry, at("../x.js")}, "artifact path must stay inside the customer directory"},
      {{at("lib.js")}, "actor artifact requires exactly one compiled entrypoint"},
      // One target under two spellings.
      {{entry, at("a//b"), at("a/b")}, "duplicate artifact path"},
      {{entry, at("a/./b/"), at("a/b")}, "duplicate artifact path"},
      {{entry, at("./actors.mjs")}, "artifact path must stay inside the customer directory"},
  };
  for (const Case& c : cases) {
    const Status fetched = fetch(c.files);
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().to_string(), c.error);
  }
  EXPECT_TRUE(fake.requests().empty());
  // The refusal comes before the destination directory is created, not only before the first read.
  EXPECT_FALSE(fs::exists(dest));
}

TEST_F(FetchTest, FailedFileLeavesNeitherTargetNorTemporaryFile) {
  const std::string bundle = content(300 * 1024, 'b');
  struct Case {
    const char* what;
    // A function rather than a ready list, because the cases share one object and change the
    // fake's state. Each setup has to run just before its own fetch; run together, the later
    // stores would replace what the earlier cases rely on.
    std::function<std::vector<ArtifactFile>()> files;
    const char* error;  // a part of the error's text
  } cases[] = {
      {"digest mismatch",
       [&] {
         ArtifactFile file = put("actors.mjs", "c/actors.mjs", bundle);
         file.sha256 = storage::sha256_base64url("something else");
         return std::vector{file};
       },
       "artifact digest mismatch"},
      {"pinned to an older generation",
       [&] {
         ArtifactFile file = put("actors.mjs", "c/actors.mjs", bundle);
         fake.put(kBucket, "c/actors.mjs", "a newer bundle");
         return std::vector{file};
       },
       "answered HTTP 404"},
      {"body cut off part-way",
       [&] {
         ArtifactFile file = put("actors.mjs", "c/actors.mjs", bundle);
         // Applies to the next body served, so it is armed right before the fetch: 102,400 of the
         // 307,200 bytes arrive before the break.
         fake.cut_next_body(100 * 1024);
         return std::vector{file};
       },
       "read response body"},
  };
  for (const Case& c : cases) {
    const Status fetched = fetch(c.files());
    ASSERT_FALSE(fetched) << c.what;
    EXPECT_NE(fetched.error().to_string().find(c.error), std::string::npos) << c.what << ": " << fetched.error().to_string();
    EXPECT_FALSE(fs::exists(dest / "actors.mjs")) << c.what;
    EXPECT_TRUE(temporary_files(dest).empty()) << c.what;
  }
}

TEST_F(FetchTest, OneFailureAmongManyEndsTheFetch) {
  std::vector<ArtifactFile> files{put("actors.mjs", "m/actors.mjs", content(200 * 1024, 'm'))};
  for (int i = 0; i < 8; ++i) {
    const std::string name = "lib/" + std::to_string(i) + ".js";
    files.push_back(put(name, "m/" + name, content(100 * 1024 + i, static_cast<char>('a' + i))));
  }
  // This object was never stored. The entry itself is well formed, with a positive generation and
  // a real digest, so the manifest is accepted and the failure comes from the read.
  files.push_back({"lib/missing.js", "m/missing.js", 7, storage::sha256_base64url("")});
  const Status fetched = fetch(files);
  ASSERT_FALSE(fetched);
  EXPECT_NE(fetched.error().to_string().find("answered HTTP 404"), std::string::npos) << fetched.error().to_string();
  // Which of the nine good files were placed is left open; only the missing one and leftover
  // temporary files are checked.
  EXPECT_FALSE(fs::exists(dest / "lib" / "missing.js"));
  EXPECT_TRUE(temporary_files(dest).empty());
}

TEST_F(FetchTest, CancelledFetchLeavesNothingBehind) {
  auto [parked_tx, parked_rx] = async::oneshot<bool>();
  auto parking = std::make_shared<ParkingReader>(reader, "p/actors.mjs", std::move(parked_tx));
  const std::string bundle = content(1024 * 1024, 'p');
  ArtifactManifest manifest{kBucket, {put("actors.mjs", "p/actors.mjs", bundle)}};
  auto task = async::spawn(rt.executor(), fetch_artifacts(manifest, parking, dest));
  // Waits for the second read of the content. Aborting before this point could hit a fetch that
  // has written nothing, and the checks after it would prove nothing.
  ASSERT_EQ(rt.block_on(parked_rx.recv()), std::optional<bool>(true));
  // The first chunk is written: its temporary file is there.
  ASSERT_EQ(temporary_files(dest).size(), 1u);
  task.abort();
  // Two layers of result: the outer one says the task ran to its end, the inner one is the fetch's
  // own status. The abort has to surface as an ordinary error from the fetch. Joining first also
  // means that cleanup is finished before the directory is inspected.
  Result<Status> ended = rt.block_on(task.join());
  ASSERT_TRUE(ended) << ended.error().to_string();
  ASSERT_FALSE(*ended);
  EXPECT_EQ(ended->error().to_string(), "artifact fetch was cancelled");
  EXPECT_TRUE(temporary_files(dest).empty());
  EXPECT_FALSE(fs::exists(dest / "actors.mjs"));
}

}  // namespace fetch_test
}  // namespace
}  // namespace ostrel::artifacts
