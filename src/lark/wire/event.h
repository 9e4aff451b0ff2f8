// Turns a message-received event from the long connection into an Inbound
// record: every kind of message, its body as content.h shapes it, with the
// message it answers, its thread and its attachments. Other events yield
// nothing.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "channel/model.h"

namespace lark {

// A message event as an Inbound, or nothing when the payload is another kind
// of event or lacks a member a message needs.
std::optional<channel::Inbound> parse_message_event(const nlohmann::json& payload);

// The events a person's action causes besides a message (a recall, a
// reaction added or removed, a button clicked, the app added to or removed
// from a chat, a direct chat opened) as an Inbound whose `event` is set.
// Nothing for any other event, for one without an event id, and for the
// app's own reactions, which come back as events too.
std::optional<channel::Inbound> parse_action_event(const nlohmann::json& payload);

}  // namespace lark
