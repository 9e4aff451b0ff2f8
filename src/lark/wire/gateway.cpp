#include "lark/wire/gateway.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "lark/wire/answer.h"

namespace lark {

using channel::Error;

namespace {

std::optional<std::uint64_t> seconds_within(const nlohmann::json& config, const char* pointer,
                                            std::int64_t least) {
  const auto given = int_at(config, pointer);
  if (!given || *given < least) return std::nullopt;
  return std::min(static_cast<std::uint64_t>(*given), kLongestPingInterval);
}

GatewayError transport(std::string text, bool connection_limit = false) {
  return {Error::transport(std::move(text)), connection_limit};
}

bool server_error(unsigned status) {
  return status >= 500 && status <= 599;
}

bool success(unsigned status) {
  return status >= 200 && status <= 299;
}

}  // namespace

ClientConfig read_client_config(const nlohmann::json& config) {
  ClientConfig out;
  if (!config.is_object()) return out;
  out.ping_interval = seconds_within(config, "/PingInterval", 1);
  out.reconnect_count = int_at(config, "/ReconnectCount");
  out.reconnect_interval = seconds_within(config, "/ReconnectInterval", 1);
  out.reconnect_nonce = seconds_within(config, "/ReconnectNonce", 0);
  return out;
}

std::optional<ClientConfig> client_config_from_pong(std::string_view payload) {
  auto parsed = parse_json(payload);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return read_client_config(*parsed);
}

base::Result<GatewayEndpoint, GatewayError> parse_bootstrap(const nlohmann::json& answer) {
  const std::string msg = msg_of(answer);
  const auto code = int_at(answer, "/code");
  if (!code) {
    return base::fail(transport(fmt::format("gateway answered without an integer code: {}", msg)));
  }
  if (*code == 0) {
    const std::string* url = string_at(answer, "/data/URL");
    if (url == nullptr || url->empty()) {
      return base::fail(transport("gateway answered without a connection URL"));
    }
    GatewayEndpoint endpoint;
    endpoint.url = *url;
    const nlohmann::json::json_pointer config("/data/ClientConfig");
    if (answer.contains(config)) endpoint.config = read_client_config(answer.at(config));
    endpoint.ping_interval = endpoint.config.ping_interval.value_or(kDefaultPingInterval);
    return endpoint;
  }
  if (*code == kGatewayBusy || *code == kGatewayInternalError) {
    return base::fail(transport(fmt::format("gateway busy ({}): {}", *code, msg)));
  }
  if (*code == kGatewayConnectionLimit) {
    return base::fail(transport(
        fmt::format("the app already holds the platform's maximum of long connections ({}): {}",
                    *code, msg),
        true));
  }
  return base::fail(GatewayError{Error::auth(fmt::format(
      "the gateway refused these credentials ({}): {} — check the app id, the secret, and that "
      "the ENDPOINT (feishu vs lark) matches where the app is registered",
      *code, msg))});
}

base::Result<GatewayEndpoint, GatewayError> read_gateway_answer(unsigned status,
                                                                std::string_view reason,
                                                                std::string_view body) {
  const auto parsed = parse_json(body);
  if (!parsed) {
    return base::fail(transport(
        fmt::format("ws endpoint answered {} {} with a body that is not JSON", status, reason)));
  }
  const auto code = int_at(*parsed, "/code");
  if (server_error(status)) {
    if (!code)
      return base::fail(transport(fmt::format("ws endpoint answered {} {}", status, reason)));
    return base::fail(transport(fmt::format("ws endpoint answered {} {} ({}): {}", status, reason,
                                            *code, msg_of(*parsed))));
  }
  if (!success(status) && !code) {
    return base::fail(transport(fmt::format("ws endpoint answered {} {}", status, reason)));
  }
  return parse_bootstrap(*parsed);
}

std::chrono::milliseconds reconnect_spread(std::optional<std::uint64_t> nonce,
                                           std::mt19937_64& random) {
  if (!nonce || *nonce == 0) return std::chrono::milliseconds(0);
  const std::uint64_t longest_ms = std::min(*nonce, kLongestReconnectSpread) * 1000;
  return std::chrono::milliseconds(
      std::uniform_int_distribution<std::uint64_t>(0, longest_ms)(random));
}

}  // namespace lark
