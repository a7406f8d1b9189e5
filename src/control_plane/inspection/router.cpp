/*
 * Builds the observe router from a table of paths and page functions. Each page is wrapped twice:
 * an inner handler gives it a copy of the shared state, and an outer one runs require_admin first.
 * A request therefore reaches its page only after its credential was admitted.
 */
#include "control_plane/inspection/router.hpp"

#include <string>
#include <utility>

#include "control_plane/inspection/actor_pages.hpp"
#include "control_plane/inspection/streams.hpp"
#include "control_plane/inspection/trace_pages.hpp"
#include "control_plane/public_api.hpp"
#include "http/body.hpp"

namespace ostrel::control_plane::inspection {

namespace {

using ObserveHandler = http::awaitable<http::Response> (*)(InspectionState, http::Request);

struct ObserveRoute {
  const char* path;  // below "/v1/projects/{project_id}/observe/"
  ObserveHandler handler;
};

// A path here is only the tail: "state/history" is served as
// "/v1/projects/{project_id}/observe/state/history". A row added here gets the access check
// without further work.
const ObserveRoute kObserveRoutes[] = {
    {"state", inspect_state},     {"state/history", state_history}, {"actors", list_actors},
    {"events", stream_events},    {"requests", list_requests},      {"metrics", metrics},
    {"queue-waits", queue_waits}, {"websockets", list_websockets},  {"requests/events", serve_request_events},
};

Result<http::Router> observe_routes(InspectionState state) {
  // Observe requests have no body; like the public routes, none is ever
  // read into memory.
  const http::RouteOptions options{.body_limit = http::spooled_body_limit, .defer_body = true};
  http::Router routes;
  for (const ObserveRoute& route : kObserveRoutes) {
    // Captures the function pointer by value, since route is only a loop reference, and copies
    // state for each call, so concurrent requests do not share one InspectionState object.
    http::Handler handler = [state, page = route.handler](http::Request request) {
      return page(state, std::move(request));
    };
    handler = [admin = state.admin, next = std::move(handler)](http::Request request) {
      return require_admin(admin, std::move(request), next);
    };
    TRY(routes.add("GET", std::string("/v1/projects/{project_id}/observe/") + route.path, std::move(handler),
                   options));
  }
  return routes;
}

}  // namespace

// The parameters are taken by value because a coroutine can outlive its caller's arguments; next
// must stay alive until the page it started has finished.
http::awaitable<http::Response> require_admin(std::shared_ptr<const admin::AdminService> admin,
                                              http::Request request, http::Handler next) {
  if (auto admitted = public_api::authorized_admin(*admin, request.headers); !admitted)
    co_return admitted.error().response();
  co_return co_await next(std::move(request));
}

Result<http::Router> router(ActorInspector inspector, std::shared_ptr<const admin::AdminService> admin) {
  return observe_routes(InspectionState{std::move(admin), std::move(inspector)});
}

}  // namespace ostrel::control_plane::inspection
