// One accepted executor socket: its buffered read half, its write half, the
// line framing, and the connection task that runs the line reader, the
// driver and the line writer until the first of them fails.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "actor/executor_connection/messages.hpp"
#include "async/channel.hpp"
#include "async/oneshot.hpp"
#include "core/error.hpp"

namespace ostrel::actor::executor_connection {

using UnixSocket = boost::asio::local::stream_protocol::socket;

// The reading direction of an executor socket behind an 8 KiB buffer. Bytes
// read past a line stay buffered for the next line.
class BufferedReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  BufferedReader() = default;  // no socket: only to be assigned to
  explicit BufferedReader(std::shared_ptr<UnixSocket> socket) : socket_(std::move(socket)) {}

  // Appends the next line, its line feed included, to `line`. Returns false
  // at end of input with nothing read; a last line without a line feed is
  // returned whole, and every later call finds the end of input. No length
  // limit.
  boost::asio::awaitable<Result<bool>> read_line(std::string& line);

  UnixSocket& socket() { return *socket_; }

 private:
  std::shared_ptr<UnixSocket> socket_;
  std::unique_ptr<std::array<char, kBufferSize>> buffer_ = std::make_unique<std::array<char, kBufferSize>>();
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool at_eof_ = false;
};

// The sending direction. Dropping it shuts the direction down: the executor
// reads end of input.
class SocketWriter {
 public:
  SocketWriter() = default;  // no socket: only to be assigned to
  explicit SocketWriter(std::shared_ptr<UnixSocket> socket) : socket_(std::move(socket)) {}
  SocketWriter(SocketWriter&&) noexcept = default;
  SocketWriter& operator=(SocketWriter&&) noexcept;
  ~SocketWriter() { shutdown(); }

  // Writes every byte, continuing after partial writes; the I/O error
  // otherwise (a write that takes no byte counts as one).
  boost::asio::awaitable<Status> write_all(std::string_view bytes);
  void shutdown();

 private:
  std::shared_ptr<UnixSocket> socket_;
};

// Splits an accepted connection into its two halves.
struct SocketHalves {
  BufferedReader reader;
  SocketWriter writer;
};
SocketHalves split_socket(UnixSocket socket);

// Reads one line and decodes it: a message, none at end of input, or the
// read error / the decode error under "decode customer actor executor
// message".
boost::asio::awaitable<Result<std::optional<ActorExecutorClientMessage>>> read_message(BufferedReader& reader);

// One encoded line for the writer; `done` (optional) learns when it has been
// written or failed.
//
// The senders of channel items are held shared: the bounded channel copies
// its item type when it wakes waiters with "closed", so items must be
// copyable. Nothing copies them in practice.
struct OutgoingLine {
  std::shared_ptr<async::OneshotSender<Status>> done;
  std::string line;
};

// An item from the line reader to the driver.
using ReaderItem = Result<ActorExecutorClientMessage>;

// The line reader: delivers messages until end of input or an error, which
// it delivers as its last item.
boost::asio::awaitable<Status> read_messages(BufferedReader reader, async::Sender<ReaderItem> items);

// The line writer: writes queued lines until the driver has gone and the
// queue is drained (success) or a write fails.
boost::asio::awaitable<Status> write_commands(SocketWriter writer, async::Receiver<OutgoingLine> lines);

}  // namespace ostrel::actor::executor_connection
