// The interface every platform adapter implements. Operations take the
// channel by shared (const) access and may be awaited concurrently; whatever
// state an adapter changes behind them it guards itself.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "channel/model.h"

namespace channel {

template <class T>
using Async = boost::asio::awaitable<T>;

class Channel {
 public:
  virtual ~Channel() = default;

  // `message` must stay alive until the returned awaitable completes.
  virtual Async<base::Result<Sent, Error>> send(const Outbound& message) const = 0;
  virtual Async<Health> health() const = 0;
  // Completes at once with what is queued; never waits for messages.
  virtual Async<base::Result<Batch, Error>> receive() const = 0;
  virtual ChannelInfo describe() const = 0;
};

}  // namespace channel
