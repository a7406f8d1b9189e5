/*
 * Builds client TLS contexts and ties single connections to the peer they should reach. A context
 * fixes the protocol floor, the trusted roots and optionally a client certificate, and can serve
 * many connections. It checks only that a certificate chains to a trusted root, so each connection
 * also needs expect_peer() before its handshake to check whom the certificate names. After a
 * failed handshake, verify_failure() gives OpenSSL's reason.
 */
#include "http/tls.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace ostrel::http::tls {

namespace ssl = boost::asio::ssl;

Result<std::shared_ptr<ssl::context>> client_context() { return client_context(std::nullopt, std::nullopt); }

namespace {

// Adds every PEM certificate of `pem` to the context's (empty) store.
Status trust_only_pem(ssl::context& ctx, const std::string& pem) {
  // The BIO reads the string's memory in place, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return fail("TLS: cannot read the trusted certificates");
  // Borrowed from the context, which keeps ownership, so it is not freed here.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.native_handle());
  int added = 0;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    const int ok = X509_STORE_add_cert(store, cert);
    // The store holds its own reference to the certificate, so this one is released whether or not
    // adding it worked.
    X509_free(cert);
    if (ok != 1) return fail("TLS: cannot add a trusted certificate");
    ++added;
  }
  ERR_clear_error();  // the end of the PEM data reads as an error
  // Without this check, text holding no certificate would yield a context whose every handshake
  // fails, far from the cause.
  if (added == 0) return fail("TLS: the trusted certificates hold no PEM certificate");
  return {};
}

}  // namespace

Result<std::shared_ptr<ssl::context>> client_context(const std::optional<std::string>& trust_pem,
                                                     const std::optional<ClientIdentity>& identity) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1)
      return fail("TLS: cannot require TLS 1.2");
    // Only one branch fills the store. Loading the default paths as well would let any publicly
    // issued certificate pass where the caller named its own roots.
    if (trust_pem) {
      TRY(trust_only_pem(*ctx, *trust_pem));
    } else {
      ctx->set_default_verify_paths();
    }
    ctx->set_verify_mode(ssl::verify_peer);
    if (identity) {
      boost::system::error_code ec;
      // The error_code overload gives a bad chain its own message instead of throwing to the catch
      // below. The certificate goes in before the key, which is then checked against it.
      ctx->use_certificate_chain(boost::asio::buffer(identity->certificate_pem), ec);
      if (ec) return fail("TLS: the client certificate is not a PEM certificate chain");
      const std::string& key_pem = identity->key_pem.reveal();
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                    BIO_free);
      // A failed BIO gives a null key and so takes the same error path as unreadable text.
      std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
          bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
      if (!key) {
        // OpenSSL's error queue belongs to the thread; entries left behind could be taken for the
        // failure of a later, unrelated TLS call.
        ERR_clear_error();
        return fail("TLS: the client key is not a PEM private key");
      }
      if (SSL_CTX_use_PrivateKey(ctx->native_handle(), key.get()) != 1 ||
          SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
        ERR_clear_error();
        return fail("TLS: the client key does not belong to the client certificate");
      }
    }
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
  // A wildcard must fill a whole label: *.example.com can match api.example.com, but
  // a*.example.com cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  if (X509_VERIFY_PARAM_set1_host(param, name.c_str(), name.size()) != 1)
    return fail("TLS: cannot set the expected peer name " + name);
  // Separate from the check above: this tells the server which certificate to present, the other
  // judges the one that arrives.
  if (SSL_set_tlsext_host_name(ssl, name.c_str()) != 1) return fail("TLS: cannot set the server name " + name);
  return {};
}

std::string verify_failure(ssl_st* ssl) {
  // The result is also X509_V_OK when no certificate has been checked, so an empty text does not
  // prove that the peer was verified.
  long result = SSL_get_verify_result(ssl);
  if (result == X509_V_OK) return "";
  return X509_verify_cert_error_string(result);
}

}  // namespace ostrel::http::tls
