// Arbitrary bytes as the gateway's HTTP answer: an optional first line of
// three digits is the status (200 without it), the rest the body. Nothing may
// throw or crash. Code 0 gives a non-empty URL and settings within their
// ranges, or the missing-URL error. A refusal of the credentials (auth) comes
// only from a JSON body with an integer code other than the success and busy
// codes and a status below 500; every other failure is a transport error in
// valid UTF-8, and only the connection-limit code is marked as such.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/fuzz_check.h"
#include "base/text.h"
#include "lark/wire/answer.h"
#include "lark/wire/gateway.h"

namespace {

struct HttpAnswer {
  unsigned status = 200;
  std::string_view body;
};

HttpAnswer split(std::string_view text) {
  const bool has_status =
      text.size() >= 4 && text[3] == '\n' &&
      text.substr(0, 3).find_first_not_of("0123456789") == std::string_view::npos;
  if (!has_status) return {200, text};
  return {static_cast<unsigned>(std::atoi(std::string(text.substr(0, 3)).c_str())), text.substr(4)};
}

bool in_range(const std::optional<std::uint64_t>& seconds, std::uint64_t least) {
  return !seconds || (*seconds >= least && *seconds <= lark::kLongestPingInterval);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const HttpAnswer http = split({reinterpret_cast<const char*>(data), size});
  const nlohmann::json answer = nlohmann::json::parse(http.body, nullptr, false);
  const bool json = !answer.is_discarded();
  const auto code = json ? lark::int_at(answer, "/code") : std::nullopt;
  const bool server_error = http.status >= 500 && http.status <= 599;

  const auto endpoint = lark::read_gateway_answer(http.status, "Reason", http.body);
  if (endpoint) {
    base::fuzz_check(code == 0 && !server_error && !endpoint->url.empty());
    base::fuzz_check(endpoint->ping_interval >= 1 &&
                     endpoint->ping_interval <= lark::kLongestPingInterval);
    const lark::ClientConfig& config = endpoint->config;
    base::fuzz_check(in_range(config.ping_interval, 1) && in_range(config.reconnect_interval, 1) &&
                     in_range(config.reconnect_nonce, 0));
    return 0;
  }
  const lark::GatewayError& error = endpoint.error();
  base::fuzz_check(base::valid_utf8(error.render()));
  const bool refusal = json && !server_error && code && *code != 0 && *code != lark::kGatewayBusy &&
                       *code != lark::kGatewayInternalError &&
                       *code != lark::kGatewayConnectionLimit;
  base::fuzz_check((error.kind == channel::Error::Kind::Auth) == refusal);
  base::fuzz_check(refusal || error.kind == channel::Error::Kind::Transport);
  base::fuzz_check(error.connection_limit ==
                   (json && !server_error && code == lark::kGatewayConnectionLimit));

  // A pong's payload is read by the same rules and never throws either.
  if (const auto pong = lark::client_config_from_pong(http.body)) {
    base::fuzz_check(in_range(pong->ping_interval, 1) && in_range(pong->reconnect_interval, 1) &&
                     in_range(pong->reconnect_nonce, 0));
  }
  return 0;
}
