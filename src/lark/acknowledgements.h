// Acknowledgements owed to the server of one long connection. An event that
// carries a message is acknowledged only once the message is stored: its
// receipt travels with the message to the store, and confirming it hands the
// acknowledgement back here, to be written on the connection that received
// the event. When that connection is gone the acknowledgement is dropped and
// the platform delivers the event again, which the store then ignores as a
// duplicate and acknowledges.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "channel/model.h"
#include "lark/wire/frame.h"

namespace lark {

// One connection's outgoing acknowledgements. Filled from any thread; the
// connection takes them out and writes them.
class AckSink {
 public:
  // `wake` tells the connection's writer that something is waiting; it is
  // called without any lock held and must be thread-safe.
  explicit AckSink(std::function<void()> wake) : wake_(std::move(wake)) {}

  // Queues one acknowledgement, unless the connection has ended.
  void post(Frame ack);

  // Everything queued since the last call, oldest first.
  std::vector<Frame> take();

  // Asks the writer to end the connection once everything queued is written:
  // the graceful end of a stop.
  void finish();
  bool finishing() const;

  // The connection has ended: what comes later is dropped.
  void close();

 private:
  mutable std::mutex mutex_;
  std::vector<Frame> pending_;
  bool finishing_ = false;
  bool closed_ = false;
  std::function<void()> wake_;
};

// The receipt of one event: the frame that completed it, when it arrived,
// and where its acknowledgement goes.
class AckReceipt final : public channel::Receipt {
 public:
  AckReceipt(std::weak_ptr<AckSink> sink, Frame completing,
             std::chrono::steady_clock::time_point arrived)
      : sink_(std::move(sink)), completing_(std::move(completing)), arrived_(arrived) {}

  // Sends the acknowledgement, with the time since the completing frame
  // arrived as "biz_rt": how long the event took to become safe.
  void confirm() override;

 private:
  std::weak_ptr<AckSink> sink_;
  Frame completing_;
  std::chrono::steady_clock::time_point arrived_;
  std::atomic<bool> confirmed_{false};
};

}  // namespace lark
