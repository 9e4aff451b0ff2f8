#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lark/channel_state.h"
#include "lark/wire/answer.h"

namespace lark {

using channel::Error;

namespace {

constexpr std::string_view kScopeAdvice =
    "the bot can only reach users inside its availability scope with its capabilities and scopes "
    "enabled; open the app in the developer console, enable the bot capability, grant im:message "
    "scopes, and publish a version whose scope includes this user";

std::string_view receive_id_type(const channel::Address& to) {
  const std::string& id = to.id;
  if (to.is_group || id.starts_with("oc_")) return "chat_id";
  if (id.starts_with("ou_")) return "open_id";
  if (id.starts_with("on_")) return "union_id";
  if (id.find('@') != std::string::npos) return "email";
  return "user_id";
}

// The message API's body. "content" is itself JSON text, so the message
// reaches the wire escaped twice.
std::string send_body(const channel::Outbound& message, const std::string& text) {
  const auto dump = [](const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  nlohmann::ordered_json body;
  body["receive_id"] = message.to.id;
  body["msg_type"] = "text";
  body["content"] = dump(nlohmann::ordered_json{{"text", text}});
  const std::size_t key_length = message.idempotency_key.size();
  if (key_length >= 1 && key_length <= 50) body["uuid"] = message.idempotency_key;
  return dump(body);
}

bool token_refused(std::int64_t code) {
  return code == 99991661 || code == 99991663 || code == 99991664 || code == 99991665 ||
         code == 99991667 || code == 99991668;
}

}  // namespace

Error classify_send(std::int64_t code, const std::string& message) {
  if (code == 230020) {
    return Error::transport(fmt::format("rate limited by the platform ({}): {}", code, message));
  }
  if (token_refused(code)) return Error::auth(fmt::format("token refused ({}): {}", code, message));
  if (code == 230006 || code == 230013 || code == 230027) {
    return Error::rejected(fmt::format("{} ({}) — {}", message, code, kScopeAdvice));
  }
  if (code >= 10000 && code <= 19999) {
    return Error::auth(fmt::format("app credentials refused ({}): {}", code, message));
  }
  return Error::other(fmt::format("the platform refused the send ({}): {}", code, message));
}

channel::Async<base::Result<channel::Sent, Error>> LarkChannel::send(
    const channel::Outbound& message) const {
  if (auto permitted = describe().capabilities.permits(message); !permitted) {
    co_return base::fail(permitted.error());
  }
  const std::string* text = channel::text_of(message.body);
  if (text == nullptr) {
    co_return base::fail(Error::unsupported("the lark transport sends text only so far"));
  }
  // The token request and the send share one connection.
  HttpSession session(*state_->client);
  auto token = co_await tenant_token(session);
  if (!token) co_return base::fail(token.error());

  const std::string url = fmt::format("{}/open-apis/im/v1/messages?receive_id_type={}",
                                      state_->base, receive_id_type(message.to));
  // Built before the co_await: g++ 12 miscompiles braced initialiser lists
  // inside a co_await expression.
  HttpHeaders headers{{"Authorization", "Bearer " + *token}};
  std::string body = send_body(message, *text);
  auto answer = co_await session.post_json(url, std::move(headers), std::move(body));
  if (!answer) co_return base::fail(Error::transport("send: " + scrub(answer.error())));

  auto parsed = parse_json(answer->body);
  if (!parsed) co_return base::fail(Error::transport("send answer: " + parsed.error()));
  const std::int64_t code = code_of(*parsed);
  if (code == 0) {
    const std::string* id = string_at(*parsed, "/data/message_id");
    co_return channel::Sent{id ? *id : std::string()};
  }
  Error error = classify_send(code, msg_of(*parsed));
  if (error.kind == Error::Kind::Auth) co_await state_->token_cache->invalidate();
  co_return base::fail(std::move(error));
}

channel::Async<channel::Health> LarkChannel::probe_credentials() const {
  auto token = co_await tenant_token();
  if (!token) co_return channel::Health::down(token.error().render());
  co_return channel::Health::healthy();
}

}  // namespace lark
