// Finding the addresses to connect to, for the two networking units.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <string>
#include <tuple>

#include "lark/target.h"

namespace lark {

using ResolveResult =
    std::tuple<boost::system::error_code, boost::asio::ip::tcp::resolver::results_type>;

// The addresses of `host` at `port` (digits). A host that is already an IP
// address is taken as it stands, in this thread: resolving a name starts a
// thread of Asio's own for getaddrinfo, which also reads the system's
// name-service set-up, and a one-shot verb would pay both for nothing.
inline boost::asio::awaitable<ResolveResult> resolve(const std::string& host,
                                                     const std::string& port) {
  using tcp = boost::asio::ip::tcp;
  tcp::resolver resolver(co_await boost::asio::this_coro::executor);
  if (is_ip_address(host)) {
    boost::system::error_code error;
    auto endpoints = resolver.resolve(
        host, port, tcp::resolver::numeric_host | tcp::resolver::numeric_service, error);
    co_return ResolveResult{error, std::move(endpoints)};
  }
  co_return co_await resolver.async_resolve(host, port,
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
}

}  // namespace lark
