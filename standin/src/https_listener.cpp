// The HTTPS port: TLS, the open API's requests, and the hand-over of
// WebSocket upgrades to the long connection.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/log.h"
#include "standin/src/as_tuple.h"
#include "standin/src/beast_glue.h"
#include "standin/src/net.h"
#include "standin/src/open_api.h"
#include "standin/src/settings.h"

namespace standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// How long a stalled connection is held at most, should its client never
// give up.
constexpr auto kLongestStall = std::chrono::minutes(10);

// The largest request read: room for a file upload over the platform's
// limit, which the upload endpoint then refuses with the platform's code.
constexpr std::uint64_t kRequestBodyLimit = 64 * 1024 * 1024;

// What is left of the connection once an answer went out.
enum class AfterAnswer { next_request, goodbye, dropped };

// Sends an answer, or as much of it as its script lets through.
asio::awaitable<AfterAnswer> send_answer(TlsConnection& stream, HttpAnswer answer, unsigned version,
                                         bool keep_alive, Counters& counters) {
  if (answer.drop) {
    stream.drop();
    co_return AfterAnswer::dropped;
  }
  const auto partial = answer.cut_after ? answer.cut_after : answer.stall_after;
  const bool stall = answer.stall_after.has_value();
  auto response = beast_response(std::move(answer), version, keep_alive && !partial);
  if (!partial) {
    auto [error, written] = co_await http::async_write(stream, response, kTuple);
    co_return !error && response.keep_alive() ? AfterAnswer::next_request : AfterAnswer::goodbye;
  }
  // The head announces the whole body; only its first bytes follow.
  http::response_serializer<http::string_body> serializer(response);
  auto [head_error, head] = co_await http::async_write_header(stream, serializer, kTuple);
  if (!head_error) {
    const auto& body = response.body();
    co_await asio::async_write(stream, asio::buffer(body.data(), std::min(*partial, body.size())),
                               kTuple);
  }
  if (stall && !head_error) {
    ++counters.stalls;
    co_await stream.hold_silent(kLongestStall);
  }
  stream.drop();
  co_return AfterAnswer::dropped;
}

asio::awaitable<void> serve_tls(tcp::socket socket, std::shared_ptr<TlsSetup> tls,
                                Platform& platform) {
  // Events go out one small write at a time, as a platform's servers send
  // them: none may wait for the client's TCP acknowledgement of the last.
  boost::system::error_code no_delay_error;
  socket.set_option(tcp::no_delay(true), no_delay_error);
  const auto script = platform.scripts.take(Endpoint::connection);
  const auto stall = script ? script->stall : std::nullopt;
  TlsConnection stream(std::move(socket), tls->context(platform.settings.tls));
  if (stall == Stall::accept) {
    ++platform.recorder.counters.stalls;
    co_await stream.hold_silent(kLongestStall);
    co_return;
  }
  stream.expires_after(std::chrono::seconds(10));
  const auto handshake_error = co_await stream.handshake();
  if (handshake_error) {
    ++platform.recorder.counters.tls_failures;
    base::log::info("lark_standin", "TLS handshake failed: {}", handshake_error.message());
    co_return;
  }
  ++platform.recorder.counters.tls_handshakes;
  if (stall == Stall::tls) {
    ++platform.recorder.counters.stalls;
    co_await stream.hold_silent(kLongestStall);
    co_return;
  }

  beast::flat_buffer buffer;
  for (;;) {
    stream.expires_after(std::chrono::seconds(120));
    http::request_parser<http::string_body> parser;
    parser.body_limit(kRequestBodyLimit);
    auto [head_error, head_read] = co_await http::async_read_header(stream, buffer, parser, kTuple);
    if (head_error) break;
    // A client that asks before sending a large body (curl does, for an
    // upload) is told to go on, as servers do, rather than left to time out.
    if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
      http::response<http::empty_body> go_on(http::status::continue_, parser.get().version());
      auto [continue_error, continue_written] = co_await http::async_write(stream, go_on, kTuple);
      if (continue_error) break;
    }
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (read_error) break;
    BeastRequest request = parser.release();
    const auto plain = plain_request(request);
    const auto at = Stamp::now();

    if (beast::websocket::is_upgrade(request)) {
      auto upgrade = check_upgrade(platform, plain, at);
      if (!upgrade.refusal) {
        stream.expires_never();
        start_long_connection(std::move(stream), std::move(request), platform, std::move(upgrade));
        co_return;
      }
      const auto after = co_await send_answer(stream, std::move(*upgrade.refusal),
                                              request.version(), false, platform.recorder.counters);
      if (after == AfterAnswer::dropped) co_return;
      break;
    }

    const auto after =
        co_await send_answer(stream, serve_open_api(platform, plain, at), request.version(),
                             request.keep_alive(), platform.recorder.counters);
    if (after == AfterAnswer::dropped) co_return;
    if (after == AfterAnswer::goodbye) break;
  }
  stream.expires_after(std::chrono::seconds(2));
  co_await stream.async_shutdown(kTuple);
}

asio::awaitable<void> accept_tls(tcp::acceptor acceptor, std::shared_ptr<TlsSetup> tls,
                                 Platform& platform) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kTuple);
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      base::log::warn("lark_standin", "accepting on the HTTPS port: {}", error.message());
      continue;
    }
    asio::co_spawn(acceptor.get_executor(), serve_tls(std::move(socket), tls, platform),
                   asio::detached);
  }
}

}  // namespace

base::Result<std::shared_ptr<TlsSetup>> load_tls(const CertFiles& files) {
  auto setup = std::make_shared<TlsSetup>();
  for (const auto mode : kTlsModes) {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    boost::system::error_code error;
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                             ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                             ssl::context::no_tlsv1_1,
                         error);
    if (!error) context->use_certificate_chain_file(files.cert_file(mode).string(), error);
    if (!error) context->use_private_key_file(files.key_file.string(), ssl::context::pem, error);
    if (error)
      return base::fail(fmt::format("loading the {} certificate from {}: {}", mode,
                                    files.dir.string(), error.message()));
    setup->contexts.emplace(std::string(mode), std::move(context));
  }
  return setup;
}

base::Result<tcp::acceptor> listen_on_loopback(asio::io_context& io, std::uint16_t port) {
  tcp::acceptor acceptor(io);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  boost::system::error_code error;
  acceptor.open(endpoint.protocol(), error);
  if (!error) acceptor.set_option(tcp::acceptor::reuse_address(true), error);
  if (!error) acceptor.bind(endpoint, error);
  if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
  if (error) return base::fail(fmt::format("listening on 127.0.0.1:{}: {}", port, error.message()));
  return acceptor;
}

base::Result<std::uint16_t> start_https(asio::io_context& io, Platform& platform,
                                        std::shared_ptr<TlsSetup> tls, std::uint16_t port) {
  auto acceptor = listen_on_loopback(io, port);
  if (!acceptor) return base::fail(acceptor.error());
  const auto bound = acceptor->local_endpoint().port();
  asio::co_spawn(io, accept_tls(std::move(*acceptor), std::move(tls), platform), asio::detached);
  return bound;
}

}  // namespace standin
