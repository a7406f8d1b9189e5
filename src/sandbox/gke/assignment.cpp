/*
 * Turns a waiting spare into the host of an actor with one HTTP call. assign() splits the spare's
 * control route into origin and target through assign_target(), writes the environment as JSON
 * through environment_body(), sends both with the bearer token and decodes the answer as a host
 * handle. An error at one step returns before the next one starts. The client built by create() is
 * the only state, and it is shared by successive calls.
 */
#include "sandbox/gke/assignment.hpp"

#include <utility>

#include <boost/url/parse.hpp>

#include "http/client.hpp"
#include "json/writer.hpp"

namespace ostrel::sandbox::gke {

namespace assignment_detail {

struct AssignTarget {
  http::Origin origin;
  std::string target;
  std::string url;  // for errors
};

// The control route without its trailing "/" characters, then "/assign".
Result<AssignTarget> assign_target(std::string_view control_route) {
  while (control_route.ends_with('/')) control_route.remove_suffix(1);
  std::string url = std::string(control_route) + "/assign";
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || !parsed->has_authority()) {
    return fail("invalid spare control route: not a URL", ErrorKind::invalid_input);
  }
  const std::string scheme(parsed->scheme());
  std::string origin_text = scheme + "://" + std::string(parsed->encoded_authority());
  auto origin = TRY_CTX(http::Origin::parse(origin_text), "invalid spare control route");
  // The encoded form keeps percent escapes as they were written, so an escaped "/" does not turn
  // into a path separator.
  std::string target(parsed->encoded_path());
  if (parsed->has_query()) target += "?" + std::string(parsed->encoded_query());
  return AssignTarget{std::move(origin), std::move(target), std::move(url)};
}

std::string environment_body(const Environment& environment) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  for (const auto& [name, value] : environment) {
    w.key(name);
    w.string(value);
  }
  w.end_object();
  return out;
}

}  // namespace assignment_detail

Result<std::shared_ptr<HttpAssignment>> HttpAssignment::create(std::chrono::milliseconds timeout) {
  http::ClientOptions options;
  options.timeout = timeout;
  options.overall_timeout = true;
  options.allow_plain_http_anywhere = true;
  options.resend_on_stale_connection = false;  // an assignment must never reach a spare twice
  // The request carries credentials in its header and body; following a redirect could hand them
  // to another address.
  options.redirects.max = 0;
  auto client = TRY(http::HttpClient::create(std::move(options)));
  return std::make_shared<HttpAssignment>(std::move(client));
}

HttpAssignment::HttpAssignment(std::shared_ptr<const http::HttpClient> client) : client_(std::move(client)) {}

boost::asio::awaitable<Result<ActorHostHandle>> HttpAssignment::assign(SpareHandle spare, Environment environment) {
  CO_TRY(auto where, assignment_detail::assign_target(spare.control_route));
  http::ClientRequest request;
  request.method = "POST";
  // Origin and target are copied, not moved, because the status error below still needs them after
  // the request has been moved into the client.
  request.origin = where.origin;
  request.target = where.target;
  request.headers.emplace_back("content-type", "application/json");
  request.secret_headers.emplace_back("authorization", Secret("Bearer " + spare.control_token.reveal()));
  request.body = payload::Bytes::copy_of(assignment_detail::environment_body(environment));
  CO_TRY(auto response, co_await client_->start(std::move(request)));
  // Checked before the body is read, so the text of an error answer is neither waited for nor
  // decoded.
  if (response.status() >= 400) {
    co_return fail(http::status_error("POST", where.origin, where.target, response.status()));
  }
  CO_TRY(auto body, co_await response.read_body());
  auto handle = actor_host_handle_from_json(body.view());
  if (!handle) co_return fail(std::move(handle.error()).context("decode host assignment"));
  co_return std::move(*handle);
}

}  // namespace ostrel::sandbox::gke
