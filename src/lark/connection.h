// One WebSocket connection of the long connection: the TLS WebSocket
// handshake to the URL the gateway gave, then a reader, a pinger and a
// writer side by side until one of them ends it. What the frames mean is the
// FrameHandler's; this is their I/O.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "channel/channel.h"
#include "lark/link_state.h"
#include "lark/wire/gateway.h"

namespace lark {

class FrameHandler;
class HttpClient;

struct ConnectionOutcome {
  enum class Kind { Failed, Lost };  // never established, or established then ended
  Kind kind;
  std::string reason;
  // The platform's last word on how far to spread a reconnect, in seconds.
  std::optional<std::uint64_t> reconnect_nonce = std::nullopt;
};

// Holds one connection until it ends, keeping `state` (the link, the last
// frame, the ping interval) up to date as it goes. Runs on the long
// connection's thread, as `handler` does.
channel::Async<ConnectionOutcome> run_connection(LinkState& state, HttpClient& client,
                                                 const GatewayEndpoint& endpoint,
                                                 std::shared_ptr<FrameHandler> handler);

}  // namespace lark
