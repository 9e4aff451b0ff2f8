// The state a Lark channel shares with the task that holds its long
// connection: the queue of finished inbound messages, the count of messages
// the queue had to drop, and the state of the link. Each sits behind its own
// asynchronous mutex; the only nesting is queue, then counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "channel/src/async_mutex.h"
#include "channel/src/channel.h"
#include "channel/src/model.h"

namespace lark {

// The state of the long connection.
struct Link {
  enum class Kind { Connecting, Connected, Reconnecting };
  Kind kind = Kind::Connecting;
  std::string reason;  // why, for Reconnecting; empty otherwise

  static Link connecting() { return {Kind::Connecting, {}}; }
  static Link connected() { return {Kind::Connected, {}}; }
  static Link reconnecting(std::string why) { return {Kind::Reconnecting, std::move(why)}; }
  bool operator==(const Link&) const = default;
};

class Shared {
 public:
  // A reader that falls behind costs at most this many queued messages.
  static constexpr std::size_t kCapacity = 512;
  static constexpr std::size_t kReserved = 64;

  Shared();
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  // Queues one finished message; when the queue is full the oldest message
  // makes room and is counted as dropped.
  channel::Async<void> push(channel::Inbound message);

  channel::Async<Link> link();
  channel::Async<void> set_link(Link link);

  // When the server last sent anything on the long connection, in wall-clock
  // seconds; nothing before the first frame. Kept apart from the locks: the
  // reader notes every frame, and `listen` reports it as a sign of life.
  void note_frame(std::uint64_t at) { last_frame_at_.store(at, std::memory_order_relaxed); }
  std::optional<std::uint64_t> last_frame_at() const {
    const std::uint64_t at = last_frame_at_.load(std::memory_order_relaxed);
    return at == 0 ? std::nullopt : std::optional(at);
  }

 private:
  friend channel::Async<base::Result<channel::Batch, channel::Error>> receive(Shared& shared);

  struct Queue {
    std::vector<channel::Inbound> messages;  // oldest first, at most kCapacity
    // Taken out by a read that reported an overflow; the next read hands them
    // over first.
    std::vector<channel::Inbound> held;
  };

  channel::AsyncMutex queue_mutex_;
  Queue queue_;
  channel::AsyncMutex dropped_mutex_;
  std::uint64_t dropped_ = 0;
  channel::AsyncMutex link_mutex_;
  Link link_;
  std::atomic<std::uint64_t> last_frame_at_{0};
};

// Hands over everything queued, oldest first, without waiting for more. When
// messages were dropped since the last read it fails with a Transport error
// instead, and the messages it took out come with the following read.
channel::Async<base::Result<channel::Batch, channel::Error>> receive(Shared& shared);

}  // namespace lark
