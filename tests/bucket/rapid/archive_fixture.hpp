// A live segment in two in-memory zones beside a directory archive bucket
// behind the fault-injecting wrapper, for the archive worker and sweep tests.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bucket/rapid/archive.hpp"
#include "bucket/rapid/frame.hpp"
#include "bucket/rapid/manifest.hpp"
#include "bucket/rapid/names.hpp"
#include "bucket/rapid/standard.hpp"
#include "bucket/rapid/storage.hpp"
#include "bucket/store_fixture.hpp"
#include "rapid_test.hpp"
#include "support/memory_zone.hpp"
#include "support/snapshot_chain.hpp"

namespace ostrel::bucket::rapid::test {

// Serves as both the manifest's id and the stem of the segment's object name, so the two must stay
// equal.
inline constexpr std::string_view kArchiveSegmentId = "5a1d2c3e-4b5f-4a6d-8e7f-9a0b1c2d3e4f";

// A record frame of `version` in `chain`'s stream whose snapshot payload is
// exactly `payload_size` bytes (padded in its result).
inline payload::Bytes sized_frame(const testing::SnapshotChain& chain, std::uint64_t version,
                                  std::size_t payload_size, std::uint64_t snapshot_version = 0) {
  // Zero means the snapshot carries the frame's own version. Another value gives a frame whose
  // version disagrees with the snapshot inside it.
  const std::uint64_t named = snapshot_version ? snapshot_version : version;
  auto encoded = [&](const std::string& pad) {
    auto snapshot = chain.snapshot(named, {testing::SnapshotChain::txf(1, named)}, std::nullopt);
    snapshot.result = nlohmann::json{{"v", named}, {"pad", pad}};
    auto bytes = snapshot.encode();
    EXPECT_TRUE(bytes) << bytes.error().to_string();
    return bytes ? std::move(*bytes) : payload::Bytes();
  };
  // Measures the snapshot with an empty pad, then fills the gap. Each 'x' adds one byte to the
  // JSON, so a base of 400 and a wanted size of 1000 call for 600 of them.
  const std::size_t base = encoded("").size();
  EXPECT_GE(payload_size, base) << "payload too small for a snapshot";
  // EXPECT_GE records a failure but does not stop the function, so the condition keeps the
  // unsigned subtraction from wrapping to a huge pad length.
  payload::Bytes bytes = encoded(std::string(payload_size > base ? payload_size - base : 0, 'x'));
  EXPECT_EQ(bytes.size(), payload_size);
  auto frame = frame::Record{bytes, version}.encode();
  EXPECT_TRUE(frame) << frame.error().to_string();
  return frame ? std::move(*frame) : payload::Bytes();
}

class ArchiveSegmentFixture : public StoreFixture {
 protected:
  void SetUp() override {
    StoreFixture::SetUp();
    stream_ = chain_.stream();
    // The stream's base is version 6, so the segment's first record is version 7; the two values
    // have to move together.
    stream_.base_version = 6;
    manifest_.id = std::string(kArchiveSegmentId);
    manifest_.stream = stream_;
    manifest_.first_version = 7;
    // Zone A is opened first, so index 0 of both the replicas and the writers belongs to it.
    // zonal_objects_gone() relies on that order.
    for (const auto& zone : {zone_a_, zone_b_}) {
      auto opened = test::run_here(zone->open(log_prefix(chain_.actor).value() + std::string(kArchiveSegmentId) + ".segment"));
      ASSERT_TRUE(opened) << opened.error().to_string();
      manifest_.replicas.push_back(opened->replica);
      writers_.push_back(opened->writer);
    }
  }

  // The bucket and the snapshot store share the same wrapper, so an injected fault can reach
  // either path. Storages made by separate calls work on the same zones and archive, which lets a
  // test replace one and carry on with the same data.
  std::shared_ptr<LogStorage> make_storage(std::uint64_t batch_bytes, std::uint64_t interval_ms = 10000,
                                           async::SteadyClock::duration bound = kLogOperationBound) {
    return std::make_shared<LogStorage>(LogStorageParts{
        .zones = {zone_a_, zone_b_},
        .bucket = faults_,
        .standard = std::make_shared<standard::GcsSnapshots>(faults_),
        .compactor = nullptr,
        .batch_bytes = batch_bytes,
        .batch_interval_ms = interval_ms,
        .operation_bound = bound,
    });
  }

  // Appends `frame` to the segment in both zones (outside any runtime).
  void write_zones(const payload::Bytes& frame) {
    // A failed append returns from this helper before the frame is recorded, so written_ holds
    // only frames that both zones accepted.
    for (const auto& writer : writers_) ASSERT_TRUE(test::run_here(writer->append_and_flush(frame)));
    written_.push_back(frame);
  }
  // The expected archive contents, in append order, for comparison with archived_bytes().
  std::string written() const {
    std::string out;
    for (const auto& f : written_) out += f.view();
    return out;
  }

  // Reads go to the directory bucket directly, not through the wrapper, so injected faults do not
  // disturb what a test observes. Sorting makes the result independent of listing order.
  std::vector<std::string> names() {
    auto listed = run(file_->list("")).value();
    std::sort(listed.begin(), listed.end());
    return listed;
  }
  std::vector<std::string> batches() {
    std::vector<std::string> out;
    for (auto& n : names())
      if (n.ends_with(".batch")) out.push_back(n);
    return out;
  }
  // A missing object gives nullopt, which keeps it distinct from an object that exists but is
  // empty.
  std::optional<std::string> object(const std::string& name) {
    auto got = run(file_->get(name)).value();
    if (!got) return std::nullopt;
    return std::string(got->bytes.view());
  }
  std::optional<std::string> marker(std::string_view word) { return object(manifest_.marker(word).value()); }
  // The bytes of every batch, in name (offset) order, joined.
  std::string archived_bytes() {
    std::string out;
    for (auto& b : batches()) out += *object(b);
    return out;
  }
  std::string batch_name(std::uint64_t start, std::uint64_t end) const {
    return index::batch_name(manifest_, start, end).value();
  }
  // True only when neither zone holds its replica; one remaining copy makes it false.
  bool zonal_objects_gone() const {
    return !zone_a_->object(manifest_.replicas[0].object) && !zone_b_->object(manifest_.replicas[1].object);
  }

  testing::SnapshotChain chain_;
  storage::StateStream stream_;
  Manifest manifest_;
  std::shared_ptr<testing::MemoryZone> zone_a_ = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-a");
  std::shared_ptr<testing::MemoryZone> zone_b_ = std::make_shared<testing::MemoryZone>("projects/_/buckets/zone-b");
  // Kept open for the whole test so that more frames can be appended after the archive has started
  // reading.
  std::vector<std::shared_ptr<LogWriter>> writers_;
  std::vector<payload::Bytes> written_;
};

}  // namespace ostrel::bucket::rapid::test
