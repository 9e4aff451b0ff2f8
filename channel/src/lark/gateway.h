// What the gateway answers to a request for a long connection: where to
// connect and how often to ping. Reading the answer needs no networking, so
// it lives with the wire formats.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>

#include "base/src/result.h"
#include "channel/src/model.h"

namespace lark {

inline constexpr std::uint64_t kDefaultPingInterval = 120;

// Intervals beyond a day are taken as a day: the timer needs some bound, and
// a day without a ping is already far past what any gateway asks for.
inline constexpr std::uint64_t kLongestPingInterval = 24 * 60 * 60;

// Where and how to hold the long connection.
struct GatewayEndpoint {
  std::string url;                                     // used exactly as the gateway gave it
  std::uint64_t ping_interval = kDefaultPingInterval;  // seconds
};

// The gateway's answer turned into an endpoint, or why it cannot be used.
base::Result<GatewayEndpoint, channel::Error> parse_bootstrap(const nlohmann::json& answer);

}  // namespace lark
