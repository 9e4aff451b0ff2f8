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

namespace {

// The kind each event type is stored as.
std::optional<std::string_view> action_kind(std::string_view event_type) {
  if (event_type == "im.message.recalled_v1") return "recall";
  if (event_type == "im.message.reaction.created_v1") return "reaction";
  if (event_type == "im.message.reaction.deleted_v1") return "reaction_removed";
  if (event_type == "card.action.trigger") return "click";
  if (event_type == "im.chat.member.bot.added_v1") return "joined";
  if (event_type == "im.chat.member.bot.deleted_v1") return "left";
  if (event_type == "im.chat.access_event.bot_p2p_chat_entered_v1") return "opened";
  return std::nullopt;
}

void fill_reaction(const json* event, channel::Event& out) {
  out.message = non_empty_string(event, "message_id");
  out.detail = non_empty_string(member(event, "reaction_type"), "emoji_type");
  if (const std::string* actor = string_member(member(event, "user_id"), "open_id"))
    out.actor = *actor;
  if (const auto at = seconds_from_millis(string_member(event, "action_time")); at > 0) out.at = at;
}

void fill_click(const json* event, channel::Event& out) {
  if (const std::string* actor = string_member(member(event, "operator"), "open_id"))
    out.actor = *actor;
  const json* context = member(event, "context");
  out.message = non_empty_string(context, "open_message_id");
  out.chat = non_empty_string(context, "open_chat_id");
  if (const json* value = member(member(event, "action"), "value"))
    out.value = value->dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::optional<channel::Inbound> parse_action_event(const json& payload) {
  const json* header = member(&payload, "header");
  const std::string* event_type = string_member(header, "event_type");
  if (event_type == nullptr) return std::nullopt;
  const auto kind = action_kind(*event_type);
  if (!kind) return std::nullopt;
  const auto event_id = non_empty_string(header, "event_id");
  if (!event_id) return std::nullopt;
  const json* event = member(&payload, "event");
  if (event == nullptr || !event->is_object()) return std::nullopt;

  channel::Event out;
  out.id = *event_id;
  out.kind = std::string(*kind);
  out.at = seconds_from_millis(string_member(header, "create_time"));
  if (out.kind == "reaction" || out.kind == "reaction_removed") {
    // The app's own reactions (its receipts among them) are no news.
    if (!is_string(member(event, "operator_type"), "user")) return std::nullopt;
    fill_reaction(event, out);
  } else if (out.kind == "click") {
    fill_click(event, out);
  } else if (out.kind == "recall") {
    // The platform names no one who recalled: the store knows the sender.
    out.message = non_empty_string(event, "message_id");
    out.chat = non_empty_string(event, "chat_id");
    out.detail = non_empty_string(event, "recall_type");
    if (const auto at = seconds_from_millis(string_member(event, "recall_time")); at > 0)
      out.at = at;
  } else {
    out.chat = non_empty_string(event, "chat_id");
    if (const std::string* actor = string_member(member(event, "operator_id"), "open_id"))
      out.actor = *actor;
    out.detail = non_empty_string(event, "name");
    if (out.kind == "opened") out.message = non_empty_string(event, "last_message_id");
  }

  channel::Inbound inbound;
  inbound.body = channel::Text{};
  inbound.from.id = out.actor;
  inbound.platform_id = out.id;
  inbound.at = out.at;
  inbound.type = "event";
  inbound.event = std::move(out);
  return inbound;
}

}  // namespace lark
