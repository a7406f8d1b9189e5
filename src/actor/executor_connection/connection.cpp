/*
 * Carries newline-terminated messages over a Unix socket whose two directions are used separately.
 * split_socket gives a BufferedReader and a SocketWriter shared ownership of one socket. Incoming
 * bytes pass from fill through buffered_line to a whole line, which decode_read_line turns into a
 * message and reader_item into an item for the consumer. Outgoing lines are taken from a channel
 * by write_commands, while DirectWrites::write_now tries to send at once without waiting.
 */
#include "actor/executor_connection/connection.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace ostrel::actor::executor_connection {

namespace asio = boost::asio;

namespace {

Error io_error(const boost::system::error_code& ec) {
  Error e(ec.message(), ErrorKind::io);
  return e;
}

}  // namespace

// Moves buffered bytes into `line` up to and including a newline. nullopt asks the caller to fill
// and try again; a value ends the read: true if something was read, false at the end of input with
// nothing added since `start`. A last line without a newline thus still counts.
std::optional<Result<bool>> BufferedReader::buffered_line(std::string& line, std::size_t start) {
  if (begin_ < end_) {
    const char* data = buffer_->data() + begin_;
    std::size_t available = end_ - begin_;
    const void* newline = std::memchr(data, '\n', available);
    std::size_t take = newline ? static_cast<std::size_t>(static_cast<const char*>(newline) - data) + 1 : available;
    line.append(data, take);
    begin_ += take;
    if (newline) return Result<bool>(true);
  }
  begin_ = end_ = 0;
  // End of input is kept: the reactor does not report it a second time,
  // so a read after it could wait forever.
  if (at_eof_) return Result<bool>(line.size() > start);
  return std::nullopt;
}

// Overwrites the buffer from its beginning, so it must run only once the buffer is used up, which
// a nullopt from buffered_line guarantees. End of input is a success here and is recorded in
// at_eof_.
asio::awaitable<Status> BufferedReader::fill() {
  auto [ec, n] = co_await socket_->async_read_some(asio::buffer(*buffer_), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) {
    at_eof_ = true;
    co_return Status{};
  }
  // A cancelled read ends the reading coroutine, as cancellation does anywhere.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  if (ec) co_return std::unexpected(io_error(ec));
  begin_ = 0;
  end_ = n;
  co_return Status{};
}

asio::awaitable<Result<bool>> BufferedReader::read_line(std::string& line) {
  std::size_t start = line.size();
  // A line may take several rounds: "ab" from one fill and "c\n" from the next are appended to
  // give "abc\n".
  for (;;) {
    if (std::optional<Result<bool>> got = buffered_line(line, start)) co_return std::move(*got);
    if (Status filled = co_await fill(); !filled) co_return std::unexpected(std::move(filled.error()));
  }
}

SocketWriter& SocketWriter::operator=(SocketWriter&& other) noexcept {
  if (this != &other) {
    // The socket held so far is shut down before it is replaced, so its peer sees the end of the
    // stream.
    shutdown();
    socket_ = std::move(other.socket_);
  }
  return *this;
}

void SocketWriter::shutdown() {
  if (!socket_) return;
  boost::system::error_code ignored;
  // Closes the sending direction alone, as the reader may still be using the same socket. Dropping
  // the pointer afterwards makes a second call do nothing.
  socket_->shutdown(UnixSocket::shutdown_send, ignored);
  socket_.reset();
}

// One call may accept just part of the bytes, so the loop drops what was sent and continues with
// the rest.
asio::awaitable<Status> SocketWriter::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    auto [ec, n] = co_await socket_->async_write_some(asio::buffer(bytes.data(), bytes.size()),
                                                      asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return std::unexpected(io_error(ec));
    // Without this, a write that makes no progress would be repeated forever.
    if (n == 0) co_return fail("write zero", ErrorKind::io);
    bytes.remove_prefix(n);
  }
  co_return Status{};
}

SocketHalves split_socket(UnixSocket socket) {
  // The socket object lives until both halves have let go of it.
  auto shared = std::make_shared<UnixSocket>(std::move(socket));
  return SocketHalves{BufferedReader(shared), SocketWriter(shared)};
}

asio::awaitable<Result<std::optional<ActorExecutorClientMessage>>> read_message(BufferedReader& reader) {
  std::string line;
  Result<bool> got = co_await reader.read_line(line);
  co_return decode_read_line(std::move(got), line);
}

Result<std::optional<ActorExecutorClientMessage>> decode_read_line(Result<bool> got, std::string_view line) {
  if (!got) return std::unexpected(std::move(got.error()));
  // An empty optional stands for a clean end of input, as distinct from an error.
  if (!*got) return std::optional<ActorExecutorClientMessage>();
  auto message = decode_client_message(trim_ascii_end(line));
  if (!message) return std::unexpected(std::move(message.error()).context("decode customer actor executor message"));
  return std::optional<ActorExecutorClientMessage>(std::move(*message));
}

// `last` is true for an error and for a disconnect, which becomes an error here, and false when a
// message is delivered.
ReaderItem reader_item(Result<std::optional<ActorExecutorClientMessage>> message, bool& last) {
  last = true;
  if (!message) return std::unexpected(std::move(message.error()));
  if (!*message) return fail("customer JavaScript actor executor disconnected");
  last = false;
  return std::move(**message);
}

void DirectWrites::write_now(std::string& line) {
  std::size_t written = 0;
  while (written < line.size()) {
    // MSG_DONTWAIT returns instead of blocking when the socket buffer is full, and MSG_NOSIGNAL
    // turns a closed peer into an error rather than SIGPIPE.
    ssize_t n = ::send(fd, line.data() + written, line.size() - written,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  // Leaves the unsent rest in `line`: if 6 of 10 bytes went out, the last 4 remain. Errors are not
  // reported; they too show as a remainder.
  line.erase(0, written);
}

// Writes queued lines in order until the channel ends or a write fails. A line with `done` set has
// its outcome reported through it.
asio::awaitable<Status> write_commands(SocketWriter writer, async::Receiver<OutgoingLine> lines,
                                       std::shared_ptr<DirectWrites> direct) {
  for (;;) {
    std::optional<OutgoingLine> next = co_await lines.recv();
    if (!next) break;
    Status written = co_await writer.write_all(next->line);
    if (!written) {
      Error error = std::move(written.error()).context("write actor executor command");
      if (next->done) next->done->send(fail(error.to_string()));
      // Closes the channel, since nothing will take further lines from it.
      lines.close();
      co_return std::unexpected(std::move(error));
    }
    if (next->done) next->done->send(Status{});
    {
      std::lock_guard lock(direct->mu);
      // Lowered after the whole line is written, so a line still on its way out remains counted.
      // The mutex guards the count, which is shared through `direct`.
      --direct->queued;
    }
  }
  lines.close();
  co_return Status{};
}

}  // namespace ostrel::actor::executor_connection
