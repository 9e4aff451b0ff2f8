// The body a received message is recorded with. Plain text is taken as it
// is; rich text (`post`) is flattened to text a person or an agent reads in
// one pass; every other kind becomes one line naming what it carries, so
// that nothing the sender wrote vanishes without a sign.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "channel/model.h"

namespace lark {

struct MessageContent {
  std::string body;
  std::vector<channel::Attachment> attachments;
  bool operator==(const MessageContent&) const = default;
};

// The content of a message of `type`, given as the JSON text the platform
// puts in `message.content`, with `mentions` the message's mention list (may
// be null). Nothing for a text message whose content has no string "text":
// such a message was never recorded. Any other malformed content gives the
// kind's placeholder, "[{type} message]".
std::optional<MessageContent> message_content(std::string_view type, std::string_view content,
                                              const nlohmann::json* mentions);

// A `post` document flattened: the title, then one line per paragraph, code
// blocks fenced on lines of their own. Nothing when the document is not a
// post in any of the shapes senders use (bare, under a language key, or
// under "post").
std::optional<MessageContent> flatten_post(const nlohmann::json& document,
                                           const nlohmann::json* mentions);

// Replaces each mention placeholder in `text` by "@" and the mentioned name,
// applying the elements of `mentions` in array order. `mentions` may be null
// or any JSON value; only an array of objects with a string "key" and a
// string "name" changes the text.
std::string resolve_mentions(std::string_view text, const nlohmann::json* mentions);

}  // namespace lark
