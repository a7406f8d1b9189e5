// Shared by the trace benchmarks: batches of 64 traces with fresh event IDs,
// and the printed figures.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "../bucket/figures.hpp"
#include "request_traces/record/trace.hpp"

namespace ostrel::bench {

inline constexpr int kTraceBatch = 64;

// Batch `index` of `project`: event IDs <prefix><index>-0 .. -63.
inline std::vector<request_traces::TraceEvent> trace_batch(const std::string& prefix, int index,
                                                           const std::string& project = "bench") {
  std::vector<request_traces::TraceEvent> events;
  for (int i = 0; i < kTraceBatch; ++i) {
    request_traces::TraceEvent e;
    e.event_id = prefix + std::to_string(index) + "-" + std::to_string(i);
    e.host_id = "h-1";
    e.session_id = "s-1";
    request_traces::RequestTrace& t = e.trace;
    t.project_id = project;
    t.request_id = "request-" + std::to_string(i);
    t.actor_name = "Counter";
    t.actor_id = "actor-" + std::to_string(i % 8);
    t.operation = "increment";
    t.started_at_ms = 1'700'000'000'000 + static_cast<std::uint64_t>(index * kTraceBatch + i);
    t.routing_ms = 0.25;
    t.duration_ms = 3.5;
    t.queue_wait_ms = 0.5;
    events.push_back(std::move(e));
  }
  return events;
}

// One printed line of figures, beside the raw baseline when given.
inline void print_batch_figures(const char* what, const Figures& f, const Figures* base) {
  std::printf("%-28s median %8.1f us  p90 %8.1f us  mean %8.1f us", what, f.median_us, f.p90_us, f.mean_us);
  if (base != nullptr) std::printf("  (%.2fx raw median)", f.median_us / base->median_us);
  std::printf("\n");
}

}  // namespace ostrel::bench
