// Shared by the bucket benchmarks: latency samples summarised as median,
// 90th and 99th percentile and mean, operations measured in alternation so that each
// sees the same disk and the same noise from other work on the machine, and
// one printed line per operation beside its raw baseline.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <numeric>
#include <vector>

namespace ostrel::bench {

struct Figures {
  double median_us, p90_us, mean_us, p99_us = 0;
};

inline Figures summarise(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
  return {samples[samples.size() / 2], samples[samples.size() * 9 / 10], mean, samples[samples.size() * 99 / 100]};
}

// Runs each operation once as a warm-up, then `iterations` rounds of all of
// them in order; the figures of each, in the order given.
inline std::vector<Figures> measure(int iterations, const std::vector<std::function<void()>>& operations) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> samples(operations.size());
  for (const auto& op : operations) op();
  for (int i = 0; i < iterations; ++i) {
    for (std::size_t k = 0; k < operations.size(); ++k) {
      auto start = Clock::now();
      operations[k]();
      samples[k].push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
  }
  std::vector<Figures> figures;
  for (auto& s : samples) figures.push_back(summarise(std::move(s)));
  return figures;
}

inline void print(const char* what, std::size_t size, const Figures& f, const Figures* base) {
  std::printf("%-40s %6zu KiB  median %8.1f us  p90 %8.1f us  mean %8.1f us", what, size / 1024, f.median_us,
              f.p90_us, f.mean_us);
  if (base != nullptr) std::printf("  (%.2fx raw median)", f.median_us / base->median_us);
  std::printf("\n");
}

}  // namespace ostrel::bench
