/*
 * Merges base64-encoded TXF records into one record as a stream, without holding all the decoded
 * input at once. InProcessCompactor::compact moves the files into a blocking task, where
 * run_compaction gives each one a CompactionInput. The merge pulls decoded bytes from these
 * readers and pushes its output through Base64SpoolWriter into a spool. Cancellation and the
 * deadline are checked in the readers, so they take effect when the merge next reads.
 */
#include "walship/compaction.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "async/runtime.hpp"
#include "core/utf8.hpp"
#include "pelto_txf/compaction.hpp"

namespace ostrel::walship {

namespace asio = boost::asio;

namespace {

// A multiple of 4, the base64 group size: a full chunk of plain base64 decodes to 12288 bytes.
constexpr std::size_t kTextChunk = 16384;

// Writes TXF bytes through a base64 encoder into a spool.
class Base64SpoolWriter final : public pelto::txf::Writer {
 public:
  // The encoder carries incomplete 3-byte groups over to the next call, so how the merge splits
  // its writes does not change the text. `text_` is a member to reuse its capacity.
  Status write(std::span<const std::uint8_t> bytes) override {
    text_.clear();
    encoder_.update(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), text_);
    TRY(spool_.write(std::string_view(text_)));
    return {};
  }
  // Writes out what the encoder still holds; without this the last one or two bytes of a length
  // not divisible by 3 would be missing. It consumes the writer, so call it once, after the last
  // write.
  Result<payload::Bytes> finish() && {
    text_.clear();
    encoder_.finish(text_);
    TRY(spool_.write(std::string_view(text_)));
    return std::move(spool_).finish();
  }

 private:
  json::Base64Encoder encoder_{json::kBase64Standard};
  payload::Spool spool_;
  std::string text_;
};

Result<TxfFile> run_compaction(const std::vector<TxfFile>& files, const async::CancellationToken& token,
                               const std::shared_ptr<const clock::Clock>& clock, std::uint64_t timeout_ms) {
  if (files.empty()) return fail("empty checkpoint", ErrorKind::invalid_input);
  const std::uint64_t now = TRY(clock->now_ms());
  // One deadline for all inputs together, counted from when the task starts, not from when it was
  // queued.
  const std::uint64_t deadline = now + timeout_ms;
  std::vector<CompactionInput> inputs;
  inputs.reserve(files.size());
  for (const TxfFile& file : files) inputs.emplace_back(file.data, token, clock, deadline);
  std::vector<pelto::txf::Reader*> readers;
  // Pointers are taken only after `inputs` is full, since growing the vector would move its
  // elements.
  for (CompactionInput& input : inputs) readers.push_back(&input);
  Base64SpoolWriter output;
  const pelto::txf::Header header = TRY_CTX(pelto::txf::compact_txf(readers, output), "compact TXF checkpoint");
  const std::uint64_t last = files.back().last;
  // For files ending at 5, 9 and 12 the merged header must say 1 to 12.
  if (header.min_txid != 1 || header.max_txid != last) {
    return fail("compacted checkpoint transaction mismatch", ErrorKind::invalid_data);
  }
  payload::Bytes data = TRY(std::move(output).finish());
  if (!is_valid_utf8(data.view())) return fail("compacted checkpoint is not text", ErrorKind::internal);
  return TxfFile{9, 1, last, std::move(data)};
}

}  // namespace

CompactionInput::CompactionInput(payload::Bytes data, async::CancellationToken token,
                                 std::shared_ptr<const clock::Clock> clock, std::uint64_t deadline_ms)
    : data_(std::move(data)),
      decoder_(json::kBase64Standard),
      token_(std::move(token)),
      clock_(std::move(clock)),
      deadline_ms_(deadline_ms) {}

Result<std::size_t> CompactionInput::read(std::span<std::uint8_t> out) {
  // Both checks come before the empty-buffer return, so even a read of no bytes can fail.
  if (token_.is_cancelled()) return fail("TXF compaction cancelled", ErrorKind::io);
  const std::uint64_t now = TRY(clock_->now_ms());
  // Reaching the deadline already counts as late; a timeout of 0 fails at the first read.
  if (now >= deadline_ms_) return fail("TXF compaction timed out", ErrorKind::timed_out);
  if (out.empty()) return 0;
  const std::string_view text = data_.view();
  // Loops because a chunk may decode to no bytes, and returning 0 then would look like the end of
  // the input. `finished_` lets the decoder's finish succeed only once.
  while (decoded_pos_ == decoded_.size() && !finished_) {
    decoded_.clear();
    decoded_pos_ = 0;
    if (offset_ < text.size()) {
      const std::string_view chunk = text.substr(offset_, kTextChunk);
      offset_ += chunk.size();
      TRY(decoder_.update(chunk, decoded_));
    } else {
      TRY(decoder_.finish(decoded_));
      finished_ = true;
    }
  }
  // Hands out what is left before decoding more: 12288 decoded bytes read into a 5000-byte buffer
  // give 5000, 5000 and 2288. At the end of the input this is 0.
  const std::size_t n = std::min(out.size(), decoded_.size() - decoded_pos_);
  std::memcpy(out.data(), decoded_.data() + decoded_pos_, n);
  decoded_pos_ += n;
  return n;
}

InProcessCompactor::InProcessCompactor(CompactorOptions options)
    : clock_(options.clock ? std::move(options.clock) : std::make_shared<clock::SystemClock>()),
      timeout_ms_(options.timeout_ms) {}

asio::awaitable<Result<TxfFile>> InProcessCompactor::compact(std::vector<TxfFile> files) {
  // The merge stops at its next read once the caller cancels this operation
  // or abandons it.
  async::CancellationToken token;
  async::DropGuard guard(token);
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  asio::cancellation_slot slot = state.slot();
  // The handler captures a copy of the token, not a reference into this coroutine.
  if (slot.is_connected()) slot.assign([token](asio::cancellation_type) { token.cancel(); });
  std::shared_ptr<const clock::Clock> clock = clock_;
  const std::uint64_t timeout_ms = timeout_ms_;
  // A named task: g++ 12 mishandles lambda temporaries inside co_await.
  auto task = [files = std::move(files), token, clock, timeout_ms] {
    return run_compaction(files, token, clock, timeout_ms);
  };
  std::optional<Result<TxfFile>> result;
  try {
    result.emplace(co_await async::spawn_blocking(std::move(task)));
  } catch (const std::exception& e) {
    // Turns an exception into an error result, so the caller handles one kind of failure.
    result.emplace(fail(Error(std::string("blocking task failed: ") + e.what(), ErrorKind::internal)));
  }
  if (slot.is_connected()) slot.clear();
  co_return std::move(*result);
}

}  // namespace ostrel::walship
