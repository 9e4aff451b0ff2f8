// The control port: plain HTTP/1.1 with JSON bodies, on loopback.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>

#include "base/log.h"
#include "standin/src/as_tuple.h"
#include "standin/src/beast_glue.h"
#include "standin/src/control_api.h"
#include "standin/src/net.h"

namespace standin {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kControlBodyLimit = 160'000'000;

// Looks at the counters every few milliseconds until they are reached or
// the time is up; the caller's own process stays blocked in one request.
asio::awaitable<HttpAnswer> wait(Platform& platform, const HttpRequest& request) {
  const auto wanted = parse_wait(platform, request.raw_query());
  if (!wanted) co_return HttpAnswer::error(400, wanted.error());
  const auto deadline = Clock::now() + std::chrono::milliseconds(std::max<std::int64_t>(
                                           0, std::min<std::int64_t>(wanted->timeout_ms, 600'000)));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (!wait_met(platform, *wanted) && Clock::now() < deadline) {
    timer.expires_after(
        std::min<Clock::duration>(std::chrono::milliseconds(5), deadline - Clock::now()));
    auto [error] = co_await timer.async_wait(kTuple);
    if (error) break;
  }
  co_return wait_answer(platform, wait_met(platform, *wanted));
}

// Sends a burst's messages at its rate. Each is due at its index divided by
// the rate, counted from the start, so that a late wake-up catches up rather
// than lowering the rate; catching up still yields to the loop between
// messages, so acknowledgements keep being read.
asio::awaitable<void> pace_burst(Platform& platform, int id) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  const auto start = Clock::now();
  while (const auto due = platform.bursts.due(id)) {
    if (Clock::now() < start + *due) {
      timer.expires_at(start + *due);
      auto [error] = co_await timer.async_wait(kTuple);
      if (error) co_return;
    } else {
      co_await asio::post(executor, asio::use_awaitable);
    }
    if (!platform.bursts.step(platform, id, Clock::now())) co_return;
  }
}

asio::awaitable<void> serve_control_connection(tcp::socket socket, Platform& platform,
                                               std::function<void()> shutdown) {
  beast::tcp_stream stream(std::move(socket));
  beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    // A resource is registered with its bytes in base64: up to the
    // platform's 100 MB, a third more in the body.
    parser.body_limit(kControlBodyLimit);
    auto [read_error, read] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (read_error) break;
    const BeastRequest request = parser.release();
    const auto plain = plain_request(request);
    const bool stopping = plain.path() == "/shutdown" && plain.method == "POST";

    HttpAnswer answer;
    if (stopping) {
      answer = HttpAnswer::json(200, {{"stopping", true}});
    } else if (plain.path() == "/wait" && plain.method == "GET") {
      answer = co_await wait(platform, plain);
    } else if (plain.path() == "/push/burst" && plain.method == "POST") {
      auto started = start_burst(platform, plain);
      if (started.id)
        asio::co_spawn(stream.get_executor(), pace_burst(platform, *started.id), asio::detached);
      answer = std::move(started.answer);
    } else {
      answer = serve_control(platform, plain, Clock::now());
    }
    base::log::info("lark_standin", "control {} {} -> {}", plain.method, plain.path(),
                    answer.status);
    auto response = beast_response(answer, request.version(), request.keep_alive() && !stopping);
    auto [write_error, written] = co_await http::async_write(stream, response, kTuple);
    if (stopping) {
      shutdown();
      co_return;
    }
    if (write_error || !response.keep_alive()) break;
  }
  boost::system::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> accept_control(tcp::acceptor acceptor, Platform& platform,
                                     std::function<void()> shutdown) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(kTuple);
    if (error == asio::error::operation_aborted) co_return;
    if (error) {
      base::log::warn("lark_standin", "accepting on the control port: {}", error.message());
      continue;
    }
    asio::co_spawn(acceptor.get_executor(),
                   serve_control_connection(std::move(socket), platform, shutdown), asio::detached);
  }
}

}  // namespace

base::Result<std::uint16_t> start_control(asio::io_context& io, Platform& platform,
                                          std::uint16_t port, std::function<void()> shutdown) {
  auto acceptor = listen_on_loopback(io, port);
  if (!acceptor) return base::fail(acceptor.error());
  const auto bound = acceptor->local_endpoint().port();
  asio::co_spawn(io, accept_control(std::move(*acceptor), platform, std::move(shutdown)),
                 asio::detached);
  return bound;
}

}  // namespace standin
