// One broadcast of a 1 MiB text message to 10000 in-process connections of
// one room, beside one copy of the same 1 MiB message, in alternation in the
// same run: the time of each and the most heap it holds above what was live
// before it started. The broadcast shares one buffer among its receivers, so
// its memory must stay near one copy, not ten thousand.
//
//   sockets_broadcast_bench [CONNECTIONS] [ITERATIONS]
//
// The broadcast's figures cover building the effect (its one copy of the
// message) and publishing it. The heap figures count every allocation of the
// program (operator new is replaced here), so they include the broadcast's
// bookkeeping: the list of receivers and the items in their queues.
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "../bucket/figures.hpp"
#include "sockets.hpp"

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};

void* counted_alloc(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  const std::size_t now = live_bytes.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = peak_bytes.load(std::memory_order_relaxed);
  while (now > peak && !peak_bytes.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}

void counted_free(void* p) {
  if (p == nullptr) return;
  live_bytes.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}

// The heap held above the level at the start of a measurement.
struct HeapWindow {
  std::size_t base;
  HeapWindow() : base(live_bytes.load()) { peak_bytes.store(base); }
  std::size_t peak() const { return peak_bytes.load() - base; }
};

using namespace ostrel;

struct Sample {
  double us;
  std::size_t peak;
};

double elapsed_us(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
}

Sample one_copy(const std::string& message) {
  HeapWindow heap;
  const auto start = std::chrono::steady_clock::now();
  std::string copy = message;
  const double us = elapsed_us(start);
  if (copy.size() != message.size()) std::abort();
  return {us, heap.peak()};
}

Sample one_broadcast(const std::string& message, int connections) {
  const actor::ActorKey room{"bench", "room", "1"};
  auto registry = sockets::SocketRegistry::with_max_connections(32768);
  std::vector<sockets::OutboundReceiver> queues;
  queues.reserve(static_cast<std::size_t>(connections));
  for (int i = 0; i < connections; ++i) {
    auto [tx, rx] = sockets::outbound_queue();
    const std::string id = "connection-" + std::to_string(i);
    if (!registry.register_(room, {id, nullptr, {}}, std::move(tx))) std::abort();
    registry.accept(room, id);
    queues.push_back(std::move(rx));
  }

  // The effect is built in the window: it holds the broadcast's one copy.
  HeapWindow heap;
  const auto start = std::chrono::steady_clock::now();
  std::vector<actor::ActorSocketEffect> effects;
  effects.push_back({actor::ActorSocketEffect::Broadcast{actor::ActorSocketMessage::text(message), {}, {},
                                                         actor::ActorSocketTagMatch::any}});
  registry.publish(room, std::move(effects));
  const double us = elapsed_us(start);
  const std::size_t peak = heap.peak();

  for (const auto& rx : queues) {
    auto item = rx.try_recv();
    if (!item || std::get<sockets::SocketOutbound::Message>(item->value).message->data.size() != message.size()) {
      std::fprintf(stderr, "sockets_broadcast_bench: a connection missed the broadcast\n");
      std::exit(1);
    }
  }
  return {us, peak};
}

struct Summary {
  bench::Figures time;
  std::size_t peak = 0;  // the largest of the samples
};

Summary summarise(const std::vector<Sample>& samples) {
  std::vector<double> us;
  Summary out;
  for (const auto& s : samples) {
    us.push_back(s.us);
    out.peak = std::max(out.peak, s.peak);
  }
  out.time = bench::summarise(std::move(us));
  return out;
}

void report(const char* what, const Summary& s, const Summary* base) {
  std::printf("%-38s median %10.1f us  p90 %10.1f us  peak heap %9.1f KiB", what, s.time.median_us, s.time.p90_us,
              static_cast<double>(s.peak) / 1024.0);
  if (base != nullptr) {
    std::printf("  (%.2fx time, %.2fx heap of one copy)", s.time.median_us / base->time.median_us,
                static_cast<double>(s.peak) / static_cast<double>(base->peak));
  }
  std::printf("\n");
}

}  // namespace

void* operator new(std::size_t size) { return counted_alloc(size); }
void* operator new[](std::size_t size) { return counted_alloc(size); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

int main(int argc, char** argv) {
  const int connections = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 20;
  const std::string message(std::size_t{1} << 20, 'm');

  (void)one_copy(message);
  (void)one_broadcast(message, connections);
  std::vector<Sample> copies;
  std::vector<Sample> broadcasts;
  for (int i = 0; i < iterations; ++i) {
    copies.push_back(one_copy(message));
    broadcasts.push_back(one_broadcast(message, connections));
  }

  const Summary base = summarise(copies);
  std::printf("1 MiB message, %d connections, %d iterations\n", connections, iterations);
  report("raw: one 1 MiB copy", base, nullptr);
  const std::string what = "broadcast to " + std::to_string(connections) + " connections";
  const Summary broadcast = summarise(broadcasts);
  report(what.c_str(), broadcast, &base);
  return 0;
}
