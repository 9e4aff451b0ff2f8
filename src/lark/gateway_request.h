// The gateway request that opens every long connection: the app's
// credentials in, a WebSocket URL and the platform's client settings out
// (what the answer means is wire/gateway.h's). And the raw query parameters
// of the URL it gives.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "channel/channel.h"
#include "lark/credentials.h"
#include "lark/wire/gateway.h"

namespace lark {

class HttpClient;

// Asks the gateway for a connection URL, within the client's deadlines, on
// a connection of its own.
channel::Async<base::Result<GatewayEndpoint, GatewayError>> request_gateway(
    HttpClient& client, const Credentials& credentials);

// The raw value of query parameter `name` of `url`.
std::optional<std::string> query_param(std::string_view url, std::string_view name);

}  // namespace lark
