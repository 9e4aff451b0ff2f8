// TLS trust for every connection the adapter makes: the public web roots
// built into the program plus, optionally, the certificates of one extra PEM
// file. The operating system's store is never consulted.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace boost::asio::ssl {
class context;
}

namespace lark {

// The built-in roots, Mozilla's list (see scripts/refresh-roots).
extern const std::string_view kBuiltInRoots;

// Succeeds when `pem` holds at least one well-formed certificate.
base::Status check_ca_pem(std::string_view pem);

// A client context verifying peers against the built-in roots and the
// certificates in `extra_ca_pem` (which may be empty).
std::shared_ptr<boost::asio::ssl::context> make_client_context(std::string_view extra_ca_pem);

// Prepares one client connection: SNI (not for IP addresses) and the host
// name (or IP address) that the certificate must name.
void prepare_client_ssl(SSL* ssl, const std::string& host);

// Why verification failed on `ssl`, e.g. "certificate has expired", or empty
// when it did not fail.
std::string verify_failure(SSL* ssl);

}  // namespace lark
