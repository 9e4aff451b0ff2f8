// Turns a message-received event from the long connection into an Inbound
// record. Only plain text messages are recorded; every other event or
// message kind yields nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "channel/model.h"

namespace lark {

// A text message event as an Inbound, or nothing when the payload is another
// kind of event or lacks a member a message needs.
std::optional<channel::Inbound> parse_message_event(const nlohmann::json& payload);

// Replaces each mention placeholder in `text` by "@" and the mentioned name,
// applying the elements of `mentions` in array order. `mentions` may be null
// or any JSON value; only an array of objects with a string "key" and a
// string "name" changes the text.
std::string resolve_mentions(std::string_view text, const nlohmann::json* mentions);

}  // namespace lark
