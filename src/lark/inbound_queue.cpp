/*
 * Moves finished messages from pushers to a reader and counts the ones a full queue turns away. A
 * push appends under the queue mutex, then rings the wake hook; receive() empties the queue, then
 * takes the counter and turns a nonzero count into the batch's note. The hooks have a plain mutex,
 * held just long enough to copy or replace them.
 */
#include "lark/inbound_queue.h"

#include <fmt/format.h>

#include <iterator>

#include "lark/acknowledgements.h"

namespace lark {

Shared::Shared() {
  queue_.reserve(kReserved);
}

channel::Async<bool> Shared::push(channel::Inbound message) {
  {
    auto queue = co_await queue_mutex_.lock();
    if (queue_.size() >= kCapacity) {
      auto counter = co_await refused_mutex_.lock();
      ++refused_;
      co_return false;
    }
    queue_.push_back(std::move(message));
  }
  // The hook is copied and then called with no lock held, so it may itself call on_arrival() or
  // attach() without deadlocking on hooks_mutex_.
  std::function<void()> wake;
  {
    std::lock_guard held(hooks_mutex_);
    wake = wake_;
  }
  if (wake) wake();
  co_return true;
}

void Shared::on_arrival(std::function<void()> wake) {
  std::lock_guard held(hooks_mutex_);
  wake_ = std::move(wake);
}

void Shared::attach(std::weak_ptr<AckSink> sink) {
  std::lock_guard held(hooks_mutex_);
  sink_ = std::move(sink);
}

bool Shared::finish() {
  stopping_.store(true);
  // Owning the sink here keeps it alive through finish() once the lock is released. An expired or
  // never attached sink gives false, with stopping_ already set.
  std::shared_ptr<AckSink> sink;
  {
    std::lock_guard held(hooks_mutex_);
    sink = sink_.lock();
  }
  if (!sink) return false;
  sink->finish();
  return true;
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
  channel::Batch batch;
  {
    auto queue = co_await shared.queue_mutex_.lock();
    batch.messages.reserve(shared.queue_.size());
    batch.messages.insert(batch.messages.end(), std::make_move_iterator(shared.queue_.begin()),
                          std::make_move_iterator(shared.queue_.end()));
    shared.queue_.clear();
  }
  std::uint64_t refused = 0;
  {
    auto counter = co_await shared.refused_mutex_.lock();
    // Reading and zeroing under one lock puts each refusal in exactly one note.
    refused = std::exchange(shared.refused_, 0);
  }
  if (refused > 0) {
    batch.note = fmt::format(
        "{} events not accepted (queue full); the platform will deliver them again", refused);
  }
  co_return batch;
}

}  // namespace lark
