// The steps every observe page handler runs before its own work, the error
// mapping of the trace-backed pages and the reply of a successful page.
//
// The order of the front: the project ID from the path (a path whose
// parameters cannot be read gets the router's plain-text 400), the query
// string read into the page's record (400 "invalid_request" with the
// reader's text), then the project ID check (400 "invalid_request" with the
// check's message). Only a 200 carries "cache-control: no-store".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "control_plane/inspection.hpp"
#include "control_plane/public_api.hpp"
#include "core/error.hpp"
#include "http/message.hpp"

namespace ostrel::control_plane::inspection {

// What the front hands a page: its project and its query record.
template <class Q>
struct PageInput {
  std::string project_id;
  Q query;
};

// A front step's failure: the reply to send as it is.
using PageRejection = http::Response;

// The project ID of the matched path, or the plain-text path rejection.
std::expected<std::string, PageRejection> path_project(const http::Request& request);

// The reply of a failed project ID check (check_project_id's error).
PageRejection project_id_rejection(const Error& error);

// The front of a page that takes a query record, read by `read` from the
// request's query string.
template <class Q, class Read>
std::expected<PageInput<Q>, PageRejection> page_front(const http::Request& request, Read read) {
  auto project = path_project(request);
  if (!project) return std::unexpected(std::move(project.error()));
  Result<Q> query = read(std::string_view(request.query));
  if (!query) return std::unexpected(public_api::ApiError::query(query.error()).response());
  if (Status checked = check_project_id(*project); !checked)
    return std::unexpected(project_id_rejection(checked.error()));
  return PageInput<Q>{std::move(*project), std::move(*query)};
}

// The front of a page without a query record.
std::expected<std::string, PageRejection> page_front(const http::Request& request);

// The error of a trace-backed page as its reply: an error marked as an
// invalid trace query (ErrorKind::invalid_trace_query) is 400
// "invalid_request" with the innermost message (the check's own text);
// any other is 500 "internal" with the outermost message.
public_api::ApiError trace_query_error(const Error& error);

// 200 with the JSON body and "cache-control: no-store".
http::Response page_reply(std::string body);

}  // namespace ostrel::control_plane::inspection
