#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/message.hpp"

namespace ostrel::http {

namespace asio = boost::asio;

struct StreamSender::State {
  struct Chunk {
    std::string data;
    bool end = false;  // marks the end of the stream
  };
  asio::experimental::concurrent_channel<void(boost::system::error_code, Chunk)> channel;
  State(asio::any_io_executor ex, std::size_t capacity) : channel(std::move(ex), capacity) {}
};

namespace {

class ChannelStream final : public StreamBody {
 public:
  explicit ChannelStream(std::shared_ptr<StreamSender::State> state) : state_(std::move(state)) {}
  ~ChannelStream() override { state_->channel.close(); }

  awaitable<std::optional<std::string>> next() override {
    if (ended_) co_return std::nullopt;
    auto [ec, chunk] = co_await state_->channel.async_receive(asio::as_tuple(asio::use_awaitable));
    if (ec || chunk.end) {
      ended_ = true;
      co_return std::nullopt;
    }
    co_return std::move(chunk.data);
  }

 private:
  std::shared_ptr<StreamSender::State> state_;
  bool ended_ = false;
};

}  // namespace

StreamSender::StreamSender(StreamSender&&) noexcept = default;
StreamSender& StreamSender::operator=(StreamSender&& other) noexcept {
  StreamSender old(std::move(*this));  // ends the stream this sender fed
  state_ = std::move(other.state_);
  return *this;
}

StreamSender::~StreamSender() {
  if (!state_) return;
  if (!state_->channel.try_send(boost::system::error_code{}, State::Chunk{{}, true})) state_->channel.close();
}

awaitable<bool> StreamSender::send(std::string chunk) {
  if (!state_ || !state_->channel.is_open()) co_return false;
  // A named payload: g++ 12 mishandles non-trivial temporaries inside co_await.
  State::Chunk item{std::move(chunk), false};
  auto [ec] = co_await state_->channel.async_send(boost::system::error_code{}, std::move(item),
                                                  asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

awaitable<void> StreamSender::finish() {
  if (!state_) co_return;
  auto state = std::move(state_);
  State::Chunk end{{}, true};
  if (state->channel.is_open())
    co_await state->channel.async_send(boost::system::error_code{}, std::move(end),
                                       asio::as_tuple(asio::use_awaitable));
}

std::pair<StreamSender, std::shared_ptr<StreamBody>> make_stream(asio::any_io_executor executor,
                                                                 std::size_t capacity) {
  auto state = std::make_shared<StreamSender::State>(std::move(executor), capacity);
  auto body = std::make_shared<ChannelStream>(state);
  return {StreamSender(std::move(state)), std::move(body)};
}

}  // namespace ostrel::http
