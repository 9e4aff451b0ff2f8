#include "standin/src/event_payload.h"

#include <fmt/format.h>

#include <string_view>

#include "standin/src/message_content.h"

namespace standin {
namespace {

using json = Json;

// Sets `out[key]` from `given[key]` when present, else from `fallback`; a
// null given on purpose leaves the member out.
void put(json& out, const char* key, const json& given, const json& fallback) {
  const auto member = given.find(key);
  const json& value = member != given.end() ? *member : fallback;
  if (!value.is_null()) out[key] = value;
}

json given_or(const json& given, const char* key, const json& fallback) {
  const auto member = given.find(key);
  return member != given.end() ? *member : fallback;
}

// Hexadecimal digits that always follow from `seed`, so that one user keeps
// the same union and user ids across events.
std::string derived_hex(std::string_view seed, int digits) {
  std::string out;
  std::uint64_t hash = 14695981039346656037ull;  // FNV-1a
  for (int round = 0; static_cast<int>(out.size()) < digits; ++round) {
    hash ^= static_cast<std::uint64_t>(round);
    for (const unsigned char c : seed)
      hash = (hash ^ c) * 1099511628211ull;
    out += fmt::format("{:016x}", hash);
  }
  out.resize(static_cast<std::size_t>(digits));
  return out;
}

// The user ids besides the open id: derived from it when it is a string.
json union_id_of(const json& open_id, Ids& ids) {
  return open_id.is_string() ? "on_" + derived_hex(open_id.get<std::string>(), 32)
                             : ids.make("on_");
}
json user_id_of(const json& open_id, Ids& ids) {
  return open_id.is_string() ? derived_hex("user:" + open_id.get<std::string>(), 8)
                             : ids.make("", 8);
}

json user_ids(const json& given_ids, Ids& ids) {
  json out = json::object();
  const json open_id = given_or(given_ids, "open_id", ids.make("ou_"));
  put(out, "open_id", given_ids, open_id);
  put(out, "union_id", given_ids, union_id_of(open_id, ids));
  put(out, "user_id", given_ids, user_id_of(open_id, ids));
  for (const auto& [key, value] : given_ids.items())
    if (!out.contains(key) && !value.is_null()) out[key] = value;
  return out;
}

// One mention completed: key, id (open, union and user ids), name and
// tenant_key, each as given when given. What is not an object stays as is.
json mention(const json& given, std::size_t index, const EventOrigin& origin, Ids& ids) {
  if (!given.is_object()) return given;
  json out = json::object();
  put(out, "key", given, fmt::format("@_user_{}", index + 1));
  const auto id = given.find("id");
  if (id == given.end() || id->is_object())
    out["id"] = user_ids(id == given.end() ? json::object() : *id, ids);
  else if (!id->is_null())
    out["id"] = *id;
  put(out, "name", given, fmt::format("User {}", index + 1));
  put(out, "tenant_key", given, origin.tenant_key);
  for (const auto& [key, value] : given.items())
    if (!out.contains(key) && !value.is_null()) out[key] = value;
  return out;
}

json mentions(const json& given, const EventOrigin& origin, Ids& ids) {
  if (!given.is_array()) return given;
  json out = json::array();
  for (std::size_t i = 0; i < given.size(); ++i)
    out.push_back(mention(given[i], i, origin, ids));
  return out;
}

json header(const json& given, const json& event_id, const json& event_type,
            const EventOrigin& origin, const json& create_time) {
  json out = json::object();
  put(out, "event_id", given, event_id);
  if (!event_type.is_null()) out["event_type"] = event_type;
  put(out, "create_time", given, create_time);
  put(out, "token", given, origin.token);
  put(out, "app_id", given, origin.app_id);
  put(out, "tenant_key", given, origin.tenant_key);
  return out;
}

// The message's content member: `content` as given (an object or array
// encoded to the JSON text the platform sends, anything else placed as it
// is), else the text's, else the default content of the message's kind.
base::Result<json> content_of(const json& given, Ids& ids) {
  if (const auto content = given.find("content"); content != given.end())
    return content->is_structured() ? json(dump(*content)) : *content;
  if (const auto text = given.find("text"); text != given.end())
    return json(dump(json{{"text", *text}}));
  const auto type = given.find("message_type");
  if (type == given.end() || !type->is_string())
    return base::fail(
        "give \"text\", \"content\", or the \"message_type\" of a kind the stand-in can fill in");
  const auto kind = type->get<std::string>();
  if (kind == "text") return base::fail("a text message needs \"text\" (or \"content\")");
  auto made = default_content(kind, ids);
  if (!made)
    return base::fail(
        fmt::format("the stand-in fills in no content for {} messages; give \"content\"", kind));
  return json(dump(*made));
}

}  // namespace

base::Result<MessageEvent> message_event(const json& given, const EventOrigin& origin, Ids& ids,
                                         std::int64_t now_ms) {
  if (!given.is_object()) return base::fail("the body must be a JSON object");
  const auto text = given.find("text");
  if (text != given.end() && !text->is_string()) return base::fail("\"text\" must be a string");
  auto content = content_of(given, ids);
  if (!content) return base::fail(content.error());

  MessageEvent built;
  built.event_id = given_or(given, "event_id", ids.make("", 32));
  built.message_id = given_or(given, "message_id", ids.make("om_"));
  built.sender = given_or(given, "sender", ids.make("ou_"));
  built.chat_id = given_or(given, "chat_id", ids.make("oc_"));
  built.message_type = given_or(given, "message_type", "text");
  built.content = *content;
  const json create_time = given_or(given, "create_time", std::to_string(now_ms));

  json sender = json::object();
  if (!built.sender.is_null()) {
    json sender_id = {{"open_id", built.sender}};
    const json union_id = given_or(given, "sender_union_id", union_id_of(built.sender, ids));
    const json user_id = given_or(given, "sender_user_id", user_id_of(built.sender, ids));
    if (!union_id.is_null()) sender_id["union_id"] = union_id;
    if (!user_id.is_null()) sender_id["user_id"] = user_id;
    sender["sender_id"] = std::move(sender_id);
  }
  put(sender, "sender_type", given, "user");
  put(sender, "tenant_key", given, origin.tenant_key);

  json message = json::object();
  put(message, "message_id", given, built.message_id);
  put(message, "root_id", given, "");
  put(message, "parent_id", given, "");
  put(message, "thread_id", given, json());
  put(message, "create_time", given, create_time);
  put(message, "chat_id", given, built.chat_id);
  put(message, "chat_type", given, "p2p");
  if (!built.message_type.is_null()) message["message_type"] = built.message_type;
  if (!built.content.is_null()) message["content"] = built.content;
  if (const auto given_mentions = given.find("mentions");
      given_mentions != given.end() && !given_mentions->is_null())
    message["mentions"] = mentions(*given_mentions, origin, ids);

  built.payload = {{"schema", "2.0"},
                   {"header", header(given, built.event_id,
                                     given_or(given, "event_type", "im.message.receive_v1"), origin,
                                     create_time)},
                   {"event", {{"sender", sender}, {"message", message}}}};
  return built;
}

base::Result<OtherEvent> other_event_payload(const json& given, const EventOrigin& origin, Ids& ids,
                                             std::int64_t now_ms) {
  if (!given.is_object()) return base::fail("the body must be a JSON object");
  if (const auto payload = given.find("payload"); payload != given.end())
    return OtherEvent{dump(*payload), json()};
  if (const auto text = given.find("payload_text"); text != given.end()) {
    if (!text->is_string()) return base::fail("\"payload_text\" must be a string");
    return OtherEvent{text->get<std::string>(), json()};
  }
  const auto type = given.find("event_type");
  if (type == given.end() || !type->is_string())
    return base::fail("give \"payload\", \"payload_text\" or a string \"event_type\"");
  const json event_id = given_or(given, "event_id", ids.make("", 32));
  const json event = given_or(given, "event", json::object());
  return OtherEvent{
      dump({{"schema", "2.0"},
            {"header", header(given, event_id, *type, origin, std::to_string(now_ms))},
            {"event", event}}),
      event_id};
}

}  // namespace standin
