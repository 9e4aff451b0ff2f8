/*
 * Builds client TLS contexts that verify the peer, then sets up and explains single connections.
 * check_ca_pem and make_client_context read PEM text through the same helper, but only the former
 * reports a bad one. prepare_client_ssl has to run before the handshake, and verify_failure is
 * meaningful after it.
 */
#include "lark/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>

#include "lark/lazy_roots.h"
#include "lark/target.h"

namespace lark {

namespace ssl = boost::asio::ssl;

namespace {

// Adds every certificate of `pem` to `store`; returns how many were added,
// or -1 when a certificate is malformed.
int add_certificates(X509_STORE* store, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return -1;
  int added = 0;
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // The store takes its own reference, so the certificate is freed below in either case; a null
    // store means only counting.
    if (store != nullptr) X509_STORE_add_cert(store, cert);  // duplicates are harmless
    X509_free(cert);
    ++added;
  }
  // Running out of PEM blocks is the normal end; anything else is damage.
  const unsigned long error = ERR_peek_last_error();
  // Two good certificates end with "no start line" and give 2; text without any PEM block ends the
  // same way and gives 0.
  const bool clean_end = error == 0 || (ERR_GET_LIB(error) == ERR_LIB_PEM &&
                                        ERR_GET_REASON(error) == PEM_R_NO_START_LINE);
  // OpenSSL's error queue belongs to the thread, so an entry left here could be mistaken for the
  // failure of a later call.
  ERR_clear_error();
  BIO_free(bio);
  return clean_end ? added : -1;
}

}  // namespace

base::Status check_ca_pem(std::string_view pem) {
  const int count = add_certificates(nullptr, pem);
  if (count < 0) return base::fail("it holds a malformed certificate");
  if (count == 0) return base::fail("it holds no PEM certificate");
  return {};
}

std::shared_ptr<ssl::context> make_client_context(std::string_view extra_ca_pem) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  context->set_verify_mode(ssl::verify_peer);
  X509_STORE* store = SSL_CTX_get_cert_store(context->native_handle());
  install_lazy_roots(store, kBuiltInRoots);
  if (!extra_ca_pem.empty()) add_certificates(store, extra_ca_pem);
  return context;
}

void prepare_client_ssl(SSL* ssl, const std::string& host) {
  const bool is_ip = is_ip_address(host);
  // SNI carries DNS names only, never address literals.
  if (!is_ip) SSL_set_tlsext_host_name(ssl, host.c_str());
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  if (is_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    // "*.example.com" still matches, but "f*.example.com" does not.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
}

std::string verify_failure(SSL* ssl) {
  const long result = SSL_get_verify_result(ssl);
  // OpenSSL also reports X509_V_OK when the peer sent no certificate, so an empty result is no
  // proof of a verified peer.
  if (result == X509_V_OK) return {};
  return X509_verify_cert_error_string(result);
}

}  // namespace lark
