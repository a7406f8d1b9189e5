#include "control_plane/inspection/streams.hpp"

#include <optional>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "async/cancel.hpp"
#include "async/task.hpp"
#include "async/timeout.hpp"
#include "control_plane/inspection.hpp"
#include "control_plane/inspection/actor_pages.hpp"
#include "control_plane/inspection/front.hpp"
#include "core/log.hpp"
#include "request_traces/persistence/cursor.hpp"
#include "request_traces/persistence/persistence.hpp"

namespace ostrel::control_plane::inspection {

namespace {

namespace asio = boost::asio;
using request_traces::persistence::cursor::ReplayRequest;
using request_traces::persistence::cursor::TracePage;

constexpr std::string_view kLogTarget = "ostrel::control_plane::inspection";
// Each producer is at most one event ahead of its client.
constexpr std::size_t kStreamCapacity = 1;

std::optional<http::StreamKeepAlive> keep_alive(const ObserveTimings& timings) {
  return http::StreamKeepAlive{timings.keep_alive, std::string(http::sse_keep_alive_comment)};
}

// One page of the project's stream: the checks, the replay, then the
// project's status copied in. A caller's fault is marked as an invalid
// trace query.
http::awaitable<Result<TracePage>> read_page(request_traces::TraceStore store, std::string project_id,
                                             ReplayRequest request) {
  CO_TRY_VOID(check_project_id(project_id));
  CO_TRY_VOID(request.validate());
  request_traces::persistence::TracePersistence& persistence = *store.persistence();
  CO_TRY(TracePage page, co_await persistence.replay(project_id, std::move(request)));
  CO_TRY(request_traces::persistence::TraceStatus status, co_await persistence.status(std::move(project_id)));
  page.dropped = status.dropped;
  page.persistence_failed = status.persistence_failed;
  co_return page;
}

// Waits for a change, for `poll` to pass or for the response to end;
// whether the producer should go on.
http::awaitable<bool> wait_for_change(postgres::ChangeReceiver& changes, std::chrono::steady_clock::duration poll,
                                      async::CancellationToken ended) {
  // A change that loses to the poll or the end is not consumed; the next
  // wait sees it at once.
  (void)co_await async::with_cancel(ended, async::with_timeout(poll, changes.changed()));
  co_return !ended.is_cancelled();
}

http::awaitable<void> stream_requests(request_traces::TraceStore store, std::string project_id, TracePage page,
                                      postgres::ChangeReceiver changes, http::StreamSender sender,
                                      std::chrono::steady_clock::duration poll) {
  const async::CancellationToken ended = sender.ended();
  while (true) {
    const std::string data = request_traces::persistence::cursor::to_json(page);
    if (!co_await sender.send(http::sse_event(data, "requests", page.resume_cursor))) co_return;
    ReplayRequest next{page.resume_cursor, request_traces::persistence::cursor::kReplayPageLimit};
    // A backlog is drained page by page without waiting.
    if (!page.next_cursor && !co_await wait_for_change(changes, poll, ended)) co_return;
    Result<TracePage> read = co_await read_page(store, project_id, std::move(next));
    if (!read) {
      log::error(kLogTarget, "request trace query failed", {{"error", read.error()}});
      co_await sender.send(http::sse_event(kRequestHistoryUnavailable, "error"));
      co_return;
    }
    page = std::move(*read);
  }
}

// The inventory read of the actors page under the read deadline; an error
// for a failure or a passed deadline alike.
http::awaitable<Result<placement::ActorInventory>> bounded_inventory(InspectionState state,
                                                                     std::string project_id) {
  const auto deadline = state.inspector.timings.read_deadline;
  co_return co_await async::with_timeout(deadline, read_inventory(std::move(state), std::move(project_id)),
                                         Error(std::string(kInventoryTimedOut), ErrorKind::timed_out));
}

http::awaitable<void> stream_inventory(InspectionState state, std::string project_id,
                                       postgres::ChangeReceiver changes, http::StreamSender sender) {
  const async::CancellationToken ended = sender.ended();
  std::optional<std::string> last_sent;
  while (true) {
    Result<placement::ActorInventory> read = co_await async::with_cancel(ended, bounded_inventory(state, project_id));
    if (ended.is_cancelled()) co_return;
    if (!read) {
      co_await sender.send(http::sse_event(kInventoryUnavailable, "error"));
      co_return;
    }
    std::string text = inventory_json(*read);
    if (text != last_sent) {
      if (!co_await sender.send(http::sse_event(text, "inventory"))) co_return;
      last_sent = std::move(text);
    }
    if (!co_await wait_for_change(changes, state.inspector.timings.inventory_poll, ended)) co_return;
  }
}

}  // namespace

http::awaitable<http::Response> serve_request_events(InspectionState state, http::Request request) {
  auto project = path_project(request);
  if (!project) co_return std::move(project.error());
  Result<StreamQuery> query = read_stream_query(request.query);
  if (!query) co_return public_api::ApiError::query(query.error()).response();
  ReplayRequest replay = replay_request(*query, request.headers.get("last-event-id"));

  // Subscribed before the first read, so no change after it is missed.
  postgres::ChangeReceiver changes = state.inspector.traces.changes().subscribe();
  Result<TracePage> first = co_await read_page(state.inspector.traces, *project, std::move(replay));
  if (!first) co_return trace_query_error(first.error()).response();

  auto [sender, body] = http::make_stream(kStreamCapacity, keep_alive(state.inspector.timings));
  async::spawn(co_await asio::this_coro::executor,
               stream_requests(state.inspector.traces, std::move(*project), std::move(*first), std::move(changes),
                               std::move(sender), state.inspector.timings.request_poll));
  co_return http::Response::event_stream(std::move(body));
}

http::awaitable<http::Response> stream_events(InspectionState state, http::Request request) {
  auto project = page_front(request);
  if (!project) co_return std::move(project.error());
  postgres::ChangeReceiver changes = state.inspector.changes.subscribe();
  auto [sender, body] = http::make_stream(kStreamCapacity, keep_alive(state.inspector.timings));
  async::spawn(co_await asio::this_coro::executor,
               stream_inventory(std::move(state), std::move(*project), std::move(changes), std::move(sender)));
  co_return http::Response::event_stream(std::move(body));
}

}  // namespace ostrel::control_plane::inspection
