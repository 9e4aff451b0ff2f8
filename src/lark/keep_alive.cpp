#include "lark/keep_alive.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

#include "lark/as_tuple.h"

namespace lark {

namespace asio = boost::asio;

KeepAlive::KeepAlive(Clock::duration interval) : interval_(interval) {}

void KeepAlive::heard() {
  last_frame_ = Clock::now();
}

bool KeepAlive::change_interval(Clock::duration interval) {
  if (interval == interval_) return false;
  interval_ = interval;
  interval_changed_ = true;
  if (timer_ != nullptr) timer_->cancel();
  return true;
}

asio::awaitable<std::string> KeepAlive::run(WritePing write_ping) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer_ = &timer;
  const ForgetTimer forget(timer_);
  auto last_ping = Clock::now();
  auto next_ping = last_ping;  // the first ping goes out at once
  for (;;) {
    const auto silent_after = last_frame_ + kSilentIntervals * interval_;
    timer.expires_at(std::min(next_ping, silent_after));
    auto [cancelled] = co_await timer.async_wait(kTuple);
    if (cancelled && !interval_changed_) co_return "keep-alive stopped";
    if (interval_changed_) {
      interval_changed_ = false;
      next_ping = last_ping + interval_;
      continue;
    }
    const auto now = Clock::now();
    if (now >= last_frame_ + kSilentIntervals * interval_) {
      const auto silent = std::chrono::duration_cast<std::chrono::seconds>(now - last_frame_);
      co_return fmt::format("no frames from the server for {}s", silent.count());
    }
    if (now < next_ping) continue;
    if (const auto failed_write = co_await write_ping()) {
      co_return "ping: " + failed_write.message();
    }
    last_ping = now;
    next_ping = std::max(next_ping + interval_, now);
  }
}

}  // namespace lark
