// The HTTPS client every request of a channel goes through. It keeps
// connections alive and reuses them, so a token request and the send that
// follows share one TLS handshake. Nothing here logs.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/src/result.h"
#include "channel/src/channel.h"

namespace boost::asio::ssl {
class context;
}

namespace lark {

struct HttpResponse {
  unsigned status = 0;
  std::string reason;  // the standard phrase of `status`
  std::string body;
};

// A request that got no answer. `text` may name the URL; show it only
// through scrub().
struct HttpError {
  std::string text;
  std::string url;
};

// The error's text with the request URL removed.
std::string scrub(const HttpError& error);

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  // Trusts the built-in roots plus the certificates of `extra_ca_pem`.
  explicit HttpClient(std::string_view extra_ca_pem);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `json_body` to an https:// URL. With a timeout, each step of the
  // exchange (connect, handshake, write, read) must finish within it.
  channel::Async<base::Result<HttpResponse, HttpError>> post_json(
      std::string url, HttpHeaders headers, std::string json_body,
      std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // The TLS settings of this client, for the long connection to share.
  boost::asio::ssl::context& tls_context();

  // How many TLS handshakes this client has made.
  int handshakes() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lark
