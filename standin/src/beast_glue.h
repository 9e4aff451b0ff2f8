// Between Beast's HTTP messages and the plain values the model works on.
// Only the networking sources include this.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "standin/src/http_types.h"
#include "standin/src/open_api.h"
#include "standin/src/platform.h"
#include "standin/src/tls_connection.h"

namespace standin {

using BeastRequest = boost::beast::http::request<boost::beast::http::string_body>;
using BeastResponse = boost::beast::http::response<boost::beast::http::string_body>;

inline HttpRequest plain_request(const BeastRequest& request) {
  HttpRequest out;
  out.method = std::string(request.method_string());
  out.target = std::string(request.target());
  for (const auto& field : request)
    out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  out.body = request.body();
  return out;
}

// Takes the answer by value, so that a large body is moved, not copied.
inline BeastResponse beast_response(HttpAnswer answer, unsigned version, bool keep_alive) {
  BeastResponse response(static_cast<boost::beast::http::status>(answer.status), version);
  response.set(boost::beast::http::field::server, "lark-standin");
  if (!answer.content_type.empty())
    response.set(boost::beast::http::field::content_type, answer.content_type);
  for (const auto& [name, value] : answer.headers)
    response.insert(name, value);
  response.body() = std::move(answer.body);
  response.keep_alive(keep_alive);
  response.prepare_payload();
  return response;
}

class TlsSetup {
 public:
  std::map<std::string, std::unique_ptr<boost::asio::ssl::context>, std::less<>> contexts;

  boost::asio::ssl::context& context(std::string_view mode) { return *contexts.find(mode)->second; }
};

// A listening socket on 127.0.0.1:port (port 0: the system chooses).
base::Result<boost::asio::ip::tcp::acceptor> listen_on_loopback(boost::asio::io_context& io,
                                                                std::uint16_t port);

// Takes over a TLS stream whose WebSocket upgrade request was accepted and
// runs the long connection on it until either side ends it.
void start_long_connection(TlsConnection stream, BeastRequest upgrade_request, Platform& platform,
                           Upgrade upgrade);

}  // namespace standin
