#include "lark/wire/event.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "lark/wire/content.h"
#include "lark/wire/json_members.h"

namespace lark {
namespace {

using json = nlohmann::json;

bool is_string(const json* value, std::string_view expected) {
  return value != nullptr && value->is_string() &&
         *value->get_ptr<const std::string*>() == expected;
}

std::optional<std::string> non_empty_string(const json* object, const char* name) {
  const std::string* value = string_member(object, name);
  if (value == nullptr || value->empty()) return std::nullopt;
  return *value;
}

// Milliseconds since the epoch, given as a string of decimal digits, in whole
// seconds truncated toward zero; 0 when absent or unreadable.
std::int64_t seconds_from_millis(const std::string* millis) {
  if (millis == nullptr) return 0;
  const auto value = base::parse_i64(*millis);
  return value ? *value / 1000 : 0;
}

}  // namespace

std::optional<channel::Inbound> parse_message_event(const json& payload) {
  if (!is_string(member(member(&payload, "header"), "event_type"), "im.message.receive_v1"))
    return std::nullopt;
  const json* event = member(&payload, "event");
  const json* message = member(event, "message");
  if (message == nullptr) return std::nullopt;
  const std::string* type = string_member(message, "message_type");
  if (type == nullptr) return std::nullopt;
  const std::string* content = string_member(message, "content");
  if (content == nullptr) return std::nullopt;
  auto body = message_content(*type, *content, member(message, "mentions"));
  if (!body) return std::nullopt;

  const json* sender = member(event, "sender");
  if (sender == nullptr) return std::nullopt;
  const std::string* open_id = string_member(member(sender, "sender_id"), "open_id");
  if (open_id == nullptr) return std::nullopt;
  const std::string* chat_id = string_member(message, "chat_id");
  if (chat_id == nullptr) return std::nullopt;
  const bool group = is_string(member(message, "chat_type"), "group");
  const std::string* message_id = string_member(message, "message_id");
  if (message_id == nullptr) return std::nullopt;

  channel::Inbound inbound;
  inbound.body = channel::Text{std::move(body->body)};
  inbound.from.id = group ? *chat_id + ":" + *open_id : *open_id;
  inbound.from.is_group = group;
  inbound.platform_id = *message_id;
  inbound.at = seconds_from_millis(string_member(message, "create_time"));
  inbound.from_me = is_string(member(sender, "sender_type"), "bot");
  inbound.type = *type;
  inbound.reply_to = non_empty_string(message, "parent_id");
  inbound.thread = non_empty_string(message, "thread_id");
  inbound.attachments = std::move(body->attachments);
  inbound.chat = *chat_id;
  return inbound;
}

}  // namespace lark
