#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "lark/channel_state.h"
#include "lark/refusal.h"
#include "lark/wire/answer.h"
#include "lark/wire/ids.h"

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

std::string dump(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// The content member: a text, or for markdown a post of one `md` element,
// which the platform renders (code blocks, lists, links).
std::string content_of(const channel::Outbound& message, const std::string& text) {
  if (!message.markdown) return dump(nlohmann::ordered_json{{"text", text}});
  nlohmann::ordered_json element = {{"tag", "md"}, {"text", text}};
  nlohmann::ordered_json post = {{"title", ""}, {"content", {{element}}}};
  return dump(nlohmann::ordered_json{{"zh_cn", post}});
}

// Whether the request carries a uuid: the platform applies a request with a
// given uuid at most once an hour, so a retry can never post twice.
bool has_uuid(const channel::Outbound& message) {
  const std::size_t key_length = message.idempotency_key.size();
  return key_length >= 1 && key_length <= 50;
}

void put_uuid(nlohmann::ordered_json& body, const channel::Outbound& message) {
  if (has_uuid(message)) body["uuid"] = message.idempotency_key;
}

Error delivery_unknown(const std::string& text) {
  Error error = Error::transport(text + " — delivery is unknown");
  error.delivery_unknown = true;
  return error;
}

// The body of an answer to `reply_to`. "content" is itself JSON text, so the
// message reaches the wire escaped twice.
std::string reply_body(const channel::Outbound& message, const std::string& text) {
  nlohmann::ordered_json body;
  body["content"] = content_of(message, text);
  body["msg_type"] = message.markdown ? "post" : "text";
  body["reply_in_thread"] = message.in_thread;
  put_uuid(body, message);
  return dump(body);
}

// The body of a new message to `to`.
std::string new_message_body(const channel::Outbound& message, const std::string& text) {
  nlohmann::ordered_json body;
  body["receive_id"] = message.to.id;
  body["msg_type"] = message.markdown ? "post" : "text";
  body["content"] = content_of(message, text);
  put_uuid(body, message);
  return dump(body);
}

// Seconds the platform asks to wait before the next try: its reset header,
// kept between 1 and 30 s, or 1 s without one.
int retry_after(const HttpResponse& answer) {
  const auto reset = answer.header("x-ogw-ratelimit-reset");
  const auto secs = reset ? base::parse_i64(base::trim(*reset)) : std::nullopt;
  if (!secs) return 1;
  return static_cast<int>(std::clamp<std::int64_t>(*secs, 1, 30));
}

bool rate_limited(unsigned status, std::int64_t code) {
  return status == 429 || code == 99991400 || code == 230020;
}

}  // namespace

Error classify_send(std::int64_t code, const std::string& message) {
  if (code == 230006 || code == 230013 || code == 230027) {
    return Error::rejected(fmt::format("{} ({}) — {}", message, code, kScopeAdvice));
  }
  if (auto common = common_refusal(code, message)) return std::move(*common);
  return Error::other(fmt::format("the platform refused the send ({}): {}", code, message));
}

std::size_t text_budget(const channel::Outbound& message) {
  // The platform counts the whole body; all but the text is the same for
  // every part of a message, so it is measured once with an empty text.
  const std::string empty;
  const std::size_t overhead =
      (message.reply_to ? reply_body(message, empty) : new_message_body(message, empty)).size();
  const std::size_t limit = message.markdown ? kPostBodyLimit : kTextBodyLimit;
  return limit > overhead ? limit - overhead : 0;
}

Error classify_reply(std::int64_t code, const std::string& message, std::string_view target) {
  if (code == 230011) {
    return Error::rejected(
        fmt::format("{} was recalled and cannot be answered ({}): {}", target, code, message));
  }
  if (code == 230001) {
    return Error::rejected(fmt::format(
        "cannot answer {}: {} ({}) — is it a message id the app can see?", target, message, code));
  }
  return classify_send(code, message);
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
  if (message.reply_to && !path_safe_id(*message.reply_to)) {
    co_return base::fail(Error::other(
        "cannot answer that message: a message id is made of letters, digits, '_' and '-'"));
  }
  // The token request and the send share one connection.
  HttpSession session(*state_->client);
  auto token = co_await tenant_token(session);
  if (!token) co_return base::fail(token.error());

  const std::string url =
      message.reply_to
          ? fmt::format("{}/open-apis/im/v1/messages/{}/reply", state_->base, *message.reply_to)
          : fmt::format("{}/open-apis/im/v1/messages?receive_id_type={}", state_->base,
                        receive_id_type(message.to));
  // Built before the co_await: g++ 12 miscompiles braced initialiser lists
  // inside a co_await expression.
  HttpHeaders headers{{"Authorization", "Bearer " + *token}};
  std::string body =
      message.reply_to ? reply_body(message, *text) : new_message_body(message, *text);
  auto answer = co_await session.post_json(url, headers, body);
  // A request that went out unanswered may have been applied. With its uuid
  // it goes out once more, on a fresh connection (the failed one is gone):
  // the platform applies it at most once either way.
  if (!answer && answer.error().unanswered && answer.error().sent < 2 && has_uuid(message)) {
    const std::string first = scrub(answer.error());
    answer = co_await session.post_json(url, std::move(headers), std::move(body));
    if (!answer) {
      co_return base::fail(delivery_unknown(
          fmt::format("send: {}; again on a fresh connection: {}", first, scrub(answer.error()))));
    }
  }
  if (!answer && answer.error().unanswered) {
    co_return base::fail(delivery_unknown("send: " + scrub(answer.error())));
  }
  if (!answer) co_return base::fail(Error::transport("send: " + scrub(answer.error())));

  auto parsed = parse_json(answer->body);
  if (!parsed) {
    Error error = Error::transport("send answer: " + parsed.error());
    if (answer->status == 429) error.retry_after_secs = retry_after(*answer);
    co_return base::fail(std::move(error));
  }
  const std::int64_t code = code_of(*parsed);
  if (code == 0) {
    const std::string* id = string_at(*parsed, "/data/message_id");
    const std::string* thread = string_at(*parsed, "/data/thread_id");
    channel::Sent sent{id ? *id : std::string(), std::nullopt};
    if (thread != nullptr && !thread->empty()) sent.thread = *thread;
    co_return sent;
  }
  Error error = message.reply_to ? classify_reply(code, msg_of(*parsed), *message.reply_to)
                                 : classify_send(code, msg_of(*parsed));
  if (rate_limited(answer->status, code)) error.retry_after_secs = retry_after(*answer);
  if (error.kind == Error::Kind::Auth) co_await state_->token_cache->invalidate();
  co_return base::fail(std::move(error));
}

channel::Async<channel::Health> LarkChannel::probe_credentials() const {
  // Whoever asks (status, a health check) must get an answer in time, so the
  // probe as a whole keeps to one budget, whatever each step may take.
  HttpSession session(*state_->client, Budget::starting_now(state_->client->deadlines().probe));
  auto token = co_await tenant_token(session);
  if (!token) co_return channel::Health::down(token.error().render());
  co_return channel::Health::healthy();
}

}  // namespace lark
