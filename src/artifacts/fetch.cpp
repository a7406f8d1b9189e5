/*
 * Downloads a manifest's files concurrently and checks each against its digest before it takes its
 * final name. fetch_artifacts does the checks that need the whole manifest, starts one
 * fetch_artifact task per file and collects their results. Within a task, chunks are hashed and
 * written strictly in turn. Directory creation and writes go through spawn_blocking_result, so
 * disk work does not hold up the coroutine's executor.
 */
#include "artifacts/fetch.hpp"

#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <set>
#include <system_error>
#include <utility>
#include <vector>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "core/sha256.hpp"
#include "storage/digest.hpp"
#include "sys/fs.hpp"

namespace ostrel::artifacts {

namespace asio = boost::asio;

namespace {

// The parts of a listed path that name its target: empty parts and inner
// "." parts are dropped, as the path rule skips them.
std::string target_name(std::string_view path) {
  // For "a//./b/" the parts are "a", "", ".", "b" and "", which gives "a/b".
  std::string out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '/';
      out += part;
    }
    start = end + 1;
  }
  return out;
}

// Manifest validation compares paths as spelled, so "a/b" and "a/./b" both pass there. Here they
// give the same name and the second is refused, before two fetches can rename onto one file.
Status check_distinct_targets(const ArtifactManifest& manifest) {
  std::set<std::string> seen;
  for (const ArtifactFile& file : manifest.files) {
    if (!seen.insert(target_name(file.path)).second)
      return fail("duplicate artifact path", ErrorKind::invalid_input);
  }
  return {};
}

// A directory that already exists is no error, so fetches with a common parent can each call this.
Status make_directories(const std::filesystem::path& directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) return fail(Error::io("create directory " + directory.string(), ec.value()));
  return {};
}

}  // namespace

asio::awaitable<Status> fetch_artifact(std::shared_ptr<const ArtifactReader> client, std::string bucket,
                                       std::filesystem::path destination, ArtifactFile file) {
  CO_TRY(std::unique_ptr<ArtifactChunks> content,
         co_await client->read_artifact_object(bucket, file.object, file.generation));
  // This must come before the join below: an absolute path would replace destination, and ".."
  // would climb out of it.
  CO_TRY_VOID(validate_path(file.path));
  const std::filesystem::path target = destination / file.path;
  const std::filesystem::path parent = target.parent_path();
  // Happens when destination is empty and the path has a single part, such as "actors.mjs".
  if (parent.empty()) co_return fail("artifact parent missing", ErrorKind::invalid_input);
  auto make_parent = [parent] { return make_directories(parent); };
  CO_TRY_VOID(co_await async::spawn_blocking_result<void>(std::move(make_parent), "background task failed"));

  CO_TRY(sys::OwnedTemporaryFile temp, sys::OwnedTemporaryFile::create(parent, 0600));
  Sha256 digest;
  for (;;) {
    CO_TRY(std::optional<payload::Bytes> chunk, co_await content->next());
    if (!chunk) break;
    digest.update(chunk->view());
    // The lambda holds its own copies of the bytes and path because it runs outside this
    // coroutine. Awaiting each write before asking for the next chunk keeps the file in stream
    // order.
    auto write = [fd = temp.fd(), bytes = *chunk, path = temp.path()] { return sys::write_all(fd, bytes.view(), path); };
    CO_TRY_VOID(co_await async::spawn_blocking_result<void>(std::move(write), "background task failed"));
  }
  const std::string encoded = storage::base64url_digest(digest.finish());
  if (encoded != file.sha256) co_return fail("artifact digest mismatch", ErrorKind::invalid_data);
  CO_TRY_VOID(temp.persist(target));
  co_return Status{};
}

asio::awaitable<Status> fetch_artifacts(ArtifactManifest manifest, std::shared_ptr<const ArtifactReader> client,
                                        std::filesystem::path destination) {
  CO_TRY_VOID(manifest.validate());
  CO_TRY_VOID(check_distinct_targets(manifest));
  const std::string bucket = "projects/_/buckets/" + manifest.bucket;
  auto executor = co_await asio::this_coro::executor;
  async::TaskSet<Status> fetches;
  for (ArtifactFile& file : manifest.files)
    fetches.spawn(executor, fetch_artifact(client, bucket, destination, std::move(file)));

  Status result;
  bool cancelled = false;
  try {
    while (std::optional<Result<Status>> ended = co_await fetches.join_next()) {
      // The outer Result fails when the task delivered no status; the inner Status is the fetch's
      // own error.
      if (!*ended) {
        result = fail(std::move(ended->error()));
        break;
      }
      if (!**ended) {
        result = std::move(**ended);
        break;
      }
    }
  } catch (const boost::system::system_error&) {
    // A catch handler cannot contain co_await, so the cancellation is only noted here and the
    // waiting is done below.
    cancelled = true;
  }
  if (!fetches.empty()) {
    // Each abandoned fetch removes its temporary file as it unwinds; wait
    // for that, even when this call itself was cancelled.
    co_await asio::this_coro::reset_cancellation_state();
    co_await fetches.abort_and_join_all();
  }
  // No failure was collected in this case, so result still holds success and must not be returned.
  if (cancelled) co_return fail("artifact fetch was cancelled", ErrorKind::cancelled);
  co_return result;
}

}  // namespace ostrel::artifacts
