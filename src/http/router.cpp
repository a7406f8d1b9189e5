/*
 * Keeps a table of route patterns and dispatches requests to the handlers registered in it.
 * Patterns are parsed once, on registration, into segments, and methods whose patterns have the
 * same shape share one table entry. Matching splits the raw path, compares it with every entry and
 * keeps the most specific one that accepts the method; captures are percent-decoded only after
 * that choice. Handling a request turns the match outcome into an error response or runs the
 * chosen handler.
 */
#include "http/router.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "core/hex.hpp"
#include "core/utf8.hpp"

namespace ostrel::http {

namespace {

// The numeric order matters: more_specific compares these values, and the lower one wins.
enum class SegmentKind { literal = 0, capture = 1, tail = 2 };

struct Segment {
  SegmentKind kind;
  std::string text;  // literal text or capture name
};

struct Route {
  std::string pattern;
  std::vector<Segment> segments;
  // method -> handler
  std::map<std::string, std::pair<Handler, RouteOptions>> methods;
};

std::vector<std::string_view> split_path(std::string_view path) {
  // "/a/b" -> {"a","b"}; "/" -> {""}; "/a/" -> {"a",""}
  std::vector<std::string_view> out;
  // The result never is empty, and its views point into the caller's path. Empty segments are
  // kept, so "/a" and "/a/" are different paths.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(path.substr(start));
      break;
    }
    out.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

Result<std::vector<Segment>> parse_pattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/')
    return fail("route pattern must start with '/': " + std::string(pattern), ErrorKind::invalid_input);
  std::vector<Segment> segments;
  auto parts = split_path(pattern);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    // The size test also keeps front() and back() from being called on an empty part, as "/" or a
    // trailing slash produces.
    if (part.size() >= 2 && part.front() == '{' && part.back() == '}') {
      std::string_view name = part.substr(1, part.size() - 2);
      bool tail = !name.empty() && name.front() == '*';
      if (tail) name.remove_prefix(1);
      // Refuses "{}" and "{*}", which leave no name, and nested forms such as "{a{b}".
      if (name.empty() || name.find_first_of("{}*/") != std::string_view::npos)
        return fail("bad capture in route pattern: " + std::string(pattern), ErrorKind::invalid_input);
      // match_segments returns as soon as it reaches a tail, so segments after it would never be
      // checked. "/{*rest}/" is refused too, since its trailing slash adds an empty part.
      if (tail && i + 1 != parts.size())
        return fail("tail capture must end the route pattern: " + std::string(pattern),
                    ErrorKind::invalid_input);
      segments.push_back({tail ? SegmentKind::tail : SegmentKind::capture, std::string(name)});
    } else {
      if (part.find_first_of("{}") != std::string_view::npos)
        return fail("bad capture in route pattern: " + std::string(pattern), ErrorKind::invalid_input);
      segments.push_back({SegmentKind::literal, std::string(part)});
    }
  }
  return segments;
}

// Capture names are ignored because they do not affect which paths match: "/a/{id}" and
// "/a/{name}" have the same shape.
bool same_shape(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].kind != b[i].kind) return false;
    if (a[i].kind == SegmentKind::literal && a[i].text != b[i].text) return false;
  }
  return true;
}

// Matches and, when it matches, fills the raw captures.
bool match_segments(const std::vector<Segment>& segments, std::string_view path,
                    const std::vector<std::string_view>& parts,
                    std::vector<std::pair<std::string_view, std::string_view>>& captures) {
  // The caller reuses this vector, and a failed attempt may have left captures in it.
  captures.clear();
  std::size_t offset = 1;  // into path, past the leading '/'
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const Segment& seg = segments[i];
    if (seg.kind == SegmentKind::tail) {
      if (i >= parts.size()) return false;
      // A tail takes the rest of the path with its slashes: for "/files/{*p}" and "/files/a/b" the
      // offset is 1 + 5 + 1 = 7, giving "a/b". The min covers an empty path, where offset 1 would
      // make substr throw.
      std::string_view rest = path.substr(std::min(offset, path.size()));
      if (rest.empty()) return false;
      captures.emplace_back(seg.text, rest);
      return true;
    }
    if (i >= parts.size()) return false;
    if (seg.kind == SegmentKind::literal) {
      // Literals are compared with the undecoded path, byte for byte, so "/%61" does not match
      // "/a".
      if (parts[i] != seg.text) return false;
    } else {
      // A capture needs at least one byte: "/users/" does not match "/users/{id}".
      if (parts[i].empty()) return false;
      captures.emplace_back(seg.text, parts[i]);
    }
    offset += parts[i].size() + 1;
  }
  // Without a tail, path parts left over mean no match, as with "/a" against "/a/b".
  return segments.size() == parts.size();
}

// Lower is more specific.
bool more_specific(const std::vector<Segment>& a, const std::vector<Segment>& b) {
  // The leftmost differing kind decides, so for "/a/b" the pattern "/a/{id}" beats "/{x}/b".
  // Different entries that match the same path always differ in some kind, so registration order
  // does not affect the choice.
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    if (a[i].kind != b[i].kind) return a[i].kind < b[i].kind;
  }
  return a.size() > b.size();
}

}  // namespace

Result<std::string> percent_decode(std::string_view text) {
  std::string out = percent_decode_bytes(text, false);
  // Checked after decoding because escapes such as %FF are plain ASCII until then. The error
  // quotes the text as sent, not the decoded bytes.
  if (!is_valid_utf8(out))
    return fail("percent-decoded path segment is not valid UTF-8: " + std::string(text),
                ErrorKind::invalid_input);
  return out;
}

struct Router::Impl {
  std::vector<Route> routes;

  Status add(std::string method, std::string_view pattern, Handler handler, RouteOptions options) {
    auto segments = TRY(parse_pattern(pattern));
    for (auto& route : routes) {
      // Keeps at most one entry per shape, which match relies on to have no ties.
      if (!same_shape(route.segments, segments)) continue;
      if (route.methods.contains(method))
        return fail("route " + method + " " + std::string(pattern) + " conflicts with " + route.pattern,
                    ErrorKind::conflict);
      // The entry keeps the pattern and capture names of its first registration.
      route.methods.emplace(std::move(method), std::make_pair(std::move(handler), options));
      return {};
    }
    Route route{std::string(pattern), std::move(segments), {}};
    route.methods.emplace(std::move(method), std::make_pair(std::move(handler), options));
    routes.push_back(std::move(route));
    return {};
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
// A moved-from router has no Impl left, so it may only be assigned to or destroyed.
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;
// Copies the whole table, so routes added to one router later do not appear in the other.
Router::Router(const Router& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
Router& Router::operator=(const Router& other) {
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
Router::~Router() = default;

Status Router::add(std::string method, std::string_view pattern, Handler handler, RouteOptions options) {
  return impl_->add(std::move(method), pattern, std::move(handler), options);
}

// Stops at the first conflict; routes added before it stay.
Status Router::merge(const Router& other) {
  for (const auto& route : other.impl_->routes)
    for (const auto& [method, entry] : route.methods)
      TRY(impl_->add(method, route.pattern, entry.first, entry.second));
  return {};
}

Router::Match Router::match(std::string_view method, std::string_view path) const {
  Match result;
  auto parts = split_path(path);
  const Route* best = nullptr;
  const Route* best_any = nullptr;  // best path match regardless of method
  std::vector<std::pair<std::string_view, std::string_view>> captures, best_captures;
  auto has_method = [&](const Route& r) {
    return r.methods.contains(std::string(method)) || (method == "HEAD" && r.methods.contains("GET"));
  };
  for (const auto& route : impl_->routes) {
    if (!match_segments(route.segments, path, parts, captures)) continue;
    if (!best_any || more_specific(route.segments, best_any->segments)) best_any = &route;
    // The method is tested before best is updated, so a less specific route can serve it: with GET
    // "/a/b" and POST "/a/{id}", a POST to "/a/b" runs the second.
    if (!has_method(route)) continue;
    if (!best || more_specific(route.segments, best->segments)) {
      best = &route;
      // Copied because the next match_segments call clears captures.
      best_captures = captures;
    }
  }
  if (!best) {
    if (best_any) {
      result.outcome = Match::Outcome::method_not_allowed;
      for (const auto& [m, entry] : best_any->methods) {
        if (!result.allow.empty()) result.allow += ',';
        result.allow += m;
      }
    }
    return result;
  }
  // Decoding after the split keeps an escaped slash inside its capture: "a%2Fb" is one segment and
  // yields "a/b".
  for (const auto& [name, raw] : best_captures) {
    auto decoded = percent_decode(raw);
    if (!decoded) {
      result.outcome = Match::Outcome::bad_path;
      result.error = decoded.error().to_string();
      return result;
    }
    result.params.add(std::string(name), std::move(*decoded));
  }
  auto it = best->methods.find(std::string(method));
  // Reached only for HEAD on a route without its own HEAD handler; has_method has already ensured
  // that GET exists.
  if (it == best->methods.end()) it = best->methods.find("GET");
  result.outcome = Match::Outcome::found;
  result.handler = &it->second.first;
  result.options = it->second.second;
  return result;
}

awaitable<Response> Router::handle(Request request) const {
  Match m = match(request.method, request.path);
  switch (m.outcome) {
    case Match::Outcome::not_found:
      co_return Response::empty(404);
    case Match::Outcome::method_not_allowed: {
      Response r = Response::empty(405);
      r.headers.set("allow", m.allow);
      co_return r;
    }
    case Match::Outcome::bad_path:
      co_return Response::text(400, m.error);
    case Match::Outcome::found:
      break;
  }
  // Covers bodies already in memory. For a deferred body the limit is passed on below and applied
  // when the handler reads it.
  if (request.body.size() > m.options.body_limit)
    co_return Response::text(413, std::string(body_limit_message));
  request.params = std::move(m.params);
  request.body_limit = m.options.body_limit;
  // The handler pointer refers to this router's table, so the router must outlive the call.
  co_return co_await (*m.handler)(std::move(request));
}

}  // namespace ostrel::http
