/*
 * Runs TLS over a Beast TCP stream, which supplies the deadlines, and keeps both layers behind one
 * pointer. A connection starts with a handshake in either role, then carries reads and writes
 * through the TLS layer until a goodbye or a drop ends it. Deadlines, the silent hold and the drop
 * act on the TCP layer underneath.
 */
#include "standin/src/tls_connection.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <array>

#include "standin/src/as_tuple.h"

namespace standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

struct TlsConnection::Tls {
  Tls(tcp::socket socket, asio::ssl::context& context)
      : stream(beast::tcp_stream(std::move(socket)), context) {}
  asio::ssl::stream<beast::tcp_stream> stream;
};

TlsConnection::TlsConnection(tcp::socket socket, asio::ssl::context& tls)
    : tls_(std::make_unique<Tls>(std::move(socket), tls)) {}
// The moves and the destructor are defined here because destroying the pointer's target needs Tls
// complete. A moved-from connection holds a null pointer, so it may only be assigned to or
// destroyed.
TlsConnection::TlsConnection(TlsConnection&&) noexcept = default;
TlsConnection& TlsConnection::operator=(TlsConnection&&) noexcept = default;
TlsConnection::~TlsConnection() = default;

TlsConnection::executor_type TlsConnection::get_executor() const noexcept {
  return tls_->stream.next_layer().get_executor();
}

asio::awaitable<boost::system::error_code> TlsConnection::handshake() {
  auto [error] = co_await tls_->stream.async_handshake(asio::ssl::stream_base::server, kTuple);
  co_return error;
}

void TlsConnection::greet_as_client(const std::string& host, Ended ended) {
  auto& stream = tls_->stream;
  // Both settings must precede the handshake, which consults them; without verify_peer a failed
  // certificate check would not end it.
  stream.set_verify_mode(asio::ssl::verify_peer);
  stream.set_verify_callback(asio::ssl::host_name_verification(host));
  stream.async_handshake(asio::ssl::stream_base::client,
                         asio::bind_executor(get_executor(), std::move(ended)));
}

asio::awaitable<void> TlsConnection::hold_silent(std::chrono::steady_clock::duration longest) {
  auto& socket = tls_->stream.next_layer();
  // Set once, outside the loop, so a client that keeps sending cannot extend the hold.
  socket.expires_after(longest);
  std::array<char, 4096> discarded;
  for (;;) {
    auto [error, read] = co_await socket.async_read_some(asio::buffer(discarded), kTuple);
    if (error) co_return;
  }
}

void TlsConnection::expires_after(std::chrono::steady_clock::duration within) {
  tls_->stream.next_layer().expires_after(within);
}

void TlsConnection::expires_never() {
  tls_->stream.next_layer().expires_never();
}

void TlsConnection::drop() {
  // Errors are swallowed because the peer may already be gone.
  boost::system::error_code ignored;
  auto& socket = tls_->stream.next_layer().socket();
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
}

// The TCP stream completes some operations through the handler's executor,
// which Asio 1.26 cannot do with the erased executor of an erased handler:
// every handler is bound to the connection's own executor instead.
void TlsConnection::read_into(asio::mutable_buffer into, Done done) {
  tls_->stream.async_read_some(into, asio::bind_executor(get_executor(), std::move(done)));
}

// May take less than offered: of a 4-byte header and 20,000-byte payload, at most 16,384 bytes
// arrive here joined, and the caller offers the rest again.
void TlsConnection::write_from(asio::const_buffer from, Done done) {
  tls_->stream.async_write_some(from, asio::bind_executor(get_executor(), std::move(done)));
}

void TlsConnection::say_goodbye(Ended ended) {
  tls_->stream.async_shutdown(asio::bind_executor(get_executor(), std::move(ended)));
}

void beast_close_socket(TlsConnection& connection) {
  connection.drop();
}

}  // namespace standin
