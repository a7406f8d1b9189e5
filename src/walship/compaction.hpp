// The compaction service: a chain of TXF files from transaction 1 merged
// into one level-9 snapshot on the blocking pool, within a time bound.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "async/cancel.hpp"
#include "clock.hpp"
#include "core/error.hpp"
#include "json/base64.hpp"
#include "pelto_txf/stream.hpp"
#include "walship/storage.hpp"

namespace ostrel::walship {

class TxfCompactor {
 public:
  virtual ~TxfCompactor() = default;
  // Merges `files` (oldest first, starting at TXID 1) into one TxfFile
  // {level 9, first 1, last: the last record's last}.
  virtual boost::asio::awaitable<Result<TxfFile>> compact(std::vector<TxfFile> files) = 0;
};

// The time a compaction may take.
inline constexpr std::uint64_t kCompactionTimeoutMs = 120000;

struct CompactorOptions {
  // Read for the deadline before every input read; the system clock when absent.
  std::shared_ptr<const clock::Clock> clock;
  std::uint64_t timeout_ms = kCompactionTimeoutMs;
};

// Stateless; one instance may be shared by every caller. Cancelling the
// awaiting operation (or destroying it) makes the merge fail at its next
// read with "TXF compaction cancelled"; past the deadline it fails with "TXF
// compaction timed out". Errors of the merge carry "compact TXF checkpoint".
class InProcessCompactor final : public TxfCompactor {
 public:
  explicit InProcessCompactor(CompactorOptions options = {});
  boost::asio::awaitable<Result<TxfFile>> compact(std::vector<TxfFile> files) override;

 private:
  std::shared_ptr<const clock::Clock> clock_;
  std::uint64_t timeout_ms_;
};

// A byte reader over one record's base64 data that decodes as it goes and,
// before every read, checks the token, then the deadline (milliseconds of
// `clock`).
class CompactionInput final : public pelto::txf::Reader {
 public:
  CompactionInput(payload::Bytes data, async::CancellationToken token, std::shared_ptr<const clock::Clock> clock,
                  std::uint64_t deadline_ms);
  Result<std::size_t> read(std::span<std::uint8_t> out) override;

 private:
  payload::Bytes data_;
  std::size_t offset_ = 0;  // into the text
  json::Base64Decoder decoder_;
  std::string decoded_;
  std::size_t decoded_pos_ = 0;
  bool finished_ = false;
  async::CancellationToken token_;
  std::shared_ptr<const clock::Clock> clock_;
  std::uint64_t deadline_ms_;
};

}  // namespace ostrel::walship
