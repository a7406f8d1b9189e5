/*
 * Appends named timings, in microseconds since the last begin(), to a text file per process;
 * begin() has to run before the first mark().
 */
#pragma once
#include <chrono>
#include <cstdio>
#include <unistd.h>
namespace ostrel::probe_tmp {
inline std::chrono::steady_clock::time_point& start() {
  static std::chrono::steady_clock::time_point t;
  return t;
}
inline void begin() { start() = std::chrono::steady_clock::now(); }
inline void mark(const char* name) {
  static FILE* f = [] {
    char path[64];
    std::snprintf(path, sizeof path, "/tmp/probe/%d.txt", static_cast<int>(::getpid()));
    return std::fopen(path, "w");
  }();
  // fopen creates no directories, so without /tmp/probe every mark is skipped.
  if (!f) return;
  const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start()).count();
  std::fprintf(f, "%s %.1f\n", name, us);
  std::fflush(f);
}
}  // namespace ostrel::probe_tmp
