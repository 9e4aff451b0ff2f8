// The long connection on the server side: one WebSocket per client, with a
// reader that records and answers what the client sends and a writer that
// sends whatever the model queued (events, pongs, raw bytes, a close).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <memory>
#include <variant>

#include "base/log.h"
#include "standin/src/as_tuple.h"
#include "standin/src/beast_glue.h"
#include "standin/src/delivery.h"
#include "standin/src/platform.h"

namespace standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "lark_standin";

struct Message {
  std::string bytes;
  bool binary = true;
  Link::OnSent on_sent;
};
struct Close {
  bool abrupt = false;
  std::uint16_t code = 1000;
  std::string reason;
};

class Session final : public Link {
 public:
  Session(TlsConnection stream, BeastRequest upgrade_request, Platform& platform, Upgrade upgrade)
      : ws_(std::move(stream)),
        upgrade_request_(std::move(upgrade_request)),
        platform_(platform),
        upgrade_(std::move(upgrade)),
        wake_(ws_.get_executor()),
        park_(ws_.get_executor()) {}

  asio::any_io_executor executor() { return ws_.get_executor(); }

  ~Session() override {
    if (id_ != 0) platform_.delivery.closed(id_, Stamp::now());
  }

  // Takes the session by shared pointer so that it lives as long as the
  // connection does.
  static asio::awaitable<void> run(std::shared_ptr<Session> self) { co_await self->serve(); }

  void send(std::string bytes, bool binary, OnSent on_sent) override {
    queue_.emplace_back(Message{std::move(bytes), binary, std::move(on_sent)});
    wake_.cancel();
  }

  void close(bool abrupt, std::uint16_t code, std::string reason) override {
    queue_.emplace_back(Close{abrupt, code, std::move(reason)});
    wake_.cancel();
  }

  void go_silent() override { silent_ = true; }

 private:
  asio::awaitable<void> serve() {
    // The long connection's own pings keep it alive; the WebSocket layer
    // must neither time it out nor ping on its own.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = std::chrono::seconds(5);
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
      response.set(beast::http::field::server, "lark-standin");
    }));
    auto [accept_error] = co_await ws_.async_accept(upgrade_request_, kTuple);
    if (accept_error) {
      base::log::info(kTarget, "WebSocket handshake failed: {}", accept_error.message());
      co_return;
    }
    id_ = platform_.delivery.open(*this, upgrade_.service_id, upgrade_.app_id,
                                  std::string(upgrade_request_.target()), Stamp::now(),
                                  std::chrono::steady_clock::now());
    base::log::info(kTarget, "long connection {} open", id_);
    co_await (read_loop() || write_loop());
    base::log::info(kTarget, "long connection {} ended", id_);
  }

  // One read is always outstanding and is only cancelled once the connection
  // is over: cancelling a WebSocket read breaks the stream for later writes.
  asio::awaitable<void> read_loop() {
    for (;;) {
      beast::flat_buffer buffer;
      auto [error, size] = co_await ws_.async_read(buffer, kTuple);
      if (error) co_return;
      if (silent_) {
        // Half-open: what the client sends now is never seen, and the
        // connection lingers until it is closed from this side.
        park_.expires_at(asio::steady_timer::time_point::max());
        co_await park_.async_wait(kTuple);
        co_return;
      }
      auto reply = client_frame(platform_, id_, beast::buffers_to_string(buffer.data()),
                                ws_.got_binary(), Stamp::now());
      if (reply) send(std::move(*reply), true, {});
    }
  }

  asio::awaitable<void> write_loop() {
    for (;;) {
      while (queue_.empty()) {
        wake_.expires_at(asio::steady_timer::time_point::max());
        co_await wake_.async_wait(kTuple);
        // Woken by the end of the reader rather than by new work.
        if ((co_await asio::this_coro::cancellation_state).cancelled() !=
            asio::cancellation_type::none)
          co_return;
      }
      auto next = std::move(queue_.front());
      queue_.pop_front();
      if (auto* message = std::get_if<Message>(&next)) {
        ws_.binary(message->binary);
        if (message->on_sent) message->on_sent(Stamp::now());
        auto [error, size] = co_await ws_.async_write(asio::buffer(message->bytes), kTuple);
        if (error) co_return;
        continue;
      }
      const auto& close = std::get<Close>(next);
      if (close.abrupt) {
        ws_.next_layer().drop();
        co_return;
      }
      const websocket::close_reason reason(static_cast<websocket::close_code>(close.code),
                                           close.reason);
      co_await ws_.async_close(reason, kTuple);
      co_return;
    }
  }

  websocket::stream<TlsConnection> ws_;
  BeastRequest upgrade_request_;
  Platform& platform_;
  Upgrade upgrade_;
  asio::steady_timer wake_;  // the writer sleeps on it until there is something to send
  asio::steady_timer park_;  // a silent reader sleeps on it until the connection ends
  std::deque<std::variant<Message, Close>> queue_;
  bool silent_ = false;
  int id_ = 0;
};

}  // namespace

void start_long_connection(TlsConnection stream, BeastRequest upgrade_request, Platform& platform,
                           Upgrade upgrade) {
  auto session = std::make_shared<Session>(std::move(stream), std::move(upgrade_request), platform,
                                           std::move(upgrade));
  auto executor = session->executor();
  asio::co_spawn(executor, Session::run(std::move(session)), asio::detached);
}

}  // namespace standin
