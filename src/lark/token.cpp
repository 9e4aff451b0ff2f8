/*
 * Exchanges the app's id and secret for a tenant token and reuses it until its remaining life gets
 * short. tenant_token looks in the cache under the lock, posts the credentials if needed, lets
 * judge_token_answer decide on the body and stores only an accepted token. A failed exchange
 * leaves the cache unchanged.
 */
#include "lark/token.h"

#include <fmt/format.h>

#include <limits>

#include "lark/http_client.h"
#include "lark/wire/answer.h"

namespace lark {

using channel::Error;

base::Result<IssuedToken, Error> judge_token_answer(std::string_view body) {
  auto answer = parse_json(body);
  if (!answer) return base::fail(Error::transport("tenant token answer: " + answer.error()));
  // A missing or non-integer code reads as -1 and so counts as a refusal.
  const std::int64_t code = code_of(*answer);
  if (code != 0) {
    return base::fail(Error::auth(fmt::format(
        "tenant token refused ({}): {} — check the app id, the secret, and that the ENDPOINT "
        "(feishu vs lark) matches where the app is registered",
        code, msg_of(*answer))));
  }
  const std::string* token = string_at(*answer, "/tenant_access_token");
  if (token == nullptr || token->empty()) {
    return base::fail(Error::auth("the platform answered code 0 with no token"));
  }
  // A missing or non-integer lifetime reads as 0 and is refused below. A token under the minimum
  // would fail the cache test at once, so every call would fetch again.
  const std::int64_t lifetime = int_at(*answer, "/expire").value_or(0);
  if (lifetime < kMinimumLifetimeSecs) {
    return base::fail(Error::auth(fmt::format(
        "the platform issued a token valid for only {}s — refusing to thrash the quota; check "
        "the app's status in the developer console",
        lifetime)));
  }
  return IssuedToken{*token, lifetime};
}

channel::Async<base::Result<std::string, Error>> TokenCache::tenant_token(
    HttpSession& session, const Credentials& credentials, std::int64_t now) {
  auto held = co_await mutex_.lock();
  // With expires_at 1000, a call at 699 has 301 seconds left and reuses the token; a call at 700
  // fetches a new one.
  if (cached_ && cached_->expires_at - now >= kMinimumLifetimeSecs) co_return cached_->token;

  // Arguments are built before the co_await: g++ 12 miscompiles braced
  // initialiser lists inside a co_await expression.
  const nlohmann::ordered_json request{{"app_id", credentials.app_id},
                                       {"app_secret", credentials.app_secret}};
  // The replace handler substitutes invalid UTF-8 in the credentials, where the default one would
  // throw.
  std::string body = request.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string url = credentials.base + "/open-apis/auth/v3/tenant_access_token/internal";
  auto answer = co_await session.post_json(std::move(url), HttpHeaders(), std::move(body));
  if (!answer) co_return base::fail(Error::transport("tenant token: " + scrub(answer.error())));

  auto issued = judge_token_answer(answer->body);
  if (!issued) co_return base::fail(std::move(issued).error());
  // A lifetime near the 64-bit limit must not wrap the expiry into the past.
  const std::int64_t room = std::numeric_limits<std::int64_t>::max() - now;
  cached_ =
      CachedToken{issued->token, issued->lifetime > room ? now + room : now + issued->lifetime};
  co_return issued->token;
}

channel::Async<void> TokenCache::invalidate() {
  auto held = co_await mutex_.lock();
  cached_.reset();
}

}  // namespace lark
