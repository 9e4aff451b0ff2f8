// The HTTPS client every request of a channel goes through, and sessions
// that keep one connection alive across several requests, so that a token
// request and the send that follows share one TLS handshake. Nothing here
// logs.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "channel/channel.h"

namespace boost::asio::ssl {
class context;
}

namespace lark {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  unsigned status = 0;
  std::string reason;  // the standard phrase of `status`
  std::string body;
  HttpHeaders headers;  // as received, names in the server's case

  // The value of the first header named `name`, compared without case.
  std::optional<std::string_view> header(std::string_view name) const;
};

// A request that got no answer. `text` may name the URL; show it only
// through scrub().
struct HttpError {
  std::string text;
  std::string url;
};

// The error's text with the request URL removed.
std::string scrub(const HttpError& error);

// The start of an answer whose body is read piece by piece.
struct HttpHead {
  unsigned status = 0;
  std::string reason;
  std::string content_type;                     // "" when there is none
  std::optional<std::uint64_t> content_length;  // when the answer announced one
};

// Takes a streamed answer: its head once, then its body in pieces, in order.
// A failure stops the exchange there and drops the connection.
class BodySink {
 public:
  virtual ~BodySink() = default;
  virtual base::Status head(const HttpHead& head) = 0;
  virtual base::Status body(std::string_view piece) = 0;
};

using HttpTimeout = std::optional<std::chrono::milliseconds>;

struct HttpConnection;

class HttpClient {
 public:
  // Trusts the built-in roots plus the certificates of `extra_ca_pem`.
  explicit HttpClient(std::string_view extra_ca_pem);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `json_body` to an https:// URL on a connection of its own. With a
  // timeout, each step of the exchange (connect, handshake, write, read) must
  // finish within it.
  channel::Async<base::Result<HttpResponse, HttpError>> post_json(std::string url,
                                                                  HttpHeaders headers,
                                                                  std::string json_body,
                                                                  HttpTimeout timeout = {});

  // The TLS settings of this client, for the long connection to share.
  boost::asio::ssl::context& tls_context();

  // How many TLS handshakes this client has made.
  int handshakes() const;

 private:
  friend class HttpSession;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A run of requests through one client that reuse one kept-alive connection.
// A session belongs to one coroutine: its connection is bound to that
// coroutine's executor and is closed when the session goes out of scope.
class HttpSession {
 public:
  explicit HttpSession(HttpClient& client);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // As HttpClient::post_json, on the session's connection when it is still
  // open and leads to the same host.
  channel::Async<base::Result<HttpResponse, HttpError>> post_json(std::string url,
                                                                  HttpHeaders headers,
                                                                  std::string json_body,
                                                                  HttpTimeout timeout = {});

  // GETs an https:// URL and hands the answer to `sink` as it arrives, so
  // that a body of any size passes through without being held. Returns the
  // answer's head once the body has ended; a failure of the sink comes back
  // as an error with the sink's text.
  channel::Async<base::Result<HttpHead, HttpError>> get(std::string url, HttpHeaders headers,
                                                        BodySink& sink, HttpTimeout timeout = {});

 private:
  HttpClient& client_;
  std::unique_ptr<HttpConnection> kept_;
};

}  // namespace lark
