// A wake-up that may be rung from any thread and is awaited by one
// coroutine. It holds at most one ring: whoever wakes takes everything that
// is waiting, so further rings before then add nothing, and a ring is never
// lost between a check and a wait.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/system/error_code.hpp>
#include <memory>

namespace channel {

using Doorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

// Rings without waiting; a bell already rung stays rung.
inline void ring(Doorbell& doorbell) {
  doorbell.try_send(boost::system::error_code{});
}

}  // namespace channel
