// One accepted executor socket: its buffered read half, its write half, the
// line framing, and the connection task that runs the line reader, the
// driver and the line writer until the first of them fails.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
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

  // read_line() in two steps, for a reader that loops over lines without a
  // coroutine per line: the line from the buffered bytes alone, or none when
  // the buffer is used up and fill() must read more first. `start` is the
  // size `line` had before this line.
  std::optional<Result<bool>> buffered_line(std::string& line, std::size_t start);
  boost::asio::awaitable<Status> fill();
  // Whether bytes past the last line are buffered.
  bool has_buffered() const { return begin_ < end_; }

  UnixSocket& socket() { return *socket_; }
  const std::shared_ptr<UnixSocket>& shared_socket() const { return socket_; }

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

// Decodes one line read by read_line() (`got`), as read_message() does.
Result<std::optional<ActorExecutorClientMessage>> decode_read_line(Result<bool> got, std::string_view line);

// The reader item for one read_message() result; `last` is set for end of
// input and errors, which end reading.
ReaderItem reader_item(Result<std::optional<ActorExecutorClientMessage>> message, bool& last);


// The write side of a connection shared by the driver and the line writer.
// The driver writes a line itself when the
// line writer holds none and none is queued (a non-blocking write), and
// queues what the socket does not take at once, so lines keep their order.
struct DirectWrites {
  explicit DirectWrites(std::shared_ptr<UnixSocket> s) : socket(std::move(s)), fd(socket->native_handle()) {}

  std::shared_ptr<UnixSocket> socket;
  const int fd;
  std::mutex mu;
  // Lines handed to the line writer and not yet written. GUARDED_BY(mu)
  std::size_t queued = 0;

  // Writes as much of `line` as the socket takes now, without waiting, and
  // removes it from `line`. Errors are left to the line writer, which meets
  // them again when it writes the rest.
  void write_now(std::string& line);
};

// The line writer: writes queued lines until the driver has gone and the
// queue is drained (success) or a write fails, and counts each line written
// off `direct->queued`.
boost::asio::awaitable<Status> write_commands(SocketWriter writer, async::Receiver<OutgoingLine> lines,
                                              std::shared_ptr<DirectWrites> direct);

}  // namespace ostrel::actor::executor_connection
