// The state a Lark channel shares with the task that holds its long
// connection: the queue of finished inbound messages, the count of events
// the full queue could not take, and the state of the link. Each sits behind
// its own asynchronous mutex; the only nesting is queue, then counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "channel/async_mutex.h"
#include "channel/channel.h"
#include "channel/model.h"

namespace lark {

class AckSink;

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

  // Queues one finished message; false when the queue is full. A message
  // that is not taken is counted, and its event stays unacknowledged so that
  // the platform delivers it again.
  channel::Async<bool> push(channel::Inbound message);

  // `wake` is called, from the pushing thread, after every message queued:
  // the reader waits for it instead of polling. Set it before connecting.
  void on_arrival(std::function<void()> wake);

  // Whether event frames are still taken; a stop ends that first, so that
  // nothing arrives that could not be stored and acknowledged in time.
  bool accepting() const { return accepting_.load(); }
  void stop_accepting() { accepting_.store(false); }

  // The acknowledgements of the connection that is up, for a stop to flush.
  void attach(std::weak_ptr<AckSink> sink);
  // Marks the socket task as stopping and asks the connection that is up to
  // end once its acknowledgements are written. False when no connection is
  // up to end by itself.
  bool finish();
  bool stopping() const { return stopping_.load(); }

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

  // The ping interval in force, in seconds, as the platform last set it;
  // nothing before the first connection.
  void note_ping_interval(std::uint64_t secs) {
    ping_interval_.store(secs, std::memory_order_relaxed);
  }
  std::optional<std::uint64_t> ping_interval() const {
    const std::uint64_t secs = ping_interval_.load(std::memory_order_relaxed);
    return secs == 0 ? std::nullopt : std::optional(secs);
  }

 private:
  friend channel::Async<base::Result<channel::Batch, channel::Error>> receive(Shared& shared);

  channel::AsyncMutex queue_mutex_;
  std::vector<channel::Inbound> queue_;  // oldest first, at most kCapacity
  channel::AsyncMutex refused_mutex_;
  std::uint64_t refused_ = 0;
  channel::AsyncMutex link_mutex_;
  Link link_;
  std::atomic<std::uint64_t> last_frame_at_{0};
  std::atomic<std::uint64_t> ping_interval_{0};

  std::mutex hooks_mutex_;  // for the two members below
  std::function<void()> wake_;
  std::weak_ptr<AckSink> sink_;
  std::atomic<bool> accepting_{true};
  std::atomic<bool> stopping_{false};
};

// Hands over everything queued, oldest first, without waiting for more. When
// the queue had to turn events away since the last read, the batch carries a
// note saying how many.
channel::Async<base::Result<channel::Batch, channel::Error>> receive(Shared& shared);

}  // namespace lark
