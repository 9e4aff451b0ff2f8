#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace lark {

// Where one secure request or connection goes: what to connect to, the name
// the server's certificate must carry, and what to ask for.
struct Target {
  std::string host;         // for connecting and for the certificate check
  std::string port;         // "443" when the URL names none
  std::string host_header;  // host[:port] as written in the URL
  std::string path_query;   // "/" when the URL has no path
  std::string key() const { return host + ":" + port; }
};

// Splits `url`, which must use `scheme` ("https" or "wss"). `what` names the
// URL in the error texts, e.g. "the connection URL is not wss://". The URL
// itself never appears in them: it may carry a ticket.
base::Result<Target> parse_target(const std::string& url, std::string_view scheme,
                                  std::string_view what);

// Whether `url` is an https:// origin: the scheme, a host and an optional
// port (1 to 65535), and nothing else: no user, path, query or fragment.
bool is_https_origin(std::string_view url);

// Whether `host` is an IP address rather than a name: it is then connected
// to as it stands and checked against the certificate's IP addresses.
bool is_ip_address(const std::string& host);

}  // namespace lark
