// Shared by the control-plane benchmarks: a call timed many times in a row,
// summarised as median and 99th percentile.
#pragma once

#include <algorithm>
#include <chrono>
#include <vector>

namespace ostrel::bench {

struct CallFigures {
  double median_us = 0;
  double p99_us = 0;
};

// Times `call` `calls` times, one after the other.
template <class F>
CallFigures measure_calls(int calls, F&& call) {
  std::vector<double> samples;
  samples.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    const auto start = std::chrono::steady_clock::now();
    call();
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

}  // namespace ostrel::bench
