// A fixture that serves a Router on 127.0.0.1 from a runtime of its own.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/server.hpp"

namespace ostrel::http {

// Runs a server and the test that talks to it in one process. serve() binds a port, queues the
// accept loop on io_ and only then starts the threads that execute it; TearDown() stops the server
// before the threads. Derived tests connect through port_ and can spawn coroutines of their own on
// io_.
class LoopbackServerTest : public ::testing::Test {
 protected:
  void serve(Router router, ServerOptions options, int thread_count) {
    auto listener = TcpListener::bind("127.0.0.1:0");
    ASSERT_TRUE(listener) << listener.error().to_string();
    port_ = listener->port();
    server_ = std::make_unique<Server>(io_.get_executor(), std::move(router), std::move(options));
    served_ = boost::asio::co_spawn(io_, server_->serve(std::move(*listener)), boost::asio::use_future);
    run_threads(thread_count);
  }

  void run_threads(int thread_count) {
    for (int i = 0; i < thread_count; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  void TearDown() override {
    if (server_) {
      server_->stop();
      // Waited for while the threads still run io_: they carry serve() to its end, so stopping io_
      // first could leave this wait without an end.
      if (served_.valid()) served_.wait();
    }
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }

  boost::asio::io_context io_;
  // Keeps run() from returning whenever io_ has nothing queued, so the threads stay for later
  // work.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ =
      boost::asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
  std::unique_ptr<Server> server_;
  std::future<Status> served_;
  std::uint16_t port_ = 0;
};

}  // namespace ostrel::http
