/*
 * Turns the code and text of a platform answer into a channel::Error whose kind says what failed:
 * auth, transport, rejected or other. A classifier tests its own codes first, then message_refusal
 * if the call acts on one sent message, then common_refusal, which classify_reply reaches through
 * classify_send. A code none of them knows ends as Error::other with its number and text kept. The
 * classifiers do not look for code 0 and would make an error of it too, so they are for refusals
 * only; judge_token_answer starts from the raw body and is the one that can succeed.
 */
#include "lark/refusals.h"

#include <fmt/format.h>

#include <optional>

#include "lark/wire/answer.h"

namespace lark {

using channel::Error;

namespace {

// Ends the error for a non-zero code from the token endpoint. The tests spell this text out again,
// so a change of wording has to be made there as well.
constexpr std::string_view kCredentialsAdvice =
    "check the app id, the secret, and that the ENDPOINT (feishu vs lark) matches where the app "
    "is registered";

// Shared by classify_send and message_refusal, so that 230006 and 230027 give the same advice for
// a send and for a call on a sent message.
constexpr std::string_view kScopeAdvice =
    "the bot can only reach users inside its availability scope with its capabilities and scopes "
    "enabled; open the app in the developer console, enable the bot capability, grant im:message "
    "scopes, and publish a version whose scope includes this user";

// The codes are listed singly because the run has gaps: 99991662 and 99991666 are not among them
// and end as Error::other. A range check would turn those two into auth errors.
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
  // Both ends belong to the range: 10000 and 19999 are credential errors, 9999 and 20000 are not.
  if (code >= 10000 && code <= 19999) {
    return Error::auth(fmt::format("app credentials refused ({}): {}", code, message));
  }
  return std::nullopt;
}

}  // namespace

// Checks the JSON, the code, the token and the lifetime in that order, and the first failure
// decides the error. A body that does not parse is a transport error; the later failures are auth
// errors.
base::Result<IssuedToken, Error> judge_token_answer(std::string_view body) {
  auto answer = parse_json(body);
  if (!answer) return base::fail(Error::transport("tenant token answer: " + answer.error()));
  // A code that is missing or not an integer, such as "0" or 1.0, comes back as -1, so it is
  // treated as a refusal and never as success.
  const std::int64_t code = code_of(*answer);
  if (code != 0) {
    return base::fail(Error::auth(fmt::format("tenant token refused ({}): {} — {}", code,
                                              msg_of(*answer), kCredentialsAdvice)));
  }
  // The pointer is null when the body has no such string, hence the null test before empty(). The
  // return at the end copies the string, so the result does not depend on `answer`.
  const std::string* token = string_at(*answer, "/tenant_access_token");
  if (token == nullptr || token->empty()) {
    return base::fail(Error::auth("the platform answered code 0 with no token"));
  }
  // An `expire` that is missing or not an integer counts as 0 and fails the minimum: "7200" in
  // quotes is reported as valid for only 0s.
  const std::int64_t lifetime = int_at(*answer, "/expire").value_or(0);
  // 301 passes and 300 is refused. A shorter-lived token would never count as fresh, so each call
  // would ask for another one.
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
  // The move takes the Error out of the local optional without copying its text.
  if (auto common = common_refusal(code, message)) return std::move(*common);
  return Error::other(fmt::format("the platform refused the send ({}): {}", code, message));
}

// Both codes about the target must be taken before the fallback, since classify_send knows neither
// and would return Error::other without naming `target`.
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

// 99991672 is a missing scope and not one of the token codes. Without this branch it would end as
// Error::other, with no hint of what to grant.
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

namespace {

constexpr std::string_view kNotInChat = "is the app in that chat, with the bot capability?";

// The refusals of calls on one message that any of them can meet.
std::optional<Error> message_refusal(std::int64_t code, const std::string& message,
                                     std::string_view target) {
  if (code == 230002 || code == 231002 || code == 231008 || code == 230050) {
    return Error::rejected(
        fmt::format("the app cannot reach {} ({}): {} — {}", target, code, message, kNotInChat));
  }
  if (code == 230001) {
    return Error::rejected(
        fmt::format("the platform refused the request on {} ({}): {} — is it "
                    "a message id the app can see?",
                    target, code, message));
  }
  if (code == 231003 || code == 231004 || code == 231005) {
    return Error::rejected(
        fmt::format("{} is not a message the app can see, or it was recalled or deleted ({}): {}",
                    target, code, message));
  }
  if (code == 230011) {
    return Error::rejected(fmt::format("{} was recalled ({}): {}", target, code, message));
  }
  // 230013, which classify_send also answers with this advice, is not matched here and passes on
  // to the caller.
  if (code == 230006 || code == 230027) {
    return Error::rejected(fmt::format("{} ({}) — {}", message, code, kScopeAdvice));
  }
  return std::nullopt;
}

}  // namespace

// Serves adding, listing and deleting alike, so the last fallback speaks only of "the reaction".
// `emoji` appears in the text for 231001 alone.
Error classify_reaction(std::int64_t code, const std::string& message, std::string_view target,
                        std::string_view emoji) {
  if (code == 231001) {
    return Error::rejected(fmt::format("the platform does not know the emoji type \"{}\" ({}): {}",
                                       emoji, code, message));
  }
  if (code == 231007) {
    return Error::rejected(fmt::format(
        "that reaction on {} is not the app's own, and only its own can be removed ({}): {}",
        target, code, message));
  }
  if (code == 231010 || code == 231011) {
    return Error::rejected(fmt::format("no such reaction on {} ({}): {}", target, code, message));
  }
  if (auto refused = message_refusal(code, message, target)) return std::move(*refused);
  if (auto common = common_refusal(code, message)) return std::move(*common);
  return Error::other(fmt::format("the platform refused the reaction ({}): {}", code, message));
}

// 230026, 230009 and 230054 are judged here and again in classify_edit, not in message_refusal,
// because their wording depends on the call.
Error classify_recall(std::int64_t code, const std::string& message, std::string_view target) {
  if (code == 230026) {
    return Error::rejected(
        fmt::format("{} is not the app's own message; the app recalls only its own ({}): {}",
                    target, code, message));
  }
  if (code == 230009) {
    return Error::rejected(fmt::format(
        "{} is past the time within which the tenant lets a message be recalled ({}): {}", target,
        code, message));
  }
  if (code == 230054) {
    return Error::rejected(
        fmt::format("a message of {}'s kind cannot be recalled ({}): {}", target, code, message));
  }
  if (auto refused = message_refusal(code, message, target)) return std::move(*refused);
  if (auto common = common_refusal(code, message)) return std::move(*common);
  return Error::other(fmt::format("the platform refused the recall ({}): {}", code, message));
}

Error classify_edit(std::int64_t code, const std::string& message, std::string_view target) {
  if (code == 230072) {
    return Error::rejected(
        fmt::format("{} has been edited as often as the platform allows (20 times) ({}): {}",
                    target, code, message));
  }
  if (code == 230026) {
    return Error::rejected(
        fmt::format("{} is not the app's own message; the app edits only its own ({}): {}", target,
                    code, message));
  }
  // Two codes share this text for edits. classify_recall matches only 230009, so 230031 would end
  // there as Error::other.
  if (code == 230031 || code == 230009) {
    return Error::rejected(
        fmt::format("{} is past the time within which the tenant lets a message be edited ({}): {}",
                    target, code, message));
  }
  if (code == 230054) {
    return Error::rejected(fmt::format(
        "{} is not a text or rich-text message, the only kinds that can be edited ({}): {}", target,
        code, message));
  }
  if (code == 230025) {
    return Error::rejected(fmt::format(
        "the new text is over the platform's limit for one message ({}): {}", code, message));
  }
  if (auto refused = message_refusal(code, message, target)) return std::move(*refused);
  if (auto common = common_refusal(code, message)) return std::move(*common);
  return Error::other(fmt::format("the platform refused the edit ({}): {}", code, message));
}

// The target is a chat, so message_refusal is not consulted: for 230001 it would ask about a
// message id, while here the useful question is membership and scopes.
Error classify_history(std::int64_t code, const std::string& message, std::string_view chat_id) {
  if (code == 230002 || code == 230006 || code == 230027 || code == 99991672 ||
      code == 99991679 || code == 230001) {
    return Error::rejected(fmt::format(
        "cannot read the history of {} ({}): {} — is the app still in it, with "
        "im:message.history:readonly (and, for a group, the group-message read scope) granted?",
        chat_id, code, message));
  }
  if (auto common = common_refusal(code, message)) return std::move(*common);
  return Error::other(
      fmt::format("the platform refused the history of {} ({}): {}", chat_id, code, message));
}

// 230027 advises im:chat:readonly here instead of kScopeAdvice, which is about reaching users.
Error classify_chats(std::int64_t code, const std::string& message) {
  if (code == 99991672 || code == 99991679 || code == 230027) {
    return Error::rejected(fmt::format(
        "cannot list the app's groups ({}): {} — grant im:chat:readonly", code, message));
  }
  if (auto common = common_refusal(code, message)) return std::move(*common);
  return Error::other(fmt::format("the platform refused the list of groups ({}): {}", code,
                                  message));
}

}  // namespace lark
