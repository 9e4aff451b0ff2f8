#include "lark/refusals.h"

#include <fmt/format.h>

#include <optional>

#include "lark/wire/answer.h"

namespace lark {

using channel::Error;

namespace {

constexpr std::string_view kCredentialsAdvice =
    "check the app id, the secret, and that the ENDPOINT (feishu vs lark) matches where the app "
    "is registered";

constexpr std::string_view kScopeAdvice =
    "the bot can only reach users inside its availability scope with its capabilities and scopes "
    "enabled; open the app in the developer console, enable the bot capability, grant im:message "
    "scopes, and publish a version whose scope includes this user";

bool token_refused(std::int64_t code) {
  return code == 99991661 || code == 99991663 || code == 99991664 || code == 99991665 ||
         code == 99991667 || code == 99991668;
}

// The refusals any call can meet, whatever it asked for.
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

}  // namespace

base::Result<IssuedToken, Error> judge_token_answer(std::string_view body) {
  auto answer = parse_json(body);
  if (!answer) return base::fail(Error::transport("tenant token answer: " + answer.error()));
  const std::int64_t code = code_of(*answer);
  if (code != 0) {
    return base::fail(Error::auth(fmt::format("tenant token refused ({}): {} — {}", code,
                                              msg_of(*answer), kCredentialsAdvice)));
  }
  const std::string* token = string_at(*answer, "/tenant_access_token");
  if (token == nullptr || token->empty()) {
    return base::fail(Error::auth("the platform answered code 0 with no token"));
  }
  const std::int64_t lifetime = int_at(*answer, "/expire").value_or(0);
  if (lifetime < kMinimumLifetimeSecs) {
    return base::fail(Error::auth(fmt::format(
        "the platform issued a token valid for only {}s — refusing to thrash the quota; check "
        "the app's status in the developer console",
        lifetime)));
  }
  return IssuedToken{*token, lifetime};
}

Error classify_send(std::int64_t code, const std::string& message) {
  if (code == 230006 || code == 230013 || code == 230027) {
    return Error::rejected(fmt::format("{} ({}) — {}", message, code, kScopeAdvice));
  }
  if (auto common = common_refusal(code, message)) return std::move(*common);
  return Error::other(fmt::format("the platform refused the send ({}): {}", code, message));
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

Error classify_download(std::int64_t code, const std::string& message) {
  if (code == 234043) {
    return Error::rejected(fmt::format(
        "{} ({}) — the platform serves no resources of the messages inside a forwarded message, "
        "nor of cards",
        message, code));
  }
  if (auto common = common_refusal(code, message)) return std::move(*common);
  return Error::other(fmt::format("the platform refused the download ({}): {}", code, message));
}

Error classify_upload(std::int64_t code, const std::string& message) {
  if (code == 99991672) {
    return Error::rejected(fmt::format(
        "{} ({}) — uploading needs the scope im:resource (or im:resource:upload); grant it in the "
        "developer console and publish a version",
        message, code));
  }
  if (auto common = common_refusal(code, message)) return std::move(*common);
  return Error::other(fmt::format("the platform refused the upload ({}): {}", code, message));
}

}  // namespace lark
