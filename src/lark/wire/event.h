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

}  // namespace lark
