// Sleeps until the earliest re-delivery falls due; the model wakes it
// whenever a delivery sets a new due time.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <memory>

#include "standin/src/as_tuple.h"
#include "standin/src/net.h"

namespace standin {
namespace {

namespace asio = boost::asio;

asio::awaitable<void> redeliver(std::shared_ptr<asio::steady_timer> timer, Platform& platform) {
  for (;;) {
    timer->expires_at(platform.delivery.next_due().value_or(asio::steady_timer::time_point::max()));
    co_await timer->async_wait(kTuple);
    platform.delivery.redeliver_due(std::chrono::steady_clock::now());
  }
}

}  // namespace

void start_redelivery(asio::io_context& io, Platform& platform) {
  auto timer = std::make_shared<asio::steady_timer>(io);
  std::weak_ptr<asio::steady_timer> weak = timer;
  platform.delivery.on_due_changed = [weak] {
    if (auto alive = weak.lock()) alive->cancel();
  };
  asio::co_spawn(io, redeliver(std::move(timer), platform), asio::detached);
}

}  // namespace standin
