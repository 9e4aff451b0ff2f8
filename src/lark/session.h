// The receiving side of the long connection: the gateway request that names
// a WebSocket URL, the socket task that keeps one connection open at a time,
// and what one connection does with each frame. Internal to the adapter.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "channel/channel.h"
#include "lark/token.h"
#include "lark/wire/frame.h"
#include "lark/wire/gateway.h"

namespace lark {

class AckSink;
class Combiner;
class HttpClient;
class Shared;

// Asks the gateway for a connection URL, within the client's deadlines.
channel::Async<base::Result<GatewayEndpoint, GatewayError>> bootstrap(
    HttpClient& client, const Credentials& credentials);

// The raw value of query parameter `name` of `url`.
std::optional<std::string> query_param(std::string_view url, std::string_view name);

// What one binary WebSocket message asks of us.
struct FrameOutcome {
  std::optional<Frame> reply;            // an acknowledgement to send back at once
  std::optional<ClientConfig> settings;  // what a pong said the client should keep
};

// Handles one binary WebSocket message. A finished text message is queued on
// `shared` with a receipt whose acknowledgement goes to `sink` once the
// message is stored.
channel::Async<FrameOutcome> handle_frame(std::string_view message, Combiner& combiner,
                                          Shared& shared, const std::shared_ptr<AckSink>& sink);

struct ConnectionOutcome {
  enum class Kind { Failed, Lost };  // never established, or established then ended
  Kind kind;
  std::string reason;
  // The platform's last word on how far to spread a reconnect, in seconds.
  std::optional<std::uint64_t> reconnect_nonce = std::nullopt;
};

// Holds one connection until it ends.
channel::Async<ConnectionOutcome> run_connection(Shared& shared, HttpClient& client,
                                                 const GatewayEndpoint& endpoint);

// The socket task: one connection at a time, reconnecting with back-off,
// until the gateway refuses the credentials or the task is cancelled.
channel::Async<void> run_socket(std::shared_ptr<Shared> shared, std::shared_ptr<HttpClient> client,
                                Credentials credentials, std::optional<GatewayEndpoint> first,
                                std::uint64_t first_wait = 0);

}  // namespace lark
