// One TLS connection to one host, HTTPS or WSS: dialled (name resolution,
// TCP, the TLS handshake, each within its deadline), then read and written
// through a small interface of its own.
//
// Beast's HTTP and WebSocket protocols run on top of it. Its reads, writes
// and shutdown hand their completion handlers to the TLS layer type-erased,
// so that those protocols' templates are instantiated over this one simple
// stream, and the TLS and TCP layers' once, in secure_stream.cpp: the layered
// stream types cost the networking units most of their compile time.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"
#include "lark/deadlines.h"
#include "lark/target.h"

namespace boost::asio::ssl {
class context;
}

namespace lark {

// Why a connection could not be made, and at which step.
struct DialError {
  enum class Stage { resolve, connect, tls };
  Stage stage;
  // The expiry's text when the step ran out of time; else what failed, e.g.
  // "Connection refused" or "certificate verify failed: certificate has expired".
  std::string text;
  bool timed_out = false;
};

class SecureStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using IoHandler =
      boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using ShutdownHandler = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  // Writes of several buffers are copied into one up to this size, so that
  // a small message (a WebSocket frame's header and payload) leaves as one
  // TLS record rather than one per buffer.
  static constexpr std::size_t kCoalesceLimit = 16 * 1024;

  SecureStream(const executor_type& executor, boost::asio::ssl::context& tls);
  SecureStream(SecureStream&&) noexcept;
  SecureStream& operator=(SecureStream&&) noexcept;
  ~SecureStream();

  executor_type get_executor() const noexcept;

  // Connects to `target` and makes the TLS handshake. The timer is left
  // unarmed. On failure the stream is of no further use.
  boost::asio::awaitable<base::Result<void, DialError>> dial(const Target& target,
                                                            const Deadlines& deadlines,
                                                            const std::optional<Budget>& budget);

  // Every operation pending at `at` (or started after it) then fails with
  // boost::beast::error::timeout, and the connection is closed.
  void expires_at(SteadyClock::time_point at);
  void expires_never();

  // Small writes leave at once instead of waiting for the peer to
  // acknowledge the previous one (Nagle's algorithm off).
  void send_at_once();

  // Drops the TCP connection without a TLS goodbye; pending operations end.
  void close();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer buffer) {
          start_read(buffer, IoHandler(std::move(handler)));
        },
        token, first_of<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer buffer) {
          start_write(buffer, IoHandler(std::move(handler)));
        },
        token, flatten(buffers));
  }

  // The TLS goodbye (close_notify), then the TCP connection is closed.
  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) { start_shutdown(ShutdownHandler(std::move(handler))); }, token);
  }

 private:
  struct Impl;

  void start_read(boost::asio::mutable_buffer buffer, IoHandler handler);
  void start_write(boost::asio::const_buffer buffer, IoHandler handler);
  void start_shutdown(ShutdownHandler handler);

  // The first buffer of a sequence that is not empty (TLS reads and writes
  // take one buffer at a time); an empty one when all are.
  template <class Buffer, class Buffers>
  static Buffer first_of(const Buffers& buffers) {
    for (auto at = boost::asio::buffer_sequence_begin(buffers);
         at != boost::asio::buffer_sequence_end(buffers); ++at) {
      const Buffer buffer(*at);
      if (buffer.size() != 0) return buffer;
    }
    return Buffer();
  }

  // What one write of `buffers` hands to TLS: the first buffer when it is
  // all there is, or large on its own; else the buffers' first bytes copied
  // into one, up to kCoalesceLimit.
  template <class ConstBuffers>
  boost::asio::const_buffer flatten(const ConstBuffers& buffers) {
    const auto first = first_of<boost::asio::const_buffer>(buffers);
    const std::size_t total = boost::asio::buffer_size(buffers);
    if (first.size() == total || first.size() >= kCoalesceLimit) return first;
    coalesced_.resize(std::min(total, kCoalesceLimit));
    boost::asio::buffer_copy(boost::asio::buffer(coalesced_), buffers);
    return boost::asio::buffer(coalesced_);
  }

  std::unique_ptr<Impl> impl_;
  // The bytes of the write in progress when its buffers were coalesced; a
  // stream has at most one write in progress.
  std::string coalesced_;
};

// How Beast's WebSocket stream ends a connection over a SecureStream: the
// TLS goodbye when it closes the WebSocket, an abrupt close on a failure.
void beast_close_socket(SecureStream& stream);

template <class Handler>
void async_teardown(boost::beast::role_type, SecureStream& stream, Handler&& handler) {
  stream.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace lark
