// The marker of errors caused by a caller's trace query: the observe API
// answers them as invalid requests, every other trace read failure as an
// internal one.
#pragma once

#include <utility>

#include "core/error.hpp"

namespace ostrel::request_traces::persistence {

// The text of the context that marks an error as caused by the caller's
// trace query.
inline constexpr char kInvalidTraceQuery[] = "Invalid or incompatible request trace query";

// Marks `cause` as caused by the caller's query: wraps it in the context
// above and gives it ErrorKind::invalid_trace_query, which callers test
// (never the text); contexts added later keep the kind.
inline Error invalid_trace_query(Error cause) {
  return std::move(cause.context(kInvalidTraceQuery)).with_kind(ErrorKind::invalid_trace_query);
}

}  // namespace ostrel::request_traces::persistence
