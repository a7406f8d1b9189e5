/*
 * Implements header storage, body reading, response building and Server-Sent Events framing for
 * HTTP messages. Headers sit in one vector scanned in order, and lookup and removal share one
 * ASCII case-insensitive comparison. A request body comes either from a deferred source or from a
 * string already in memory, and both read methods consume the one they use. The response builders
 * only fill in fields; nothing is written to a connection here.
 */
#include "http/message.hpp"

#include <algorithm>

namespace ostrel::http {

namespace {

bool iequals(std::string_view a, std::string_view b) {
  // Passing both end iterators makes strings of different length unequal instead of reading past
  // the shorter one. Only A-Z is folded, so the result does not depend on the locale.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

// Whether a comma-separated header value lists `token` (ASCII case ignored).
bool lists_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    auto comma = value.find(',');
    std::string_view item = value.substr(0, comma);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (iequals(item, token)) return true;
    // Without this break, npos + 1 would wrap to 0, nothing would be removed and the loop would
    // never end.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

// The view points into the stored field, so it must not be used after the fields change.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& f : fields_)
    if (iequals(f.name, name)) return std::string_view(f.value);
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_)
    if (iequals(f.name, name)) out.emplace_back(f.value);
  return out;
}

void Headers::add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  // Removal comes first because the next line moves from name. A replaced field therefore ends up
  // last in the order, not in its old place.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return iequals(f.name, name); });
}

std::optional<std::string_view> PathParams::get(std::string_view name) const {
  for (const auto& [n, v] : params_)
    if (n == name) return std::string_view(v);
  return std::nullopt;
}

awaitable<Result<std::string>> Request::read_body() {
  if (body_source) {
    // Moving the source into a local marks it as used for later calls and keeps it alive while the
    // read is suspended.
    auto source = std::move(body_source);
    co_return co_await source->read(body_limit);
  }
  co_return std::move(body);
}

awaitable<Status> Request::read_body_chunks(BodySink sink) {
  if (body_source) {
    auto source = std::move(body_source);
    co_return co_await source->read_chunks(body_limit, std::move(sink));
  }
  std::string whole = std::move(body);
  // A moved-from string has unspecified contents, so it is cleared explicitly to make a later read
  // see an empty body.
  body.clear();
  if (whole.empty()) co_return Status{};
  // A body already in memory goes to the sink in one call, whatever its size. The view refers to a
  // local of this coroutine, so the sink must copy what it wants to keep.
  co_return sink(whole);
}

bool Request::is_websocket_upgrade() const {
  auto connection = headers.get("connection");
  auto upgrade = headers.get("upgrade");
  // Both fields are treated as lists, so "Connection: keep-alive, Upgrade" qualifies.
  return connection && upgrade && lists_token(*connection, "upgrade") && lists_token(*upgrade, "websocket");
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

namespace {
Response with_body(int status, std::string content_type, std::string body) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}
}  // namespace

Response Response::text(int status, std::string body) {
  return with_body(status, "text/plain; charset=utf-8", std::move(body));
}

Response Response::json(int status, std::string body) {
  return with_body(status, "application/json", std::move(body));
}

Response Response::event_stream(std::shared_ptr<StreamBody> stream) {
  Response r;
  r.headers.set("content-type", "text/event-stream");
  r.headers.set("cache-control", "no-store");
  r.headers.set("x-accel-buffering", "no");
  r.stream = std::move(stream);
  return r;
}

Response Response::upgrade(std::shared_ptr<WebSocketHandler> handler) {
  Response r;
  r.status = 101;
  r.websocket = std::move(handler);
  return r;
}

std::string sse_event(std::string_view data, std::string_view event, std::string_view id) {
  std::string out;
  if (!event.empty()) out.append("event: ").append(event).append("\n");
  if (!id.empty()) out.append("id: ").append(id).append("\n");
  // Runs at least once, so empty data still gives one "data: " line. For "a\nb" it writes "data:
  // a" and "data: b"; a trailing newline in data adds an empty "data: " line.
  while (true) {
    auto nl = data.find('\n');
    out.append("data: ").append(data.substr(0, nl)).append("\n");
    if (nl == std::string_view::npos) break;
    data.remove_prefix(nl + 1);
  }
  out.append("\n");
  return out;
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 413:
      return "Payload Too Large";
    case 415:
      return "Unsupported Media Type";
    case 422:
      return "Unprocessable Entity";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

}  // namespace ostrel::http
