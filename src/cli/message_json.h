// The members every JSON line of a stored message ends with, in `inbox` and
// in `recent` alike, after the members each verb had first.
#pragma once

#include <nlohmann/json.hpp>

#include "store/messages.h"

namespace cli {

// Appends "id", "type", "reply_to", "thread" and "attachments" to `line`.
void append_message_members(nlohmann::ordered_json& line, const store::StoredMessage& row);

}  // namespace cli
