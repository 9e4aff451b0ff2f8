// How the platform's refusals of open-API calls become errors, all in one
// place: each call's own codes first, then the codes any call can meet (a
// rate limit, a token the platform no longer takes, app credentials it
// refuses). A new call adds its judging here, beside its method in OpenApi.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "channel/model.h"

namespace lark {

// A token is used only while at least this many seconds of its life remain,
// and a newly issued one must live at least this long.
inline constexpr std::int64_t kMinimumLifetimeSecs = 301;

// A token and the lifetime the platform announced for it.
struct IssuedToken {
  std::string token;
  std::int64_t lifetime = 0;
};

// The token endpoint's answer (its body), or why it cannot be used.
base::Result<IssuedToken, channel::Error> judge_token_answer(std::string_view body);

// The error for a send answer whose code is not 0.
channel::Error classify_send(std::int64_t code, const std::string& message);

// The same for an answer to the message `target`: a recalled or unknown
// target is named.
channel::Error classify_reply(std::int64_t code, const std::string& message,
                              std::string_view target);

// The error for a resource answer whose code is not 0.
channel::Error classify_download(std::int64_t code, const std::string& message);

// The error for an image or file upload answer whose code is not 0.
channel::Error classify_upload(std::int64_t code, const std::string& message);
// The errors for answers whose code is not 0 to the calls on a message
// already sent: adding, listing or deleting a reaction of type `emoji` on
// `target`, recalling it, editing it. Each names what was refused: an emoji
// type the platform does not know, a message that is gone, not the app's
// own, past its window, or edited too often.
channel::Error classify_reaction(std::int64_t code, const std::string& message,
                                 std::string_view target, std::string_view emoji);
channel::Error classify_recall(std::int64_t code, const std::string& message,
                               std::string_view target);
channel::Error classify_edit(std::int64_t code, const std::string& message,
                             std::string_view target);

// The errors for answers whose code is not 0 to reading a chat's history
// (`chat_id`) and to listing the app's groups: a chat the app is not in, or
// a scope it lacks, is named with what to grant.
channel::Error classify_history(std::int64_t code, const std::string& message,
                                std::string_view chat_id);
channel::Error classify_chats(std::int64_t code, const std::string& message);

}  // namespace lark
