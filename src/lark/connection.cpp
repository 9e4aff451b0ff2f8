// The reader is never raced against a timer: cancelling a WebSocket read
// breaks the stream, so only the end of the connection (when the stream is
// discarded anyway) cancels it. Writes go through one writer, which takes
// acknowledgements and pings in the order they became due.
#include "lark/connection.h"

#include <fmt/format.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <limits>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "lark/as_tuple.h"
#include "lark/frame_handler.h"
#include "lark/gateway_request.h"
#include "lark/http_client.h"
#include "lark/keep_alive.h"
#include "lark/log_target.h"
#include "lark/secure_stream.h"
#include "lark/target.h"
#include "lark/wire/user_agent.h"

namespace lark {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;

namespace {

using Stream = websocket::stream<SecureStream>;

// The upgrade request is an HTTP request like the others and names us too.
void name_the_client(websocket::request_type& request) {
  request.set(beast::http::field::user_agent, user_agent());
}

ConnectionOutcome failed(std::string why) {
  return {ConnectionOutcome::Kind::Failed, "websocket handshake: " + std::move(why)};
}
ConnectionOutcome lost(std::string why) {
  return {ConnectionOutcome::Kind::Lost, std::move(why)};
}

std::int32_t service_id(const std::string& url) {
  const auto raw = query_param(url, "service_id");
  const auto value = raw ? base::parse_i64(*raw) : std::nullopt;
  if (!value || *value < std::numeric_limits<std::int32_t>::min() ||
      *value > std::numeric_limits<std::int32_t>::max()) {
    return 0;
  }
  return static_cast<std::int32_t>(*value);
}

// TCP, TLS, then the WebSocket upgrade; each step within its deadline.
asio::awaitable<base::Status> open(Stream& ws, const Target& target, const Deadlines& deadlines) {
  auto& stream = ws.next_layer();
  auto dialed = co_await stream.dial(target, deadlines, std::nullopt);
  if (!dialed) co_return base::fail(dialed.error().text);

  // Acknowledgements are small writes that must leave at once. With Nagle's
  // algorithm one waits until the server acknowledges the previous one in
  // TCP, which a server delays until it sends again: every acknowledgement
  // would then wait for the next event.
  stream.send_at_once();

  // The upgrade is timed like any other answer, by the TCP stream; the
  // WebSocket stream keeps no timer of its own: no handshake or idle
  // timeout, and no WebSocket-level pings (the protocol pings itself).
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = websocket::stream_base::none();
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.set_option(websocket::stream_base::decorator(name_the_client));
  const Expiry upgrade_by = expiry(Step::upgrade, deadlines, target.host, std::nullopt);
  stream.expires_at(upgrade_by.at);
  auto [upgrade_error] = co_await ws.async_handshake(target.host_header, target.path_query, kTuple);
  stream.expires_never();
  if (upgrade_error == beast::error::timeout) co_return base::fail(upgrade_by.why);
  if (upgrade_error) co_return base::fail(upgrade_error.message());
  ws.binary(true);
  co_return base::Status{};
}

// What the reader, the pinger and the writer of one connection share. All
// run on the long connection's thread, so plain fields need no lock.
struct Connection {
  Connection(Stream& ws, LinkState& state, std::int32_t service, const GatewayEndpoint& endpoint,
             std::shared_ptr<FrameHandler> handler)
      : ws(ws),
        state(state),
        service(service),
        keep_alive(std::chrono::seconds(endpoint.ping_interval)),
        reconnect_nonce(endpoint.config.reconnect_nonce),
        handler(std::move(handler)) {}

  Stream& ws;
  LinkState& state;
  const std::int32_t service;
  // The platform may change these with every pong.
  KeepAlive keep_alive;
  std::optional<std::uint64_t> reconnect_nonce;
  const std::shared_ptr<FrameHandler> handler;
};

// Takes what a pong asks for: a new ping interval applies from the next ping
// on, and the silence watchdog follows it.
void adopt(Connection& c, const ClientConfig& settings) {
  if (settings.reconnect_nonce) c.reconnect_nonce = settings.reconnect_nonce;
  if (!settings.ping_interval) return;
  if (!c.keep_alive.change_interval(std::chrono::seconds(*settings.ping_interval))) return;
  base::log::info(kWsLogTarget, "the server set the ping interval to {}s", *settings.ping_interval);
  c.state.ping_interval = *settings.ping_interval;
}

asio::awaitable<ConnectionOutcome> read_frames(Connection& c) {
  for (;;) {
    beast::flat_buffer buffer;
    auto [error, size] = co_await c.ws.async_read(buffer, kTuple);
    if (error == websocket::error::closed) co_return lost("socket closed by the server");
    if (error) co_return lost("read: " + error.message());
    c.keep_alive.heard();
    c.state.last_frame_at = base::wall_secs();
    if (!c.ws.got_binary()) continue;

    const auto data = buffer.cdata();
    const std::string_view message(static_cast<const char*>(data.data()), data.size());
    if (const auto settings = c.handler->handle(message)) adopt(c, *settings);
  }
}

asio::awaitable<ConnectionOutcome> keep_alive(Connection& c) {
  const Frame ping = Frame::ping(c.service);
  // Named before the co_await: g++ 12 destroys the captures of a lambda
  // made in the same statement twice. The writer sends the ping; a write
  // that fails ends the connection there.
  KeepAlive::WritePing write_ping = [&c, &ping]() -> asio::awaitable<boost::system::error_code> {
    c.handler->send(ping, "ping");
    co_return boost::system::error_code{};
  };
  co_return lost(co_await c.keep_alive.run(std::move(write_ping)));
}

// A write that the stream aborts because the server is closing the
// connection can fail before the reader has read the close; the reader then
// says why within the grace, and its reason is the one reported.
asio::awaitable<ConnectionOutcome> write_failed(std::string_view what,
                                                boost::system::error_code error) {
  if (error == asio::error::operation_aborted || error == websocket::error::closed) {
    asio::steady_timer grace(co_await asio::this_coro::executor, std::chrono::seconds(1));
    co_await grace.async_wait(kTuple);
  }
  co_return lost(fmt::format("{}: {}", what, error.message()));
}

// Writes what the handler owes the server, in order, one frame at a time;
// at a stop, ends the connection once everything owed is written.
asio::awaitable<ConnectionOutcome> write_frames(Connection& c) {
  for (;;) {
    const auto owed = co_await c.handler->outgoing();
    for (const auto& out : owed) {
      const std::string bytes = out.frame.encode();
      auto [error, written] = co_await c.ws.async_write(asio::buffer(bytes), kTuple);
      if (error) co_return co_await write_failed(out.what, error);
    }
    if (owed.empty()) {
      co_return lost(c.handler->finishing() ? "stopped" : "acknowledgements stopped");
    }
  }
}

}  // namespace

channel::Async<ConnectionOutcome> run_connection(LinkState& state, HttpClient& client,
                                                 const GatewayEndpoint& endpoint,
                                                 std::shared_ptr<FrameHandler> handler) {
  const auto target = parse_target(endpoint.url, "wss", "the connection URL");
  if (!target) co_return failed(target.error());

  Stream ws(co_await asio::this_coro::executor, client.tls_context());
  if (auto opened = co_await open(ws, *target, client.deadlines()); !opened) {
    co_return failed(opened.error());
  }

  state.link = Link::connected();
  base::log::info(kWsLogTarget, "long connection established");

  Connection connection(ws, state, service_id(endpoint.url), endpoint, std::move(handler));
  state.ping_interval = endpoint.ping_interval;
  auto ended =
      co_await (read_frames(connection) || keep_alive(connection) || write_frames(connection));
  auto outcome = std::visit([](ConnectionOutcome o) { return o; }, std::move(ended));
  outcome.reconnect_nonce = connection.reconnect_nonce;
  co_return outcome;
}

}  // namespace lark
