// What every HTTPS request and every long connection of a channel shares:
// the TLS trust (the built-in roots plus an optional extra file) and the
// deadlines of each network step. The exchanges themselves are HttpSession's
// (http_session.h) and the long connection's. Nothing here logs.
#pragma once

#include <memory>
#include <string_view>

#include "lark/deadlines.h"

namespace boost::asio::ssl {
class context;
}

namespace lark {

class HttpClient {
 public:
  // Trusts the built-in roots plus the certificates of `extra_ca_pem`; every
  // step of every exchange keeps to `deadlines`.
  explicit HttpClient(std::string_view extra_ca_pem, Deadlines deadlines = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  boost::asio::ssl::context& tls_context();
  const Deadlines& deadlines() const;

 private:
  std::shared_ptr<boost::asio::ssl::context> tls_;
  Deadlines deadlines_;
};

}  // namespace lark
