# Async primitives on Boost.Asio coroutines: runtime, cancellation, channels,
# synchronisation, timers, tasks, select and the bounded cache with shared
# loads.
ostrel_library(NAME ostrel_async
  SOURCES
    src/async/detail/wait_queue.cpp
    src/async/runtime.cpp
    src/async/cancel.cpp
    src/async/semaphore.cpp
    src/async/interval.cpp
    src/async/time.cpp
    src/async/task.cpp
    src/async/background.cpp
    src/async/cache.cpp
  DEPS ostrel_core Boost::headers Threads::Threads)

ostrel_test(NAME async_test
  SOURCES
    tests/async/runtime_test.cpp
    tests/async/cancel_test.cpp
    tests/async/oneshot_test.cpp
    tests/async/channel_test.cpp
    tests/async/watch_test.cpp
    tests/async/semaphore_test.cpp
    tests/async/interval_test.cpp
    tests/async/time_test.cpp
    tests/async/timeout_test.cpp
    tests/async/task_test.cpp
    tests/async/background_test.cpp
    tests/async/select_test.cpp
    tests/async/cache_test.cpp
  DEPS ostrel_async ostrel_clock
  LABELS unit tsan)

# Asio's headers use std::atomic_thread_fence, which ThreadSanitizer does not
# model; g++ warns about every use (-Wtsan). The primitives synchronise
# through mutexes, so the warning carries no information here.
if(CMAKE_CXX_FLAGS MATCHES "sanitize=thread")
  target_compile_options(ostrel_async PRIVATE -Wno-tsan)
  if(TARGET async_test)
    target_compile_options(async_test PRIVATE -Wno-tsan)
  endif()
endif()
