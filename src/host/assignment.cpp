/*
 * Serves one POST route that trades an environment for a host's report. The handler and its
 * requests share one AssignmentState, which holds the expected authorization text and the single
 * sender. A request passes the content type, body and token checks in that order, takes the sender
 * under the mutex, sends the environment with a reply channel and waits for the report. The sender
 * is not put back, so a later request that passes the checks gets 409, even if the first ended in
 * 503.
 */
#include "host/assignment.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <utility>

#include "http/body.hpp"
#include "json/http_body.hpp"
#include "json/record.hpp"

namespace ostrel::host::assignment {

namespace asio = boost::asio;
using ostrel::http::Request;
using ostrel::http::Response;

namespace {

struct AssignmentState {
  std::string authorization;  // "Bearer " + token; never logged
  std::mutex mutex;
  std::optional<AssignmentSender> assignment;  // GUARDED_BY(mutex)
};

// Compares every byte whatever the differences; only the lengths leak.
bool same_secret(std::string_view given, std::string_view expected) {
  if (given.size() != expected.size()) return false;
  // volatile makes the compiler carry out each update, so the loop is not cut short at the first
  // differing byte.
  volatile unsigned char difference = 0;
  for (std::size_t i = 0; i < given.size(); ++i)
    difference = difference | static_cast<unsigned char>(given[i] ^ expected[i]);
  return difference == 0;
}

asio::awaitable<Response> assign(std::shared_ptr<AssignmentState> state, Request request) {
  using Environment = std::map<std::string, std::string>;
  const std::string type(request.headers.get("content-type").value_or(""));
  if (!json::is_json_content_type(type))
    co_return Response::text(415, json::content_type_error().to_string());
  // Read (into a spool) before the token is checked, so body errors answer first.
  auto body = co_await ostrel::http::spool_request_body(request);
  if (!body) co_return Response::text(body.error().http_status().value_or(400), body.error().to_string());
  auto environment = json::read_json_body<Environment>(type, body->view());
  if (!environment)
    co_return Response::text(environment.error().http_status().value_or(400), environment.error().to_string());

  std::optional<std::string_view> authorization = request.headers.get("authorization");
  if (!authorization || !same_secret(*authorization, state->authorization)) co_return Response::empty(401);

  std::optional<AssignmentSender> sender;
  {
    // Swapping under the lock gives the sender to just one of two simultaneous requests; the other
    // finds the optional empty. The lock ends before the co_await below.
    std::lock_guard lock(state->mutex);
    sender.swap(state->assignment);
  }
  if (!sender) co_return Response::empty(409);

  auto [reply, ready] = async::oneshot<process::HostReadyReport>();
  if (!sender->send(
          std::make_shared<SpareAssignment>(SpareAssignment{std::move(*environment), std::move(reply)})))
    co_return Response::empty(503);
  std::optional<process::HostReadyReport> report = co_await ready.recv();
  if (!report) co_return Response::empty(503);
  co_return Response::json(200, report->to_json());
}

}  // namespace

ostrel::http::Router router(std::string spare_token, AssignmentSender assignment) {
  auto state = std::make_shared<AssignmentState>();
  // The header is compared whole, so the prefix must match in case and spacing too.
  state->authorization = "Bearer " + spare_token;
  state->assignment.emplace(std::move(assignment));
  std::string().swap(spare_token);
  ostrel::http::Router router;
  // The coroutine gets its own shared_ptr to the state, so it does not depend on the lambda's
  // capture staying alive.
  auto added = router.add("POST", "/assign", [state](Request r) { return assign(state, std::move(r)); },
                          {.body_limit = ostrel::http::spooled_body_limit, .defer_body = true});
  if (!added) throw std::logic_error("assignment route: " + added.error().to_string());
  return router;
}

}  // namespace ostrel::host::assignment
