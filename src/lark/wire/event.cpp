#include "lark/wire/event.h"

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace lark {
namespace {

using json = nlohmann::json;

// A resolved text never grows beyond this: a placeholder whose name contains
// the placeholder again doubles the text with every mention applied, and a few
// dozen such mentions would otherwise exhaust memory.
constexpr std::size_t kMaxResolvedBytes = std::size_t{1} << 20;

const json* member(const json* object, const char* name) {
  if (object == nullptr || !object->is_object()) return nullptr;
  const auto it = object->find(name);
  return it == object->end() ? nullptr : &*it;
}

const std::string* string_member(const json* object, const char* name) {
  const json* value = member(object, name);
  return value != nullptr && value->is_string() ? value->get_ptr<const std::string*>() : nullptr;
}

bool is_string(const json* value, std::string_view expected) {
  return value != nullptr && value->is_string() &&
         *value->get_ptr<const std::string*>() == expected;
}

// Milliseconds since the epoch, given as a string of decimal digits, in whole
// seconds truncated toward zero; 0 when absent or unreadable.
std::int64_t seconds_from_millis(const std::string* millis) {
  if (millis == nullptr) return 0;
  const auto value = base::parse_i64(*millis);
  return value ? *value / 1000 : 0;
}

// Every place `key` occurs in `text`, left to right, without overlap. An
// empty key occurs before every character and at the end.
std::vector<std::size_t> occurrences(std::string_view text, std::string_view key) {
  std::vector<std::size_t> at;
  if (key.empty()) {
    std::size_t pos = 0;
    while (pos < text.size()) {
      at.push_back(pos);
      const auto scalar = base::decode_utf8(text.substr(pos));
      pos += scalar ? scalar->length : 1;
    }
    at.push_back(text.size());
    return at;
  }
  for (auto pos = text.find(key); pos != std::string_view::npos;
       pos = text.find(key, pos + key.size()))
    at.push_back(pos);
  return at;
}

// Replaces `key` by "@name" everywhere in `text`, unless the result would
// pass the size limit; then `text` stays as it is.
void replace_all(std::string& text, std::string_view key, std::string_view name) {
  const auto at = occurrences(text, key);
  if (at.empty()) return;
  const std::size_t replacement = 1 + name.size();
  const std::size_t growth = replacement > key.size() ? replacement - key.size() : 0;
  const std::size_t room = kMaxResolvedBytes > text.size() ? kMaxResolvedBytes - text.size() : 0;
  if (growth > room / at.size()) return;

  std::string out;
  out.reserve(text.size() + at.size() * replacement - at.size() * key.size());
  std::size_t from = 0;
  for (const std::size_t pos : at) {
    out.append(text, from, pos - from);
    out += '@';
    out += name;
    from = pos + key.size();
  }
  out.append(text, from);
  text = std::move(out);
}

}  // namespace

std::string resolve_mentions(std::string_view text, const json* mentions) {
  std::string out(text);
  if (mentions == nullptr || !mentions->is_array()) return out;
  for (const json& mention : *mentions) {
    const std::string* key = string_member(&mention, "key");
    const std::string* name = string_member(&mention, "name");
    if (key == nullptr || name == nullptr) continue;
    replace_all(out, *key, *name);
  }
  return out;
}

std::optional<channel::Inbound> parse_message_event(const json& payload) {
  if (!is_string(member(member(&payload, "header"), "event_type"), "im.message.receive_v1"))
    return std::nullopt;
  const json* event = member(&payload, "event");
  const json* message = member(event, "message");
  if (message == nullptr) return std::nullopt;
  if (!is_string(member(message, "message_type"), "text")) return std::nullopt;

  const std::string* content = string_member(message, "content");
  if (content == nullptr) return std::nullopt;
  const json document = json::parse(*content, nullptr, /*allow_exceptions=*/false);
  if (document.is_discarded()) return std::nullopt;
  const std::string* text = string_member(&document, "text");
  if (text == nullptr) return std::nullopt;
  std::string body = resolve_mentions(*text, member(message, "mentions"));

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
  inbound.body = channel::Text{std::move(body)};
  inbound.from.id = group ? *chat_id + ":" + *open_id : *open_id;
  inbound.from.is_group = group;
  inbound.platform_id = *message_id;
  inbound.at = seconds_from_millis(string_member(message, "create_time"));
  inbound.from_me = is_string(member(sender, "sender_type"), "bot");
  return inbound;
}

}  // namespace lark
