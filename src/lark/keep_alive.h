// The pinger of one long connection: a ping at once and then every interval,
// and the verdict that the connection is lost once the server has been
// silent for kSilentIntervals intervals (it answers every ping, so silence
// that long means the connection is gone). A pong may change the interval
// at any time, also after the pinger has ended.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <chrono>
#include <functional>
#include <string>

namespace lark {

// A connection this many ping intervals without a single frame from the
// server (which answers every ping) is treated as lost.
inline constexpr int kSilentIntervals = 3;

class KeepAlive {
 public:
  using Clock = std::chrono::steady_clock;
  using WritePing = std::function<boost::asio::awaitable<boost::system::error_code>()>;

  explicit KeepAlive(Clock::duration interval);

  // Pings through `write_ping` until the server falls silent, a ping cannot
  // be written, or the wait is cancelled; returns why it stopped.
  boost::asio::awaitable<std::string> run(WritePing write_ping);

  // A frame arrived from the server.
  void heard();

  // The interval a pong asked for; it applies from the next ping on, and the
  // silence verdict follows it. Returns whether it changed.
  bool change_interval(Clock::duration interval);

  Clock::duration interval() const { return interval_; }

 private:
  // Clears `timer_` when the scope that owns the timer ends, whichever way
  // it ends: a return, an exception or a destroyed coroutine.
  class ForgetTimer {
   public:
    explicit ForgetTimer(boost::asio::steady_timer*& pointer) : pointer_(pointer) {}
    ForgetTimer(const ForgetTimer&) = delete;
    ForgetTimer& operator=(const ForgetTimer&) = delete;
    ~ForgetTimer() { pointer_ = nullptr; }

   private:
    boost::asio::steady_timer*& pointer_;
  };

  Clock::duration interval_;
  Clock::time_point last_frame_ = Clock::now();
  // Set only while run() waits on it: cancelling it makes run() look at the
  // interval again. run() clears it however it ends, since a pong read after
  // the end must not reach a timer that is gone.
  boost::asio::steady_timer* timer_ = nullptr;
  bool interval_changed_ = false;
};

}  // namespace lark
