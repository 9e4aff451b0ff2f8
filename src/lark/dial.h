// The first steps of every connection the adapter makes, HTTPS or WSS:
// finding the host's addresses, connecting, and the TLS handshake, each
// within its deadline.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <optional>
#include <string>

#include "base/result.h"
#include "lark/deadlines.h"
#include "lark/target.h"

namespace lark {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Why a connection could not be made, and at which step.
struct DialError {
  enum class Stage { resolve, connect, tls };
  Stage stage;
  // The expiry's text when the step ran out of time; else what failed, e.g.
  // "Connection refused" or "certificate verify failed: certificate has expired".
  std::string text;
  bool timed_out = false;
};

// Connects `stream` to `target` and makes the TLS handshake; the stream's
// timer is left unarmed. On failure the stream is of no further use.
boost::asio::awaitable<base::Result<void, DialError>> dial(TlsStream& stream, const Target& target,
                                                           const Deadlines& deadlines,
                                                           const std::optional<Budget>& budget);

}  // namespace lark
