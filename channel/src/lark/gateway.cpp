/*
 * Sorts the gateway's JSON answer into an endpoint or one of two kinds of error. Code 0 needs a
 * usable URL, the two busy codes become transport errors, and any other code becomes an auth error
 * with advice on what to check.
 */
#include "channel/src/lark/gateway.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "channel/src/lark/answer.h"

namespace lark {

using channel::Error;

base::Result<GatewayEndpoint, Error> parse_bootstrap(const nlohmann::json& answer) {
  const std::int64_t code = code_of(answer);
  const std::string msg = msg_of(answer);
  if (code == 0) {
    const std::string* url = string_at(answer, "/data/URL");
    if (url == nullptr || url->empty()) {
      return base::fail(Error::transport("gateway answered without a connection URL"));
    }
    std::uint64_t interval = kDefaultPingInterval;
    // The sign is tested before the cast, since a negative value would wrap to a huge one and be
    // capped to a day. Zero or less keeps the default of 120; 99999999 becomes 86400.
    if (const auto given = int_at(answer, "/data/ClientConfig/PingInterval"); given && *given > 0) {
      interval = std::min(static_cast<std::uint64_t>(*given), kLongestPingInterval);
    }
    return GatewayEndpoint{*url, interval};
  }
  if (code == 1 || code == 1000040343) {
    return base::fail(Error::transport(fmt::format("gateway busy ({}): {}", code, msg)));
  }
  return base::fail(Error::auth(fmt::format(
      "the gateway refused these credentials ({}): {} — check the app id, the secret, and that "
      "the ENDPOINT (feishu vs lark) matches where the app is registered",
      code, msg)));
}

}  // namespace lark
