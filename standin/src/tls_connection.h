// The server side of one TLS connection on the HTTPS port, behind a small
// interface of its own that Beast's HTTP and WebSocket code read and write.
//
// Reads, writes and the TLS goodbye hand their handlers to the TLS layer
// type-erased: the protocols' templates are then instantiated over this one
// plain stream, and the TLS layer's only once, in tls_connection.cpp, which
// more than halves the compile time of the networking sources.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace boost::asio::ssl {
class context;
}

namespace standin {

class TlsConnection {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Done = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  using Ended = boost::asio::any_completion_handler<void(boost::system::error_code)>;

  TlsConnection(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& tls);
  TlsConnection(TlsConnection&&) noexcept;
  TlsConnection& operator=(TlsConnection&&) noexcept;
  ~TlsConnection();

  executor_type get_executor() const noexcept;

  // The server's side of the handshake.
  boost::asio::awaitable<boost::system::error_code> handshake();

  // The client's side, checking the server's certificate against `host`
  // (the stand-in's own tests connect as a client).
  template <class Token>
  auto async_client_handshake(const std::string& host, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto ended, const std::string& host) {
          greet_as_client(host, Ended(std::move(ended)));
        },
        token, host);
  }

  // Reads and discards whatever the client sends, without a word back,
  // until it closes the connection or `longest` has passed.
  boost::asio::awaitable<void> hold_silent(std::chrono::steady_clock::duration longest);

  // Operations still pending then fail with a timeout, and the connection
  // is closed.
  void expires_after(std::chrono::steady_clock::duration within);
  void expires_never();

  // Closes the connection at once, with no TLS goodbye: what a client sees
  // when a server or a proxy on the way gives up on it.
  void drop();

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto done, boost::asio::mutable_buffer into) {
          read_into(into, Done(std::move(done)));
        },
        token, front<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto done, boost::asio::const_buffer from) {
          write_from(from, Done(std::move(done)));
        },
        token, joined(buffers));
  }

  template <class Token>
  auto async_shutdown(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto ended) { say_goodbye(Ended(std::move(ended))); }, token);
  }

 private:
  struct Tls;

  void greet_as_client(const std::string& host, Ended ended);
  void read_into(boost::asio::mutable_buffer into, Done done);
  void write_from(boost::asio::const_buffer from, Done done);
  void say_goodbye(Ended ended);

  // The first non-empty buffer of a sequence (TLS takes one at a time).
  template <class Buffer, class Buffers>
  static Buffer front(const Buffers& buffers) {
    auto at = boost::asio::buffer_sequence_begin(buffers);
    const auto end = boost::asio::buffer_sequence_end(buffers);
    for (; at != end; ++at) {
      if (Buffer(*at).size() > 0) return Buffer(*at);
    }
    return Buffer();
  }

  // A write of several small buffers (a frame's header and its payload)
  // goes out as one TLS record: the buffers are copied into one, up to
  // 16 KiB, the most one record holds.
  template <class ConstBuffers>
  boost::asio::const_buffer joined(const ConstBuffers& buffers) {
    constexpr std::size_t kRecord = 16 * 1024;
    const auto first = front<boost::asio::const_buffer>(buffers);
    const std::size_t size = boost::asio::buffer_size(buffers);
    if (size == first.size() || first.size() >= kRecord) return first;
    pending_write_.resize(size < kRecord ? size : kRecord);
    boost::asio::buffer_copy(boost::asio::buffer(pending_write_), buffers);
    return boost::asio::buffer(pending_write_);
  }

  std::unique_ptr<Tls> tls_;
  std::string pending_write_;  // the bytes of a joined write while it is under way
};

// How Beast's WebSocket stream ends a connection: the TLS goodbye after a
// close, a plain close after a failure.
void beast_close_socket(TlsConnection& connection);

template <class Handler>
void async_teardown(boost::beast::role_type, TlsConnection& connection, Handler&& handler) {
  connection.async_shutdown(std::forward<Handler>(handler));
}

}  // namespace standin
