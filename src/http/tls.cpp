#include "http/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <string>

namespace ostrel::http::tls {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>> client_context() {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
      return fail("TLS: cannot require TLS 1.2");
    ctx->set_default_verify_paths();
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    return fail(std::string("TLS: cannot build the client context: ") + e.what());
  }
}

Status expect_peer(ssl_st* ssl, std::string_view host) {
  std::string name(host);
  boost::system::error_code ec;
  auto address = boost::asio::ip::make_address(name, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (!ec) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, address.to_string().c_str()) != 1)
      return fail("TLS: cannot set the expected peer address " + name);
    return {};
  }
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)
    return fail("TLS: cannot set the expected peer name " + name);
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return fail("TLS: cannot set the server name " + name);
  return {};
}

std::string verify_failure(ssl_st* ssl) {
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return "";
  return X509_verify_cert_error_string(result);
}

}  // namespace ostrel::http::tls
