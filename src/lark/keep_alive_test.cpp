#include "lark/keep_alive.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <stdexcept>

namespace lark {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using boost::system::error_code;

// How the pinger is made to end.
enum class End { silence, failed_write, throwing_write, cancelled };

struct Case {
  End end;
  std::string reason;  // what run() says, or the exception's text
};

// However the pinger ends, a pong read afterwards (the reader can still be
// handling one while the connection is torn down) may change the interval:
// that must not reach the pinger's timer, which ended with it. Under ASan
// a dangling timer shows as a use after free.
TEST(KeepAlive, APongAfterThePingerEndedTouchesNothing) {
  const Case cases[] = {
      {End::silence, "no frames from the server for 0s"},
      {End::failed_write, "ping: Broken pipe"},
      {End::throwing_write, "the ping could not be framed"},
      {End::cancelled, "keep-alive stopped"},
  };
  for (const auto& c : cases) {
    asio::io_context io;
    // Short enough for silence to come soon; long enough that only the
    // first ping goes out before a cancellation.
    KeepAlive keep_alive(c.end == End::cancelled ? 10s : 20ms);
    int pings = 0;
    KeepAlive::WritePing write_ping = [&]() -> asio::awaitable<error_code> {
      ++pings;
      if (c.end == End::throwing_write) throw std::runtime_error("the ping could not be framed");
      if (c.end == End::failed_write) co_return asio::error::broken_pipe;
      co_return error_code{};
    };
    std::string said;
    auto pinger = [&]() -> asio::awaitable<void> {
      said = co_await keep_alive.run(std::move(write_ping));
    };
    asio::cancellation_signal cancel;
    asio::co_spawn(io, pinger(),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e) {
                     if (!e) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& thrown) {
                       said = thrown.what();
                     }
                   }));
    asio::steady_timer later(io, 50ms);
    if (c.end == End::cancelled) {
      later.async_wait([&](error_code) { cancel.emit(asio::cancellation_type::terminal); });
    }
    io.run();
    EXPECT_EQ(said, c.reason);
    EXPECT_GE(pings, 1) << c.reason;

    EXPECT_TRUE(keep_alive.change_interval(5ms)) << c.reason;
    EXPECT_EQ(keep_alive.interval(), 5ms);
  }
}

// Every ping the server answers keeps the connection alive, and pings go out
// at the interval of the moment. Once the server stops answering, silence
// ends the connection three intervals after the last answer. The server
// answers from within the ping's write, so that only a stall of three whole
// intervals could end it early.
TEST(KeepAlive, AnsweredPingsKeepItGoingAndANewIntervalAppliesAtOnce) {
  asio::io_context io;
  KeepAlive keep_alive(1h);
  int pings = 0;
  KeepAlive::WritePing write_ping = [&]() -> asio::awaitable<error_code> {
    if (++pings <= 6) keep_alive.heard();
    co_return error_code{};
  };
  std::string said;
  auto pinger = [&]() -> asio::awaitable<void> {
    said = co_await keep_alive.run(std::move(write_ping));
  };
  asio::co_spawn(io, pinger(), [](std::exception_ptr) {});
  // An hour apart, only the first ping would go out; a pong then asks for
  // 100 ms, which applies from the next ping on.
  asio::steady_timer pong(io, 20ms);
  pong.async_wait([&](error_code) { keep_alive.change_interval(100ms); });
  io.run();
  EXPECT_EQ(said, "no frames from the server for 0s");
  EXPECT_GE(pings, 6);
}

}  // namespace
}  // namespace lark
