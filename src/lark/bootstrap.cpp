/*
 * Gets the address of the long connection from the gateway, and picks single parameters out of a
 * URL's query. bootstrap() posts the app's credentials and separates two kinds of failure: no
 * answer at all becomes a transport error here, while any HTTP answer, whatever its status, is
 * left to read_gateway_answer().
 */
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "lark/http_client.h"
#include "lark/session.h"

namespace lark {

using channel::Error;

channel::Async<base::Result<GatewayEndpoint, GatewayError>> bootstrap(
    HttpClient& client, const Credentials& credentials) {
  // Arguments are built before the co_await: g++ 12 miscompiles braced
  // initialiser lists inside a co_await expression.
  const nlohmann::ordered_json request{{"AppID", credentials.app_id},
                                       {"AppSecret", credentials.app_secret}};
  // With `replace`, invalid UTF-8 in a credential becomes a replacement character; the default
  // handler would throw.
  std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string url = fmt::format("{}/callback/ws/endpoint", credentials.base);
  HttpHeaders headers{{"locale", "zh"}};
  auto answer = co_await client.post_json(std::move(url), std::move(headers), std::move(body));
  if (!answer) {
    co_return base::fail(GatewayError{Error::transport("ws endpoint: " + scrub(answer.error()))});
  }
  co_return read_gateway_answer(answer->status, answer->reason, answer->body);
}

std::optional<std::string> query_param(std::string_view url, std::string_view name) {
  const auto question = url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string_view query = url.substr(question + 1);
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const auto eq = piece.find('=');
    if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
      return std::string(piece.substr(eq + 1));
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

}  // namespace lark
