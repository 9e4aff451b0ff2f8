// What the gateway answers to a request for a long connection: where to
// connect and the settings the platform asks its clients to keep. Reading the
// answer needs no networking, so it lives with the wire formats.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "base/result.h"
#include "channel/model.h"

namespace lark {

inline constexpr std::uint64_t kDefaultPingInterval = 120;

// Intervals beyond a day are taken as a day: the timer needs some bound, and
// a day without a ping is already far past what any gateway asks for.
inline constexpr std::uint64_t kLongestPingInterval = 24 * 60 * 60;

// Gateway codes that say "try again later" rather than "not these
// credentials".
inline constexpr std::int64_t kGatewayBusy = 1;
inline constexpr std::int64_t kGatewayInternalError = 1000040343;
// The app already holds the platform's maximum of long connections.
inline constexpr std::int64_t kGatewayConnectionLimit = 1000040350;

// The settings the platform sends in the gateway's answer and again in every
// pong, all in seconds. A member that was absent or unusable stays empty, so
// that a later source only replaces what it really gave.
struct ClientConfig {
  std::optional<std::uint64_t> ping_interval;       // 1 s … 1 day
  std::optional<std::int64_t> reconnect_count;      // negative: for ever
  std::optional<std::uint64_t> reconnect_interval;  // 1 s … 1 day
  std::optional<std::uint64_t> reconnect_nonce;     // 0 … 1 day
  bool operator==(const ClientConfig&) const = default;
};

// Where and how to hold the long connection.
struct GatewayEndpoint {
  std::string url;                                     // used exactly as the gateway gave it
  std::uint64_t ping_interval = kDefaultPingInterval;  // config.ping_interval or the default
  ClientConfig config;                                 // as the gateway gave it
};

// Why the gateway gave no endpoint. It is a channel::Error, so callers that
// only need the kind and the text use it as one; `connection_limit` tells a
// retry apart that must wait longer, because another client of the same app
// (probably another `listen`) holds the connections.
struct GatewayError : channel::Error {
  bool connection_limit = false;
};

// A reconnect after a lost connection waits at most this long, whatever the
// platform's nonce says: the spread is there so that clients do not all come
// back at once, not to keep one away.
inline constexpr std::uint64_t kLongestReconnectSpread = 30;

// How long to wait before the gateway request that follows a lost
// connection: a random time in [0, min(nonce, 30)] s, in milliseconds;
// nothing when the platform gave no nonce.
std::chrono::milliseconds reconnect_spread(std::optional<std::uint64_t> nonce,
                                           std::mt19937_64& random);

// The settings in a ClientConfig object; members that are not integers in
// their range are left out.
ClientConfig read_client_config(const nlohmann::json& config);

// The settings a pong carries as its payload; nothing when the payload is
// not a JSON object.
std::optional<ClientConfig> client_config_from_pong(std::string_view payload);

// The gateway's JSON answer turned into an endpoint, or why it cannot be
// used. Only an integer code other than the success and busy codes is a
// refusal of the credentials (Auth); an answer without one is Transport.
base::Result<GatewayEndpoint, GatewayError> parse_bootstrap(const nlohmann::json& answer);

// The gateway's whole HTTP answer. A 5xx status or a body that is not JSON is
// a passing fault of the gateway (Transport) whatever the body says; anything
// else is read by parse_bootstrap.
base::Result<GatewayEndpoint, GatewayError> read_gateway_answer(unsigned status,
                                                                std::string_view reason,
                                                                std::string_view body);

}  // namespace lark
