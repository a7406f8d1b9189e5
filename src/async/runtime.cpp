#include "async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <future>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ostrel::async {
namespace {

thread_local Runtime* current_runtime = nullptr;

std::size_t cores() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

std::size_t default_blocking_threads() { return std::max<std::size_t>(4, cores()); }

// The blocking pool of one execution context. Services are shut down in the
// reverse order of their creation, so this one (made after the context's
// scheduler) joins its jobs while the scheduler still accepts their
// completions; the scheduler then destroys them with its other handlers.
class BlockingPool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& context) : BlockingPool(context, default_blocking_threads()) {}
  BlockingPool(asio::execution_context& context, std::size_t threads) : service(context), pool_(threads) {}

  asio::any_io_executor executor() { return pool_.get_executor(); }
  void join() { pool_.join(); }

 private:
  void shutdown() override { pool_.join(); }

  asio::thread_pool pool_;
};

}  // namespace

struct Runtime::Impl {
  explicit Impl(RuntimeOptions options)
      : io_thread_count(options.io_threads ? options.io_threads : cores()),
        io(static_cast<int>(io_thread_count)),
        blocking(asio::make_service<BlockingPool>(
            io, options.blocking_threads ? options.blocking_threads : default_blocking_threads())),
        guard(asio::make_work_guard(io)) {}

  const std::size_t io_thread_count;
  asio::io_context io;
  BlockingPool& blocking;  // a service of `io`
  asio::executor_work_guard<asio::io_context::executor_type> guard;
  std::vector<std::thread> threads;
  std::mutex mu;
  bool stopped = false;
};

Runtime::Runtime(RuntimeOptions options) : impl_(std::make_unique<Impl>(options)) {
  for (std::size_t i = 0; i < impl_->io_thread_count; ++i) {
    impl_->threads.emplace_back([this] {
      current_runtime = this;
      impl_->io.run();
      current_runtime = nullptr;
    });
  }
}

Runtime::~Runtime() {
  shutdown();
  impl_->blocking.join();
}

asio::io_context& Runtime::context() { return impl_->io; }
asio::any_io_executor Runtime::executor() { return impl_->io.get_executor(); }
asio::any_io_executor Runtime::make_strand() { return asio::make_strand(impl_->io); }
asio::any_io_executor Runtime::blocking_executor() { return impl_->blocking.executor(); }
std::size_t Runtime::io_threads() const { return impl_->io_thread_count; }

void Runtime::shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopped) return;
    impl_->stopped = true;
    threads.swap(impl_->threads);
  }
  impl_->guard.reset();
  impl_->io.stop();
  for (auto& t : threads) t.join();
}

Runtime* Runtime::current() { return current_runtime; }

void Runtime::run_root(asio::awaitable<void> root) {
  if (current_runtime == this) throw std::logic_error("Runtime::block_on called from one of its own threads");
  std::promise<void> done;
  auto finished = done.get_future();
  asio::co_spawn(asio::make_strand(impl_->io), std::move(root), [&done](std::exception_ptr error) {
    if (error) {
      done.set_exception(error);
    } else {
      done.set_value();
    }
  });
  finished.get();
}

namespace detail {

asio::any_io_executor blocking_executor_of(asio::execution_context& context) {
  return asio::use_service<BlockingPool>(context).executor();
}

}  // namespace detail
}  // namespace ostrel::async
