// Routes by method and path pattern.
//
// Patterns are "/"-separated segments: literal text, a "{name}" capture of one
// segment, or a final "{*name}" capture of the non-empty rest of the path.
// Literal segments match the raw path segment; captures are percent-decoded.
// When several routes match, the more specific one wins segment by segment
// (literal, then capture, then tail).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace ostrel::http {

using Handler = std::function<awaitable<Response>(Request)>;

inline constexpr std::size_t default_body_limit = 2 * 1024 * 1024;

struct RouteOptions {
  std::size_t body_limit = default_body_limit;
  // Call the handler once the headers are read; it reads the body itself
  // with Request::read_body (so it can refuse a request before its body).
  bool defer_body = false;
};

class Router {
 public:
  Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;
  Router(const Router&);
  Router& operator=(const Router&);
  ~Router();

  // Fails on a malformed pattern or a route already taken for that method.
  Status add(std::string method, std::string_view pattern, Handler handler, RouteOptions options = {});
  // Adds every route of `other`; fails on the first conflict.
  Status merge(const Router& other);

  struct Match {
    enum class Outcome { found, not_found, method_not_allowed, bad_path };
    Outcome outcome = Outcome::not_found;
    const Handler* handler = nullptr;
    RouteOptions options;
    PathParams params;
    std::string allow;  // for method_not_allowed: "GET,POST"
    std::string error;  // for bad_path
  };
  // `path` is the raw path without query. HEAD falls back to a GET route.
  Match match(std::string_view method, std::string_view path) const;

  // Answers a request as the server does, reading the body in memory: for
  // tests and for composing routers without a socket.
  awaitable<Response> handle(Request request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Percent-decodes text; an invalid escape stays as written. Fails when the
// result is not UTF-8.
Result<std::string> percent_decode(std::string_view text);

}  // namespace ostrel::http
