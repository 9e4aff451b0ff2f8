#include "lark/gateway_request.h"

#include <fmt/format.h>

#include <boost/url/parse_query.hpp>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "lark/http_session.h"

namespace lark {

using channel::Error;

channel::Async<base::Result<GatewayEndpoint, GatewayError>> request_gateway(
    HttpClient& client, const Credentials& credentials) {
  // Arguments are built before the co_await: g++ 12 miscompiles braced
  // initialiser lists inside a co_await expression.
  const nlohmann::ordered_json request{{"AppID", credentials.app_id},
                                       {"AppSecret", credentials.app_secret}};
  std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string url = fmt::format("{}/callback/ws/endpoint", credentials.base);
  HttpHeaders headers{{"locale", "zh"}};
  HttpSession session(client);
  auto answer = co_await session.post_json(std::move(url), std::move(headers), std::move(body));
  if (!answer) {
    co_return base::fail(GatewayError{Error::transport("ws endpoint: " + scrub(answer.error()))});
  }
  co_return read_gateway_answer(answer->status, answer->reason, answer->body);
}

std::optional<std::string> query_param(std::string_view url, std::string_view name) {
  // The connection URL is taken exactly as it comes: its query runs from the
  // first "?" to the end, a "#" included. Boost.URL reads a "#" as the start
  // of a fragment, so it is escaped first and stays inside the query.
  const auto question = url.find('?');
  if (question == std::string_view::npos) return std::nullopt;
  std::string query;
  for (const char c : url.substr(question + 1))
    query += c == '#' ? std::string("%23") : std::string(1, c);
  const auto params = boost::urls::parse_query(query);
  if (!params) return std::nullopt;
  for (const auto& param : *params) {
    if (param.has_value && param.key == name) return std::string(param.value);
  }
  return std::nullopt;
}

}  // namespace lark
