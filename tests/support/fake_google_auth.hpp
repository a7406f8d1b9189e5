// A loopback fake of Google's token endpoints: the OAuth token endpoint
// (jwt-bearer and refresh_token grants), the Security Token Service
// exchange (/v1/token) and the metadata server's token route.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_gcs.hpp"

namespace ostrel::test {

class FakeGoogleAuth {
 public:
  FakeGoogleAuth();
  ~FakeGoogleAuth();

  std::string origin() const { return server_->origin(); }
  std::string token_uri() const { return origin() + "/token"; }
  std::string host() const;  // "127.0.0.1:P" (for GCE_METADATA_HOST)

  // Lifetime in the replies (default 3600); a negative value leaves it out.
  void set_expires_in(std::int64_t seconds);
  // The next replies of /v1/token answer this status (FIFO).
  void fail_next_exchange(int status, int count = 1);
  void delay_exchanges(std::chrono::milliseconds delay);

  struct Form {
    std::string path;
    std::string content_type;
    std::vector<std::pair<std::string, std::string>> pairs;  // decoded, in order
    std::string raw;
    std::string value(const std::string& name) const;
  };
  std::vector<Form> forms() const;
  std::size_t exchanges() const;
  // Tokens handed out so far, in order.
  std::vector<std::string> issued() const;

 private:
  FakeReply handle(const FakeRequest& request);

  mutable std::mutex mu_;
  std::int64_t expires_in_ = 3600;
  std::vector<int> failures_;
  std::chrono::milliseconds delay_{0};
  std::vector<Form> forms_;
  std::vector<std::string> issued_;
  std::size_t exchanges_ = 0;
  std::uint64_t next_ = 1;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace ostrel::test
