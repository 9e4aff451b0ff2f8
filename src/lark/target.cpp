/*
 * Turns URLs into what a TLS connection needs and classifies origins and hosts. parse_target takes
 * a URL with any path or query and fills a Target, while is_https_origin accepts only a bare
 * origin.
 */
#include "lark/target.h"

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>

#include "base/text.h"

namespace lark {

base::Result<Target> parse_target(const std::string& url, std::string_view scheme,
                                  std::string_view what) {
  const auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return base::fail(std::string(what) + " is not valid");
  // Schemes are case-insensitive: "WSS://" is as secure as "wss://".
  if (base::ascii_lower(parsed->scheme()) != scheme) {
    return base::fail(std::string(what) + " is not " + std::string(scheme) + "://");
  }
  Target t;
  t.host = std::string(parsed->host_address());
  t.port = parsed->has_port() ? std::string(parsed->port()) : "443";
  t.host_header = std::string(parsed->encoded_host_and_port());
  t.path_query = std::string(parsed->encoded_target());
  if (t.path_query.empty() || t.path_query.front() != '/') t.path_query = "/" + t.path_query;
  return t;
}

bool is_https_origin(std::string_view url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || parsed->scheme() != "https") return false;
  if (!parsed->has_authority() || parsed->has_userinfo() || parsed->encoded_host().empty()) {
    return false;
  }
  if (!parsed->encoded_path().empty() || parsed->has_query()) return false;
  if (!parsed->has_port()) return true;
  const auto port = base::parse_i64(parsed->port());
  return port && *port >= 1 && *port <= 65535;
}

bool is_ip_address(const std::string& host) {
  boost::system::error_code error;
  (void)boost::asio::ip::make_address(host, error);
  return !error;
}

}  // namespace lark
