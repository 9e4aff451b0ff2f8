/*
 * Sorts a platform code into a transport error for the rate limit or an auth error for a refused
 * token or refused credentials; std::nullopt hands any other code back for the caller to judge in
 * its own words.
 */
#include "lark/refusal.h"

#include <fmt/format.h>

namespace lark {

using channel::Error;

namespace {

bool token_refused(std::int64_t code) {
  return code == 99991661 || code == 99991663 || code == 99991664 || code == 99991665 ||
         code == 99991667 || code == 99991668;
}

}  // namespace

std::optional<Error> common_refusal(std::int64_t code, const std::string& message) {
  if (code == 230020) {
    return Error::transport(fmt::format("rate limited by the platform ({}): {}", code, message));
  }
  if (token_refused(code)) return Error::auth(fmt::format("token refused ({}): {}", code, message));
  if (code >= 10000 && code <= 19999) {
    return Error::auth(fmt::format("app credentials refused ({}): {}", code, message));
  }
  return std::nullopt;
}

}  // namespace lark
