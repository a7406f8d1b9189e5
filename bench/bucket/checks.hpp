// Shared by the benchmarks: a failed step ends the program with its error.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/error.hpp"

namespace ostrel::bench {

// The program's name in its error messages; main sets it.
inline const char* program = "bench";

[[noreturn]] inline void die(const Error& e) {
  std::fprintf(stderr, "%s: %s\n", program, e.to_string().c_str());
  std::exit(1);
}

template <class T>
T check(Result<T> result) {
  if (!result) die(result.error());
  return std::move(*result);
}

inline void check(const Status& status) {
  if (!status) die(status.error());
}

}  // namespace ostrel::bench
