/*
 * Repeats an HTTP exchange for as long as the answers are redirects with a Location, rewriting the
 * request between rounds. The loop in follow_redirects owns the request; resolve_location turns
 * the Location into a Hop, or nothing when it is unusable, and redirected applies that Hop. The
 * rewritten request replaces the previous one, so a body or credential dropped at one hop stays
 * dropped for all later ones.
 */
#include "http/client_redirects.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>
#include <cctype>

namespace ostrel::http::detail {

namespace urls = boost::urls;

namespace {

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "METHOD origin/path" of a request, for errors: no query, no credentials.
std::string describe(const ClientRequest& request) {
  const std::string_view target = request.target;
  return request.method + " " + request.origin.to_string() + std::string(target.substr(0, target.find('?')));
}

struct Hop {
  Origin origin;
  std::string target;
};

// The Location resolved against the request that got it: its origin and its
// target (path and query; the fragment is not sent). User information in the
// Location is not sent either.
std::optional<Hop> resolve_location(const ClientRequest& request, std::string_view location) {
  const std::string current = request.origin.to_string() + request.target;
  auto base = urls::parse_uri(current);
  auto reference = urls::parse_uri_reference(location);
  if (!base || !reference) return std::nullopt;
  urls::url resolved;
  if (!urls::resolve(*base, *reference, resolved)) return std::nullopt;
  const std::string scheme = lower_ascii(resolved.scheme());
  if ((scheme != "http" && scheme != "https") || !resolved.has_authority() || resolved.encoded_host().empty())
    return std::nullopt;
  // Rebuilding from scheme, host and port leaves user information out. Lower case matters because
  // Origin compares its host byte for byte, and a mismatch costs the request its credentials.
  std::string origin_text = scheme + "://" + lower_ascii(resolved.encoded_host());
  if (resolved.has_port() && !resolved.port().empty()) origin_text += ":" + std::string(resolved.port());
  auto origin = Origin::parse(origin_text);
  if (!origin) return std::nullopt;
  Hop hop{std::move(*origin), std::string(resolved.encoded_path())};
  if (hop.target.empty()) hop.target = "/";
  if (resolved.has_query()) hop.target += "?" + std::string(resolved.encoded_query());
  return hop;
}

// The entries of `names` must be lower case, since only `name` is folded.
bool names_any(std::string_view name, std::initializer_list<std::string_view> names) {
  const std::string folded = lower_ascii(name);
  return std::ranges::find(names, std::string_view(folded)) != names.end();
}

// The request repeated for the redirect `status` to `hop`.
ClientRequest redirected(ClientRequest request, int status, Hop hop) {
  // HEAD stays HEAD on 303, while PUT becomes GET there but is repeated as PUT on 301 or 302.
  const bool to_get =
      status == 303 ? request.method != "HEAD" : (status == 301 || status == 302) && request.method == "POST";
  if (to_get) {
    request.method = "GET";
    request.body.reset();
    std::erase_if(request.headers, [](const auto& header) {
      return names_any(header.first,
                       {"content-type", "content-length", "content-encoding", "transfer-encoding"});
    });
  }
  // Compare before hop.origin is moved from below.
  if (!(hop.origin == request.origin)) {
    request.secret_headers.clear();
    std::erase_if(request.headers, [](const auto& header) {
      return names_any(header.first, {"authorization", "proxy-authorization", "cookie"});
    });
  }
  request.origin = std::move(hop.origin);
  request.target = std::move(hop.target);
  return request;
}

}  // namespace

asio::awaitable<ClientResult<ClientResponse>> follow_redirects(ClientRequest request, std::size_t max,
                                                               Exchange once) {
  for (std::size_t followed = 0;; ++followed) {
    // The request is kept for a redirect; its body is shared, not copied.
    auto response = co_await once(request);
    if (!response || !is_redirect(response->status())) co_return response;
    const std::optional<std::string> location = response->header("location");
    if (!location) co_return response;
    // With max 2, redirects are followed at counts 0 and 1 and the third fails. With max 0 the
    // first one carrying a Location fails.
    if (followed == max) {
      co_return std::unexpected(
          ClientFailure{FailureKind::after_connect, Error(describe(request) + ": too many redirects")});
    }
    std::optional<Hop> hop = resolve_location(request, *location);
    if (!hop) {
      co_return std::unexpected(ClientFailure{
          FailureKind::after_connect,
          Error(describe(request) + ": redirect to an unsupported location", ErrorKind::invalid_input)});
    }
    // The old response is destroyed unread at the end of this round, which closes its connection.
    request = redirected(std::move(request), response->status(), std::move(*hop));
  }
}

}  // namespace ostrel::http::detail
