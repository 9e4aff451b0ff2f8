#include "channel/src/lark/shared.h"

#include <fmt/format.h>

#include <iterator>

namespace lark {
namespace {

// Moves every element of `from` to the end of `to`; `from` keeps its storage.
void move_all(std::vector<channel::Inbound>& from, std::vector<channel::Inbound>& to) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

}  // namespace

Shared::Shared() {
  queue_.messages.reserve(kReserved);
}

channel::Async<void> Shared::push(channel::Inbound message) {
  auto queue = co_await queue_mutex_.lock();
  if (queue_.messages.size() >= kCapacity) {
    // Only a reader that has fallen behind gets here; shifting 511 messages
    // then costs less than the read it is waiting for.
    queue_.messages.erase(queue_.messages.begin());
    auto counter = co_await dropped_mutex_.lock();
    ++dropped_;
  }
  queue_.messages.push_back(std::move(message));
}

channel::Async<Link> Shared::link() {
  auto guard = co_await link_mutex_.lock();
  co_return link_;
}

channel::Async<void> Shared::set_link(Link link) {
  auto guard = co_await link_mutex_.lock();
  link_ = std::move(link);
}

channel::Async<base::Result<channel::Batch, channel::Error>> receive(Shared& shared) {
  // The queue stays locked for the whole read, so that what is taken out and
  // what is held back are decided together even when two reads overlap. The
  // counter is taken inside it, in the same order as push takes them.
  auto queue = co_await shared.queue_mutex_.lock();
  Shared::Queue& q = shared.queue_;
  channel::Batch batch;

  // Messages held back by a read that reported an overflow go first, ahead of
  // everything queued since. The counter is left for the next read, so that
  // a reader that keeps falling behind still receives every other time.
  if (!q.held.empty()) {
    batch.messages = std::move(q.held);
    q.held.clear();
    move_all(q.messages, batch.messages);
    co_return batch;
  }

  batch.messages.reserve(q.messages.size());
  move_all(q.messages, batch.messages);
  std::uint64_t dropped = 0;
  {
    auto counter = co_await shared.dropped_mutex_.lock();
    dropped = std::exchange(shared.dropped_, 0);
  }
  if (dropped == 0) co_return batch;

  // The error carries no messages: keep them for the next read instead of
  // losing them. They are at most one full queue.
  q.held = std::move(batch.messages);
  co_return base::fail(channel::Error::transport(fmt::format(
      "inbox overflowed: {} message(s) dropped before this read (capacity {}) — drain more often",
      dropped, Shared::kCapacity)));
}

}  // namespace lark
