/*
 * Carries a streamed response from its producer to the connection that writes it, over a channel
 * of fixed capacity and a cancellation token both ends hold. make_stream() builds the pair: the
 * producer sends chunks, and the body's next() hands them out one per call, filling quiet spells
 * with a keep-alive chunk when one is configured. Each end learns of the other's departure:
 * releasing the sender's state ends the body, and destroying the body closes the channel and
 * cancels the token.
 */
#include <boost/asio/this_coro.hpp>

#include "async/cancel.hpp"
#include "async/channel.hpp"
#include "async/select.hpp"
#include "async/time.hpp"
#include "http/message.hpp"

namespace ostrel::http {

namespace asio = boost::asio;

struct StreamSender::State {
  async::Sender<std::string> chunks;
  async::CancellationToken ended;
};

namespace {

class ChannelStream final : public StreamBody {
 public:
  ChannelStream(async::Receiver<std::string> chunks, async::CancellationToken ended,
                std::optional<StreamKeepAlive> keep_alive)
      : chunks_(std::move(chunks)), ended_(std::move(ended)), keep_alive_(std::move(keep_alive)) {}
  // The response has ended: senders fail from now on and a producer waiting
  // elsewhere hears it through its token.
  ~ChannelStream() override {
    chunks_.close();
    ended_.cancel();
  }

  awaitable<std::optional<std::string>> next() override {
    if (done_) co_return std::nullopt;
    const auto executor = co_await asio::this_coro::executor;
    std::optional<std::string> chunk;
    if (!keep_alive_) {
      chunk = co_await chunks_.recv();
    } else {
      // The quiet period runs from the last chunk handed out, not from this call, so time the
      // caller spends writing counts: with a period of 15 s and 4 s spent writing, the wait here
      // is 11 s.
      if (!quiet_since_) quiet_since_ = async::now(executor);
      async::Deadline quiet(executor, *quiet_since_ + keep_alive_->after);
      auto event = co_await async::select(chunks_, quiet);
      // Index 1 is the deadline. The stream goes on, and the next quiet period starts now.
      if (event.index() == 1) {
        quiet_since_ = async::now(executor);
        co_return keep_alive_->chunk;
      }
      chunk = std::move(std::get<0>(event));
    }
    // Only an absent value means the end; an empty string is still passed on as a chunk. Once
    // done_ is set, later calls return at once and no keep-alive follows the end.
    if (!chunk) {
      done_ = true;
      co_return std::nullopt;
    }
    if (keep_alive_) quiet_since_ = async::now(executor);
    co_return chunk;
  }

 private:
  async::Receiver<std::string> chunks_;
  async::CancellationToken ended_;
  std::optional<StreamKeepAlive> keep_alive_;
  std::optional<async::SteadyClock::time_point> quiet_since_;  // set by the first wait
  bool done_ = false;
};

}  // namespace

StreamSender::StreamSender(StreamSender&&) noexcept = default;
StreamSender& StreamSender::operator=(StreamSender&&) noexcept = default;
StreamSender::~StreamSender() = default;

awaitable<bool> StreamSender::send(std::string chunk) {
  // finish() leaves state_ null, so a late send reports false instead of dereferencing it.
  if (!state_) co_return false;
  co_return co_await state_->chunks.send(std::move(chunk));
}

awaitable<void> StreamSender::finish() {
  // Letting go of the state releases the channel's sender inside it. The coroutine starts only
  // when awaited, so calling finish() without co_await ends nothing.
  state_.reset();
  co_return;
}

async::CancellationToken StreamSender::ended() const {
  if (state_) return state_->ended;
  // With no state left, a token already cancelled is returned, so a producer waiting on it wakes
  // at once.
  async::CancellationToken none;
  none.cancel();
  return none;
}

std::pair<StreamSender, std::shared_ptr<StreamBody>> make_stream(std::size_t capacity,
                                                                 std::optional<StreamKeepAlive> keep_alive) {
  auto [tx, rx] = async::channel<std::string>(capacity);
  auto state = std::make_shared<StreamSender::State>(StreamSender::State{std::move(tx), {}});
  // The body copies the token before the state moves into the sender below.
  auto body = std::make_shared<ChannelStream>(std::move(rx), state->ended, std::move(keep_alive));
  return {StreamSender(std::move(state)), std::move(body)};
}

}  // namespace ostrel::http
