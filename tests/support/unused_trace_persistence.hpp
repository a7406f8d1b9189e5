// A trace persistence whose initialisation and status writes succeed and
// whose reads fail with "not used": the base of test persistences that only
// keep what is appended.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "request_traces/persistence/persistence.hpp"

namespace ostrel::testing {

// Gives each operation below a fixed answer, so a derived class need only add the storing of
// events, which is not defined here. The bodies are coroutines that finish without suspending, and
// since an awaitable starts lazily the answer arrives when the caller awaits the call. No state is
// kept, and the parameters are unnamed because they are ignored.
class UnusedTracePersistence : public request_traces::persistence::TracePersistence {
 public:
  using Page = Result<request_traces::persistence::cursor::TracePage>;
  boost::asio::awaitable<Status> initialize() override { co_return Status{}; }
  boost::asio::awaitable<Status> record_status(std::string, std::uint64_t, bool) override { co_return Status{}; }
  boost::asio::awaitable<Result<request_traces::persistence::TraceStatus>> status(std::string) override {
    // A failure instead of an empty status: a test that reads by mistake sees the error and cannot
    // take an empty answer for a real one.
    co_return fail("not used");
  }
  boost::asio::awaitable<Page> history(std::string, request_traces::history::HistoryQuery) override {
    co_return fail("not used");
  }
  boost::asio::awaitable<Result<request_traces::metrics::OverviewMetrics>> metrics(
      std::string, request_traces::metrics::TimeRange) override {
    co_return fail("not used");
  }
  boost::asio::awaitable<Result<std::vector<request_traces::metrics::QueueWaitRow>>> queue_waits(
      std::string, request_traces::metrics::QueueWaitQuery) override {
    co_return fail("not used");
  }
  boost::asio::awaitable<Result<std::vector<request_traces::metrics::SocketSession>>> websockets(
      std::string, request_traces::metrics::TimeRange) override {
    co_return fail("not used");
  }
  boost::asio::awaitable<Page> replay(std::string, request_traces::persistence::cursor::ReplayRequest) override {
    co_return fail("not used");
  }
};

}  // namespace ostrel::testing
