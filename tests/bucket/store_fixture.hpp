// A directory bucket behind a fault-injecting wrapper, with a runtime to
// drive coroutines, and builders of valid snapshot chains.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "async/runtime.hpp"
#include "bucket/file/file_bucket.hpp"
#include "state_log.hpp"
#include "storage/stream.hpp"
#include "storage_paths.hpp"
#include "support/fault_bucket.hpp"
#include "support/snapshot_chain.hpp"
#include "walship/storage.hpp"

namespace ostrel::bucket {

using state_log::SqliteSnapshot;
using state_log::StateSnapshot;
using storage::SnapshotRef;
using storage::StateStream;
using walship::TxfFile;

// Gives each test its own bucket directory. Code under test should use faults_, while store()
// writes through file_ and so neither trips an injected fault nor adds to the call counts.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID and a random number keep test processes running at the same time out of each
    // other's directories.
    std::random_device device;
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-bucket-store-" + std::to_string(::getpid()) + "-" + std::to_string(device()));
    file_ = FileBucket::create(dir_).value();
    faults_ = std::make_shared<testing::FaultBucket>(file_);
  }
  void TearDown() override {
    // With an error code, a failed removal is ignored and does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  template <class T>
  T run(boost::asio::awaitable<T> work) {
    return runtime_.block_on(std::move(work));
  }
  // Expects the key to be free, so storing the same key twice fails the test.
  void store(const std::string& key, std::string_view bytes) {
    ASSERT_EQ(run(file_->compare_and_swap(key, std::nullopt, Bytes::copy_of(bytes))), true) << key;
  }

  // Declared first and therefore destroyed last, after the buckets below.
  async::Runtime runtime_{async::RuntimeOptions{.io_threads = 2, .blocking_threads = 4}};
  std::filesystem::path dir_;
  std::shared_ptr<FileBucket> file_;
  std::shared_ptr<testing::FaultBucket> faults_;
};

// Snapshot records of one actor under owner epoch 7.
struct Chain : testing::SnapshotChain {
  // Hides the base's member function of the same name so that it can be called without an
  // instance. The record comes from a default chain.
  static StateSnapshot snapshot(std::uint64_t version, std::vector<TxfFile> files, std::optional<SnapshotRef> parent,
                                std::string request = {}) {
    return SnapshotChain{}.SnapshotChain::snapshot(version, std::move(files), std::move(parent), std::move(request));
  }
};

}  // namespace ostrel::bucket
