/*
 * Turns a connection string into checked settings and locates the certificate file for TLS.
 * Parsing lets libpq split the text, sorts its options into those handled here, those dropped and
 * those passed on, then checks the TLS mode and timeout. Last, hosts, addresses and ports are
 * paired by position into endpoints.
 */
#include "postgres/settings.hpp"

#include <libpq-fe.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>

namespace ostrel::postgres {
namespace {

// Empty pieces are kept, since position pairs the lists: "a,,b" gives "a", "" and "b".
std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    // For the last piece comma is npos, and substr cuts the oversized length to what is left.
    out.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// Options the transport logic sets itself; a connection string cannot
// weaken verification or smuggle in client certificates through them.
bool is_managed_option(std::string_view key) {
  // A key that matches here but has no branch of its own in parse, such as sslrootcert, is dropped
  // without an error.
  return key == "host" || key == "hostaddr" || key == "port" || key == "sslmode" || key == "sslrootcert" ||
         key == "sslcert" || key == "sslkey" || key == "sslcrl" || key == "sslcrldir" || key == "sslsni" ||
         key == "ssl_min_protocol_version" || key == "gssencmode" || key == "requiressl" ||
         key == "connect_timeout";
}

}  // namespace

Result<ConnectionSettings> ConnectionSettings::parse(std::string_view text) {
  char* errmsg = nullptr;
  PQconninfoOption* parsed = PQconninfoParse(std::string(text).c_str(), &errmsg);
  if (!parsed) {
    // libpq leaves errmsg null when it ran out of memory. The text is copied before PQfreemem
    // releases it.
    std::string message = errmsg ? errmsg : "out of memory";
    if (errmsg) PQfreemem(errmsg);
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    return fail(std::move(message), ErrorKind::invalid_input);
  }
  ConnectionSettings s;
  std::string host, hostaddr, port, sslmode, timeout;
  for (auto* o = parsed; o->keyword; ++o) {
    // libpq lists the options it knows; those the string did not set have a null value.
    if (!o->val) continue;
    std::string key = o->keyword, val = o->val;
    if (key == "host") host = val;
    else if (key == "hostaddr") hostaddr = val;
    else if (key == "port") port = val;
    else if (key == "sslmode") sslmode = val;
    else if (key == "connect_timeout") timeout = val;
    else if (!is_managed_option(key)) s.options_.emplace_back(key, val);
  }
  // The values were copied into strings, so the array can go before the checks below return early.
  PQconninfoFree(parsed);

  if (sslmode.empty() || sslmode == "prefer") s.tls_ = TlsMode::prefer;
  else if (sslmode == "disable") s.tls_ = TlsMode::disable;
  else if (sslmode == "require") s.tls_ = TlsMode::require;
  else
    return fail("invalid sslmode \"" + sslmode + "\" (expected disable, prefer or require)",
                ErrorKind::invalid_input);

  if (!timeout.empty()) {
    long seconds = 0;
    // The whole text must be a number, so "10s" fails.
    auto [end, ec] = std::from_chars(timeout.data(), timeout.data() + timeout.size(), seconds);
    if (ec != std::errc() || end != timeout.data() + timeout.size() || seconds < 0)
      return fail("invalid connect_timeout \"" + timeout + "\"", ErrorKind::invalid_input);
    // libpq treats 0 as "no limit" and raises 1 to 2 seconds.
    if (seconds > 0) s.connect_timeout_ = std::chrono::seconds(std::max(seconds, 2L));
  }

  // With no host there is still one endpoint, with an empty name.
  auto hosts = host.empty() ? std::vector<std::string>{""} : split_commas(host);
  auto addrs = hostaddr.empty() ? std::vector<std::string>{} : split_commas(hostaddr);
  auto ports = port.empty() ? std::vector<std::string>{} : split_commas(port);
  // Addresses given alone set the number of endpoints, with empty names.
  if (!addrs.empty() && host.empty()) hosts.assign(addrs.size(), "");
  if (!addrs.empty() && addrs.size() != hosts.size())
    return fail("could not match " + std::to_string(addrs.size()) + " host addresses to " +
                    std::to_string(hosts.size()) + " host names",
                ErrorKind::invalid_input);
  // A single port serves every host: "h1,h2" with port 5433 gives two endpoints on 5433.
  if (ports.size() > 1 && ports.size() != hosts.size())
    return fail("could not match " + std::to_string(ports.size()) + " port numbers to " +
                    std::to_string(hosts.size()) + " hosts",
                ErrorKind::invalid_input);
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    Endpoint e;
    e.host = hosts[i];
    if (!addrs.empty()) e.hostaddr = addrs[i];
    if (!ports.empty()) e.port = ports.size() == 1 ? ports[0] : ports[i];
    s.endpoints_.push_back(std::move(e));
  }
  return s;
}

Result<std::string> system_trust_store() {
  std::string path;
  // A variable set to an empty string counts as unset.
  if (const char* env = std::getenv(X509_get_default_cert_file_env()); env && *env) path = env;
  else path = X509_get_default_cert_file();
  if (::access(path.c_str(), R_OK) != 0)
    return fail(Error::io("read trust store " + path, errno));
  return path;
}

}  // namespace ostrel::postgres
