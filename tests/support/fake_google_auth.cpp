/*
 * Answers OAuth-style token requests over a loopback HTTP server, so token code can be tested
 * without the network. Each request is handled under mu_: its body is split into form pairs and
 * recorded, then method and path pick the answer. Successful answers share one counter for token
 * numbers, and issued_ keeps the tokens in order. The setters take the same lock, so a test may
 * change lifetime, failures or delay while the server runs.
 */
#include "support/fake_google_auth.hpp"

#include <nlohmann/json.hpp>

#include "core/hex.hpp"
#include "json/text.hpp"

namespace ostrel::test {

std::string FakeGoogleAuth::Form::value(const std::string& name) const {
  for (const auto& [k, v] : pairs)
    if (k == name) return v;
  // A missing field and an empty one look the same here; handle() refuses both.
  return "";
}

// The handler captures this. server_ is the last member declared, so the mutex and the lists exist
// before a request can arrive.
FakeGoogleAuth::FakeGoogleAuth()
    : server_(std::make_unique<FakeHttpServer>([this](const FakeRequest& r) { return handle(r); })) {}
FakeGoogleAuth::~FakeGoogleAuth() { server_.reset(); }

std::string FakeGoogleAuth::host() const { return "127.0.0.1:" + std::to_string(server_->port()); }

void FakeGoogleAuth::set_expires_in(std::int64_t seconds) {
  std::lock_guard lock(mu_);
  expires_in_ = seconds;
}
void FakeGoogleAuth::fail_next_exchange(int status, int count) {
  std::lock_guard lock(mu_);
  // One entry per failure: (503, 2) and then (400, 1) give 503, 503, 400.
  for (int i = 0; i < count; ++i) failures_.push_back(status);
}
void FakeGoogleAuth::delay_exchanges(std::chrono::milliseconds delay) {
  std::lock_guard lock(mu_);
  delay_ = delay;
}
std::vector<FakeGoogleAuth::Form> FakeGoogleAuth::forms() const {
  std::lock_guard lock(mu_);
  return forms_;
}
std::size_t FakeGoogleAuth::exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}
std::vector<std::string> FakeGoogleAuth::issued() const {
  std::lock_guard lock(mu_);
  return issued_;
}

FakeReply FakeGoogleAuth::handle(const FakeRequest& request) {
  std::lock_guard lock(mu_);
  Form form{request.path, request.header("content-type"), {}, request.body};
  std::string_view body = request.body;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    auto eq = pair.find('=');
    // "a=1&b" gives ("a", "1") and ("b", ""): a pair without '=' is a name with an empty value.
    form.pairs.emplace_back(percent_decode_bytes(pair.substr(0, eq), true),
                            eq == std::string_view::npos ? "" : percent_decode_bytes(pair.substr(eq + 1), true));
    // Needed for the last pair: npos + 1 wraps to 0, so the loop would never advance.
    if (amp == std::string_view::npos) break;
    body.remove_prefix(amp + 1);
  }
  forms_.push_back(form);
  auto token_reply = [&](const std::string& prefix, bool exchange) {
    std::string token = prefix + std::to_string(next_++);
    issued_.push_back(token);
    nlohmann::json reply = {{"access_token", token}, {"token_type", "Bearer"}};
    if (exchange) reply["issued_token_type"] = "urn:ietf:params:oauth:token-type:access_token";
    if (expires_in_ >= 0) reply["expires_in"] = expires_in_;
    return FakeReply::json(200, json::dump_value(reply));
  };
  if (request.method == "POST" && request.path == "/token") {
    const std::string grant = form.value("grant_type");
    if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer" && !form.value("assertion").empty())
      return token_reply("sa-token-", false);
    if (grant == "refresh_token" && !form.value("refresh_token").empty()) return token_reply("user-token-", false);
    return FakeReply::json(400, R"({"error":"invalid_grant","error_description":"bad grant"})");
  }
  if (request.method == "POST" && request.path == "/v1/token") {
    ++exchanges_;
    FakeReply reply;
    // An injected failure is used up before the form is looked at, and no token number is spent on
    // it.
    if (!failures_.empty()) {
      int status = failures_.front();
      failures_.erase(failures_.begin());
      reply = FakeReply::json(status, R"({"error":"invalid_request","error_description":"injected"})");
    } else if (form.value("grant_type") != "urn:ietf:params:oauth:grant-type:token-exchange" ||
               form.value("subject_token").empty()) {
      reply = FakeReply::json(400, R"({"error":"invalid_request","error_description":"bad exchange"})");
    } else {
      reply = token_reply("scoped-token-", true);
    }
    // The wait travels in the reply, failures included, so mu_ is not held while it lasts.
    reply.delay = delay_;
    return reply;
  }
  if (request.method == "GET" && request.path == "/computeMetadata/v1/instance/service-accounts/default/token") {
    if (request.header("metadata-flavor") != "Google") return FakeReply::text(403, "Missing Metadata-Flavor");
    return token_reply("metadata-token-", false);
  }
  return FakeReply::text(404, "Not Found");
}

}  // namespace ostrel::test
