// The tenant access token: the short-lived bearer token the platform issues
// to the app in exchange for its id and secret. One cache per channel, kept
// in memory only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "channel/async_mutex.h"
#include "channel/channel.h"

namespace lark {

class HttpSession;

struct CachedToken {
  std::string token;
  std::int64_t expires_at = 0;  // seconds since the Unix epoch
};

// A cached token is reused only while at least this many seconds of its life
// remain, and a newly issued one must live at least this long.
inline constexpr std::int64_t kMinimumLifetimeSecs = 301;

// What the app needs to ask for a token.
struct Credentials {
  std::string base;  // the platform's origin
  std::string app_id;
  std::string app_secret;
};

// A token and the lifetime the platform announced for it, or why the answer
// cannot be used. The body is the token endpoint's answer.
struct IssuedToken {
  std::string token;
  std::int64_t lifetime = 0;
};
base::Result<IssuedToken, channel::Error> judge_token_answer(std::string_view body);

class TokenCache {
 public:
  // The cached token while it is fresh, else a new one from the platform.
  // The lock is held across the exchange, so concurrent callers wait for
  // one fetch and then share its result.
  channel::Async<base::Result<std::string, channel::Error>> tenant_token(
      HttpSession& session, const Credentials& credentials, std::int64_t now);

  // Forgets the cached token (after a fetch in progress has finished).
  channel::Async<void> invalidate();

 private:
  channel::AsyncMutex mutex_;
  std::optional<CachedToken> cached_;  // guarded by mutex_
};

}  // namespace lark
