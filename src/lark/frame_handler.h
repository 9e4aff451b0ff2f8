// The frame handling of one long connection, apart from its I/O. Each binary
// WebSocket message from the server becomes one of: a finished message handed
// on for the store, whose acknowledgement is owed once the store confirms it;
// an acknowledgement due at once (an event that carries nothing to store);
// the settings a pong carries; or nothing. The frames owed to the server
// (acknowledgements, pings) wait here for the connection's writer.
//
// A handler lives on the connection's thread and ends with its connection:
// an acknowledgement confirmed later is dropped, and the platform delivers
// the event again. Only its receipts are confirmed from elsewhere.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "channel/channel.h"
#include "lark/wire/combiner.h"
#include "lark/wire/frame.h"
#include "lark/wire/gateway.h"

namespace lark {

class FrameHandler : public std::enable_shared_from_this<FrameHandler> {
 public:
  // Takes a finished message; false when it was not taken (the queue is
  // full), which leaves its event unacknowledged.
  using Deliver = std::function<bool(channel::Inbound)>;

  // A frame owed to the server; `what` names it in the error of a failed
  // write ("ack" or "ping").
  struct Outgoing {
    Frame frame;
    std::string_view what;
  };

  // `executor` is the connection's: receipts hand their acknowledgements
  // back there. Build it with std::make_shared.
  FrameHandler(const boost::asio::any_io_executor& executor, Deliver deliver,
               bool accepting = true);
  ~FrameHandler();
  FrameHandler(const FrameHandler&) = delete;
  FrameHandler& operator=(const FrameHandler&) = delete;

  // Handles one binary WebSocket message; returns the settings when it was a
  // pong that carried some.
  std::optional<ClientConfig> handle(std::string_view message);

  // The first step of a stop: event frames from now on are left
  // unacknowledged, for the platform to deliver again.
  void stop_accepting();

  // Queues a frame for the writer.
  void send(Frame frame, std::string_view what);

  // The frames owed now, oldest first, without waiting.
  std::vector<Outgoing> take_owed();

  // Waits until frames are owed or finish() has been called; returns them,
  // oldest first, and nothing once the handler is finishing with nothing
  // left to write.
  channel::Async<std::vector<Outgoing>> outgoing();

  // Asks the writer to end the connection once everything owed so far is
  // written: the graceful end of a stop.
  void finish();
  bool finishing() const { return finishing_; }

 private:
  class Receipt;
  struct Bell;

  // The payload an event frame completed: queued with its receipt when it
  // carries a message, else acknowledged at once.
  void take_payload(const std::string& payload, const Frame& completing,
                    std::chrono::steady_clock::time_point arrived);

  boost::asio::any_io_executor executor_;
  Deliver deliver_;
  bool accepting_;
  Combiner combiner_;
  std::vector<Outgoing> owed_;
  bool finishing_ = false;
  std::unique_ptr<Bell> bell_;  // rung when something is owed
};

}  // namespace lark
