/*
 * Builds one TLS context at construction and hands out references to it and to the deadlines, so
 * users must not outlive the client.
 */
#include "lark/http_client.h"

#include <boost/asio/ssl/context.hpp>

#include "lark/tls.h"

namespace lark {

HttpClient::HttpClient(std::string_view extra_ca_pem, Deadlines deadlines)
    : tls_(make_client_context(extra_ca_pem)), deadlines_(deadlines) {}

HttpClient::~HttpClient() = default;

boost::asio::ssl::context& HttpClient::tls_context() {
  return *tls_;
}

const Deadlines& HttpClient::deadlines() const {
  return deadlines_;
}

}  // namespace lark
