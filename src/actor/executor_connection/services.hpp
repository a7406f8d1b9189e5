// The host services an executor connection calls: SQLite commit capture,
// socket publication and lookup, and the code-artifact fetch of start-up.
// Each is a narrow seam; the owning subsystems implement them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "actor/protocol.hpp"
#include "actor/socket.hpp"
#include "artifacts/manifest.hpp"
#include "core/error.hpp"

namespace ostrel::actor::executor_connection {

// A capture's transaction ID, and the time it spent publishing the captured
// files when the handler tells it.
struct SqliteSync {
  std::uint64_t txid = 0;
  std::optional<std::chrono::nanoseconds> publication;
};

// Captures the committed transactions of a registered SQLite database.
// sync() blocks (it reads the database's write-ahead log): the driver calls
// it on the blocking pool. Returns the transaction ID the capture reached.
class SqliteCommitHandler {
 public:
  virtual ~SqliteCommitHandler() = default;
  virtual Result<std::uint64_t> sync(const std::string& path) = 0;
  // sync() with its publication time, where the handler measures it (the
  // driver calls this one).
  virtual Result<SqliteSync> sync_reporting(const std::string& path) {
    return SqliteSync{TRY(sync(path)), std::nullopt};
  }
};

// Publishes an actor's socket effects.
class ActorSocketPublisher {
 public:
  virtual ~ActorSocketPublisher() = default;
  virtual boost::asio::awaitable<Status> publish(ActorKey actor, std::vector<ActorSocketEffect> effects) = 0;
};

// The host's socket service: the publisher and the connection source in one.
class HostSockets : public ActorSocketPublisher, public ActorSocketSource {};

// Fetches the files of the host configuration's code artifact manifest
// into a directory (validating the manifest and checking each file's digest).
class CodeArtifactFetcher {
 public:
  virtual ~CodeArtifactFetcher() = default;
  virtual boost::asio::awaitable<Status> fetch(artifacts::ArtifactManifest manifest,
                                               std::filesystem::path directory) = 0;
};

// What start-up uses of the host storage: its artifact client, which may be
// absent ("GCS artifact client missing").
struct HostStorageArtifacts {
  std::shared_ptr<CodeArtifactFetcher> artifact_client;
};

}  // namespace ostrel::actor::executor_connection
