#include "async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace ostrel::async {
namespace {

thread_local Runtime* current_runtime = nullptr;

std::size_t cores() { return std::max<std::size_t>(1, std::thread::hardware_concurrency()); }

std::size_t default_blocking_threads() { return std::max<std::size_t>(4, cores()); }

// The most threads a blocking pool grows to.
constexpr std::size_t kMaxBlockingThreads = 256;

// The blocking pool of one execution context. Services are shut down in the
// reverse order of their creation, so this one (made after the context's
// scheduler) joins its jobs while the scheduler still accepts their
// completions; the scheduler then destroys them with its other handlers.
//
// Blocking jobs mostly wait on the disk (an fsync takes milliseconds and no
// processor), so a pool of one thread per core would make many concurrent
// waits queue behind each other. The pool starts with its given threads and
// adds one whenever a job is handed to it while every thread has one, up to
// kMaxBlockingThreads; threads it added stay until it is joined.
class BlockingPool final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit BlockingPool(asio::execution_context& context) : BlockingPool(context, default_blocking_threads()) {}
  BlockingPool(asio::execution_context& context, std::size_t threads)
      : service(context), pool_(threads), threads_(threads) {}
  ~BlockingPool() override {
    pool_.stop();
    join_added();
  }

  asio::any_io_executor executor() { return pool_.get_executor(); }

  void post(std::move_only_function<void()> job) {
    if (pending_.fetch_add(1) + 1 > threads_.load()) grow();
    asio::post(pool_, [this, job = std::move(job)]() mutable {
      struct Done {
        std::atomic<std::size_t>& pending;
        ~Done() { pending.fetch_sub(1); }
      } done{pending_};
      job();
    });
  }

  void join() {
    pool_.join();
    join_added();
  }

 private:
  void shutdown() override { join(); }

  void grow() {
    std::lock_guard lock(mu_);
    if (joining_ || threads_.load() >= kMaxBlockingThreads || pending_.load() <= threads_.load()) return;
    threads_.fetch_add(1);
    // As the pool's own threads: every signal blocked, so that signals go to
    // the threads that wait for them.
    sigset_t all, previous;
    ::sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &previous);
    try {
      added_.emplace_back([this] { pool_.attach(); });
    } catch (const std::exception&) {
      threads_.fetch_sub(1);  // the job waits for a thread of those there are
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  }

  // An added thread leaves the pool when the pool stops or, once joined,
  // runs out of work.
  void join_added() {
    std::vector<std::thread> added;
    {
      std::lock_guard lock(mu_);
      joining_ = true;
      added.swap(added_);
    }
    for (auto& t : added) t.join();
  }

  asio::thread_pool pool_;
  std::atomic<std::size_t> threads_;      // the pool's threads, added ones included
  std::atomic<std::size_t> pending_{0};   // jobs handed to post() and not yet finished
  std::mutex mu_;
  bool joining_ = false;                  // GUARDED_BY(mu_)
  std::vector<std::thread> added_;        // GUARDED_BY(mu_)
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

void post_blocking(asio::execution_context& context, std::move_only_function<void()> job) {
  asio::use_service<BlockingPool>(context).post(std::move(job));
}

}  // namespace detail
}  // namespace ostrel::async
