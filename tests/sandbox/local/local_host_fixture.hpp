// A local runtime over a real store file and the stub host program, on
// simulated monotonic time, for the local runtime's and provider's tests.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/time.hpp"
#include "sandbox/local/runtime.hpp"
#include "support/run_task.hpp"
#include "support/stub_host_control.hpp"
#include "sys/uuid.hpp"

namespace ostrel::sandbox::local::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline ActorHostRequest host_request(std::string host_id, std::string actor_id = "a1",
                                     std::string config = "cfg") {
  ActorHostRequest r;
  r.host_config_key = std::move(config);
  r.region = "local";
  r.host_id = host_id;
  r.session_id = "session-" + host_id;
  r.host_token = Secret("token-" + host_id);
  r.jwt_public_keys = "{\"keys\":[]}";
  r.control_plane_url = "http://127.0.0.1:7070";
  r.jwt_issuer = "ostrel-dev";
  r.invocation_jwt_audience = "ostrel-invoke";
  r.idle_timeout_ms = 60000;
  r.actor = actor::ActorKey{"p", "counter", std::move(actor_id)};
  return r;
}

class LocalHostFixture : public ::testing::Test {
 protected:
  LocalHostFixture()
      : time_(async::ManualTime::attach(runner_.context())), stubs_(runner_.context().get_executor()) {}

  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("ostrel-local-runtime-" + sys::random_uuid_text());
    fs::create_directories(dir_);
    auto store = run(local_store::LocalHostStore::open(dir_ / std::string(local_store::kStoreFileName)));
    ASSERT_TRUE(store) << store.error().to_string();
    store_ = std::move(*store);
  }
  void TearDown() override {
    // Every host task ends before the context goes, so that no store call
    // completes into a context being destroyed. The stubs end at the end of
    // their input; after a failure a host may not, and is then killed when
    // the context, and with it its host task, is destroyed.
    if (runtime_ && !HasFailure()) {
      runtime_->cancel();
      run(runtime_->join_hosts());
    }
    runtime_.reset();
    fs::remove_all(dir_);
  }

  // A runtime whose stubs see this process's environment plus `extra`, wait
  // at their gates, and write their environment beside the notes.
  LocalRuntime& make_runtime(std::vector<std::string> extra = {}, bool gated = true) {
    extra.push_back("STUB_ENV_DIR=" + stubs_.dir().string());
    env_ = gated ? stubs_.gated_environment(std::move(extra)) : stubs_.environment(std::move(extra));
    LocalRuntimeOptions options;
    options.program = STUB_HOST;
    options.working_directory = dir_;
    options.parent_environment = [this] {
      std::vector<std::string> env = env_;
      env.insert(env.end(), late_env_.begin(), late_env_.end());
      return env;
    };
    options.release_ended = release_ended_;
    runtime_.emplace(runner_.context().get_executor(), store_, std::move(options));
    return *runtime_;
  }

  // Runs the task until it ends, not until the context has no work left: a
  // host a test leaves running keeps its task waiting.
  template <class T>
  T run(boost::asio::awaitable<T> task) {
    boost::asio::io_context& io = runner_.context();
    std::exception_ptr failure;
    std::optional<T> value;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      failure = e;
      if (!e) value.emplace(std::move(v));
      io.stop();
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
  void run(boost::asio::awaitable<void> task) {
    boost::asio::io_context& io = runner_.context();
    std::exception_ptr failure;
    boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
      failure = e;
      io.stop();
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
  }

  // The row of a token in a few words: "none", "starting", "ready <epoch>
  // <session>", "retiring", or "failed: <text>".
  boost::asio::awaitable<std::string> row(std::string token) {
    auto state = co_await store_.host(token);
    if (!state) co_return "error: " + state.error().to_string();
    if (!*state) co_return "none";
    const local_store::LocalHostState& s = **state;
    if (s.status == "ready")
      co_return "ready " + std::to_string(s.epoch) + " " + (s.lease ? s.lease->session_id : "-");
    if (s.status == "failed") co_return "failed: " + s.error.value_or("-");
    co_return s.status;
  }

  // The row once it is no longer `status` (read again after every change).
  boost::asio::awaitable<std::string> row_after(std::string token, std::string status) {
    LocalRuntime::Subscription subscription = runtime_->subscribe();
    for (;;) {
      std::string now = co_await row(token);
      if (now != status) co_return now;
      Status changed = co_await runtime_->changed(subscription);
      if (!changed) co_return "error: " + changed.error().to_string();
    }
  }

  // Lets a gated host that is waiting for readiness write its ready file and
  // the runtime see it at its next poll. `parked` host tasks wait at once.
  boost::asio::awaitable<void> become_ready(std::string host_id, std::size_t parked = 1) {
    co_await time_.wait_armed_at(time_.now() + 30s, parked);
    stubs_.open_gate(host_id);
    (void)co_await stubs_.expect(host_id, "ready");
    co_await time_.advance(20ms);
  }

  // The temporary directory the runtime gave the host (from its environment).
  fs::path host_directory(const std::string& host_id) const {
    for (const std::string& entry : stubs_.written_environment(host_id)) {
      if (entry.starts_with("OSTREL_HOST_READY_FILE=")) {
        return fs::path(entry.substr(std::string_view("OSTREL_HOST_READY_FILE=").size())).parent_path();
      }
    }
    return {};
  }

  // Retires one host and waits until its row is gone.
  boost::asio::awaitable<std::string> retire(std::string token) {
    Status retired = co_await store_.retire_host(token);
    if (!retired) co_return "error: " + retired.error().to_string();
    runtime_->bump();
    co_return co_await row_after(token, "retiring");
  }

  // Completes once the process has ended (whoever its parent is).
  static boost::asio::awaitable<void> process_ended(int pid) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd < 0) co_return;  // already gone
    boost::asio::posix::stream_descriptor pidfd(co_await boost::asio::this_coro::executor, fd);
    co_await pidfd.async_wait(boost::asio::posix::descriptor_base::wait_read, boost::asio::use_awaitable);
  }

  static bool process_exists(int pid) { return ::kill(pid, 0) == 0; }

  ostrel::testing::TaskRunner runner_;
  async::ManualTime& time_;
  ostrel::testing::StubHostControl stubs_;
  fs::path dir_;
  local_store::LocalHostStore store_;
  std::vector<std::string> env_;
  std::vector<std::string> late_env_;  // read at each spawn: differs per host
  // Given to the runtime make_runtime builds.
  std::function<boost::asio::awaitable<Status>(EndedHost)> release_ended_;
  std::optional<LocalRuntime> runtime_;
};

}  // namespace ostrel::sandbox::local::testing
